// Scheduled maintenance settings: the weekly schedule, the phase switches and the limits of both
// phases, read from the environment or given by the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"
#include "vorn_memory/dedupe/semantic/helpers.hpp"
#include "vorn_memory/memory_maintenance/retention_utils.hpp"

namespace vorn_memory::memory_maintenance::settings {

inline constexpr const char* MEMORY_RETENTION_ENABLED_ENV = "MEMORY_RETENTION_ENABLED";
inline constexpr const char* MEMORY_RETENTION_CRON_DAY_ENV = "MEMORY_RETENTION_CRON_DAY";
inline constexpr const char* MEMORY_RETENTION_CRON_HOUR_ENV = "MEMORY_RETENTION_CRON_HOUR";
inline constexpr const char* MEMORY_RETENTION_CRON_MINUTE_ENV = "MEMORY_RETENTION_CRON_MINUTE";
inline constexpr const char* MEMORY_RETENTION_DAYS_ENV = "MEMORY_RETENTION_DAYS";
inline constexpr bool DEFAULT_MEMORY_RETENTION_ENABLED = false;
inline constexpr long long DEFAULT_MEMORY_RETENTION_DAYS = 90;
// A century: far beyond any useful retention, and small enough that no cutoff leaves the calendar.
inline constexpr long long MAX_MEMORY_RETENTION_DAYS = 36'500;
inline constexpr const char* DEFAULT_MEMORY_RETENTION_CRON_DAY = "sat";
inline constexpr long long DEFAULT_MEMORY_RETENTION_CRON_HOUR = 1;
inline constexpr long long DEFAULT_MEMORY_RETENTION_CRON_MINUTE = 0;

// Deduplication's defaults, variable names, weekday table and environment parsers, which these
// settings carry; they belong to the dedupe helpers.
namespace dedupe_helpers = vorn_memory::dedupe::semantic::helpers;
using dedupe_helpers::DEFAULT_MEMORY_DEDUP_ENABLED;
using dedupe_helpers::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS;
using dedupe_helpers::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR;
using dedupe_helpers::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES;
using dedupe_helpers::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD;
using dedupe_helpers::kWeekdayAliasMessage;
using dedupe_helpers::MAX_THRESHOLD;
using dedupe_helpers::MEMORY_DEDUP_ENABLED_ENV;
using dedupe_helpers::MEMORY_DEDUP_LOOKBACK_DAYS_ENV;
using dedupe_helpers::MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV;
using dedupe_helpers::MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV;
using dedupe_helpers::MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV;
using dedupe_helpers::MIN_THRESHOLD;
using dedupe_helpers::normalize_weekday_alias;
using dedupe_helpers::parse_bool_env;
using dedupe_helpers::parse_float_env;
using dedupe_helpers::parse_int_env;
using dedupe_helpers::WEEKDAY_INDEX_TO_ALIAS;

// The ten field values as read from the environment, before validation.
struct Values {
  bool retention_enabled = DEFAULT_MEMORY_RETENTION_ENABLED;
  bool dedupe_enabled = DEFAULT_MEMORY_DEDUP_ENABLED;
  double similarity_threshold = DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD;
  std::string cron_day = DEFAULT_MEMORY_RETENTION_CRON_DAY;
  long long cron_hour = DEFAULT_MEMORY_RETENTION_CRON_HOUR;
  long long cron_minute = DEFAULT_MEMORY_RETENTION_CRON_MINUTE;
  long long max_candidates_per_anchor = DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR;
  long long max_target_memories = DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES;
  long long lookback_days = DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS;
  long long retention_days = DEFAULT_MEMORY_RETENTION_DAYS;
};
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
Values read_env(const EnvLookup& lookup);

// A wall-clock time of the host's local zone, with that zone's offset at the instant.
struct LocalTime {
  retention_utils::Civil wall;
  int weekday = 0;  // Monday 0
  long offset_seconds = 0;
  std::string zone_name;
};
LocalTime to_local(retention_utils::UtcMicros t);

struct Schedule {
  std::string cron_day;
  int cron_hour = 1, cron_minute = 0;
};
bool should_run_at(const LocalTime& now, const Schedule& s);
// The scheduled minute of `now`'s local day once it has come, else nullopt.
std::optional<LocalTime> scheduled_run_at(const LocalTime& now, const Schedule& s);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::settings
