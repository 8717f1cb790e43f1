// Scheduling arithmetic, thread names and the retry/contention rules of the maintenance runtime.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorn_memory/memory_maintenance/runtime/runtime.hpp"
#include "vorn_memory/memory_maintenance/scheduler.hpp"

namespace sch = vorn_memory::memory_maintenance::scheduler;
namespace rt = vorn_memory::memory_maintenance::runtime;

namespace {

// Checks the decisions behind scheduled maintenance with plain values, so no clock, thread or
// database takes part. The scheduler half names threads, formats run tokens and decides whether a
// poll should start a run. The runtime half decides which retry records are resolved, which
// failures are worth another try, and what work a recorded pass leaves over. Durations are in
// microseconds, and kSec is one second.
constexpr std::int64_t kSec = 1000000;

TEST(MaintSchedulerThreadName, UsesTwelveCharactersAfterTheLastColon) {
  struct Case {
    const char* key;
    const char* name;
  } cases[] = {
      {"memory-maintenance:0123456789abcdef0123", "memory-maintenance-0123456789ab"},
      {"sqlite-history:/var/lib/app/history.db", "memory-maintenance-/var/lib/app"},
      {"no-colon-key-at-all", "memory-maintenance-no-colon-key"},
      {"a:b:short", "memory-maintenance-short"},
      {"trailing:", "memory-maintenance-"},
      // Twelve characters, not twelve bytes: the name stays valid text.
      {"k:äöüäöüäöüäöüxyz", "memory-maintenance-äöüäöüäöüäöü"},
  };
  for (const auto& c : cases) EXPECT_EQ(sch::build_scheduler_thread_name(c.key), c.name) << c.key;
}

// Each part is zero-padded, so one scheduled minute has a single spelling and tokens can be
// compared as text. The January case also fixes the order as month before day.
TEST(MaintSchedulerRunToken, FormatsTheScheduledMinute) {
  EXPECT_EQ(sch::format_run_token(2026, 12, 12, 1, 0), "2026-12-12T01:00");
  EXPECT_EQ(sch::format_run_token(2026, 1, 3, 23, 59), "2026-01-03T23:59");
}

TEST(MaintSchedulerCycle, DueWindowCompletionAndBackOff) {
  const std::string token = "2026-12-12T01:00";
  struct Case {
    const char* what;
    // In order: time since the scheduled minute, its token, the last completed token, the last
    // attempted token, and the time since that attempt.
    sch::CycleInput in;
    sch::CycleDecision want;
  } cases[] = {
      {"nothing scheduled", {std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
       sch::CycleDecision::NotDue},
      {"first poll after the minute", {10 * kSec, token, std::nullopt, std::nullopt, std::nullopt},
       sch::CycleDecision::Run},
      {"14:59 late", {(14 * 60 + 59) * kSec, token, std::nullopt, std::nullopt, std::nullopt},
       sch::CycleDecision::Run},
      {"exactly 15 minutes late", {15 * 60 * kSec, token, std::nullopt, std::nullopt, std::nullopt},
       sch::CycleDecision::Run},
      {"15:01 late", {(15 * 60 + 1) * kSec, token, std::nullopt, std::nullopt, std::nullopt},
       sch::CycleDecision::NotDue},
      {"completed token", {40 * kSec, token, token, token, 30 * kSec},
       sch::CycleDecision::AlreadyCompleted},
      {"an older week completed",
       {40 * kSec, token, "2026-12-05T01:00", std::nullopt, std::nullopt},
       sch::CycleDecision::Run},
      {"30 s after a partial attempt", {40 * kSec, token, std::nullopt, token, 30 * kSec},
       sch::CycleDecision::BackingOff},
      {"exactly 1 minute after", {70 * kSec, token, std::nullopt, token, 60 * kSec},
       sch::CycleDecision::Run},
      {"attempt of another token", {40 * kSec, token, std::nullopt, "2026-12-05T01:00", 1 * kSec},
       sch::CycleDecision::Run},
  };
  // Both limits are exact: a run may still start at 15 minutes late, and the back-off is over once
  // a full minute has passed. Completion outranks back-off, as the completed case also has an
  // attempt 30 s old yet gives AlreadyCompleted.
  for (const auto& c : cases) EXPECT_EQ(sch::decide_cycle(c.in), c.want) << c.what;
}

TEST(MaintSchedulerCycle, RecentAttemptNeedsTokenAndTime) {
  // Without a recorded token, an elapsed time of zero does not count as a recent attempt.
  EXPECT_FALSE(sch::was_recently_attempted(std::nullopt, 0, "t"));
  EXPECT_FALSE(sch::was_recently_attempted(std::string("t"), std::nullopt, "t"));
  EXPECT_TRUE(sch::was_recently_attempted(std::string("t"), 59 * kSec, "t"));
  EXPECT_FALSE(sch::was_recently_attempted(std::string("t"), 60 * kSec, "t"));
}

TEST(MaintRuntimeRetries, ResolvesOnlyRecordsSynchronisedUnderTheirOwnAction) {
  std::vector<rt::RetryRef> retries = {
      {"m1", "replace"},  // synchronised as an update: resolved
      {"m2", "replace"},  // reported under deletes: stays
      {"m3", "delete"},   // in both lists: counts as deleted, resolved
      {"m3", "replace"},  // ... so a replace record of it stays
      {"m4", "delete"},   // failed again (absent): stays
      {"", "delete"},     // no id: stays
      {"m5", "delete"},   // resolved
  };
  std::vector<std::string> updated = {"m1", "m3", ""};
  std::vector<std::string> deleted = {"m2", "m3", "m5"};
  // The result holds positions in retries, not ids, because m3 appears twice and only its delete
  // record at index 2 is resolved.
  EXPECT_EQ(rt::successful_retry_indices(updated, deleted, retries),
            (std::vector<std::size_t>{0, 2, 6}));
  EXPECT_TRUE(rt::successful_retry_indices({}, {}, retries).empty());
}

TEST(MaintRuntimeRetries, TransientStatuses) {
  for (long long s : {408, 429, 500, 502, 503, 504}) {
    EXPECT_TRUE(rt::is_transient_retry_store_status(s)) << s;
  }
  // The 5xx range is not transient as a whole: 501 and 505 are refused, as is the conflict status
  // 409.
  for (long long s : {200, 400, 404, 409, 501, 505, -1}) {
    EXPECT_FALSE(rt::is_transient_retry_store_status(s)) << s;
  }
}

TEST(MaintRuntimeHistory, ContentionText) {
  // Longer messages match too, such as the one that ends with a table name.
  EXPECT_TRUE(rt::is_sqlite_contention_text("database is locked"));
  EXPECT_TRUE(rt::is_sqlite_contention_text("database table is locked: history"));
  EXPECT_TRUE(rt::is_sqlite_contention_text("busy"));
  EXPECT_FALSE(rt::is_sqlite_contention_text("no such table: history"));
  EXPECT_FALSE(rt::is_sqlite_contention_text(""));
}

}  // namespace

TEST(MaintRuntimeCoverage, WhatARecordedPassLeavesAndHowTwoPassesCombine) {
  // The two policies differ in their first value alone, which is enough to make them separate
  // work: a pass under loose does not cover strict.
  const rt::DedupePolicy strict{0.9, 10, 5000, 7}, loose{0.8, 10, 5000, 7};
  rt::PassCoverage both{30, {strict}};
  struct Case {
    // Here left is what remains of the wanted pass, both, once recorded is taken away. A missing
    // period means no pruning, and an empty list means no deduplication.
    rt::PassCoverage recorded, left;
  };
  const Case cases[] = {
      {{}, both},                                 // nothing recorded
      {{30, {strict}}, {}},                       // the same policy
      {{7, {strict}}, {}},                        // a shorter period prunes all a longer one would
      {{1000, {strict}}, {30, {}}},               // a longer one leaves rows between the two
      {{std::nullopt, {loose, strict}}, {30, {}}},  // dedupe only, this policy among others
      {{30, {loose}}, {std::nullopt, {strict}}},  // another deduplication policy
  };
  for (const Case& c : cases) EXPECT_EQ(rt::uncovered(both, c.recorded), c.left);
  // Wanting nothing leaves nothing, even when no pass has been recorded.
  EXPECT_TRUE(rt::uncovered({}, {}).empty());

  // Combining keeps the shorter period, since it prunes more, and joins the policies with those of
  // the first pass in front: 1000 and 30 give 30, with loose before strict.
  EXPECT_EQ(rt::combined({1000, {loose}}, {30, {strict}}), (rt::PassCoverage{30, {loose, strict}}));
  // A policy found in both passes is listed once.
  EXPECT_EQ(rt::combined({7, {strict}}, {30, {strict}}), (rt::PassCoverage{7, {strict}}));
  // Two passes without a period combine to one without a period, so no pruning is claimed that
  // neither did.
  EXPECT_EQ(rt::combined({}, {std::nullopt, {loose}}), (rt::PassCoverage{std::nullopt, {loose}}));
}
