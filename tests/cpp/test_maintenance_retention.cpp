// Retention timestamps, the candidate rule, settings parsers and the weekly schedule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>

#include "vorn_memory/memory_maintenance/retention.hpp"
#include "vorn_memory/memory_maintenance/retention_utils.hpp"
#include "vorn_memory/memory_maintenance/settings.hpp"

namespace ru = vorn_memory::memory_maintenance::retention_utils;
namespace rt = vorn_memory::memory_maintenance::retention;
namespace st = vorn_memory::memory_maintenance::settings;

namespace {

// The optional is dereferenced unchecked, so the arguments must form a real calendar date. Time
// parts left out are zero: at(2024, 5, 1) is midnight UTC.
ru::UtcMicros at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return *ru::micros_from_civil(ru::Civil{y, mo, d, h, mi, s, us});
}

// ---- timestamp parsing and formatting --------------------------------------------------------

TEST(MaintenanceTimestamps, AcceptedForms) {
  // Text without an offset is read as UTC. An offset is subtracted to reach UTC, which can change
  // the day: 00:30 at +02:00 is 22:30 on the day before, and 10:20:30 at -01:30 is 11:50:30.
  struct Case {
    const char* text;
    ru::UtcMicros expected;
  } cases[] = {
      {"2024-05-01T10:20:30.123Z", at(2024, 5, 1, 10, 20, 30, 123000)},
      {"  2024-05-01T00:30:00+02:00 ", at(2024, 4, 30, 22, 30)},
      {"2024-05-01T10:20:30", at(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01", at(2024, 5, 1)},
      {"2024-05-01 10:20", at(2024, 5, 1, 10, 20)},
      {"2024-05-01T10:20:30.000007-01:30", at(2024, 5, 1, 11, 50, 30, 7)},
      // The library's one reading of longer fractions: microseconds kept, the rest dropped.
      {"2024-05-01T10:20:30.123456789Z", at(2024, 5, 1, 10, 20, 30, 123456)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(ru::parse_utc_timestamp(c.text), std::optional<ru::UtcMicros>(c.expected));
  }
}

// Parsing is strict and never repairs a value: 30 February, hour 24, one-digit months, a point
// without digits and trailing letters all give no time. In the last two cases the text itself is
// well formed, but the UTC instant would fall in year 0 or year 10000.
TEST(MaintenanceTimestamps, MalformedTextIsNoTime) {
  for (const char* text :
       {"", "   ", "yesterday", "2024-02-30T00:00:00Z", "2024-05-01T24:00", "2024-05-01T10:20Zx",
        "2024-05-01T10:20:30+24:00", "2024-5-1", "2024-05-01T10:20:30.",
        // Converting to UTC would leave the calendar.
        "0001-01-01T00:00:00+01:00", "9999-12-31T23:59:59-01:00"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ru::parse_utc_timestamp(text).has_value());
  }
}

// The two formats serve different needs. The ISO form drops a zero fraction, so its length varies.
// The fixed form keeps six digits and "Z", which makes text order equal to time order; the history
// store's stamps are written in it and compared as text.
TEST(MaintenanceTimestamps, FormatsIsoAndFixedWidth) {
  EXPECT_EQ(ru::format_iso_utc(at(2026, 3, 1, 12)), "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(ru::format_iso_utc(at(2026, 3, 1, 12, 0, 0, 5)), "2026-03-01T12:00:00.000005+00:00");
  EXPECT_EQ(ru::format_fixed_utc(at(2024, 2, 29, 23, 59, 59, 500000)),
            "2024-02-29T23:59:59.500000Z");
  EXPECT_EQ(ru::format_fixed_utc(at(2024, 1, 1)), "2024-01-01T00:00:00.000000Z");
  // One microsecond before 1970, a count from the epoch is negative. Rounding must go down, not
  // toward zero, for the date and the fraction to agree.
  EXPECT_EQ(ru::format_fixed_utc(at(1969, 12, 31, 23, 59, 59, 999999)),
            "1969-12-31T23:59:59.999999Z");
}

// The fields are marker present, marker text, creation time and update time. The latest readable
// time wins, whichever field it comes from. A marker that is present but blank or not text cancels
// the result and sets the second flag, even when the engine timestamps are good. A malformed
// engine timestamp is merely ignored in favour of the other one.
TEST(MaintenanceTimestamps, ResolutionRules) {
  struct Case {
    const char* name;
    ru::TimestampFields fields;
    ru::Resolution expected;
  } cases[] = {
      {"nothing", {}, {std::nullopt, false}},
      {"a later update outweighs an old marker",
       {true, "2020-01-01T00:00:00Z", "2019-01-01T00:00:00Z", "2025-06-01T00:00:00Z"},
       {at(2025, 6, 1), false}},
      {"a later marker outweighs the engine timestamps",
       {true, "2025-01-01T00:00:00Z", "2020-01-01", "2020-01-02"}, {at(2025, 1, 1), false}},
      {"marker present but not text", {true, std::nullopt, "2020-01-01", "2020-01-02"},
       {std::nullopt, true}},
      {"marker blank", {true, "  ", "2020-01-01", "2020-01-02"}, {std::nullopt, true}},
      {"later engine timestamp", {false, std::nullopt, "2024-01-02", "2024-01-01"},
       {at(2024, 1, 2), false}},
      {"equal engine timestamps", {false, std::nullopt, "2024-01-01", "2024-01-01T00:00Z"},
       {at(2024, 1, 1), false}},
      {"creation time only", {false, std::nullopt, "2024-01-01", std::nullopt},
       {at(2024, 1, 1), false}},
      {"malformed update, valid creation", {false, std::nullopt, "2024-01-01", "yesterday"},
       {at(2024, 1, 1), false}},
      {"update time only", {false, std::nullopt, std::nullopt, "2024-01-03"},
       {at(2024, 1, 3), false}},
      {"no engine timestamp parses", {false, std::nullopt, "x", "2024-02-30"},
       {std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ru::resolve(c.fields), c.expected);
  }
}

// ---- candidate rule --------------------------------------------------------------------------

TEST(MaintenanceRetentionRule, TestsRunInOrderAndCountOnce) {
  const ru::UtcMicros cutoff = at(2024, 1, 1);
  // The cutoff is inclusive. A reference time equal to it is already a candidate, and one
  // microsecond later is still fresh.
  ru::Resolution stale{cutoff, false};
  struct Case {
    const char* name;
    rt::RowFacts row;
    rt::Outcome expected;
  } cases[] = {
      {"partition before importance", {false, true, stale}, rt::Outcome::MissingPartition},
      {"importance before a bad marker", {true, true, {std::nullopt, true}},
       rt::Outcome::Important},
      {"bad marker", {true, false, {std::nullopt, true}}, rt::Outcome::InvalidRetrievedAt},
      {"no reference", {true, false, {std::nullopt, false}}, rt::Outcome::InvalidTimestamp},
      {"one microsecond after the cutoff", {true, false, {cutoff + 1, false}},
       rt::Outcome::Fresh},
      {"exactly at the cutoff", {true, false, stale}, rt::Outcome::Candidate},
  };
  rt::Counters total;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Outcome got = rt::classify(c.row, cutoff);
    EXPECT_EQ(got, c.expected);
    // One shared Counters object collects all six rows, so the sums below can show that no row is
    // counted under two outcomes.
    rt::count(total, got);
  }
  EXPECT_EQ(total.scanned_memories, 6);
  EXPECT_EQ(total.skipped_missing_partition_metadata, 1);
  // A row counts as resolved once it has its partition, even if a later rule skips it: 6 scanned
  // less 1 without a partition leaves 5.
  EXPECT_EQ(total.resolved_memories, 5);
  // The fresh row is resolved but counted nowhere else.
  EXPECT_EQ(total.skipped_important_memories + total.skipped_invalid_retrieved_at_memories +
                total.skipped_invalid_timestamp_memories + total.candidate_memories,
            4);
}

// ---- settings parsers ------------------------------------------------------------------------

TEST(MaintenanceSettingsParsers, Booleans) {
  // The default applies only when the variable is absent. Text that is set but not recognised,
  // including the empty string, means false even with a default of true. es::boolean_from_text
  // differs here, as it returns no value for such text.
  EXPECT_TRUE(st::parse_bool_env(" Yes ", false));
  EXPECT_TRUE(st::parse_bool_env("ON", false));
  EXPECT_FALSE(st::parse_bool_env("2", true));
  EXPECT_FALSE(st::parse_bool_env("", true));
  EXPECT_TRUE(st::parse_bool_env(std::nullopt, true));
}

// The fallback is 9, so an expected 9 means the text was refused. A single underscore between
// digits is allowed, as in "1_000", but not a leading or doubled one. The text must be a whole
// integer: "3.0" and "1e3" are not rounded or converted, they fall back.
TEST(MaintenanceSettingsParsers, Integers) {
  struct Case {
    const char* text;
    long long expected;
  } cases[] = {{" 3 ", 3},  {"+007", 7},  {"-2", -2}, {"1_000", 1000}, {"3.0", 9},
               {"word", 9}, {"", 9},      {"1__0", 9}, {"_1", 9},       {"1e3", 9},
               {"+-1", 9},  {"24", 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(st::parse_int_env(std::string(c.text), 9), c.expected);
  }
  EXPECT_EQ(st::parse_int_env(std::nullopt, 9), 9);
}

TEST(MaintenanceSettingsParsers, Floats) {
  EXPECT_DOUBLE_EQ(st::parse_float_env(" 0.8 ", 0.65), 0.8);
  EXPECT_DOUBLE_EQ(st::parse_float_env("1e-1", 0.65), 0.1);
  EXPECT_DOUBLE_EQ(st::parse_float_env("-.5", 0.65), -0.5);
  // No range is applied by the parser. 1.5, negative numbers, infinity and NaN all come through,
  // so limits have to be enforced by whoever uses the value.
  EXPECT_DOUBLE_EQ(st::parse_float_env("1.5", 0.65), 1.5);
  EXPECT_TRUE(std::isinf(st::parse_float_env("-Infinity", 0.65)));
  EXPECT_TRUE(std::isnan(st::parse_float_env("nan", 0.65)));
  for (const char* bad : {"word", "", "0x10", "1.2.3", "+-1", "e5", "1_"}) {
    SCOPED_TRACE(bad);
    EXPECT_DOUBLE_EQ(st::parse_float_env(std::string(bad), 0.65), 0.65);
  }
}

// Full names and longer abbreviations are trimmed, lowercased and reduced to one three-letter
// form. Text that is not a known alias gives no value, and a prefix is not enough: "sa" is
// refused.
TEST(MaintenanceSettingsParsers, WeekdayAliases) {
  EXPECT_EQ(st::normalize_weekday_alias(" Saturday "), "sat");
  EXPECT_EQ(st::normalize_weekday_alias("THURS"), "thu");
  EXPECT_EQ(st::normalize_weekday_alias("weds"), "wed");
  EXPECT_FALSE(st::normalize_weekday_alias("sa").has_value());
  EXPECT_FALSE(st::normalize_weekday_alias("   ").has_value());
}

TEST(MaintenanceSettingsParsers, EnvironmentKeepsRawWeekdayAndFallbacks) {
  // The lookup is passed in as a function, so the test sets variables without touching the process
  // environment. Every name not listed reads as absent.
  st::Values v = st::read_env([](const char* name) -> std::optional<std::string> {
    std::string n = name;
    if (n == "MEMORY_RETENTION_CRON_DAY") return std::string("  ");
    if (n == "MEMORY_RETENTION_CRON_HOUR") return std::string("3.0");
    if (n == "MEMORY_DEDUP_MAX_TARGET_MEMORIES") return std::string("0");
    return std::nullopt;
  });
  EXPECT_EQ(v.cron_day, "  ");  // validated later, never repaired
  // "3.0" is not an integer, so the default hour 1 is used instead of 3. The zero below is a valid
  // integer and must be kept, not mistaken for a missing setting.
  EXPECT_EQ(v.cron_hour, 1);
  EXPECT_EQ(v.max_target_memories, 0);
  EXPECT_EQ(v.retention_days, 90);
  // With nothing set the weekday is "sat". A default replaces an absent variable but not a blank
  // one, which stays as it was read above.
  st::Values defaults = st::read_env([](const char*) { return std::optional<std::string>(); });
  EXPECT_EQ(defaults.cron_day, "sat");
}

// ---- schedule ----------------------------------------------------------------------------------

class MaintenanceSchedule : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, so the old value is kept for TearDown. Without that, later
  // tests in the same run would see this zone.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    // POSIX sign convention: UTC+02:00 is written with a minus.
    setenv("TZ", "XXX-2", 1);
    // The C library keeps its own copy of the zone, and tzset makes it read the changed TZ.
    tzset();
  }
  void TearDown() override {
    // An empty optional means TZ was not set before. It is then removed again, because an empty TZ
    // is not the same as none.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
  st::Schedule saturday_one_am{"sat", 1, 0};
};

TEST_F(MaintenanceSchedule, UtcInstantsAreJudgedInLocalTime) {
  // Friday 2024-05-03 23:30 UTC is Saturday 01:30 at UTC+02:00.
  st::LocalTime local = st::to_local(at(2024, 5, 3, 23, 30));
  // Weekdays count from Monday as 0, so Saturday is 5. The UTC day is still Friday, so judging the
  // instant in UTC would miss the run.
  EXPECT_EQ(local.weekday, 5);
  EXPECT_EQ(local.offset_seconds, 7200);
  // should_run_at matches only the scheduled minute, and 01:30 is past it. scheduled_run_at
  // instead returns the 01:00 that was due earlier that day, which lets a late start catch up.
  EXPECT_FALSE(st::should_run_at(local, saturday_one_am));
  auto scheduled = st::scheduled_run_at(local, saturday_one_am);
  ASSERT_TRUE(scheduled.has_value());
  EXPECT_EQ(scheduled->wall.day, 4);
  EXPECT_EQ(scheduled->wall.hour, 1);
  EXPECT_EQ(scheduled->wall.minute, 0);
  EXPECT_EQ(scheduled->offset_seconds, 7200);
  // 23:00:59 UTC is 01:00:59 local time. Seconds are ignored, so the whole minute matches.
  EXPECT_TRUE(st::should_run_at(st::to_local(at(2024, 5, 3, 23, 0, 59)), saturday_one_am));
}

// The window runs from 01:00 local time, inclusive, to midnight, exclusive. 22:59:59.999999 UTC is
// just before 01:00 and too early, 21:59 the next day is 23:59 and still inside, and 22:00 is
// Sunday 00:00, when no run is due.
TEST_F(MaintenanceSchedule, CatchUpWindowIsTheRestOfTheDay) {
  // Local Saturday times, written as their UTC instants (two hours earlier).
  EXPECT_FALSE(st::scheduled_run_at(st::to_local(at(2024, 5, 3, 22, 59, 59, 999999)),
                                    saturday_one_am));
  EXPECT_TRUE(st::scheduled_run_at(st::to_local(at(2024, 5, 3, 23)), saturday_one_am));
  EXPECT_TRUE(st::scheduled_run_at(st::to_local(at(2024, 5, 4, 21, 59)), saturday_one_am));
  EXPECT_FALSE(st::scheduled_run_at(st::to_local(at(2024, 5, 4, 22, 0)), saturday_one_am));
}

}  // namespace
