/*
 * Reads the maintenance settings from environment variables, tells whether a moment falls in the
 * weekly schedule, and offers both to Python as a frozen pydantic model. The upper half works on
 * plain structs: an instant becomes a LocalTime in the process's time zone and is compared with a
 * Schedule. The lower half builds the model class at bind time, with methods that convert Python
 * arguments, call the plain functions and convert the answer back. Environment values are only
 * parsed here; ranges and the weekday are checked when the model is constructed. The schedule
 * comparison depends on that, because it matches cron_day against the alias table exactly.
 */
#include "vorn_memory/memory_maintenance/settings.hpp"

#include <chrono>
#include <ctime>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::memory_maintenance::settings {

namespace {

using retention_utils::UtcMicros;
using namespace nb::literals;

constexpr const char* kModule = "vorn_memory.memory_maintenance.settings";

// Rounds toward negative infinity, where C++ division truncates toward zero. It steps down by one
// only if there is a remainder and the signs differ: -1 / 1000000 truncates to 0 and becomes -1,
// while -2000000 / 1000000 stays -2. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// The callback lets the same code read the process environment or a mapping given by the caller.
// No range is checked here; the model's field constraints do that when from_env builds the
// instance.
Values read_env(const EnvLookup& lookup) {
  Values v;
  v.retention_enabled =
      parse_bool_env(lookup(MEMORY_RETENTION_ENABLED_ENV), DEFAULT_MEMORY_RETENTION_ENABLED);
  v.dedupe_enabled = parse_bool_env(lookup(MEMORY_DEDUP_ENABLED_ENV), DEFAULT_MEMORY_DEDUP_ENABLED);
  v.similarity_threshold = parse_float_env(lookup(MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV),
                                           DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD);
  // The day is taken as raw text. An unset variable gives the default, but one set to an empty
  // string stays empty and is left to the weekday validator.
  std::optional<std::string> day = lookup(MEMORY_RETENTION_CRON_DAY_ENV);
  v.cron_day = day ? *day : DEFAULT_MEMORY_RETENTION_CRON_DAY;
  v.cron_hour =
      parse_int_env(lookup(MEMORY_RETENTION_CRON_HOUR_ENV), DEFAULT_MEMORY_RETENTION_CRON_HOUR);
  v.cron_minute =
      parse_int_env(lookup(MEMORY_RETENTION_CRON_MINUTE_ENV), DEFAULT_MEMORY_RETENTION_CRON_MINUTE);
  v.max_candidates_per_anchor = parse_int_env(lookup(MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV),
                                              DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR);
  v.max_target_memories = parse_int_env(lookup(MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV),
                                        DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES);
  v.lookback_days =
      parse_int_env(lookup(MEMORY_DEDUP_LOOKBACK_DAYS_ENV), DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS);
  v.retention_days =
      parse_int_env(lookup(MEMORY_RETENTION_DAYS_ENV), DEFAULT_MEMORY_RETENTION_DAYS);
  return v;
}

// Splits the count into whole seconds for localtime_r and a remainder for the micro field.
// Flooring keeps that remainder in 0..999999 for instants before 1970 too: t = -1 gives secs = -1
// and micro = -1 + 1000000 = 999999.
LocalTime to_local(UtcMicros t) {
  std::int64_t secs = floor_div(t, retention_utils::kMicrosPerSecond);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  LocalTime out;
  // struct tm counts years from 1900 and months from 0.
  out.wall.year = tm.tm_year + 1900;
  out.wall.month = tm.tm_mon + 1;
  out.wall.day = tm.tm_mday;
  out.wall.hour = tm.tm_hour;
  out.wall.minute = tm.tm_min;
  out.wall.second = tm.tm_sec;
  out.wall.micro = static_cast<int>(t - secs * retention_utils::kMicrosPerSecond);
  // struct tm starts the week at Sunday 0, the alias table at Monday 0: Sunday gives (0 + 6) % 7 =
  // 6 and Monday (1 + 6) % 7 = 0.
  out.weekday = (tm.tm_wday + 6) % 7;
  out.offset_seconds = tm.tm_gmtoff;
  // Building a std::string from a null pointer is undefined, hence the empty fallback.
  out.zone_name = tm.tm_zone ? tm.tm_zone : "";
  return out;
}

// True for the whole scheduled minute, since seconds are ignored: 01:00:00 and 01:00:59 both match
// a 01:00 schedule. A caller that polls more than once a minute gets true each time and has to
// keep track of runs itself. now.weekday indexes the table, so it must be 0 to 6.
bool should_run_at(const LocalTime& now, const Schedule& s) {
  return s.cron_day == WEEKDAY_INDEX_TO_ALIAS[now.weekday] && now.wall.hour == s.cron_hour &&
         now.wall.minute == s.cron_minute;
}

// Overwrites only the clock fields of a copy, so date, weekday, offset and zone name stay those of
// `now`. With a 01:00 schedule on the right weekday, 00:59:59 gives nullopt, while 01:00:00 and
// 18:30 both give 01:00:00.
std::optional<LocalTime> scheduled_run_at(const LocalTime& now, const Schedule& s) {
  if (s.cron_day != WEEKDAY_INDEX_TO_ALIAS[now.weekday]) return std::nullopt;
  LocalTime at = now;
  at.wall.hour = s.cron_hour;
  at.wall.minute = s.cron_minute;
  at.wall.second = 0;
  at.wall.micro = 0;
  const auto& w = now.wall;
  // Same date and offset on both sides, so the wall clocks compare as the instants do.
  auto key = [](const retention_utils::Civil& c) {
    // Microseconds since local midnight. 01:00:00 is already 3,600,000,000, too much for a 32-bit
    // int, so the hour is widened before the first multiplication.
    return ((static_cast<long long>(c.hour) * 60 + c.minute) * 60 + c.second) * 1'000'000LL +
           c.micro;
  };
  // The comparison is strict, so the exact scheduled instant counts as come.
  if (key(w) < key(at.wall)) return std::nullopt;
  return at;
}

// ---- host boundary ---------------------------------------------------------------------------

namespace {

using retention_utils::now_micros;

// Reads the fields from the model instance on each call. A validated instance has an hour of 0 to
// 23 and a minute of 0 to 59, so int is wide enough.
Schedule schedule_of(nb::handle self) {
  return Schedule{host::utf8(self.attr("cron_day")),
                  nb::cast<int>(self.attr("cron_hour")), nb::cast<int>(self.attr("cron_minute"))};
}

// Attaches a fixed-offset timezone made from the offset and name that to_local captured, not a
// zone with daylight-saving rules. Arithmetic on the result keeps that offset even across a clock
// change.
nb::object local_datetime(const LocalTime& t) {
  nb::object dt = host::import("datetime");
  nb::object tz = dt.attr("timezone")(dt.attr("timedelta")("seconds"_a = t.offset_seconds),
                                      t.zone_name);
  return dt.attr("datetime")(t.wall.year, t.wall.month, t.wall.day, t.wall.hour, t.wall.minute,
                             t.wall.second, t.wall.micro, "tzinfo"_a = tz);
}

// The constraints become keyword arguments of Field. C++ evaluates the default argument on every
// call, so calls do not share one dict.
nb::object field(nb::object default_value, nb::dict constraints = nb::dict()) {
  nb::object pydantic_field = host::import_attr("pydantic", "Field");
  return pydantic_field(default_value, **constraints);
}

}  // namespace

// Publishes the constants, then gathers annotations, fields, validators and methods in two dicts
// that make_model turns into the class. Everything must be in them before that last call, because
// pydantic collects fields and validators while the class is being created.
void bind(nb::module_& m) {
  m.doc() = "Settings of scheduled memory maintenance.";
  m.attr("MEMORY_RETENTION_ENABLED_ENV") = MEMORY_RETENTION_ENABLED_ENV;
  m.attr("MEMORY_RETENTION_CRON_DAY_ENV") = MEMORY_RETENTION_CRON_DAY_ENV;
  m.attr("MEMORY_RETENTION_CRON_HOUR_ENV") = MEMORY_RETENTION_CRON_HOUR_ENV;
  m.attr("MEMORY_RETENTION_CRON_MINUTE_ENV") = MEMORY_RETENTION_CRON_MINUTE_ENV;
  m.attr("MEMORY_RETENTION_DAYS_ENV") = MEMORY_RETENTION_DAYS_ENV;
  m.attr("DEFAULT_MEMORY_RETENTION_ENABLED") = nb::bool_(DEFAULT_MEMORY_RETENTION_ENABLED);
  m.attr("DEFAULT_MEMORY_RETENTION_DAYS") = DEFAULT_MEMORY_RETENTION_DAYS;
  m.attr("MAX_MEMORY_RETENTION_DAYS") = MAX_MEMORY_RETENTION_DAYS;
  m.attr("DEFAULT_MEMORY_RETENTION_CRON_DAY") = DEFAULT_MEMORY_RETENTION_CRON_DAY;
  m.attr("DEFAULT_MEMORY_RETENTION_CRON_HOUR") = DEFAULT_MEMORY_RETENTION_CRON_HOUR;
  m.attr("DEFAULT_MEMORY_RETENTION_CRON_MINUTE") = DEFAULT_MEMORY_RETENTION_CRON_MINUTE;

  nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
  nb::handle float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
  nb::handle int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
  nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);

  nb::dict ann;
  nb::dict ns;
  // Enters one field in both dicts, its type as the annotation and its Field object in the
  // namespace. A default-constructed nb::object is a null handle, so is_valid() tells an omitted
  // bound from a given one.
  auto add = [&](const char* name, nb::handle type, nb::object default_value,
                 nb::object ge = nb::object(), nb::object le = nb::object()) {
    nb::dict constraints;
    if (ge.is_valid()) constraints["ge"] = ge;
    if (le.is_valid()) constraints["le"] = le;
    ann[name] = type;
    ns[name] = field(std::move(default_value), std::move(constraints));
  };
  add("retention_enabled", bool_t, nb::bool_(DEFAULT_MEMORY_RETENTION_ENABLED));
  add("dedupe_enabled", bool_t, nb::bool_(DEFAULT_MEMORY_DEDUP_ENABLED));
  add("similarity_threshold", float_t, nb::float_(DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD),
      nb::cast(MIN_THRESHOLD), nb::cast(MAX_THRESHOLD));
  add("cron_day", str_t, nb::str(DEFAULT_MEMORY_RETENTION_CRON_DAY));
  add("cron_hour", int_t, nb::int_(DEFAULT_MEMORY_RETENTION_CRON_HOUR),
      nb::cast(0), nb::cast(23));
  add("cron_minute", int_t, nb::int_(DEFAULT_MEMORY_RETENTION_CRON_MINUTE),
      nb::cast(0), nb::cast(59));
  // This limit and the next two have a lower bound only. Candidates per anchor start at 1; the
  // other two also accept 0.
  add("max_candidates_per_anchor", int_t,
      nb::int_(DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR), nb::cast(1));
  add("max_target_memories", int_t, nb::int_(DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES),
      nb::cast(0));
  add("lookback_days", int_t, nb::int_(DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS), nb::cast(0));
  add("retention_days", int_t, nb::int_(DEFAULT_MEMORY_RETENTION_DAYS), nb::cast(1),
      nb::cast(MAX_MEMORY_RETENTION_DAYS));

  // The host's int coercion takes True for one day; a period of days is never a flag.
  ns["_refuse_boolean_days"] = host::field_validator(
      host::make_function(
          detail::spec(kModule, "_refuse_boolean_days", "",
                       {detail::arg("cls"), detail::arg("value")},
                       "MemoryMaintenanceSettings._refuse_boolean_days"),
          [](host::Args& a) -> nb::object {
            // Python's bool is a subclass of int, so the test has to see the raw input in "before"
            // mode, while True can still be told from 1.
            if (PyBool_Check(a[1].ptr())) {
              throw nb::value_error("retention_days must be a whole number of days");
            }
            return nb::borrow(a[1]);
          }),
      {"retention_days"}, "before");
  ns["__doc__"] = "Validated, immutable settings of scheduled memory maintenance.";
  // Frozen rejects assignment to a field after construction; forbid makes an unknown keyword an
  // error instead of dropping it.
  ns["model_config"] =
      host::import_attr("pydantic", "ConfigDict")("frozen"_a = true, "extra"_a = "forbid");

  // Runs after the fields are validated, so cron_day is already a string. The ValueError for an
  // unknown weekday reaches the caller as a pydantic validation error.
  ns["normalize_weekday"] = host::model_validator(
      host::make_function(
          detail::spec(kModule, "normalize_weekday", "Store cron_day as its three-letter alias.",
                       {detail::arg("self")}, "MemoryMaintenanceSettings.normalize_weekday"),
          [](host::Args& a) -> nb::object {
            nb::object self = a[0];
            std::optional<std::string> alias =
                normalize_weekday_alias(host::utf8(self.attr("cron_day")));
            if (!alias) throw nb::value_error(kWeekdayAliasMessage);
            // The record is frozen; this is its one write, before it is handed out.
            self.attr("__dict__")["cron_day"] = nb::str(alias->c_str());
            return self;
          }),
      "after");

  // A property is not a field, so `enabled` cannot be passed to the constructor; it follows the
  // two switches.
  ns["enabled"] = host::import_attr("builtins", "property")(host::make_function(
      detail::spec(kModule, "enabled", "Whether either maintenance phase is switched on.",
                   {detail::arg("self")}, "MemoryMaintenanceSettings.enabled"),
      [](host::Args& a) -> nb::object {
        return nb::bool_(host::truthy(a[0].attr("retention_enabled")) ||
                         host::truthy(a[0].attr("dedupe_enabled")));
      }));

  ns["from_env"] = host::import_attr("builtins", "classmethod")(host::make_function(
      detail::spec(kModule, "from_env",
                   "Build settings from environment variables (the process environment when "
                   "env is None).",
                   {detail::arg("cls"), detail::opt("env")}, "MemoryMaintenanceSettings.from_env"),
      [](host::Args& a) -> nb::object {
        nb::object source = a[1].is_none() ? host::import_attr("os", "environ") : a[1];
        // The source needs only a dict-like `get`. None means unset, so a mapping that holds None
        // for a name also yields the default.
        Values v = read_env([&](const char* name) -> std::optional<std::string> {
          nb::object value = source.attr("get")(name);
          if (value.is_none()) return std::nullopt;
          return host::str(value);
        });
        // Calling the class sends the parsed values through the validators and lets a subclass
        // build its own type.
        return a[0]("retention_enabled"_a = v.retention_enabled,
                    "dedupe_enabled"_a = v.dedupe_enabled,
                    "similarity_threshold"_a = v.similarity_threshold, "cron_day"_a = v.cron_day,
                    "cron_hour"_a = v.cron_hour, "cron_minute"_a = v.cron_minute,
                    "max_candidates_per_anchor"_a = v.max_candidates_per_anchor,
                    "max_target_memories"_a = v.max_target_memories,
                    "lookback_days"_a = v.lookback_days, "retention_days"_a = v.retention_days);
      }));

  ns["should_run_at"] = host::make_function(
      detail::spec(kModule, "should_run_at",
                   "Whether the given time (now when None) falls in the scheduled local minute.",
                   {detail::arg("self"), detail::opt("current_time")},
                   "MemoryMaintenanceSettings.should_run_at"),
      [](host::Args& a) -> nb::object {
        // The argument is reduced to an instant and then expressed in the process's zone, so the
        // schedule stays local whatever zone an aware datetime carries.
        UtcMicros t = a[1].is_none() ? now_micros() : retention_utils::micros_from_datetime(a[1]);
        return nb::bool_(should_run_at(to_local(t), schedule_of(a[0])));
      });
  ns["scheduled_run_at"] = host::make_function(
      detail::spec(kModule, "scheduled_run_at",
                   "The scheduled local time of the given time's day once it has come, else None.",
                   {detail::arg("self"), detail::arg("current_time")},
                   "MemoryMaintenanceSettings.scheduled_run_at"),
      [](host::Args& a) -> nb::object {
        std::optional<LocalTime> at = scheduled_run_at(
            to_local(retention_utils::micros_from_datetime(a[1])), schedule_of(a[0]));
        return at ? local_datetime(*at) : nb::none();
      });

  nb::object base = host::import_attr("pydantic", "BaseModel");
  m.attr("MemoryMaintenanceSettings") =
      host::make_model("MemoryMaintenanceSettings", nb::make_tuple(base), ann, ns, kModule);
}

}  // namespace vorn_memory::memory_maintenance::settings
