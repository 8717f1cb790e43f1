// A SQLite connection through SQLite's C API, for exercising the history rules without a host.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "vorn_memory/memory_maintenance/sqlite_history.hpp"

namespace sqlite_test {

namespace sh = vorn_memory::memory_maintenance::sqlite_history;

// A failed SQLite call: the result code and SQLite's own message.
struct SqliteError : std::runtime_error {
  SqliteError(int code, int extended, const std::string& message)
      : std::runtime_error(message), code(code), extended_code(extended) {}
  int code;
  int extended_code;
};

// Read-write, created when missing, the path taken literally, busy time-out 200 ms, autocommit.
class NativeConnection final : public sh::Connection {
 public:
  explicit NativeConnection(const std::string& path);
  ~NativeConnection() override;
  NativeConnection(const NativeConnection&) = delete;
  NativeConnection& operator=(const NativeConnection&) = delete;

  Result execute(const std::string& sql, const sh::Params& params = {}) override;
  void executemany(const std::string& sql, const std::vector<sh::Params>& sets) override;
  void commit() override;
  void rollback() override;
  void close();

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_ = nullptr;
};

class MutexLock final : public sh::Lock {
 public:
  void enter() override { mutex_.lock(); }
  void exit() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace sqlite_test
