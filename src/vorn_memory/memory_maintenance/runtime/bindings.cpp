// The runtime module as the host sees it: its settings, records and functions.
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/reconcile/history.hpp"
#include "vorn_memory/memory_maintenance/reconcile/queue.hpp"
#include "vorn_memory/memory_maintenance/runtime/glue.hpp"
#include "vorn_memory/memory_maintenance/runtime/runtime.hpp"

namespace vorn_memory::memory_maintenance::runtime {

namespace {

using namespace nb::literals;
using namespace glue;
using detail::arg;
using detail::kwonly;

// Names of other modules, looked up through this module when used (see bind): a run always sees
// the current definition, and a test can stand in for one of them here.
const std::vector<std::pair<const char*, const char*>>& imported_names() {
  // Each entry pairs an attribute name with the module that defines it under that same name. The
  // C++ code of the runtime asks for these through `rt()`, which reads them off this module, so a
  // name used there must be listed here or set in `bind`.
  static const std::vector<std::pair<const char*, const char*>> names = {
      {"build_from_env", "vorn_memory.builder.build_memory_client"},
      {"MemoryManagerConfig", "vorn_memory.builder.memory_manager.config"},
      {"clone_memory_config_payload", "vorn_memory.builder.memory_manager.shared"},
      {"extract_knowledge_graph_config", "vorn_memory.builder.memory_manager.shared"},
      {"MemoryMaintenanceSettings", "vorn_memory.memory_maintenance.settings"},
      {"MemoryMaintenanceJob", "vorn_memory.memory_maintenance.job"},
      {"MemoryMaintenanceRunResult", "vorn_memory.memory_maintenance.job"},
      {"DurableMemoryMaintenanceMutationCoordinator", "vorn_memory.memory_maintenance.mutation"},
      {"run_mem0_sqlite_history_retention", "vorn_memory.memory_maintenance.sqlite_history"},
      {"resolve_persistent_mem0_history_db_path", "vorn_memory.memory_maintenance.sqlite_history"},
      {"build_sqlite_history_scheduler_key", "vorn_memory.memory_maintenance.sqlite_history"},
      {"build_memory_maintenance_scheduler_key_from_manager_config",
       "vorn_memory.memory_maintenance.store.factory"},
      {"supports_memory_maintenance_store_scanner_from_manager_config",
       "vorn_memory.memory_maintenance.store.factory"},
      {"build_memory_maintenance_store_scanner_from_manager_config",
       "vorn_memory.memory_maintenance.store.factory"},
      {"build_default_text_to_graph_extractor", "vorn_memory.knowledge.builders"},
      {"build_default_knowledge_client", "vorn_memory.knowledge.builders"},
      {"MemoryKnowledgeOrchestrator", "vorn_memory.knowledge.orchestration.orchestrator"},
      {"ensure_memory_maintenance_scheduler", "vorn_memory.memory_maintenance.scheduler"},
  };
  return names;
}

// Python calls a module's `__getattr__` only after the ordinary lookup fails, so an attribute set
// on the module wins over the table. The result is not stored, so the next lookup goes to the home
// module again.
nb::object module_getattr(nb::handle name) {
  std::string wanted = host::str(name);
  for (const auto& [attr, module] : imported_names()) {
    if (wanted != attr) continue;
    try {
      return host::import_attr(module, attr);
    } catch (nb::python_error& e) {
      // A home module missing from the build reads as a missing attribute, with the cause kept.
      if (!e.matches(PyExc_ImportError)) throw;
      // `hasattr` and `getattr` with a default treat only an AttributeError as absence; an
      // ImportError would escape from both.
      nb::object error = nb::handle(PyExc_AttributeError)(nb::str(
          ("module '" + std::string(kModule) + "' cannot provide '" + wanted + "'").c_str()));
      error.attr("name") = name;
      host::raise_from(error, e.value());
    }
  }
  // This is the one name that differs from the name in its home module. This module binds its own
  // `release_memory_maintenance_scheduler`, which loops over keys and calls the registry's
  // function through this alias; under the plain name it would find itself and recurse.
  if (wanted == "release_process_local_memory_maintenance_scheduler") {
    return host::import_attr("vorn_memory.memory_maintenance.scheduler",
                             "release_memory_maintenance_scheduler");
  }
  nb::object error = nb::handle(PyExc_AttributeError)(
      nb::str(("module '" + std::string(kModule) + "' has no attribute '" + wanted + "'").c_str()));
  error.attr("name") = name;
  host::raise(error);
}

// The items go through a list because `frozenset` takes one iterable, not separate arguments.
nb::object frozenset_of(std::initializer_list<nb::object> items) {
  nb::list values;
  for (const auto& item : items) values.append(item);
  return nb::handle(reinterpret_cast<PyObject*>(&PyFrozenSet_Type))(values);
}

}  // namespace

// Besides Python callers, the C++ side looks some of these names up again at run time:
// `register_scheduler` calls `_resolve_memory_maintenance_runtime_support` and
// `_register_memory_maintenance_schedulers` through the module. Replacing such an attribute
// therefore changes what registration does, and a renamed string fails only when the lookup runs,
// not when the code is built.
void bind(nb::module_& m) {
  m.doc() = "Scheduled maintenance: store support, scheduler registration and one maintenance run.";
  m.attr("logger") = logger().handle();
  m.attr("__getattr__") = host::make_function(
      detail::spec(kModule, "__getattr__", "Names of other modules, resolved when first used.",
                   {arg("name")}),
      [](host::Args& a) { return module_getattr(a[0]); });

  // Published by value: rebinding the attribute from Python leaves the C++ constant as it is.
  m.attr("_MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE") = _MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE;
  m.attr("_HISTORY_MEND_SETTLE_SECONDS") = reconcile::kHistoryMendSettleSeconds;
  // A tuple of classes can be passed as it stands to `isinstance` or an `except` clause.
  m.attr("_TRANSIENT_MAINTENANCE_RETRY_STORE_ERRORS") =
      nb::make_tuple(nb::handle(PyExc_ConnectionError), nb::handle(PyExc_TimeoutError));
  // Built from literals, so a change to `is_transient_retry_store_status` does not reach this set;
  // the two have to be edited together.
  m.attr("_TRANSIENT_RETRY_STORE_STATUS_CODES") =
      frozenset_of({nb::int_(408), nb::int_(429), nb::int_(500), nb::int_(502), nb::int_(503),
                    nb::int_(504)});
  m.attr("_ELASTIC_TRANSPORT_ERROR_MODULE") = "elastic_transport";
  // These are class names, not classes, so publishing them needs no import of the Elasticsearch
  // transport library. Its "ConnectionError" is a different class from the builtin in the tuple
  // above.
  m.attr("_TRANSIENT_ELASTIC_TRANSPORT_ERROR_NAMES") =
      frozenset_of({nb::str("ConnectionError"), nb::str("ConnectionTimeout"),
                    nb::str("SniffingError")});

  // `vector_scheduler_key` can be set while `vector_maintenance_supported` is false:
  // `resolve_support` keeps the key when only the SQLite history can be maintained. Code that
  // registers the vector store must check both, as `register_all` does.
  nb::object support = host::make_record(
      "_MemoryMaintenanceRuntimeSupport",
      {{"vector_scheduler_key"},
       {"vector_maintenance_supported"},
       {"sqlite_history_scheduler_key"},
       {"config_snapshot"}},
      kModule);
  support.attr("__doc__") = "Resolved runtime support objects for scheduled memory maintenance.";
  m.attr("_MemoryMaintenanceRuntimeSupport") = support;
  // The defaults tell the two kinds of runner apart. The vector runner sets `vector_scheduler_key`
  // and leaves the history flag false; the history runner sets the flag and leaves that key None.
  // `run_once` takes the vector key for the lease and falls back to `scheduler_key`.
  nb::object inputs = host::make_record("_MemoryMaintenanceRunnerInputs",
                                        {{"api_key"},
                                         {"instruction"},
                                         {"host"},
                                         {"config"},
                                         {"scheduler_key", nb::str("unknown")},
                                         {"vector_scheduler_key", nb::none()},
                                         {"sqlite_history_enabled", nb::bool_(false)}},
                                        kModule);
  inputs.attr("__doc__") = "Inputs required to build the lazy scheduled maintenance runner.";
  m.attr("_MemoryMaintenanceRunnerInputs") = inputs;
  // At the end of a run `run_once` closes only `knowledge_client`; the coordinator gets no
  // clean-up call of its own.
  nb::object knowledge =
      host::make_record("_MemoryMaintenanceKnowledgeSupport",
                        {{"coordinator"}, {"knowledge_client"}}, kModule);
  knowledge.attr("__doc__") =
      "The knowledge-graph coordinator and knowledge client one scheduled run owns.";
  m.attr("_MemoryMaintenanceKnowledgeSupport") = knowledge;

  // One `name` serves as both the attribute and the name in the function's specification, so the
  // two cannot drift apart. The helper holds `m` by reference and must not be kept beyond `bind`.
  auto fn = [&m](const char* name, const char* doc, std::vector<host::Param> params,
                 std::function<nb::object(host::Args&)> impl) {
    m.attr(name) = host::make_function(detail::spec(kModule, name, doc, std::move(params)),
                                       std::move(impl));
  };
  // The callbacks take their arguments by value and are plain functions that return the routine's
  // coroutine; they do not await anything themselves.
  auto async_fn = [&m](const char* name, const char* doc, std::vector<host::Param> params,
                       std::function<host::Coro(host::Args&)> impl) {
    m.attr(name) = host::make_async_function(detail::spec(kModule, name, doc, std::move(params)),
                                             std::move(impl));
  };

  // Registration.
  fn("register_memory_maintenance_scheduler",
     "Register scheduled maintenance for the configured stores; returns None, one scheduler key "
     "or a pair of keys (vector store first).",
     {kwonly("api_key"), kwonly("instruction"), kwonly("host"), kwonly("config"),
      kwonly("settings", nb::none())},
     [](host::Args& a) {
       // The enumerators must follow the order of the parameter list above: `kConfig` is 3 because
       // `config` is the fourth entry. A parameter inserted in one place and not the other shifts
       // the later arguments without a compile error. The same holds for the other enums in
       // `bind`.
       enum { kApiKey, kInstruction, kHost, kConfig, kSettings };
       return register_scheduler(a[kApiKey], a[kInstruction], a[kHost], a[kConfig],
                                 a[kSettings]);
     });
  // Accepts None (returns False), one string, or an iterable of keys. A string is first wrapped in
  // a tuple, since iterating over it would release its single characters. Every key is tried even
  // after one has succeeded.
  fn("release_memory_maintenance_scheduler",
     "Release what registration returned; True when a scheduler was stopped.",
     {arg("scheduler_key")},
     [](host::Args& a) -> nb::object { return nb::bool_(release_scheduler(a[0])); });
  fn("_resolve_memory_maintenance_runtime_support",
     "Which stores of the configuration can be maintained, with a snapshot of it; or None.",
     {arg("config")}, [](host::Args& a) { return resolve_support(a[0]); });
  // A value that is not a string gives None, as does one of white space only: "  a " becomes "a",
  // and "   " becomes None.
  fn("_normalize_scheduler_key", "A scheduler key stripped of surrounding white space, or None.",
     {arg("value")}, [](host::Args& a) { return normalize_scheduler_key(a[0]); });
  // The result is a tuple even for one key or none, with the vector key ahead of the history key;
  // `_collapse_scheduler_keys` later gives it the shape callers of the public function see.
  fn("_register_memory_maintenance_schedulers",
     "Register the runner of each supported store; returns the registered keys.",
     {kwonly("support"), kwonly("settings"), kwonly("api_key"), kwonly("instruction"),
      kwonly("host")},
     [](host::Args& a) {
       enum { kSupport, kSettings, kApiKey, kInstruction, kHost };
       return register_all(a[kSupport], a[kSettings], a[kApiKey], a[kInstruction], a[kHost]);
     });
  // A None `scanner_builder` makes a runner that skips the lease and the vector pass, which is how
  // the history scheduler is registered.
  fn("_register_memory_maintenance_scheduler",
     "Build one runner and hand it to the scheduler registry.",
     {kwonly("scheduler_key"), kwonly("settings"), kwonly("inputs"), kwonly("scanner_builder")},
     [](host::Args& a) -> nb::object {
       enum { kSchedulerKey, kSettings, kInputs, kScannerBuilder };
       register_one(a[kSchedulerKey], a[kSettings], a[kInputs], a[kScannerBuilder]);
       return nb::none();
     });
  // An empty tuple gives None, ("a",) gives "a", and ("a", "b") comes back unchanged.
  fn("_collapse_scheduler_keys", "None, the single key, or the keys.", {arg("scheduler_keys")},
     [](host::Args& a) { return collapse_keys(a[0]); });
  // A `MemoryManagerConfig` is rebuilt from its dictionary, backend key and backend options;
  // anything else goes through `clone_memory_config_payload`.
  fn("_clone_memory_maintenance_runtime_config",
     "A private copy of the configuration, of the same kind.", {arg("config")},
     [](host::Args& a) { return clone_config(a[0]); });
  // The registered scanner builder calls this during a run, not at registration, so the ValueError
  // for an unsupported store surfaces in the run.
  fn("_require_memory_maintenance_store_scanner",
     "The maintenance store scanner of the configuration; raises when there is none.",
     {arg("config")}, [](host::Args& a) { return require_scanner(a[0]); });

  // One run.
  fn("_build_memory_maintenance_runner",
     "The runner of one maintenance target: each call is one run.",
     {kwonly("inputs"), kwonly("settings"), kwonly("scanner_builder")},
     [](host::Args& a) {
       enum { kInputs, kSettings, kScannerBuilder };
       // The runner keeps the same inputs and settings for all its runs; the scanner, lease and
       // memory client are obtained afresh in each one.
       return build_runner(a[kInputs], a[kSettings], a[kScannerBuilder]);
     });
  async_fn("_run_vector_memory_maintenance",
           "Retention and deduplication under a held lease; returns the run result and the "
           "run's knowledge support.",
           {kwonly("memory_client"), kwonly("scanner"), kwonly("config"), kwonly("settings"),
            kwonly("renew_lease")},
           [](host::Args a) -> host::Coro {
             enum { kMemoryClient, kScanner, kConfig, kSettings, kRenewLease };
             // The caller must already hold the lease, as this only passes `renew_lease` on to the
             // job. With a null `knowledge_out` the knowledge support comes back only in the
             // returned pair. Both phase flags come straight from the settings here, whereas
             // `run_once` passes only what the week's recorded pass left to do.
             return vector_phase(a[kMemoryClient], a[kScanner], a[kConfig], a[kSettings],
                                 a[kRenewLease], nullptr,
                                 host::truthy(a[kSettings].attr("retention_enabled")),
                                 host::truthy(a[kSettings].attr("dedupe_enabled")));
           });
  // An empty knowledge-graph section returns None before the extractor or the client is built.
  fn("_build_memory_maintenance_knowledge_support",
     "The run's knowledge-graph coordinator and client, or None without a knowledge graph.",
     {kwonly("memory_client"), kwonly("config")},
     [](host::Args& a) {
       enum { kMemoryClient, kConfig };
       return build_knowledge_support(a[kMemoryClient], a[kConfig]);
     });
  // When `enabled` or the retention setting is false, `result` is returned as it is and the client
  // is not touched, so it may be None. Otherwise a changed copy is returned, with either `history`
  // or `history_error` set. Contention is logged as a warning and other errors as errors, but both
  // fill `history_error`. Cancellation is not an ordinary exception and passes through.
  async_fn("_run_sqlite_history_maintenance",
           "Prune the engine's SQLite history when enabled; failures are recorded in the result.",
           {kwonly("memory_client"), kwonly("settings"), kwonly("result"), kwonly("enabled")},
           [](host::Args a) -> host::Coro {
             enum { kMemoryClient, kSettings, kResult, kEnabled };
             return history_phase(a[kMemoryClient], a[kSettings], a[kResult], a[kEnabled]);
           });
  async_fn("_mend_engine_history",
           "Mend the engine's history from the store's recent rows: (MemoryHistoryMendResult, "
           "error type or None).",
           {arg("memory_client"), arg("scanner"), arg("renew_lease")},
           [](host::Args a) -> host::Coro {
             enum { kMemoryClient, kScanner, kRenewLease };
             return reconcile::mend_history(a[kMemoryClient], a[kScanner], a[kRenewLease]);
           });
  // The class must be named OperationalError and derive from the one in `sqlite3`, and the text
  // must contain "locked" or "busy" in any case: "database is locked" counts, "no such table" does
  // not.
  fn("_is_sqlite_busy_or_locked", "Whether the error is SQLite contention.", {arg("error")},
     [](host::Args& a) -> nb::object { return nb::bool_(is_sqlite_busy_or_locked(a[0])); });

  // Durable mirror retries.
  fn("_resolve_maintenance_mutation_retry_store",
     "The scanner itself when it offers the whole retry-store contract, else None.",
     {arg("scanner")}, [](host::Args& a) { return reconcile::resolve_retry_store(a[0]); });
  async_fn("_replay_maintenance_mutation_retries",
           "Replay one batch of stored failed mirrors; never raises an ordinary error.",
           {kwonly("coordinator"), kwonly("retry_store")},
           [](host::Args a) -> host::Coro {
             enum { kCoordinator, kRetryStore };
             return reconcile::replay_queue(a[kCoordinator], a[kRetryStore]);
           });
  // A client without `_record_maintenance_deletions` gets its coordinator back unchanged, even
  // None. Otherwise the result is a plain namespace offering only
  // `synchronize_maintenance_mutations`, which also works without a graph coordinator.
  fn("_with_engine_mirror",
     "The coordinator that mirrors maintenance changes into the engine beside the store first.",
     {arg("memory_client"), arg("coordinator")},
     [](host::Args& a) { return with_engine_mirror(a[0], a[1]); });
  async_fn("_persist_maintenance_mutation_failures",
           "Store the failed mirrors of one synchronisation; never raises an ordinary error.",
           {kwonly("retry_store"), kwonly("result")},
           [](host::Args a) -> host::Coro {
             enum { kRetryStore, kResult };
             // Without an `UnsavedMirrors` list a failed write is only logged; no second try
             // follows.
             return persist_failures(a[kRetryStore], a[kResult]);
           });
  fn("_successful_maintenance_retry_record_ids",
     "The retry records whose memory was synchronised under their own action.",
     {arg("retries"), arg("result")},
     [](host::Args& a) -> nb::object {
       enum { kRetries, kResult };
       return reconcile::successful_record_ids(a[kRetries], a[kResult]);
     });
  fn("_log_maintenance_retry_store_failure", "Log one retry-store failure by kind.",
     {kwonly("operation"), kwonly("error")}, [](host::Args& a) -> nb::object {
       enum { kOperation, kError };
       reconcile::log_retry_store_failure(a[kOperation], a[kError]);
       return nb::none();
     });
  fn("_is_transient_maintenance_retry_store_error",
     "Whether a retry-store failure is expected to clear by itself.", {arg("error")},
     [](host::Args& a) -> nb::object {
       return nb::bool_(reconcile::is_transient_retry_store_error(a[0]));
     });
  fn("_retry_store_error_status_code", "The HTTP status an error carries, or None.",
     {arg("error")}, [](host::Args& a) { return reconcile::retry_store_status_code(a[0]); });

  // Lease and clean-up.
  m.attr("_acquire_maintenance_lease") = host::make_async_function(
      detail::spec(kModule, "_acquire_maintenance_lease",
                   "The store's lease for this run, or None when unsupported or held elsewhere.",
                   {arg("scanner"), arg("scheduler_key")}),
      [](host::Args a) -> host::Coro {
        // None covers two cases that only the log separates: a warning when the scanner offers no
        // lease, an info line when another holder has it. `run_once` uses `contend_for_lease`
        // instead, because it needs the lease object even when not held, to read the recorded
        // pass.
        enum { kScanner, kSchedulerKey };
        return acquire_lease(a[kScanner], a[kSchedulerKey]);
      });
  // A RuntimeError is taken to mean that the worker pool is shut, and the release is then tried
  // directly in this thread. Other ordinary errors are logged without a second attempt. The result
  // is None either way, so the caller cannot tell whether the release worked.
  m.attr("_release_maintenance_lease") = host::make_async_function(
      detail::spec(kModule, "_release_maintenance_lease",
                   "Give the lease back; failures are logged.", {arg("lease")}),
      [](host::Args a) -> host::Coro { return release_lease(a[0]); });
  // Looks for `_cleanup_runtime_resources`, then `aclose`, then `close`, and calls only the first
  // that is callable. Its result is awaited only if awaitable, so synchronous clients work too. A
  // None resource is ignored.
  m.attr("_cleanup_runtime_resource") = host::make_async_function(
      detail::spec(kModule, "_cleanup_runtime_resource",
                   "Close one resource of a run through its preferred operation; failures are "
                   "logged.",
                   {arg("resource"), kwonly("resource_name")}),
      [](host::Args a) -> host::Coro {
        enum { kResource, kResourceName };
        return cleanup_resource(a[kResource], a[kResourceName]);
      });
}

}  // namespace vorn_memory::memory_maintenance::runtime
