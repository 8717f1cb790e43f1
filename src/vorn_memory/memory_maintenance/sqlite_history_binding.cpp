// The history retention's classes and module, as the host sees them.
#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/settings.hpp"
#include "vorn_memory/memory_maintenance/sqlite_history.hpp"
#include "vorn_memory/memory_maintenance/sqlite_history_host.hpp"
#include "vorn_memory/memory_maintenance/store/scanner.hpp"

namespace vorn_memory::memory_maintenance::sqlite_history {

using namespace nb::literals;

// Fills the module in dependency-free order: constants, the result record, the cancellation error,
// free functions, the store class and the entry coroutine. Host arguments arrive in `a` by
// position, in the order of the `detail::arg` list beside each lambda, keyword-only ones included.
// Reordering such a list therefore means changing the matching `a[n]` or the local enum as well,
// because the compiler can't notice a mismatch.
void bind(nb::module_& m) {
  m.doc() = "Age-based retention of the memory engine's SQLite history.";
  m.attr("logger") = logger().handle();
  m.attr("_IN_MEMORY_SQLITE_PATH") = _IN_MEMORY_SQLITE_PATH;
  // The C array is copied into a list and then a tuple, so host code gets an immutable sequence of
  // names.
  nb::list methods;
  for (const char* name : kConnectionMethods) methods.append(name);
  m.attr("_SQLITE_CONNECTION_METHODS") = nb::tuple(methods);
  // The divisor is a double on purpose: 200 / 1000.0 gives 0.2 seconds, while an integer division
  // would give 0 and take away the wait for a busy database.
  m.attr("_SQLITE_HISTORY_MAINTENANCE_BUSY_TIMEOUT_SECONDS") = kBusyTimeoutMs / 1000.0;
  m.attr("_HISTORY_LIFECYCLE_TABLE") = kLifecycleTable;
  // The index and trigger names are spelled out here, unlike the table names, which come from
  // shared constants. Changing such a name in the SQL that creates the object does not change
  // these attributes.
  m.attr("_HISTORY_LIFECYCLE_INDEX") = "vorn_memory_history_lifecycle_recorded_at";
  m.attr("_HISTORY_LIFECYCLE_TRIGGER") = "vorn_memory_history_lifecycle_after_insert";
  m.attr("_HISTORY_LIFECYCLE_DELETE_TRIGGER") = "vorn_memory_history_lifecycle_after_delete";
  m.attr("_HISTORY_LIFECYCLE_STATE_TABLE") = kStateTable;
  m.attr("_BACKFILL_HISTORY_ID_CURSOR_STATE_KEY") = kCursorKey;
  m.attr("_BACKFILL_STATUS_STATE_KEY") = kStatusKey;
  m.attr("_BACKFILL_COMPLETE_STATE_VALUE") = kComplete;
  m.attr("_LIFECYCLE_TRIGGER_SCHEMA_VERSION_STATE_KEY") = kVersionKey;
  m.attr("_LIFECYCLE_TRIGGER_SCHEMA_VERSION") = _LIFECYCLE_TRIGGER_SCHEMA_VERSION;
  m.attr("_HISTORY_RETENTION_BATCH_SIZE") = _HISTORY_RETENTION_BATCH_SIZE;
  m.attr("_SQLITE_BEGIN_IMMEDIATE_STATEMENT") = kBegin;

  // `PyLong_Type` and `PyBool_Type` belong to the interpreter. Borrowing takes a reference of our
  // own, so the release at the end of `bind` stays balanced.
  nb::object int_t = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
  nb::object bool_t = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
  std::vector<host::RecordField> fields;
  // Names and order match the counters of `RunResult`, with the two flags following. A counter
  // added to the struct needs an entry here too before host code can see it.
  for (const char* name : {"backfilled_history_rows", "backfill_batches", "deleted_history_rows",
                           "deleted_orphaned_lifecycle_rows", "deleted_batches", "page_count",
                           "page_size"}) {
    fields.push_back({name, nb::int_(0), int_t});
  }
  fields.push_back({"initialized_lifecycle", nb::bool_(false), bool_t});
  fields.push_back({"skipped", nb::bool_(false), bool_t});
  // The record stays mutable because `_run_batches` is handed a result object and yields only
  // empty steps, so the counts have to reach the caller through that object. Freezing it would
  // close this path.
  m.attr("SQLiteHistoryRetentionRunResult") = host::make_record(
      "SQLiteHistoryRetentionRunResult", fields, kModule, /*frozen=*/false);
  // The docstring is attached afterwards because the `make_record` call carries no text for it.
  m.attr("SQLiteHistoryRetentionRunResult").attr("__doc__") =
      "Counters of one SQLite history-retention pass.";

  // Derives from `Exception`, so unlike asyncio's own `CancelledError` it is caught by an ordinary
  // `except Exception`. Host code that must tell a stopped worker from a failure has to catch this
  // class first.
  nb::dict cancelled_ns;
  cancelled_ns["__doc__"] = "Stops a history worker before its next transaction.";
  m.attr("_AsyncSQLiteHistoryRetentionCancelled") = host::make_class(
      "_AsyncSQLiteHistoryRetentionCancelled",
      nb::make_tuple(nb::handle(PyExc_Exception)), cancelled_ns, kModule);

  detail::ModuleFunctions fn(m, kModule);
  fn("_normalize_utc_timestamp", "The same instant as an aware UTC datetime (naive means UTC).",
     {detail::arg("value")}, [](host::Args& a) {
       // The round trip through integer microseconds drops the original offset but keeps the
       // instant: 12:00 at +02:00 comes back as 10:00 UTC.
       return retention_utils::datetime_from_micros(retention_utils::micros_from_datetime(a[0]));
     });
  fn("_format_sqlite_timestamp", "Fixed-width UTC text with six fractional digits and 'Z'.",
     {detail::arg("value")}, [](host::Args& a) -> nb::object {
       // The fixed width makes plain text comparison follow time order. With the fraction left out
       // when zero, '00Z' would sort after '00.5Z', because '.' comes before 'Z', although it is
       // the earlier moment.
       std::string text =
           retention_utils::format_fixed_utc(retention_utils::micros_from_datetime(a[0]));
       return host::text(text);
     });
  fn("_open_sqlite_maintenance_connection",
     "A new connection on the path as given: read-write, created when missing, a 0.2 s busy "
     "time-out and SQLite's autocommit mode.",
     {detail::arg("database_path")}, [](host::Args& a) {
       // With `isolation_level` None the sqlite3 module opens no implicit transactions, so an
       // explicit `BEGIN IMMEDIATE` is what starts one and decides its lock. The path is passed on
       // untouched: unlike in the scheduler key, '~' is not expanded here.
       return host::import_attr("sqlite3", "connect")(
           a[0], "timeout"_a = kBusyTimeoutMs / 1000.0, "isolation_level"_a = nb::none());
     });
  fn("_raise_if_sqlite_history_retention_cancelled",
     "Stop a history worker before its next transaction once asked to.",
     {detail::arg("cancel_requested")}, [](host::Args& a) -> nb::object {
       raise_if_cancelled(a[0]);
       return nb::none();
     });
  fn("_is_persistent_path", "Whether a configured history path names a database file.",
     {detail::arg("database_path")},
     [](host::Args& a) -> nb::object { return nb::bool_(is_persistent_path_host(a[0])); });
  fn("_is_sqlite_connection", "Whether a value offers the connection operations retention uses.",
     {detail::arg("value")},
     [](host::Args& a) -> nb::object { return nb::bool_(is_sqlite_connection(a[0])); });
  fn("_is_context_manager", "Whether a value can be entered and exited like a lock.",
     {detail::arg("value")},
     [](host::Args& a) -> nb::object { return nb::bool_(is_context_manager(a[0])); });
  fn("_is_supported_sqlite_database", "Whether an engine's history database can be maintained.",
     {detail::arg("connection"), detail::arg("lock"), detail::arg("database_path")},
     [](host::Args& a) -> nb::object {
       // All three conditions must hold, and they are tested in this order: the path is not looked
       // at once the connection or the lock has been turned down.
       return nb::bool_(is_sqlite_connection(a[0]) && is_context_manager(a[1]) &&
                        is_persistent_path_host(a[2]));
     });
  fn("build_sqlite_history_scheduler_key",
     "The scheduler key of a history file: 'sqlite-history:' and its resolved absolute path.",
     {detail::arg("database_path")}, [](host::Args& a) -> nb::object {
       // `expanduser` has to run first, since `realpath` takes '~' for an ordinary directory name
       // and would place it under the working directory. `realpath` then follows symbolic links,
       // so two spellings of one file give one key and their passes are recognised as the same
       // job.
       nb::object path = host::import("os").attr("path");
       nb::object resolved = path.attr("realpath")(path.attr("expanduser")(a[0]));
       return nb::str(kSchedulerKeyPrefix) + nb::str(resolved);
     });
  fn("resolve_persistent_mem0_history_db_path",
     "The configured persistent history database path, or None.", {detail::arg("config")},
     [](host::Args& a) -> nb::object {
       nb::handle config = a[0];
       // Stays None when the config is neither of the two known kinds. The final check then yields
       // None whichever way it answers, so an unknown config counts as having no persistent
       // history.
       nb::object value = nb::none();
       nb::object config_cls =
           host::import_attr("vorn_memory.builder.memory_manager", "MemoryManagerConfig");
       // The class is imported on the call, not while the module loads. The manager's own config
       // is tested first and read through its backend options; a plain mapping is expected to
       // carry the path at its top level.
       if (host::isinstance(config, config_cls)) {
         value = config.attr("get_backend_options")().attr("get")("history_db_path");
       } else if (host::isinstance(config, host::import_attr("collections.abc", "Mapping"))) {
         value = config.attr("get")("history_db_path");
       }
       // The configured object is returned as it is, neither expanded nor turned into text, so the
       // caller sees what the configuration holds.
       return is_persistent_path_host(value) ? value : nb::none();
     });

  detail::ClassBuilder store("Mem0SQLiteHistoryRetentionStore", kModule);
  store.method("__init__",
               {detail::arg("self"), detail::kwonly("connection"), detail::kwonly("lock"),
                detail::kwonly("database_path")},
               [](host::Args& a) -> nb::object {
                 // The enum repeats the order of the argument list above. The keyword-only markers
                 // affect how host code passes the values, not their positions in `a`.
                 enum { kSelf, kConnection, kLock, kDatabasePath };
                 nb::handle self = a[kSelf];
                 self.attr("_connection") = a[kConnection];
                 self.attr("_lock") = a[kLock];
                 self.attr("_database_path") = a[kDatabasePath];
                 // None stands for "no worker connection open", the state that
                 // `_interrupt_async_connection` has to cope with. The lock created next belongs
                 // to this one store and is separate from the engine's lock, which the caller
                 // supplies.
                 self.attr("_async_connection") = nb::none();
                 self.attr("_async_connection_lock") = host::cached_attr("threading", "Lock")();
                 return nb::none();
               });
  // One integer object serves as the default of both `run` and `run_async`, so the two prune by
  // the same age when the caller names none.
  nb::object default_days = nb::int_(settings::DEFAULT_MEMORY_RETENTION_DAYS);
  store.method("run",
               {detail::arg("self"), detail::kwonly("retention_days", default_days),
                detail::kwonly("run_started_at", nb::none())},
               [](host::Args& a) {
                 enum { kSelf, kRetentionDays, kRunStartedAt };
                 return run_sync(a[kSelf], a[kRetentionDays], a[kRunStartedAt]);
               },
               "One retention pass on the store's own connection, in the calling thread.");
  store.async_method(
      "run_async",
      {detail::arg("self"), detail::kwonly("retention_days", default_days),
       detail::kwonly("run_started_at", nb::none())},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kRetentionDays, kRunStartedAt };
        // `run_async` takes owning objects by value. They are kept in the coroutine's frame, so
        // the store and the arguments stay alive across suspensions, after this lambda has
        // returned.
        return run_async(a[kSelf], a[kRetentionDays], a[kRunStartedAt]);
      },
      "One retention pass on a worker thread with a connection of its own; cancellable.");
  store.method(
      "_create_run_context",
      {detail::arg("self"), detail::arg("retention_days"), detail::arg("run_started_at")},
      [](host::Args& a) {
        enum { kSelf, kRetentionDays, kRunStartedAt };
        // The store itself is not passed on: the start, the cutoff and the empty result depend on
        // the two arguments alone.
        return create_context(a[kRetentionDays], a[kRunStartedAt]);
      },
      "(started_at, cutoff, result) of a new pass.");
  store.method(
      "_run_batches",
      {detail::arg("self"), detail::arg("started_at"), detail::arg("cutoff"), detail::arg("result"),
       detail::opt("cancel_requested")},
      [](host::Args& a) {
        enum { kSelf, kStartedAt, kCutoff, kResult, kCancelRequested };
        return run_batches(a[kSelf], a[kStartedAt], a[kCutoff], a[kResult], a[kCancelRequested]);
      },
      "The pass's batches as an iterator: one empty step after each completed batch.");
  store.method(
      "_run_retention",
      {detail::arg("self"), detail::arg("retention_days"), detail::arg("run_started_at"),
       detail::opt("cancel_requested")},
      [](host::Args& a) {
        enum { kSelf, kRetentionDays, kRunStartedAt, kCancelRequested };
        return run_retention(a[kSelf], a[kRetentionDays], a[kRunStartedAt], a[kCancelRequested]);
      },
      "A whole pass on the store's connection, without logs; returns (cutoff, result).");
  store.method(
      "_log_result", {detail::arg("self"), detail::arg("cutoff"), detail::arg("result")},
      [](host::Args& a) -> nb::object {
        enum { kSelf, kCutoff, kResult };
        log_result(a[kSelf].attr("_database_path"), a[kCutoff], a[kResult]);
        return nb::none();
      },
      "The finished line of a pass.");
  store.method(
      "_run_async_retention",
      {detail::arg("self"), detail::arg("retention_days"), detail::arg("run_started_at"),
       detail::arg("cancel_requested")},
      [](host::Args& a) {
        enum { kSelf, kRetentionDays, kRunStartedAt, kCancelRequested };
        return run_async_retention(a[kSelf], a[kRetentionDays], a[kRunStartedAt],
                                   a[kCancelRequested]);
      },
      "The worker step of run_async: a pass on a connection of its own; returns (cutoff, "
      "result).");
  store.method(
      "_interrupt_async_connection", {detail::arg("self")},
      [](host::Args& a) -> nb::object {
        interrupt_async_connection(a[0]);
        return nb::none();
      },
      "Interrupt the statement the worker connection runs, if one is open.");
  store.method("_ensure_lifecycle_support", {detail::arg("self")}, [](host::Args& a) {
    return store_method(a[0], [](RetentionStore& s) {
      // The body works on the `RetentionStore` that `store_method` hands it. This operation has no
      // value to report, so it returns None to fit the common body signature.
      s.ensure_lifecycle_support();
      return nb::none();
    });
  });
  store.method("_backfill_one_batch", {detail::arg("self"), detail::arg("started_at")},
               [](host::Args& a) {
                 // The conversion comes before `store_method`, so an unusable datetime fails
                 // before the connection is touched. The body captures the plain integer and needs
                 // no access to `a`.
                 UtcMicros started = retention_utils::micros_from_datetime(a[1]);
                 return store_method(a[0], [started](RetentionStore& s) -> nb::object {
                   return nb::int_(s.backfill_one_batch(started));
                 });
               });
  store.method("_delete_one_batch", {detail::arg("self"), detail::arg("cutoff")},
               [](host::Args& a) {
                 UtcMicros cutoff = retention_utils::micros_from_datetime(a[1]);
                 return store_method(a[0], [cutoff](RetentionStore& s) -> nb::object {
                   auto counts = s.delete_one_batch(cutoff);
                   // An empty optional becomes None, which host code can tell apart from a pair of
                   // zero counts. Folding the two together would lose the difference the C++
                   // method makes.
                   if (!counts) return nb::none();
                   return nb::make_tuple(counts->first, counts->second);
                 });
               });
  store.method("_database_page_statistics", {detail::arg("self")}, [](host::Args& a) {
    return store_method(a[0], [](RetentionStore& s) -> nb::object {
      auto [count, size] = s.database_page_statistics();
      return nb::make_tuple(count, size);
    });
  });
  m.attr("Mem0SQLiteHistoryRetentionStore") = store.build(
      "Lifecycle bookkeeping and batched expiry on one connection of the engine's history "
      "database.");

  // `retention_days` has no default here, unlike in the store's methods, so a caller of the
  // module-level entry has to state the age.
  m.attr("run_mem0_sqlite_history_retention") = host::make_async_function(
      detail::spec(kModule, "run_mem0_sqlite_history_retention",
                   "Prune the in-process engine's SQLite history by age; skipped records for "
                   "databases it cannot maintain.",
                   {detail::arg("memory_client"), detail::kwonly("retention_days")}),
      [](host::Args a) -> host::Coro { return run_entry(a[0], a[1]); });
}

}  // namespace vorn_memory::memory_maintenance::sqlite_history
