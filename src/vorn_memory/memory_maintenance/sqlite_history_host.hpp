// Shared by the history retention's files: its module's names and the host-side operations its
// binding exposes.
#pragma once

#include <functional>

#include "host/coro.hpp"
#include "host/host.hpp"
#include "vorn_memory/memory_maintenance/sqlite_history.hpp"

namespace vorn_memory::memory_maintenance::sqlite_history {

// `IMMEDIATE` takes SQLite's write lock at the start, so a competing writer shows up at this
// statement and not halfway through a batch that has already read its rows.
inline constexpr const char* kBegin = "BEGIN IMMEDIATE";
// These table names live on in users' database files. Renaming one would leave the existing
// bookkeeping behind under the old name.
inline constexpr const char* kStateTable = "vorn_memory_history_lifecycle_state";
inline constexpr const char* kLifecycleTable = "vorn_memory_history_lifecycle";
// The next four are keys, and one value, of the persisted lifecycle state; a changed spelling no
// longer finds what earlier runs stored.
inline constexpr const char* kCursorKey = "legacy_backfill_history_id_cursor";
inline constexpr const char* kStatusKey = "legacy_backfill_status";
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kVersionKey = "lifecycle_trigger_schema_version";
inline constexpr const char* kModule = "vorn_memory.memory_maintenance.sqlite_history";
// Two more than the C++ `Connection` asks for: `close` and `interrupt`.
inline constexpr const char* kConnectionMethods[] = {"execute",  "executemany", "commit",
                                                     "rollback", "close",       "interrupt"};

host::Logger logger();

void log_result(nb::handle database_path, nb::handle cutoff, nb::handle r);
bool is_persistent_path_host(nb::handle value);
bool is_sqlite_connection(nb::handle value);
bool is_context_manager(nb::handle value);
void raise_if_cancelled(nb::handle cancel_requested);
nb::object create_context(nb::handle retention_days, nb::handle run_started_at);
nb::object run_batches(nb::handle self, nb::handle started_at, nb::handle cutoff,
                       nb::handle result, nb::handle cancel_requested);
nb::object run_retention(nb::handle self, nb::handle retention_days, nb::handle run_started_at,
                         nb::handle cancel_requested);
nb::object run_sync(nb::handle self, nb::handle retention_days, nb::handle run_started_at);
nb::object run_async_retention(nb::handle self, nb::handle retention_days,
                               nb::handle run_started_at, nb::handle cancel_requested);
void interrupt_async_connection(nb::handle self);
// Coroutines take owning objects, since they outlive the call; the plain functions borrow handles.
host::Coro run_async(nb::object self, nb::object retention_days, nb::object run_started_at);
host::Coro run_entry(nb::object memory_client, nb::object retention_days);
// `body` must return a host object, so one without a result returns None.
nb::object store_method(nb::handle self, const std::function<nb::object(RetentionStore&)>& body);

}  // namespace vorn_memory::memory_maintenance::sqlite_history
