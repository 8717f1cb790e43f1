#include "vorn_memory/clients/mem0/core/mem0_add_important_policy.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/core/host_support.hpp"

namespace vorn_memory::clients::mem0::core::mem0_add_important_policy {

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_add_important_policy";
constexpr const char* kIsImportant = "is_important";
constexpr const char* kMarkImportantAt = "mark_important_at";
constexpr const char* kCreatedAt = "created_at";
constexpr std::int64_t kMicrosPerSecond = 1000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned month_days(int y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<IsoTime> read_iso_time(std::string_view s) {
  int year, month, day, hour = 0, minute = 0, second = 0, micros = 0;
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > month_days(year, month))
    return std::nullopt;
  std::size_t pos = 10;
  IsoTime out;
  std::int64_t offset_seconds = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    if (!digits(s, pos + 1, 2, hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, minute))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, second)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        std::size_t n = 0;
        while (pos + 1 + n < s.size() && s[pos + 1 + n] >= '0' && s[pos + 1 + n] <= '9') ++n;
        if (n < 1 || n > 6) return std::nullopt;
        digits(s, pos + 1, n, micros);
        for (std::size_t k = n; k < 6; ++k) micros *= 10;
        pos += 1 + n;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        out.zoned = true;
      } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size()) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
          return std::nullopt;
        offset_seconds = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        out.zoned = true;
      } else {
        return std::nullopt;
      }
    }
  }
  std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                         second - offset_seconds;
  out.micros = seconds * kMicrosPerSecond + micros;
  return out;
}

std::int64_t earliest_time_micros() { return days_from_civil(1, 1, 1) * 86400 * kMicrosPerSecond; }

std::int64_t time_order_key(std::string_view text) {
  if (text.empty()) return earliest_time_micros();
  auto t = read_iso_time(text);
  // Zone-less times count as UTC, so every key is an instant and any mix of them orders.
  return t ? t->micros : earliest_time_micros();
}

std::string format_marking_time(std::int64_t epoch_micros) {
  std::int64_t secs = epoch_micros / kMicrosPerSecond;
  std::int64_t frac = epoch_micros % kMicrosPerSecond;
  if (frac < 0) {
    frac += kMicrosPerSecond;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, m, d,
                        static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out + "+00:00";
}

std::string current_marking_time() {
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return format_marking_time(now.time_since_epoch().count());
}

std::vector<std::size_t> importance_order(const std::vector<bool>& important,
                                          const std::vector<std::int64_t>& keys) {
  std::vector<std::size_t> first, rest;
  for (std::size_t i = 0; i < important.size(); ++i) (important[i] ? first : rest).push_back(i);
  auto latest_first = [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; };
  std::stable_sort(first.begin(), first.end(), latest_first);
  std::stable_sort(rest.begin(), rest.end(), latest_first);
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// ---- host side ----------------------------------------------------------------------------------

bool is_important_value(nb::handle value) {
  if (value.ptr() == Py_True) return true;
  if (!nb::isinstance<nb::str>(value)) return false;
  std::string s = nb::cast<std::string>(value);
  if (s.size() != 4) return false;
  const char* want = "true";
  for (std::size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != want[i]) return false;
  return true;
}

nb::object nested_metadata_value(nb::handle metadata, const char* key) {
  if (metadata.is_none() || !host::truthy(metadata)) return nb::none();
  nb::object nested = metadata.attr("get")("metadata");
  if (nb::isinstance(nested, host::import_attr("collections.abc", "Mapping")) &&
      host::truthy(nested)) {
    nb::object value = nested.attr("get")(key);
    if (!value.is_none()) return value;
  }
  return metadata.attr("get")(key);
}

namespace {

std::int64_t key_of(nb::handle value) {
  if (!nb::isinstance<nb::str>(value)) return earliest_time_micros();
  return time_order_key(nb::cast<std::string>(value));
}

nb::object time_key_to_host(std::int64_t micros) {
  nb::object dt = nb::module_::import_("datetime");
  nb::object utc = dt.attr("timezone").attr("utc");
  nb::dict kw;
  kw["tzinfo"] = utc;
  nb::object start =
      nb::steal(PyObject_Call(dt.attr("datetime").ptr(), nb::make_tuple(1, 1, 1).ptr(), kw.ptr()));
  if (!start.is_valid()) throw nb::python_error();
  nb::dict delta;
  delta["microseconds"] = micros - earliest_time_micros();
  nb::object td =
      nb::steal(PyObject_Call(dt.attr("timedelta").ptr(), nb::tuple().ptr(), delta.ptr()));
  if (!td.is_valid()) throw nb::python_error();
  return start + td;
}

nb::object mark(nb::handle metadata, nb::handle is_important) {
  metadata[kIsImportant] = is_important;
  if (host::truthy(is_important)) {
    std::string now = current_marking_time();
    metadata[kMarkImportantAt] = nb::str(now.data(), now.size());
  } else {
    metadata[kMarkImportantAt] = nb::none();
  }
  return nb::borrow(metadata);
}

nb::object chunk_metadata(nb::handle chunk) { return nb::getattr(chunk, "metadata", nb::none()); }

}  // namespace

void bind(nb::module_& m) {
  using support::opt;
  using support::req;
  support::ClassSpec cls("Mem0AddImportantPolicy", kModule);
  cls.static_method("enrich_metadata", {req("metadata"), req("is_important")},
                    [](host::Args& a) { return mark(a[0], a[1]); });
  cls.static_method("update_important_metadata", {req("existing_metadata"), req("is_important")},
                    [](host::Args& a) { return mark(a[0], a[1]); });
  cls.static_method("sort_chunks_by_importance", {req("chunks")}, [](host::Args& a) -> nb::object {
    nb::list out;
    if (a[0].is_none() || !host::truthy(a[0])) return out;
    std::vector<nb::object> chunks;
    for (nb::handle c : a[0]) chunks.push_back(nb::borrow(c));
    std::vector<bool> important;
    std::vector<std::int64_t> keys;
    for (const auto& c : chunks) {
      nb::object md = chunk_metadata(c);
      bool imp = is_important_value(nested_metadata_value(md, kIsImportant));
      important.push_back(imp);
      if (imp) {
        keys.push_back(key_of(nested_metadata_value(md, kMarkImportantAt)));
      } else {
        bool has = !md.is_none() && nb::hasattr(md, "get");
        keys.push_back(has ? key_of(md.attr("get")(kCreatedAt)) : earliest_time_micros());
      }
    }
    for (std::size_t i : importance_order(important, keys)) out.append(chunks[i]);
    return out;
  });
  cls.static_method("get_nested_metadata_from_dict", {req("metadata"), req("key")},
                    [](host::Args& a) {
                      return nested_metadata_value(a[0], nb::cast<std::string>(a[1]).c_str());
                    });
  cls.static_method("validate_update_important_memory",
                    {req("is_currently_important"), req("new_content"), req("metadata")},
                    [](host::Args& a) -> nb::object {
                      if (a[0].is_none() || !host::truthy(a[0]))
                        return nb::make_tuple(true, nb::none());
                      if (!a[1].is_none())
                        return nb::make_tuple(false, "Cannot update content of important memory");
                      if (!a[2].is_none())
                        return nb::make_tuple(false, "Cannot update metadata of important memory");
                      return nb::make_tuple(true, nb::none());
                    });
  cls.static_method("filter_deletable_memories", {req("memories")},
                    [](host::Args& a) -> nb::object {
                      nb::list out;
                      if (a[0].is_none() || !host::truthy(a[0])) return out;
                      for (nb::handle record : a[0]) {
                        nb::object md = record.attr("get")("metadata", nb::dict());
                        if (!is_important_value(nested_metadata_value(md, kIsImportant)))
                          out.append(record);
                      }
                      return out;
                    });
  cls.static_method("_is_important_value", {req("value")},
                    [](host::Args& a) { return nb::object(nb::bool_(is_important_value(a[0]))); });
  cls.static_method("_parse_timestamp", {req("timestamp_str")},
                    [](host::Args& a) { return time_key_to_host(key_of(a[0])); });
  cls.static_method("_get_nested_metadata", {req("chunk"), req("key")}, [](host::Args& a) {
    return nested_metadata_value(chunk_metadata(a[0]), nb::cast<std::string>(a[1]).c_str());
  });
  m.attr("Mem0AddImportantPolicy") = cls.build(
      "Marks memories important on add and update, and puts important memories first in results.");
}

}  // namespace vorn_memory::clients::mem0::core::mem0_add_important_policy
