// SQLite history retention on real database files shaped like the engine's history table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sqlite_native_connection.hpp"
#include "vorn_memory/memory_maintenance/sqlite_history.hpp"

namespace sh = vorn_memory::memory_maintenance::sqlite_history;
namespace ru = vorn_memory::memory_maintenance::retention_utils;

namespace {

// As with any unchecked optional, the arguments must form a valid date. Omitted time parts are
// zero.
ru::UtcMicros at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return *ru::micros_from_civil(ru::Civil{y, mo, d, h, mi, s, us});
}

// Zero padding makes text order equal to number order, h00999 before h01000. The backfill cursor
// tests depend on that to name the last row of a batch.
std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "h%05d", i);
  return buf;
}

// Each test gets its own database file, in a directory named after the process and the test, so
// parallel runs do not meet. Stores are built inside the tests from *conn_ and lock_, so both
// members have to outlive them.
class HistoryDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorn-history-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a directory with the same name. Starting from its old tables
    // would spoil the checks on what gets created.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "history.db").string();
    conn_ = std::make_unique<sqlite_test::NativeConnection>(path_);
  }
  void TearDown() override {
    // The connection goes first, so the database file is no longer in use when its directory is
    // deleted.
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The engine's own table, as its storage layer creates it.
  void create_history() {
    conn_->execute(
        "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory "
        "TEXT, event TEXT, created_at DATETIME, updated_at DATETIME, is_deleted INTEGER, actor_id "
        "TEXT, role TEXT)");
  }
  // Inserts ids from `from` up to but not including `to`, in one transaction so that thousands of
  // rows do not each cost a commit. created_at is 2020 throughout, yet retention goes by
  // recorded_at in the companion table, so these rows are not expired by their own date.
  void insert_history(int from, int to) {
    conn_->execute("BEGIN");
    for (int i = from; i < to; ++i) {
      conn_->execute(
          "INSERT INTO history (id, memory_id, event, created_at, is_deleted) VALUES (?, ?, "
          "'ADD', '2020-01-01', 0)",
          {id_of(i), std::string("m")});
    }
    conn_->execute("COMMIT");
  }
  // Replacing is needed because the insert trigger may already have added a companion row for this
  // id. The fixed-width text keeps comparisons between stamps in time order.
  void stamp(const std::string& id, ru::UtcMicros when) {
    conn_->execute(
        "INSERT OR REPLACE INTO vorn_memory_history_lifecycle (history_id, recorded_at) VALUES "
        "(?, ?)",
        {id, ru::format_fixed_utc(when)});
  }
  // Expects a query with an integer in the first column of its first row. Any other type, or no
  // row, throws and fails the test.
  long long count(const std::string& sql) {
    return std::get<long long>(conn_->execute(sql).rows.at(0).at(0));
  }
  long long object_count(const char* type, const char* name) {
    return std::get<long long>(
        conn_->execute("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?",
                       {std::string(type), std::string(name)})
            .rows.at(0)
            .at(0));
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<sqlite_test::NativeConnection> conn_;
  // The store is handed this same lock, which lets a test check from outside that it has been
  // released.
  sqlite_test::MutexLock lock_;
};

TEST_F(HistoryDb, FirstPassCreatesEverythingAndCompletesAnEmptyBackfill) {
  create_history();
  sh::RetentionStore store(*conn_, lock_);
  store.ensure_lifecycle_support();
  EXPECT_EQ(object_count("table", "vorn_memory_history_lifecycle"), 1);
  EXPECT_EQ(object_count("table", "vorn_memory_history_lifecycle_state"), 1);
  EXPECT_EQ(object_count("index", "vorn_memory_history_lifecycle_recorded_at"), 1);
  EXPECT_EQ(object_count("trigger", "vorn_memory_history_lifecycle_after_insert"), 1);
  EXPECT_EQ(object_count("trigger", "vorn_memory_history_lifecycle_after_delete"), 1);
  EXPECT_EQ(store.get_lifecycle_state("lifecycle_trigger_schema_version"), "1");
  // Creating the tables does not finish the backfill, even when history is empty. It takes a batch
  // that finds no rows, and returns 0, to mark it complete.
  EXPECT_FALSE(store.legacy_backfill_is_complete());
  EXPECT_EQ(store.backfill_one_batch(at(2025, 1, 1)), 0);
  EXPECT_TRUE(store.legacy_backfill_is_complete());
}

// The 2500 rows go in before the triggers exist, so none has a companion. With 1000 rows to a
// batch, the calls return 1000, 1000, 500 and then 0.
TEST_F(HistoryDb, LegacyRowsAreStampedInResumableBatches) {
  create_history();
  insert_history(0, 2500);
  sh::RetentionStore store(*conn_, lock_);
  store.ensure_lifecycle_support();
  const ru::UtcMicros first = at(2025, 3, 1, 9, 15);
  EXPECT_EQ(store.backfill_one_batch(first), 1000);
  // The cursor is saved in the database as the last id handled, here h00999, so the next batch can
  // go on from there even in another pass.
  EXPECT_EQ(store.get_lifecycle_state("legacy_backfill_history_id_cursor"), id_of(999));
  // A later pass resumes after the cursor with its own start time.
  const ru::UtcMicros second = at(2025, 3, 8, 9, 15);
  EXPECT_EQ(store.backfill_one_batch(second), 1000);
  EXPECT_EQ(store.backfill_one_batch(second), 500);
  EXPECT_EQ(store.get_lifecycle_state("legacy_backfill_history_id_cursor"), id_of(2499));
  // This call finds nothing beyond the cursor, and completion is checked after it.
  EXPECT_EQ(store.backfill_one_batch(second), 0);
  EXPECT_TRUE(store.legacy_backfill_is_complete());
  // Rows keep the time of the pass that stamped them: 1000 have the first time, and 1000 + 500
  // have the second.
  EXPECT_EQ(count("SELECT count(*) FROM vorn_memory_history_lifecycle WHERE recorded_at = '" +
                  ru::format_fixed_utc(first) + "'"),
            1000);
  EXPECT_EQ(count("SELECT count(*) FROM vorn_memory_history_lifecycle WHERE recorded_at = '" +
                  ru::format_fixed_utc(second) + "'"),
            1500);
}

TEST_F(HistoryDb, TriggersStampInsertsAndDropCompanionsOfDeletes) {
  create_history();
  sh::RetentionStore store(*conn_, lock_);
  store.ensure_lifecycle_support();
  insert_history(0, 2);
  // Reads the stamp of one id. at(0) throws when there is no companion row, so a missing stamp
  // fails the test.
  auto stamp_of = [&](const std::string& id) {
    return std::get<std::string>(
        conn_->execute("SELECT recorded_at FROM vorn_memory_history_lifecycle WHERE history_id = ?",
                       {id})
            .rows.at(0)
            .at(0));
  };
  std::string stamped = stamp_of(id_of(0));
  // The trigger must write the same 27-character form as format_fixed_utc, or text comparison with
  // a cutoff would go wrong.
  ASSERT_EQ(stamped.size(), 27u);
  // Positions 23 to 25 are the last three fraction digits. The trigger's time has milliseconds
  // only, so they are padded with zeros.
  EXPECT_EQ(stamped.substr(23), "000Z");
  auto parsed = ru::parse_utc_timestamp(stamped);
  ASSERT_TRUE(parsed.has_value());
  // A leftover companion row takes the insertion time of a new history row with its id.
  stamp(id_of(5), at(2001, 1, 1));
  // The id already has a companion stamped 2001, so the trigger has to overwrite it. If it kept
  // the old time, a brand-new row would count as expired.
  insert_history(5, 6);
  EXPECT_GT(stamp_of(id_of(5)), ru::format_fixed_utc(at(2001, 1, 1)));
  conn_->execute("DELETE FROM history WHERE id = ?", {id_of(1)});
  // Ids 0, 1 and 5 were stamped, and deleting history row 1 also removed its companion, leaving
  // two.
  EXPECT_EQ(count("SELECT count(*) FROM vorn_memory_history_lifecycle"), 2);
}

TEST_F(HistoryDb, TriggerVersionMigration) {
  create_history();
  sh::RetentionStore store(*conn_, lock_);
  store.ensure_lifecycle_support();
  // Both an older and a newer version number lead back to "1", so the check is for equality and
  // not for "at least".
  for (const char* version : {"0", "2"}) {
    SCOPED_TRACE(version);
    store.set_lifecycle_state("lifecycle_trigger_schema_version", version);
    store.ensure_lifecycle_support();
    EXPECT_EQ(store.get_lifecycle_state("lifecycle_trigger_schema_version"), "1");
    EXPECT_EQ(object_count("trigger", "vorn_memory_history_lifecycle_after_insert"), 1);
  }
  // With version "1" a missing trigger is still recreated.
  conn_->execute("DROP TRIGGER vorn_memory_history_lifecycle_after_delete");
  store.ensure_lifecycle_support();
  EXPECT_EQ(object_count("trigger", "vorn_memory_history_lifecycle_after_delete"), 1);
}

TEST_F(HistoryDb, CompanionTableWithoutStateIsTakenAsTracked) {
  create_history();
  insert_history(0, 3);
  // The companion table exists before the store first runs, but no state table does. That is read
  // as history already being tracked: the backfill counts as complete at once, and the three old
  // rows stay without stamps.
  conn_->execute(
      "CREATE TABLE vorn_memory_history_lifecycle (history_id TEXT PRIMARY KEY, recorded_at TEXT "
      "NOT NULL)");
  sh::RetentionStore store(*conn_, lock_);
  store.ensure_lifecycle_support();
  EXPECT_TRUE(store.legacy_backfill_is_complete());
  EXPECT_EQ(store.backfill_one_batch(at(2025, 1, 1)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vorn_memory_history_lifecycle"), 0);
}

TEST_F(HistoryDb, MissingHistoryTableFailsAndLeavesNothing) {
  sh::RetentionStore store(*conn_, lock_);
  EXPECT_THROW(store.ensure_lifecycle_support(), sqlite_test::SqliteError);
  // No table, index or trigger remains, so whatever the failed call had begun to create was undone
  // with it.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master"), 0);
  // The lock was released on the way out.
  lock_.enter();
  lock_.exit();
}

TEST_F(HistoryDb, ExpiredRowsGoInBatchesOldestFirst) {
  create_history();
  sh::RetentionStore store(*conn_, lock_);
  store.ensure_lifecycle_support();
  // The triggers stamp all 2400 rows with the current time, which is after the 2025 cutoff. Only
  // rows restamped below can be eligible.
  insert_history(0, 2400);
  const ru::UtcMicros cutoff = at(2025, 1, 1);
  conn_->execute("BEGIN");
  // i % 3 spreads the stamps over three neighbouring microseconds, so many rows share a time and a
  // batch boundary falls among equal stamps.
  for (int i = 0; i < 2345; ++i) stamp(id_of(i), cutoff - 1000 + (i % 3));  // eligible
  stamp(id_of(2345), cutoff);                                                // exactly at it
  stamp(id_of(2346), cutoff + 1);                                            // just after it
  conn_->execute("COMMIT");
  // Each pair holds the history rows deleted and the orphaned companions deleted. An empty
  // optional means nothing is left to do, and it ends the loop.
  std::vector<std::pair<long long, long long>> batches;
  while (auto counts = store.delete_one_batch(cutoff)) batches.push_back(*counts);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], std::make_pair(1000LL, 0LL));
  EXPECT_EQ(batches[1], std::make_pair(1000LL, 0LL));
  // The row exactly at the cutoff goes too: 2345 + 1 = 2346 rows, in batches of 1000, 1000 and
  // 346. The 54 left are id 2346 and the 53 that kept their trigger stamp.
  EXPECT_EQ(batches[2], std::make_pair(346LL, 0LL));
  EXPECT_EQ(count("SELECT count(*) FROM history"), 2400 - 2346);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE id = '" + id_of(2346) + "'"), 1);
}

TEST_F(HistoryDb, OrphanedCompanionRowsAreCountedApart) {
  create_history();
  sh::RetentionStore store(*conn_, lock_);
  store.ensure_lifecycle_support();
  insert_history(0, 3);
  const ru::UtcMicros cutoff = at(2025, 1, 1);
  for (int i = 0; i < 5; ++i) stamp(id_of(i), cutoff - 1);  // ids 3 and 4 have no history row
  // All five companions are expired, but only three have a history row, so the pair is 3 and 2.
  // The companions of the deleted history rows are gone as well, which the next count shows.
  EXPECT_EQ(store.delete_one_batch(cutoff), std::make_optional(std::make_pair(3LL, 2LL)));
  EXPECT_EQ(count("SELECT count(*) FROM vorn_memory_history_lifecycle"), 0);
  EXPECT_FALSE(store.delete_one_batch(cutoff).has_value());
}

TEST_F(HistoryDb, WholePassCountsAndStopsBetweenTransactions) {
  create_history();
  insert_history(0, 1001);
  sh::Pass pass = sh::create_run_context(30, at(2026, 3, 31, 12));
  // The cutoff is the start time less the retention days, with the time of day kept: 31 March
  // 12:00 less 30 days is 1 March 12:00.
  EXPECT_EQ(pass.cutoff, at(2026, 3, 1, 12));
  sh::RetentionStore store(*conn_, lock_);
  // The tables were not prepared here: run_batches sets up lifecycle support itself, then
  // backfills, then deletes.
  store.run_batches(pass);
  EXPECT_EQ(pass.result.backfilled_history_rows, 1001);
  // 1001 rows make batches of 1000 and 1. A batch that finds nothing is not counted.
  EXPECT_EQ(pass.result.backfill_batches, 2);
  EXPECT_EQ(pass.result.deleted_batches, 0);  // stamped at the start, a month after the cutoff
  EXPECT_GT(pass.result.page_count, 0);
  EXPECT_EQ(pass.result.page_size, 4096);
  EXPECT_TRUE(pass.result.initialized_lifecycle);

  // Thirty-one days later everything stamped by that pass has expired.
  sh::Pass later = sh::create_run_context(30, at(2026, 5, 2, 12));
  store.run_batches(later);
  EXPECT_EQ(later.result.deleted_history_rows, 1001);
  EXPECT_EQ(later.result.deleted_batches, 2);
  EXPECT_EQ(count("SELECT count(*) FROM history"), 0);

  sh::Pass stopped = sh::create_run_context(30, at(2026, 6, 1));
  // The callback is asked whether to stop, and answering true ends the pass with PassStopped
  // instead of a normal return. Retention of zero days is refused even earlier, when the pass is
  // created.
  EXPECT_THROW(store.run_batches(stopped, [] { return true; }), sh::PassStopped);
  EXPECT_THROW(sh::create_run_context(0, at(2026, 6, 1)), std::invalid_argument);
}

TEST_F(HistoryDb, AnotherWriterMakesTheBatchFailAfterTheBusyTimeout) {
  create_history();
  sh::RetentionStore store(*conn_, lock_);
  store.ensure_lifecycle_support();
  sqlite_test::NativeConnection other(path_);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, and holds it until the
  // rollback below.
  other.execute("BEGIN IMMEDIATE");
  auto started = std::chrono::steady_clock::now();
  try {
    store.delete_one_batch(at(2025, 1, 1));
    FAIL() << "the write lock of another connection was ignored";
  } catch (const sqlite_test::SqliteError& e) {
    EXPECT_EQ(e.code, SQLITE_BUSY);
    EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos);
  }
  // The elapsed time shows that the store waited for the lock before giving up, rather than
  // failing at the first try.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  other.rollback();
  // The same store works again once the lock is free, so the failed batch left neither an open
  // transaction nor a held lock behind. The empty result just means there was nothing to delete.
  EXPECT_FALSE(store.delete_one_batch(at(2025, 1, 1)).has_value());
}

// Empty and blank paths are not persistent, and neither is the exact text ":memory:". That
// comparison does not trim, so a leading space makes it an ordinary file name.
TEST(HistoryPaths, PersistentPaths) {
  EXPECT_FALSE(sh::is_persistent_path(":memory:"));
  EXPECT_FALSE(sh::is_persistent_path(""));
  EXPECT_FALSE(sh::is_persistent_path(" \t "));
  EXPECT_TRUE(sh::is_persistent_path("history.db"));
  EXPECT_TRUE(sh::is_persistent_path(" :memory:"));
  EXPECT_TRUE(sh::is_persistent_path("file::memory:"));
}

}  // namespace
