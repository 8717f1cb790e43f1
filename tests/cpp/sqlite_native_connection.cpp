/*
 * Runs SQL for the history code straight through SQLite's C API on one owned handle. Each execute
 * prepares, binds, steps to the end and copies the rows out, so no statement outlives the call.
 * Failures become SqliteError, and transactions start only when the caller's SQL opens one.
 */
#include "sqlite_native_connection.hpp"

#include <memory>

namespace sqlite_test {

NativeConnection::NativeConnection(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which must be closed; its message is copied first
    // because closing frees it.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int extended = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc & 0xff, extended, message);
  }
  sqlite3_busy_timeout(db_, sh::kBusyTimeoutMs);
}

NativeConnection::~NativeConnection() { close(); }

void NativeConnection::close() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void NativeConnection::fail(int rc) const {
  // The low byte is the primary code: extended 266 gives 10.
  throw SqliteError(rc & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

sh::Connection::Result NativeConnection::execute(const std::string& sql, const sh::Params& params) {
  if (!db_) throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "Cannot operate on a closed database.");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  // Finalizes on every exit, after fail() has read the handle's error.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
  for (std::size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const sh::SqlValue& p = params[i];
    if (const auto* s = std::get_if<std::string>(&p)) {
      rc = sqlite3_bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* n = std::get_if<long long>(&p)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* d = std::get_if<double>(&p)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else {
      rc = sqlite3_bind_null(stmt, idx);
    }
    if (rc != SQLITE_OK) fail(rc);
  }
  Result out;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    int cols = sqlite3_column_count(stmt);
    std::vector<sh::SqlValue> row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_NULL: row.emplace_back(nullptr); break;
        // Text and blobs both land here; the byte count keeps embedded NULs.
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
    }
    out.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) fail(rc);
  // A SELECT leaves the count of the latest INSERT, UPDATE or DELETE standing.
  out.rowcount = sqlite3_changes64(db_);
  return out;
}

// Opens no transaction: in autocommit mode, sets before a failing one stay written.
void NativeConnection::executemany(const std::string& sql, const std::vector<sh::Params>& sets) {
  for (const sh::Params& p : sets) execute(sql, p);
}

void NativeConnection::commit() {
  // Autocommit on means no open transaction, where COMMIT would be an error.
  if (db_ && !sqlite3_get_autocommit(db_)) execute("COMMIT");
}

void NativeConnection::rollback() {
  if (db_ && !sqlite3_get_autocommit(db_)) execute("ROLLBACK");
}

}  // namespace sqlite_test
