// Age-based pruning of the memory engine's SQLite audit table `history`: companion lifecycle
// tables and triggers record when each row was first seen, and expired rows are deleted in
// bounded transactions.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>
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

// A failed SQLite call: the result code and SQLite's own message.
struct SqliteError : std::runtime_error {
  SqliteError(int code, int extended, const std::string& message)
      : std::runtime_error(message), code(code), extended_code(extended) {}
  int code;
  int extended_code;
};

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

// A connection of this library's own, through SQLite's C API, in autocommit mode.
class NativeConnection final : public Connection {
 public:
  // Read-write, created when missing, the path taken literally (no URI), busy time-out 200 ms.
  explicit NativeConnection(const std::string& path);
  ~NativeConnection() override;
  NativeConnection(const NativeConnection&) = delete;
  NativeConnection& operator=(const NativeConnection&) = delete;

  Result execute(const std::string& sql, const Params& params = {}) override;
  void executemany(const std::string& sql, const std::vector<Params>& sets) override;
  void commit() override;
  void rollback() override;
  // Safe from any thread while the connection is open.
  void interrupt();
  void close();

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_ = nullptr;
};

class MutexLock final : public Lock {
 public:
  void enter() override { mutex_.lock(); }
  void exit() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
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

  // The batches of one pass; `stop` (may be null) is checked between transactions.
  void run_batches(Pass& pass, const std::atomic<bool>* stop = nullptr);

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

// Pure path rules.
bool is_persistent_path(const std::string& path);

// The slot through which a cancelled pass interrupts the worker's connection.
struct WorkerSlot {
  std::mutex mutex;
  NativeConnection* connection = nullptr;
  std::atomic<bool> stop{false};
  void interrupt() {
    std::lock_guard<std::mutex> guard(mutex);
    if (connection) connection->interrupt();
  }
};

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::sqlite_history
