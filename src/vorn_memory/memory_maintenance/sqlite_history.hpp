// Age-based pruning of the memory engine's SQLite audit table `history`: companion lifecycle
// tables and triggers record when each row was first seen, and expired rows are deleted in
// bounded transactions.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/common.hpp"
#include "vorn_memory/memory_maintenance/retention_utils.hpp"

namespace vorn_memory::memory_maintenance::sqlite_history {

using retention_utils::UtcMicros;

inline constexpr const char* _IN_MEMORY_SQLITE_PATH = ":memory:";
inline constexpr int kBusyTimeoutMs = 200;
inline constexpr int _HISTORY_RETENTION_BATCH_SIZE = 1000;
inline constexpr const char* kSchedulerKeyPrefix = "sqlite-history:";
inline constexpr const char* _LIFECYCLE_TRIGGER_SCHEMA_VERSION = "1";

using SqlValue = std::variant<std::nullptr_t, long long, double, std::string>;
using Params = std::vector<SqlValue>;
using Rows = std::vector<std::vector<SqlValue>>;

// Raised at a stop check once the pass was asked to stop.
struct PassStopped {};

// The operations retention needs of a SQLite connection.
class Connection {
 public:
  struct Result {
    Rows rows;
    long long rowcount = -1;  // rows changed by this statement itself (triggers excluded)
  };
  virtual ~Connection() = default;
  virtual Result execute(const std::string& sql, const Params& params = {}) = 0;
  virtual void executemany(const std::string& sql, const std::vector<Params>& sets) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

// The lock that serialises every use of the engine's connection.
class Lock {
 public:
  virtual ~Lock() = default;
  virtual void enter() = 0;
  virtual void exit() = 0;
};

class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : lock_(lock) { lock_.enter(); }
  ~LockGuard() { lock_.exit(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

struct RunResult {
  long long backfilled_history_rows = 0, backfill_batches = 0, deleted_history_rows = 0,
            deleted_orphaned_lifecycle_rows = 0, deleted_batches = 0, page_count = 0,
            page_size = 0;
  bool initialized_lifecycle = false, skipped = false;
  bool operator==(const RunResult&) const = default;
};

struct Pass {
  UtcMicros started_at = 0;
  UtcMicros cutoff = 0;
  RunResult result;
};
// Throws std::invalid_argument "retention_days must be at least 1".
Pass create_run_context(long long retention_days, UtcMicros started_at);

// One store works on one connection, under the engine's lock.
class RetentionStore {
 public:
  RetentionStore(Connection& connection, Lock& lock) : conn_(connection), lock_(lock) {}

  void ensure_lifecycle_support();
  long long backfill_one_batch(UtcMicros started_at);
  std::optional<std::pair<long long, long long>> delete_one_batch(UtcMicros cutoff);
  std::pair<long long, long long> database_page_statistics();

  // The batches of one pass; `stop_requested` (may be empty) is asked between transactions.
  void run_batches(Pass& pass, const std::function<bool()>& stop_requested = {});

  // Parts of the above, on the connection as it stands (the caller holds lock and transaction).
  void ensure_lifecycle_triggers();
  std::vector<SqlValue> select_untracked_history_rows();
  std::vector<SqlValue> select_eligible_history_ids(UtcMicros cutoff);
  bool legacy_backfill_is_complete();
  void mark_legacy_backfill_complete();
  std::optional<std::string> get_lifecycle_state(const std::string& key);
  void set_lifecycle_state(const std::string& key, const std::string& value);
  bool table_exists(const std::string& name);

 private:
  template <typename Body>
  auto in_transaction(Body&& body);

  Connection& conn_;
  Lock& lock_;
};

// One pass as a resumable sequence: each `next()` runs until the next completed batch that did
// work (true) or to the end of the pass (false). A stop request is honoured before the set-up and
// after each completed batch, so no new transaction begins once it is seen.
class BatchSteps {
 public:
  BatchSteps(RetentionStore& store, Pass& pass, std::function<bool()> stop_requested = {})
      : store_(store), pass_(pass), stop_requested_(std::move(stop_requested)) {}
  bool next();

 private:
  enum class Phase { Start, Backfill, Delete, Done };
  void check_stop() const;

  RetentionStore& store_;
  Pass& pass_;
  std::function<bool()> stop_requested_;
  Phase phase_ = Phase::Start;
  bool check_on_resume_ = false;
};

// Pure path rules.
bool is_persistent_path(const std::string& path);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::sqlite_history
