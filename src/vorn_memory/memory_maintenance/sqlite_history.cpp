/*
 * Expires old rows of the SQLite history table in small transactions and offers the pass to
 * Python. A companion table records when each history row was written or first seen: triggers keep
 * it current, a resumable backfill stamps rows that lack an entry, and deletion picks ids by that
 * time. BatchSteps sets the order: tables and triggers, backfill batches until none is left,
 * delete batches, page statistics. RetentionStore works on abstract connections and locks, which
 * the lower half implements over Python objects. The async path runs the same pass in a worker
 * thread on a second connection, sharing the engine's lock, and can be stopped by an event and an
 * interrupt.
 */
#include "vorn_memory/memory_maintenance/sqlite_history.hpp"
#include "vorn_memory/memory_maintenance/sqlite_history_host.hpp"

#include <chrono>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/settings.hpp"
#include "vorn_memory/memory_maintenance/store/scanner.hpp"

namespace vorn_memory::memory_maintenance::sqlite_history {

namespace {

// Null becomes an empty string, so get_lifecycle_state tests for null before calling this.
// std::to_string writes a double with six decimals: 1.5 becomes 1.500000.
std::string text_of(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return {};
}

// Null gives 0 and a double loses its fraction. Text goes through std::stoll, which throws if it
// does not start with a number or is out of range.
long long int_of(const SqlValue& v) {
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<long long>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return std::stoll(*s);
  return 0;
}

// n = 3 gives "?, ?, ?". n = 0 gives an empty string; delete_one_batch returns before that case
// arises.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Runs `body` after the rollback that an error inside a transaction calls for; the original
// error is what propagates.
template <typename Body>
auto guarded(Connection& conn, Body&& body) {
  try {
    // A normal return leaves the transaction as the body left it; committing is up to the body or
    // the caller.
    return body();
  } catch (...) {
    // A failing rollback is swallowed so that it cannot replace the error being rethrown below.
    try {
      conn.rollback();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

// ---- run context and path rules ---------------------------------------------------------------

Pass create_run_context(long long retention_days, UtcMicros started_at) {
  // A value of 0 would put the cutoff at the start of the pass and expire every row recorded up to
  // then.
  if (retention_days < 1) throw std::invalid_argument("retention_days must be at least 1");
  Pass pass;
  pass.started_at = started_at;
  // Checked: a wrapped product would put the cutoff in the future and expire every row.
  UtcMicros span = 0, cutoff = 0;
  // For 90 days the span is 90 * 86,400,000,000 = 7,776,000,000,000 microseconds. The order
  // matters, as each test uses what the one before it stored. The last one converts the cutoff to
  // a calendar date and back, which catches a value that fits in 64 bits but lies outside the
  // calendar.
  if (__builtin_mul_overflow(retention_days, retention_utils::kMicrosPerDay, &span) ||
      __builtin_sub_overflow(started_at, span, &cutoff) ||
      !retention_utils::micros_from_civil(retention_utils::civil_from_micros(cutoff))) {
    throw std::invalid_argument("retention_days reaches before the first representable day");
  }
  pass.cutoff = cutoff;
  pass.result.initialized_lifecycle = true;
  return pass;
}

// SQLite opens a private temporary database for an empty filename, and an in-memory database is
// private to its connection by default. The worker's second connection would not see the engine's
// rows in either case.
bool is_persistent_path(const std::string& path) {
  return !host::strip_utf8(path).empty() && path != _IN_MEMORY_SQLITE_PATH;
}

// ---- lifecycle tracking ------------------------------------------------------------------------

bool RetentionStore::table_exists(const std::string& name) {
  return !conn_.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name})
              .rows.empty();
}

// A missing row and a null value both come back as nullopt, so callers can compare with the
// expected value in one step.
std::optional<std::string> RetentionStore::get_lifecycle_state(const std::string& key) {
  Connection::Result r = conn_.execute(
      "SELECT state_value FROM vorn_memory_history_lifecycle_state WHERE state_key = ?", {key});
  if (r.rows.empty() || r.rows[0].empty()) return std::nullopt;
  if (std::holds_alternative<std::nullptr_t>(r.rows[0][0])) return std::nullopt;
  return text_of(r.rows[0][0]);
}

// Relies on state_key being the primary key: a second write for the same key replaces the first.
void RetentionStore::set_lifecycle_state(const std::string& key, const std::string& value) {
  conn_.execute(
      "INSERT OR REPLACE INTO vorn_memory_history_lifecycle_state (state_key, state_value) "
      "VALUES (?, ?)",
      {key, value});
}

bool RetentionStore::legacy_backfill_is_complete() {
  return get_lifecycle_state(kStatusKey) == std::optional<std::string>(kComplete);
}

void RetentionStore::mark_legacy_backfill_complete() { set_lifecycle_state(kStatusKey, kComplete); }

// Must run inside the transaction of ensure_lifecycle_support and after the state table exists,
// because it reads and writes that table. It creates missing triggers, replaces them when the
// stored version differs, and restarts a finished backfill if rows may have been written without
// them.
void RetentionStore::ensure_lifecycle_triggers() {
  // The engine's own schema migration rebuilds the history table, which drops our triggers; rows
  // written until they are back were never stamped.
  bool triggers_were_missing =
      conn_.execute("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = "
                    "'vorn_memory_history_lifecycle_after_insert'")
          .rows.empty();
  // A database with no stored version compares unequal too, so a first run also takes this path;
  // the drops then find nothing to do.
  bool requires_migration =
      get_lifecycle_state(kVersionKey) != std::optional<std::string>(_LIFECYCLE_TRIGGER_SCHEMA_VERSION);
  // IF NOT EXISTS below would keep an old trigger of the same name, so a change to a trigger body
  // takes effect on existing databases only if the version constant changes with it.
  if (requires_migration) {
    conn_.execute("DROP TRIGGER IF EXISTS vorn_memory_history_lifecycle_after_insert");
    conn_.execute("DROP TRIGGER IF EXISTS vorn_memory_history_lifecycle_after_delete");
  }
  // Stamps are fixed-width UTC text, so text order is time order. %f gives seconds with three
  // decimals and the literal 000 pads them to microseconds, as in 10:20:30.123000Z. The form has
  // to agree with format_fixed_utc, whose output is compared with it. If an id is inserted again,
  // the conflict clause renews its stamp.
  conn_.execute(
      "CREATE TRIGGER IF NOT EXISTS vorn_memory_history_lifecycle_after_insert AFTER INSERT ON "
      "history BEGIN INSERT INTO vorn_memory_history_lifecycle (history_id, recorded_at) VALUES "
      "(NEW.id, strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')) ON CONFLICT(history_id) DO UPDATE SET "
      "recorded_at = excluded.recorded_at; END");
  conn_.execute(
      "CREATE TRIGGER IF NOT EXISTS vorn_memory_history_lifecycle_after_delete AFTER DELETE ON "
      "history BEGIN DELETE FROM vorn_memory_history_lifecycle WHERE history_id = OLD.id; END");
  if (requires_migration) set_lifecycle_state(kVersionKey, _LIFECYCLE_TRIGGER_SCHEMA_VERSION);
  // On a first run the triggers are missing as well, but no finished backfill is recorded, so
  // there is nothing to reset. The cursor is cleared with the status; otherwise the new backfill
  // would pass over untracked rows whose id sorts at or before it.
  if (triggers_were_missing && legacy_backfill_is_complete()) {
    // Stamp what was written meanwhile: the backfill runs again over every untracked row.
    conn_.execute("DELETE FROM vorn_memory_history_lifecycle_state WHERE state_key IN (?, ?)",
                  {std::string(kStatusKey), std::string(kCursorKey)});
  }
}

// Does all schema work in one transaction under the lock, so an error rolls back tables, triggers
// and state together. It runs at the start of each pass, and every statement tolerates objects
// that already exist.
void RetentionStore::ensure_lifecycle_support() {
  LockGuard hold(lock_);
  conn_.execute(kBegin);
  guarded(conn_, [&] {
    // Both tests must come before the CREATE statements, after which the tables would exist in any
    // case.
    bool lifecycle_table_exists = table_exists(kLifecycleTable);
    bool state_table_exists = table_exists(kStateTable);
    conn_.execute(
        "CREATE TABLE IF NOT EXISTS vorn_memory_history_lifecycle (history_id TEXT PRIMARY KEY, "
        "recorded_at TEXT NOT NULL)");
    // Matches the filter and sort order of select_eligible_history_ids, so a batch can be read in
    // index order.
    conn_.execute(
        "CREATE INDEX IF NOT EXISTS vorn_memory_history_lifecycle_recorded_at ON "
        "vorn_memory_history_lifecycle (recorded_at, history_id)");
    conn_.execute(
        "CREATE TABLE IF NOT EXISTS vorn_memory_history_lifecycle_state (state_key TEXT PRIMARY "
        "KEY, state_value TEXT NOT NULL)");
    ensure_lifecycle_triggers();
    // A companion table without state predates the state table: it is fully tracked.
    if (lifecycle_table_exists && !state_table_exists) mark_legacy_backfill_complete();
    return 0;
  });
  // Commits while the lock is still held, so the next holder does not meet this transaction open.
  conn_.commit();
}

// Pages through untracked ids in ascending order. The cursor is the last id handled, and each call
// starts after it instead of scanning from the beginning. The first batch has no cursor, so its
// query leaves out the id condition.
std::vector<SqlValue> RetentionStore::select_untracked_history_rows() {
  std::optional<std::string> cursor = get_lifecycle_state(kCursorKey);
  Connection::Result r =
      cursor ? conn_.execute(
                   "SELECT history.id FROM history WHERE NOT EXISTS (SELECT 1 FROM "
                   "vorn_memory_history_lifecycle lifecycle WHERE lifecycle.history_id = "
                   "history.id) AND history.id > ? ORDER BY history.id ASC LIMIT ?",
                   {*cursor, static_cast<long long>(_HISTORY_RETENTION_BATCH_SIZE)})
             : conn_.execute(
                   "SELECT history.id FROM history WHERE NOT EXISTS (SELECT 1 FROM "
                   "vorn_memory_history_lifecycle lifecycle WHERE lifecycle.history_id = "
                   "history.id) ORDER BY history.id ASC LIMIT ?",
                   {static_cast<long long>(_HISTORY_RETENTION_BATCH_SIZE)});
  std::vector<SqlValue> ids;
  ids.reserve(r.rows.size());
  for (auto& row : r.rows) ids.push_back(std::move(row[0]));
  return ids;
}

// Returns the number of ids handled, or 0 when the backfill is finished, which sends BatchSteps on
// to deletion. The real age of these rows is unknown, so they are stamped with the start of the
// pass: with 90 days of retention they expire 90 days after that, not at once.
long long RetentionStore::backfill_one_batch(UtcMicros started_at) {
  const std::string first_observed_at = retention_utils::format_fixed_utc(started_at);
  LockGuard hold(lock_);
  // Tested under the lock but before a transaction is opened, so a finished backfill costs one
  // read per pass.
  if (legacy_backfill_is_complete()) return 0;
  conn_.execute(kBegin);
  long long handled = guarded(conn_, [&]() -> long long {
    std::vector<SqlValue> ids = select_untracked_history_rows();
    if (ids.empty()) {
      mark_legacy_backfill_complete();
      conn_.commit();
      // The completion mark is already committed, and -1 tells the code after the guarded block
      // not to commit again.
      return -1;
    }
    std::vector<Params> sets;
    sets.reserve(ids.size());
    for (const SqlValue& id : ids) sets.push_back({id, first_observed_at});
    // OR IGNORE keeps the stamp of an id that is already tracked instead of failing the batch.
    conn_.executemany(
        "INSERT OR IGNORE INTO vorn_memory_history_lifecycle (history_id, recorded_at) VALUES "
        "(?, ?)",
        sets);
    // The ids are in ascending order, so the last is the highest. The cursor is saved in the same
    // transaction as the stamps: a rollback undoes both, and a later pass resumes after the last
    // committed batch.
    set_lifecycle_state(kCursorKey, text_of(ids.back()));
    return static_cast<long long>(ids.size());
  });
  if (handled < 0) return 0;
  conn_.commit();
  return handled;
}

// ---- batched expiry ----------------------------------------------------------------------------

std::vector<SqlValue> RetentionStore::select_eligible_history_ids(UtcMicros cutoff) {
  // Comparing text works because both sides are fixed-width UTC strings. The bound is inclusive,
  // so a row recorded exactly at the cutoff expires. Oldest first, with the id to break ties,
  // gives the batches a definite order.
  Connection::Result r = conn_.execute(
      "SELECT history_id FROM vorn_memory_history_lifecycle WHERE recorded_at <= ? ORDER BY "
      "recorded_at ASC, history_id ASC LIMIT ?",
      {retention_utils::format_fixed_utc(cutoff),
       static_cast<long long>(_HISTORY_RETENTION_BATCH_SIZE)});
  std::vector<SqlValue> ids;
  ids.reserve(r.rows.size());
  for (auto& row : r.rows) ids.push_back(std::move(row[0]));
  return ids;
}

// Each batch has its own lock hold and transaction, so the engine can get in between batches. The
// result is the pair of deleted history rows and orphaned companions, or nullopt when nothing is
// eligible. For 100 ids of which 97 still have a history row, it is (97, 3).
std::optional<std::pair<long long, long long>> RetentionStore::delete_one_batch(UtcMicros cutoff) {
  LockGuard hold(lock_);
  conn_.execute(kBegin);
  auto counts = guarded(conn_, [&]() -> std::optional<std::pair<long long, long long>> {
    std::vector<SqlValue> ids = select_eligible_history_ids(cutoff);
    if (ids.empty()) {
      // Nothing was changed, but the transaction opened above still has to be closed.
      conn_.commit();
      return std::nullopt;
    }
    // One mark per id keeps the values bound as parameters. The batch size therefore also sets the
    // number of variables, which SQLite limits per statement.
    std::string marks = placeholders(ids.size());
    // The change count of the history delete leaves out the companion rows its trigger removed,
    // so the second delete only finds companions whose history row was already gone.
    long long history_rows =
        conn_.execute("DELETE FROM history WHERE id IN (" + marks + ")", ids).rowcount;
    // This delete also ensures progress: once an id has lost its companion row the next batch
    // cannot select it again, so the loop comes to an end.
    long long orphans = conn_.execute(
        "DELETE FROM vorn_memory_history_lifecycle WHERE history_id IN (" + marks + ")", ids)
                            .rowcount;
    return std::make_pair(history_rows, orphans);
  });
  if (!counts) return std::nullopt;
  conn_.commit();
  return counts;
}

std::pair<long long, long long> RetentionStore::database_page_statistics() {
  LockGuard hold(lock_);
  Connection::Result count = conn_.execute("PRAGMA page_count");
  Connection::Result size = conn_.execute("PRAGMA page_size");
  return {int_of(count.rows.at(0).at(0)), int_of(size.rows.at(0).at(0))};
}

// An empty function means the caller gave no way to stop, and calling it would throw. A stop
// leaves as an exception, which with_host_errors turns into the Python cancellation class.
void BatchSteps::check_stop() const {
  if (stop_requested_ && stop_requested_()) throw PassStopped{};
}

// Runs up to the next completed batch and returns true, or finishes the pass and returns false
// from then on. Counters change only after a store call has returned, so they count committed
// batches. If a store call throws, phase_ is unchanged and another call would try the same step
// again.
bool BatchSteps::next() {
  RunResult& r = pass_.result;
  if (phase_ == Phase::Done) return false;
  // The check waits until the caller asks for more, so a batch that completes while a stop is
  // requested is still reported.
  if (check_on_resume_) {
    check_on_resume_ = false;
    check_stop();
  }
  if (phase_ == Phase::Start) {
    check_stop();
    store_.ensure_lifecycle_support();
    phase_ = Phase::Backfill;
  }
  if (phase_ == Phase::Backfill) {
    if (long long n = store_.backfill_one_batch(pass_.started_at); n != 0) {
      r.backfilled_history_rows += n;
      ++r.backfill_batches;
      check_on_resume_ = true;
      return true;
    }
    // No stop check between the last backfill and the first delete.
    phase_ = Phase::Delete;
  }
  // Rows stamped by this pass's own backfill carry its start time, which is later than a cutoff
  // from create_run_context, so they are not deleted here.
  if (auto counts = store_.delete_one_batch(pass_.cutoff)) {
    r.deleted_history_rows += counts->first;
    r.deleted_orphaned_lifecycle_rows += counts->second;
    ++r.deleted_batches;
    check_on_resume_ = true;
    return true;
  }
  // Read after the last delete, so the figures describe the database as the pass leaves it. A
  // stopped pass does not get here and keeps the values it had.
  std::tie(r.page_count, r.page_size) = store_.database_page_statistics();
  phase_ = Phase::Done;
  return false;
}

// Runs the pass without a pause. A stop comes out as PassStopped, with pass.result holding the
// counts up to then.
void RetentionStore::run_batches(Pass& pass, const std::function<bool()>& stop_requested) {
  BatchSteps steps(*this, pass, stop_requested);
  while (steps.next()) {
  }
}

// ---- host boundary -----------------------------------------------------------------------------

using namespace nb::literals;

host::Logger logger() { return host::get_logger(kModule); }

namespace {

using retention_utils::now_micros;

// None maps to null. A Python bool is an int, so True becomes 1. Types other than the ones tested
// are passed on as text.
SqlValue value_from_host(nb::handle v) {
  if (v.is_none()) return nullptr;
  if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr())) return nb::cast<long long>(v);
  if (PyFloat_Check(v.ptr())) return nb::cast<double>(v);
  return host::str(v);
}

nb::object value_to_host(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return host::text(*s);
  if (const auto* i = std::get_if<long long>(&v)) return nb::int_(*i);
  if (const auto* d = std::get_if<double>(&v)) return nb::float_(*d);
  return nb::none();
}

nb::tuple params_to_host(const Params& params) {
  nb::list out;
  for (const SqlValue& p : params) out.append(value_to_host(p));
  return nb::tuple(out);
}

// A connection the host hands over (the engine's own, a sqlite3.Connection or alike), used
// through its host methods; each call takes the GIL.
class HostConnection final : public Connection {
 public:
  explicit HostConnection(nb::object conn) : conn_(std::move(conn)) {}
  // Reads every row before returning, so callers never deal with an open cursor. sqlite3 gives an
  // empty list for a statement without a result set. Its rowcount is the number of changed rows
  // for a DELETE but -1 for a SELECT, so it is meaningful only after a change.
  Result execute(const std::string& sql, const Params& params) override {
    // Needed because run_batches calls into the pass with the GIL released; taking it when it is
    // already held is allowed.
    nb::gil_scoped_acquire gil;
    nb::object cursor = conn_.attr("execute")(sql, params_to_host(params));
    Result out;
    for (nb::handle row : cursor.attr("fetchall")()) {
      std::vector<SqlValue> values;
      for (nb::handle v : row) values.push_back(value_from_host(v));
      out.rows.push_back(std::move(values));
    }
    out.rowcount = nb::cast<long long>(cursor.attr("rowcount"));
    return out;
  }
  void executemany(const std::string& sql, const std::vector<Params>& sets) override {
    nb::gil_scoped_acquire gil;
    nb::list rows;
    for (const Params& p : sets) rows.append(params_to_host(p));
    conn_.attr("executemany")(sql, rows);
  }
  void commit() override {
    nb::gil_scoped_acquire gil;
    conn_.attr("commit")();
  }
  void rollback() override {
    nb::gil_scoped_acquire gil;
    conn_.attr("rollback")();
  }

 private:
  // An owned reference, so this object must also be destroyed while the GIL is held.
  nb::object conn_;
};

// The engine's lock, entered and left through its host context-manager methods.
class HostLock final : public Lock {
 public:
  explicit HostLock(nb::object lock) : lock_(std::move(lock)) {}
  // A threading.Lock releases the GIL while it blocks in __enter__, so the thread that holds the
  // lock can go on and release it.
  void enter() override {
    nb::gil_scoped_acquire gil;
    lock_.attr("__enter__")();
  }
  // Three Nones are what a context manager receives when its block ends without an exception; they
  // are passed here on the error path too.
  void exit() override {
    nb::gil_scoped_acquire gil;
    lock_.attr("__exit__")(nb::none(), nb::none(), nb::none());
  }

 private:
  nb::object lock_;
};

// Translates the two C++ exceptions of the pass and lets others through, such as Python errors
// from a connection. It creates Python objects, so the GIL must be held: run_batches puts it
// around without_gil, not inside.
template <typename F>
void with_host_errors(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    throw nb::value_error(e.what());
  } catch (const PassStopped&) {
    host::raise(host::import_attr(kModule, "_AsyncSQLiteHistoryRetentionCancelled")());
  }
}

// Paired by index with counters_of, so a new counter has to go into both at the same position.
constexpr const char* kCounterFields[] = {"backfilled_history_rows", "backfill_batches",
                                          "deleted_history_rows", "deleted_orphaned_lifecycle_rows",
                                          "deleted_batches", "page_count", "page_size"};

// The pointers lead into r and are valid only as long as r is.
std::array<long long*, 7> counters_of(RunResult& r) {
  return {&r.backfilled_history_rows, &r.backfill_batches, &r.deleted_history_rows,
          &r.deleted_orphaned_lifecycle_rows, &r.deleted_batches, &r.page_count, &r.page_size};
}

// The arguments are positional, so their order must match the field order of the Python record
// class.
nb::object result_to_host(const RunResult& r) {
  return host::import_attr(kModule, "SQLiteHistoryRetentionRunResult")(
      r.backfilled_history_rows, r.backfill_batches, r.deleted_history_rows,
      r.deleted_orphaned_lifecycle_rows, r.deleted_batches, r.page_count, r.page_size,
      nb::bool_(r.initialized_lifecycle), nb::bool_(r.skipped));
}

// Reads the counters as well as the flags, so a pass adds to what the caller's record already
// holds.
RunResult result_from_host(nb::handle record) {
  RunResult r;
  auto counters = counters_of(r);
  for (std::size_t i = 0; i < counters.size(); ++i) {
    *counters[i] = nb::cast<long long>(record.attr(kCounterFields[i]));
  }
  r.initialized_lifecycle = host::truthy(record.attr("initialized_lifecycle"));
  r.skipped = host::truthy(record.attr("skipped"));
  return r;
}

// Leaves the two flags on the record as they are.
void write_counters(nb::handle record, RunResult& r) {
  auto counters = counters_of(r);
  for (std::size_t i = 0; i < counters.size(); ++i) {
    record.attr(kCounterFields[i]) = nb::int_(*counters[i]);
  }
}

nb::object skipped_result() {
  return host::import_attr(kModule, "SQLiteHistoryRetentionRunResult")("skipped"_a = true);
}

}  // namespace

// Takes the counts from the Python record, which the batch steps keep current, and logs the cutoff
// in UTC whatever zone its datetime carries.
void log_result(nb::handle database_path, nb::handle cutoff, nb::handle r) {
  logger().info(
      "mem0_sqlite_history_retention_finished database_path=%s cutoff=%s "
      "backfilled_history_rows=%s backfill_batches=%s deleted_history_rows=%s "
      "deleted_orphaned_lifecycle_rows=%s deleted_batches=%s page_count=%s page_size=%s",
      database_path, retention_utils::format_iso_utc(retention_utils::micros_from_datetime(cutoff)),
      r.attr("backfilled_history_rows"), r.attr("backfill_batches"),
      r.attr("deleted_history_rows"), r.attr("deleted_orphaned_lifecycle_rows"),
      r.attr("deleted_batches"), r.attr("page_count"), r.attr("page_size"));
}

namespace {

UtcMicros start_of(nb::handle run_started_at) {
  return run_started_at.is_none() ? now_micros()
                                  : retention_utils::micros_from_datetime(run_started_at);
}

}  // namespace

// A path that is not a str, such as None or a Path object, counts as not persistent.
bool is_persistent_path_host(nb::handle value) {
  return PyUnicode_Check(value.ptr()) && is_persistent_path(host::utf8(value));
}

// Goes by the callable methods in kConnectionMethods, not by type, so a wrapper around a
// connection is accepted too.
bool is_sqlite_connection(nb::handle value) {
  if (value.is_none()) return false;
  for (const char* name : kConnectionMethods) {
    if (!store::scanner::probe_callable(value, name).is_valid()) return false;
  }
  return true;
}

bool is_context_manager(nb::handle value) {
  return !value.is_none() && store::scanner::probe_callable(value, "__enter__").is_valid() &&
         store::scanner::probe_callable(value, "__exit__").is_valid();
}

namespace {

// Runs `body` while holding a host lock (a threading.Lock or alike).
template <typename Body>
void holding(nb::handle lock, Body&& body) {
  // Stands outside the try: if entering fails, the lock is not held and must not be released.
  lock.attr("__enter__")();
  try {
    body();
  } catch (...) {
    lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
    throw;
  }
  lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace

void raise_if_cancelled(nb::handle cancel_requested) {
  if (!cancel_requested.is_none() && host::truthy(cancel_requested.attr("is_set")())) {
    host::raise(host::import_attr(kModule, "_AsyncSQLiteHistoryRetentionCancelled")());
  }
}

// Returns the tuple (started_at, cutoff, record), which run_retention takes apart by position.
// Without a start time the pass starts now, and a day count that create_run_context refuses
// becomes a ValueError.
nb::object create_context(nb::handle retention_days, nb::handle run_started_at) {
  long long days = retention_utils::whole_retention_days(retention_days);
  Pass pass;
  with_host_errors([&] { pass = create_run_context(days, start_of(run_started_at)); });
  return nb::make_tuple(retention_utils::datetime_from_micros(pass.started_at),
                        retention_utils::datetime_from_micros(pass.cutoff),
                        result_to_host(pass.result));
}

namespace {

// The state of one resumable pass over a store's connection.
struct BatchRun {
  // The store refers to conn and guard, so they are declared before it: members are built in
  // declaration order and destroyed in reverse. The steps refer to store and pass in the same way,
  // so a BatchRun must stay at one address.
  BatchRun(nb::object connection, nb::object lock)
      : conn(std::move(connection)), guard(std::move(lock)), store(conn, guard) {}
  HostConnection conn;
  HostLock guard;
  RetentionStore store;
  Pass pass;
  std::unique_ptr<BatchSteps> steps;
  nb::object record;
};

}  // namespace

// The pass as a host iterator: each step is one completed batch; the record's counters follow.
nb::object run_batches(nb::handle self, nb::handle started_at, nb::handle cutoff,
                       nb::handle result, nb::handle cancel_requested) {
  // Shared, because the step function below is handed to Python and outlives this call.
  auto run = std::make_shared<BatchRun>(self.attr("_connection"), self.attr("_lock"));
  run->pass.started_at = retention_utils::micros_from_datetime(started_at);
  run->pass.cutoff = retention_utils::micros_from_datetime(cutoff);
  run->pass.result = result_from_host(result);
  run->record = nb::borrow(result);
  std::function<bool()> stop_requested;
  if (!cancel_requested.is_none()) {
    // Holds its own reference to the event and takes the GIL itself, since BatchSteps calls it
    // with the GIL released. Without an event the function stays empty and the pass cannot be
    // stopped this way.
    stop_requested = [event = nb::borrow(cancel_requested)] {
      nb::gil_scoped_acquire gil;
      return host::truthy(event.attr("is_set")());
    };
  }
  run->steps = std::make_unique<BatchSteps>(run->store, run->pass, std::move(stop_requested));
  // iter(step, finished) calls step until the result equals this object. A plain object equals
  // only itself, so the None returned for an ordinary batch does not end the iteration.
  nb::object finished = host::cached_attr("builtins", "object")();
  nb::object step = host::make_function(
      detail::spec(kModule, "_run_batches_step", "Run the pass to its next completed batch.", {}),
      [run, finished](host::Args&) -> nb::object {
        bool more = false;
        // Other Python threads can run during a batch; errors are translated once the GIL is held
        // again.
        with_host_errors([&] { host::without_gil([&] { more = run->steps->next(); }); });
        // An exception leaves before this line, and the record then keeps the counts of the
        // batches completed so far.
        write_counters(run->record, run->pass.result);
        return more ? nb::none() : finished;
      });
  return host::cached_attr("builtins", "iter")(step, finished);
}

nb::object run_retention(nb::handle self, nb::handle retention_days, nb::handle run_started_at,
                         nb::handle cancel_requested) {
  // Calls go through the Python attributes of self, so an override in a subclass takes effect.
  nb::object context = self.attr("_create_run_context")(retention_days, run_started_at);
  nb::object cutoff = context[1], result = context[2];
  nb::object steps = self.attr("_run_batches")(context[0], cutoff, result, cancel_requested);
  // The iterator is lazy, so draining it is what does the work. The record is updated in place and
  // holds the totals afterwards.
  for (nb::handle step : steps) (void)step;
  return nb::make_tuple(cutoff, result);
}

// Runs on the store's own connection and blocks the caller. An error leaves before the log call,
// so only a completed pass is logged.
nb::object run_sync(nb::handle self, nb::handle retention_days, nb::handle run_started_at) {
  nb::object outcome = self.attr("_run_retention")(retention_days, run_started_at);
  self.attr("_log_result")(outcome[0], outcome[1]);
  return outcome[1];
}

// The worker step: a connection of its own on the store's path, published for interrupts while
// open, closed on every way out. Only the engine's lock is shared with the engine.
nb::object run_async_retention(nb::handle self, nb::handle retention_days,
                               nb::handle run_started_at, nb::handle cancel_requested) {
  nb::object database_path = self.attr("_database_path");
  // By default a sqlite3 connection may be used only in the thread that opened it, so it is opened
  // here, in the worker thread, and not by run_async.
  nb::object connection =
      host::import_attr(kModule, "_open_sqlite_maintenance_connection")(database_path);
  nb::object slot_lock = self.attr("_async_connection_lock");
  holding(slot_lock, [&] { self.attr("_async_connection") = connection; });
  // Clears the slot before closing. The interrupt runs under the same lock, so it cannot reach a
  // connection that is being closed.
  auto unpublish_and_close = [&] {
    holding(slot_lock, [&] { self.attr("_async_connection") = nb::none(); });
    connection.attr("close")();
  };
  nb::object outcome;
  try {
    // Uses the type of self, so a subclass keeps its overrides in the worker. With the engine's
    // lock, the batches still take turns with the engine's own statements.
    nb::object worker_store = nb::borrow(self.type())(
        "connection"_a = connection, "lock"_a = self.attr("_lock"),
        "database_path"_a = database_path);
    outcome = worker_store.attr("_run_retention")(retention_days, run_started_at,
                                                  cancel_requested);
  } catch (...) {
    unpublish_and_close();
    throw;
  }
  unpublish_and_close();
  return outcome;
}

// Holds the slot lock during the interrupt, so the worker cannot close the connection meanwhile.
// An empty slot means the worker has not opened its connection yet or is done with it; in the
// first case the stop event ends the pass at its first check.
void interrupt_async_connection(nb::handle self) {
  holding(self.attr("_async_connection_lock"), [&] {
    nb::object connection = self.attr("_async_connection");
    if (!connection.is_none()) connection.attr("interrupt")();
  });
}

host::Coro run_async(nb::object self, nb::object retention_days, nb::object run_started_at) {
  nb::object asyncio = host::import("asyncio");
  nb::object stop = host::cached_attr("threading", "Event")();
  nb::object task = asyncio.attr("ensure_future")(asyncio.attr("to_thread")(
      self.attr("_run_async_retention"), retention_days, run_started_at, stop));
  // C++ does not allow co_await inside a catch handler, so the cancellation is kept here and the
  // waiting is done after the block.
  std::optional<nb::python_error> cancellation;
  try {
    // The shield keeps a cancellation of this coroutine away from the task: CancelledError is
    // raised here, while the task lives on and can be waited for below.
    nb::object outcome = co_await asyncio.attr("shield")(task);
    self.attr("_log_result")(outcome[0], outcome[1]);
    co_return outcome[1];
  } catch (nb::python_error& e) {
    // Other errors, such as one raised by the worker, go on to the caller unchanged.
    if (!e.matches(asyncio.attr("CancelledError"))) throw;
    cancellation.emplace(std::move(e));
  }
  // The caller was cancelled: stop the worker at its next check, interrupt what it runs now, and
  // wait for it to close its connection before the cancellation goes on.
  stop.attr("set")();
  // Comes after the event is set, so a worker that was between statements, and has nothing to
  // interrupt, still stops at its next check.
  self.attr("_interrupt_async_connection")();
  // Unlike awaiting the task itself, asyncio.wait does not raise the task's exception, so a
  // failure in the worker cannot take the place of the cancellation.
  co_await asyncio.attr("wait")(nb::make_tuple(task));
  // Fetching the exception also keeps asyncio from reporting it as never retrieved. The worker's
  // own cancellation class is the expected end; a different error, such as one from the
  // interrupted statement, gets a debug line.
  nb::object error = task.attr("exception")();
  if (!error.is_none() &&
      !host::isinstance(error,
                        host::import_attr(kModule, "_AsyncSQLiteHistoryRetentionCancelled"))) {
    logger().debug("mem0_sqlite_history_retention_cancelled database_path=%s",
                   self.attr("_database_path"));
  }
  throw std::move(*cancellation);
}

// Finds the engine's connection, lock and path through optional attributes. Each lookup falls back
// to None, so a client of another shape ends in a skipped result and not in an AttributeError.
host::Coro run_entry(nb::object memory_client, nb::object retention_days) {
  nb::object ensure = store::scanner::probe_callable(memory_client, "_ensure_initialized");
  if (ensure.is_valid()) co_await ensure();
  nb::object engine = nb::getattr(memory_client, "client", nb::none());
  nb::object database = engine.is_none() ? nb::none() : nb::getattr(engine, "db", nb::none());
  nb::object connection = nb::none(), lock = nb::none(), path = nb::none();
  if (!database.is_none()) {
    connection = nb::getattr(database, "connection", nb::none());
    lock = nb::getattr(database, "_lock", nb::none());
    path = nb::getattr(database, "db_path", nb::none());
  }
  // Tested ahead of the general check so that an in-memory database is logged at debug level,
  // while other unsupported databases give a warning.
  if (PyUnicode_Check(path.ptr()) && host::utf8(path) == _IN_MEMORY_SQLITE_PATH) {
    logger().debug("mem0_sqlite_history_retention_skipped reason=in_memory_database");
    co_return skipped_result();
  }
  if (!is_sqlite_connection(connection) || !is_context_manager(lock) ||
      !is_persistent_path_host(path)) {
    logger().warning(
        "mem0_sqlite_history_retention_skipped reason=unsupported_database database_path=%s",
        path);
    co_return skipped_result();
  }
  nb::object store = host::import_attr(kModule, "Mem0SQLiteHistoryRetentionStore")(
      "connection"_a = connection, "lock"_a = lock, "database_path"_a = path);
  co_return co_await store.attr("run_async")("retention_days"_a = retention_days);
}

// Builds a store over self's connection and lock for this one call, so `body` must not keep the
// reference. Unlike run_batches, it does not release the GIL around the work.
nb::object store_method(nb::handle self, const std::function<nb::object(RetentionStore&)>& body) {
  HostConnection conn(self.attr("_connection"));
  HostLock lock(self.attr("_lock"));
  RetentionStore store(conn, lock);
  nb::object out;
  with_host_errors([&] { out = body(store); });
  return out;
}

}  // namespace vorn_memory::memory_maintenance::sqlite_history
