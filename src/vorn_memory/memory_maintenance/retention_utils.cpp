/*
 * Turns stored timestamp text and host datetime objects into UTC microsecond counts, and picks the
 * one instant a memory row is aged from. Metadata passes through read_timestamp_fields into plain
 * fields, resolve reduces them to a Resolution, and recheck compares that with a cutoff. Parsing
 * and conversion reject instants outside years 1 to 9999, which keeps the calendar split, the
 * four-digit year formats and host datetimes valid. The functions near the end carry the same
 * logic over the host boundary, and bind publishes part of it as module attributes.
 */
#include "vorn_memory/memory_maintenance/retention_utils.hpp"

#include <chrono>
#include <climits>
#include <cstdio>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/time_text.hpp"
#include "vorn_memory/utils/metadata.hpp"

namespace vorn_memory::memory_maintenance::retention_utils {

// Reads the system clock, which can be set back, so two calls need not give increasing values.
UtcMicros now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

using detail::time_text::days_from_civil;
using detail::time_text::valid_date;

constexpr const char* kModule = "vorn_memory.memory_maintenance.retention_utils";

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z.
const UtcMicros kMinMicros = days_from_civil(1, 1, 1) * kMicrosPerDay;
// The last microsecond is the start of the day after 9999-12-31, less one.
const UtcMicros kMaxMicros = (days_from_civil(9999, 12, 31) + 1) * kMicrosPerDay - 1;

// Rounds toward negative infinity, where plain division truncates toward zero. The quotient drops
// by one when there is a remainder and the signs differ.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Splits off whole days first, so the time of day is non-negative even before 1970. For t = -1 the
// day is -1 and in_day is 86,399,999,999, giving 1969-12-31 23:59:59.999999; truncating division
// would leave a negative time of day.
Civil civil_from_micros(UtcMicros t) {
  std::int64_t days = floor_div(t, kMicrosPerDay);
  std::int64_t in_day = t - days * kMicrosPerDay;
  detail::time_text::CivilTime date = detail::time_text::civil_from_seconds(days * 86'400);
  Civil c;
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  std::int64_t secs = in_day / kMicrosPerSecond;
  c.micro = static_cast<int>(in_day % kMicrosPerSecond);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// The offset is how far the wall time runs ahead of UTC, so it is subtracted: 10:00 with 7200
// seconds becomes 08:00 UTC.
std::optional<UtcMicros> micros_from_civil(const Civil& c, std::int64_t offset_seconds) {
  // The date is checked before the casts to unsigned below, which would turn a negative month or
  // day into a huge number.
  if (!valid_date(c.year, c.month, c.day)) return std::nullopt;
  if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 ||
      c.second > 59 || c.micro < 0 || c.micro > 999'999) {
    return std::nullopt;
  }
  UtcMicros t = days_from_civil(c.year, static_cast<unsigned>(c.month),
                                static_cast<unsigned>(c.day)) *
                    kMicrosPerDay +
                ((c.hour * 3600LL + c.minute * 60LL + c.second) - offset_seconds) *
                    kMicrosPerSecond +
                c.micro;
  // An offset can push a date at either end of the calendar out of it.
  if (t < kMinMicros || t > kMaxMicros) return std::nullopt;
  return t;
}

std::optional<UtcMicros> parse_utc_timestamp(std::string_view raw) {
  namespace tt = detail::time_text;
  std::optional<tt::IsoReading> reading = tt::read_iso8601(host::strip_utf8(raw));
  if (!reading) return std::nullopt;
  // An offset can carry a time at the calendar's edge past it; such a time has no UTC reading.
  UtcMicros t = tt::epoch_micros(*reading);
  if (t < kMinMicros || t > kMaxMicros) return std::nullopt;
  return t;
}

std::string format_iso_utc(UtcMicros t) {
  Civil c = civil_from_micros(t);
  char buf[48];
  // A zero fraction is left out whole; otherwise six digits are written, so 5 microseconds prints
  // as .000005.
  if (c.micro != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", c.year, c.month,
                  c.day, c.hour, c.minute, c.second, c.micro);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
  }
  return buf;
}

std::string format_fixed_utc(UtcMicros t) {
  Civil c = civil_from_micros(t);
  char buf[48];
  // The fraction is written even when zero. Without it "30Z" would sort after "30.123000Z",
  // because "Z" ranks above "." in ASCII.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.micro);
  return buf;
}

// Takes the maximum of the readable times: retrieved on 1 March, updated on 5 June gives 5 June.
// When none can be read, the reference stays empty and recheck does not expire the row.
Resolution resolve(const TimestampFields& f) {
  std::optional<UtcMicros> latest;
  // Absent or malformed text leaves the running maximum alone, so a bad created_at or updated_at
  // does not block the others. A bad retrieved_at is caught before it gets here.
  auto take = [&latest](const std::optional<std::string>& text) {
    if (!text) return;
    std::optional<UtcMicros> t = parse_utc_timestamp(*text);
    if (t && (!latest || *t > *latest)) latest = t;
  };
  // Presence is tested apart from the text, so a marker holding a non-text value counts as
  // invalid, not as missing.
  if (f.has_retrieved_at) {
    // A marker that cannot be read keeps the row: its age is unknown, and guessing from the
    // engine timestamps could delete a memory that was just retrieved.
    if (!f.retrieved_at || !parse_utc_timestamp(*f.retrieved_at)) return Resolution{std::nullopt, true};
    take(f.retrieved_at);
  }
  // Any change counts: a memory retrieved long ago but updated yesterday is not stale.
  take(f.created_at);
  take(f.updated_at);
  return Resolution{latest, false};
}

Recheck recheck(const Resolution& now, UtcMicros cutoff) {
  if (now.has_invalid_retrieved_at) return {false, true};
  // The cutoff is inclusive: a reference equal to it has expired. An empty reference gives false,
  // which keeps the row.
  return {now.reference && *now.reference <= cutoff, false};
}

// ---- host boundary ---------------------------------------------------------------------------

UtcMicros micros_from_datetime(nb::handle value) {
  nb::object datetime_cls = host::import_attr("datetime", "datetime");
  if (!host::isinstance(value, datetime_cls)) {
    throw nb::type_error("expected a datetime value");
  }
  Civil c;
  c.year = nb::cast<int>(value.attr("year"));
  c.month = nb::cast<int>(value.attr("month"));
  c.day = nb::cast<int>(value.attr("day"));
  c.hour = nb::cast<int>(value.attr("hour"));
  c.minute = nb::cast<int>(value.attr("minute"));
  c.second = nb::cast<int>(value.attr("second"));
  c.micro = nb::cast<int>(value.attr("microsecond"));
  // The offset is summed in microseconds because a host offset can be finer than a second.
  // Negative offsets come normalised: minus five hours is days -1 and seconds 68,400, which adds
  // up to -18,000 seconds.
  std::int64_t offset_us = 0;
  nb::object offset = value.attr("utcoffset")();
  if (!offset.is_none()) {
    offset_us = nb::cast<std::int64_t>(offset.attr("days")) * kMicrosPerDay +
                nb::cast<std::int64_t>(offset.attr("seconds")) * kMicrosPerSecond +
                nb::cast<std::int64_t>(offset.attr("microseconds"));
  }
  // A datetime's own fields are already in range and no offset is passed, so this holds a value.
  // The offset comes off afterwards, since micros_from_civil takes whole seconds.
  std::optional<UtcMicros> wall = micros_from_civil(c);
  UtcMicros t = *wall - offset_us;
  // Midnight on 0001-01-01 at +01:00 lies an hour before the first instant and is refused here.
  if (t < kMinMicros || t > kMaxMicros) throw nb::value_error("date value out of range");
  return t;
}

nb::object datetime_from_micros(UtcMicros t) {
  Civil c = civil_from_micros(t);
  nb::object dt = host::import("datetime");
  return dt.attr("datetime")(c.year, c.month, c.day, c.hour, c.minute, c.second, c.micro,
                             nb::arg("tzinfo") = dt.attr("timezone").attr("utc"));
}

namespace {

std::optional<std::string> text_value(nb::handle value) { return host::utf8_if_text(value); }

nb::object resolution_to_host(const Resolution& r) {
  // The class is looked up on the module at call time, so bind must have set it first.
  nb::object cls = host::import_attr(kModule, "RetentionTimestampResolution");
  return cls(r.reference ? datetime_from_micros(*r.reference) : nb::none(),
             nb::bool_(r.has_invalid_retrieved_at));
}

nb::object resolve_host(nb::handle metadata) {
  return resolution_to_host(resolve(read_timestamp_fields(metadata)));
}

}  // namespace

TimestampFields read_timestamp_fields(nb::handle metadata) {
  TimestampFields f;
  // None or an empty mapping yields no fields, which resolve turns into an empty reference without
  // the invalid flag.
  if (metadata.is_none() || !host::truthy(metadata)) return f;
  const std::string_view key = utils::metadata::MEMORY_RETRIEVED_AT_METADATA_KEY;
  // The length is passed because a string_view need not end in a null byte.
  nb::str retrieved_key(key.data(), key.size());
  // A get alone could not tell a key stored as None from a missing key, and resolve treats the two
  // differently.
  if (host::contains(metadata, retrieved_key)) {
    f.has_retrieved_at = true;
    f.retrieved_at = text_value(metadata.attr("get")(retrieved_key));
  }
  f.created_at = text_value(metadata.attr("get")("created_at"));
  f.updated_at = text_value(metadata.attr("get")("updated_at"));
  return f;
}

// A count too large for 64 bits becomes LLONG_MAX instead of an error, so a caller must bound the
// result before multiplying it by kMicrosPerDay.
long long whole_retention_days(nb::handle value) {
  // True is an int to the host, and 1.5 days has no cutoff a caller means: both are refused.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw nb::value_error("retention_days must be a whole number of days");
  }
  int overflow = 0;
  long long days = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is both a legal value and the error marker, so the pending exception decides. A real -1
  // goes on to the range check below.
  if (days == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0 || days < 1) throw nb::value_error("retention_days must be at least 1");
  return days;
}

void bind(nb::module_& m) {
  m.doc() = "Which stored timestamp a memory row is aged from.";
  nb::object optional_dt =
      host::import_attr("typing", "Optional")[host::import_attr("datetime", "datetime")];
  m.attr("RetentionTimestampResolution") = host::make_record(
      "RetentionTimestampResolution",
      {{"reference_timestamp", nb::object(), optional_dt},
       {"has_invalid_retrieved_at", nb::bool_(false),
        nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type))}},
      kModule);
  m.attr("RetentionTimestampResolution").attr("__doc__") =
      "The instant a stored row is aged from, or None when it cannot be judged safely.";

  m.attr("_parse_utc_timestamp") = host::make_function(
      detail::spec(kModule, "_parse_utc_timestamp",
                   "Parse one stored timestamp text into a UTC datetime; None when malformed.",
                   {detail::arg("value")}),
      [](host::Args& a) -> nb::object {
        std::optional<std::string> text = text_value(a[0]);
        if (!text) return nb::none();
        std::optional<UtcMicros> t = parse_utc_timestamp(*text);
        return t ? datetime_from_micros(*t) : nb::none();
      });
  m.attr("resolve_retention_timestamp") = host::make_function(
      detail::spec(kModule, "resolve_retention_timestamp",
                   "Resolve the retention reference time of a stored row's metadata.",
                   {detail::arg("metadata")}),
      [](host::Args& a) { return resolve_host(a[0]); });
  // Returns the reference alone, so None covers both an invalid retrieval marker and a row with no
  // readable time; resolve_retention_timestamp keeps them apart.
  m.attr("resolve_retention_reference_timestamp") = host::make_function(
      detail::spec(kModule, "resolve_retention_reference_timestamp",
                   "The retention reference time of a stored row's metadata, or None.",
                   {detail::arg("metadata")}),
      [](host::Args& a) -> nb::object {
        Resolution r = resolve(read_timestamp_fields(a[0]));
        return r.reference ? datetime_from_micros(*r.reference) : nb::none();
      });
}

}  // namespace vorn_memory::memory_maintenance::retention_utils
