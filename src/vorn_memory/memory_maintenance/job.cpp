/*
 * Runs one maintenance pass and defines the records that report it. Retention comes first, then
 * deduplication, each only when enabled and each through _run_phase, which turns an ordinary
 * exception into a result plus an error name so that the pass goes on. Reconciliation follows
 * whatever the two switches say, and its failures are folded into the final
 * MemoryMaintenanceRunResult. A lost lease or a cancellation inside a phase is not absorbed: it
 * leaves run as an exception, and no result is returned. The lease callback is handed on to each
 * of these steps.
 */
#include "vorn_memory/memory_maintenance/job.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"
#include "vorn_memory/memory_maintenance/reconcile/reconcile.hpp"
#include "vorn_memory/memory_maintenance/reconcile/report.hpp"
#include "vorn_memory/memory_maintenance/settings.hpp"

namespace vorn_memory::memory_maintenance::job {

namespace {

using namespace nb::literals;
constexpr const char* kModule = "vorn_memory.memory_maintenance.job";
constexpr const char* kDedupeJobModule = "vorn_memory.dedupe.semantic.job";
constexpr const char* kDedupeModelsModule = "vorn_memory.dedupe.semantic.models";

host::Logger logger() { return host::get_logger(kModule); }

// Answers with a pair: the phase's value and None on success, or a fallback result and the
// exception's class name on failure. `run` is called inside the try, so an error raised while the
// awaitable is being created is handled like one raised while it runs.
host::Coro run_phase(nb::object phase, nb::object default_result, nb::object run) {
  try {
    nb::object value = co_await run();
    co_return nb::make_tuple(value, nb::none());
  } catch (nb::python_error& e) {
    // A lost lease, a cancellation or an exit request must stop the whole pass, so it is passed on
    // unchanged. C++ allows no co_await inside a handler, so whatever is added to this block has
    // to be synchronous.
    if (!errors::is_phase_failure(e)) throw;
    // Only the class name goes into the log and the result; the exception's message appears in
    // neither.
    nb::object error_type = nb::handle(e.type()).attr("__name__");
    // What the phase did before it failed is reported with the failure, never hidden as zeros.
    nb::object partial = errors::partial_result_of(e);
    // The attached object is used only if it has the type of this phase's default. has_failures
    // later reads counters from it, so a result of another phase must not slip in.
    bool use_partial =
        partial.is_valid() && host::isinstance(partial, nb::handle(default_result.type()));
    logger().error("memory_maintenance_phase_failed phase=%s error_type=%s fallback=%s", phase,
                   error_type, use_partial ? "partial_result" : "empty_result");
    co_return nb::make_tuple(use_partial ? partial : default_result, error_type);
  }
}

// The parameters are objects taken by value, so the coroutine frame keeps them alive across every
// suspension below.
host::Coro run(nb::object self, nb::object similarity_threshold,
               nb::object max_candidates_per_anchor, nb::object max_target_memories,
               nb::object lookback_days, nb::object retention_days, nb::object retention_enabled,
               nb::object dedupe_enabled, nb::object renew_lease) {
  nb::object partial = host::import_attr("functools", "partial");
  nb::object retention_cls =
      host::import_attr("vorn_memory.memory_maintenance.retention", "MemoryRetentionRunResult");
  // A phase that is switched off reports this fresh result and no error, so the final record has
  // the same shape either way.
  nb::object retention = retention_cls();
  nb::object retention_error = nb::none();
  if (host::truthy(retention_enabled)) {
    // functools.partial binds the arguments without starting the job; _run_phase makes the actual
    // call, inside its own error handling.
    nb::object deferred = partial(self.attr("_retention_job").attr("run"),
                                  "retention_days"_a = retention_days,
                                  "renew_lease"_a = renew_lease);
    // Called through self, so a subclass can replace the phase wrapper. Whatever replaces it must
    // still return a pair, because both places are read below.
    nb::object outcome = co_await self.attr("_run_phase")(
        "phase"_a = "retention", "default_result"_a = retention_cls(), "run_phase"_a = deferred);
    retention = outcome[0];
    retention_error = outcome[1];
  }
  nb::object dedupe_cls = host::import_attr(kDedupeModelsModule, "SemanticMemoryDedupeRunResult");
  nb::object dedupe = dedupe_cls();
  nb::object dedupe_error = nb::none();
  if (host::truthy(dedupe_enabled)) {
    // The same deferral as for retention. It is reached even if retention failed with an ordinary
    // error, since that was already turned into retention_error.
    nb::object deferred = partial(
        self.attr("_dedupe_job").attr("run"), "similarity_threshold"_a = similarity_threshold,
        "max_candidates_per_anchor"_a = max_candidates_per_anchor,
        "max_target_memories"_a = max_target_memories, "lookback_days"_a = lookback_days,
        "renew_lease"_a = renew_lease);
    nb::object outcome = co_await self.attr("_run_phase")(
        "phase"_a = "dedupe", "default_result"_a = dedupe_cls(), "run_phase"_a = deferred);
    dedupe = outcome[0];
    dedupe_error = outcome[1];
  }
  // Every pass, by hand or scheduled, brings the copies derived from the store in step with it.
  nb::object reconciled = co_await reconcile::run(self, lookback_days, renew_lease);
  // The reconcile answer is read by position: 0 is the history mend, 1 the list of failures and 2
  // the entity links. The `history` field is not passed and takes its default.
  nb::object result = host::import_attr(kModule, "MemoryMaintenanceRunResult")(
      "retention"_a = retention, "dedupe"_a = dedupe, "history_mend"_a = reconciled[0],
      "entity_links"_a = reconciled[2],
      "retention_error"_a = retention_error, "dedupe_error"_a = dedupe_error);
  // A phase that could not do its work names itself, and the run is tried again.
  for (nb::handle failure : reconciled[1]) {
    // Each step takes the result of the one before, so with two failures the second is added to a
    // record that already went through the first.
    result = reconcile::with_phase_failure(result, failure);
  }
  co_return result;
}

// An error field counts only when it holds something: None and "" both mean that the phase
// reported no error.
bool non_empty_text(nb::handle value) { return !value.is_none() && host::truthy(value); }

// A result without this counter is read as 0, so a missing counter never marks the run as failed;
// any nonzero count, such as 2, does.
bool counted(nb::handle phase_result, const char* counter) {
  return host::truthy(nb::getattr(phase_result, counter, nb::int_(0)));
}

}  // namespace

// The record classes are created before the result record that uses them as defaults, and the job
// class comes last. The job's run fetches MemoryMaintenanceRunResult from the module by name when
// it is called.
void bind(nb::module_& m) {
  m.doc() = "The maintenance job: retention and semantic deduplication over one store scanner.";
  m.attr("logger") = logger().handle();

  nb::object history_cls = host::import_attr("vorn_memory.memory_maintenance.sqlite_history",
                                             "SQLiteHistoryRetentionRunResult");
  nb::object list_t = host::import_attr("builtins", "list");
  // Each field names the list type rather than giving a list as its default, since one default
  // list would be shared by all results.
  nb::object mend_cls = host::make_record("MemoryHistoryMendResult",
                                          {{"added_memory_ids", nb::object(), list_t, list_t},
                                           {"updated_memory_ids", nb::object(), list_t, list_t},
                                           {"deleted_memory_ids", nb::object(), list_t, list_t},
                                           {"unsettled_memory_ids", nb::object(), list_t, list_t}},
                                          kModule);
  mend_cls.attr("__doc__") =
      "The engine's history rows one pass wrote from the store, by the memories they mended, and "
      "the memories written too recently to mend whose rows the history lacks: a later pass "
      "writes those their calls do not.";
  m.attr("MemoryHistoryMendResult") = mend_cls;
  nb::object links_cls = host::make_record(
      "MemoryEntityLinksMendResult",
      {{"unlinked_memory_ids", nb::object(), list_t, list_t},
       {"removed_note_memory_ids", nb::object(), list_t, list_t}},
      kModule);
  links_cls.attr("__doc__") =
      "What one pass removed from the engine's entity index for memories the store no longer "
      "holds: the memories it unlinked from their entries, and those whose notes it removed.";
  m.attr("MemoryEntityLinksMendResult") = links_cls;
  // retention and dedupe have no default and must be given by the caller. The three record fields
  // after them name their class, and the error fields start as None.
  nb::object result_cls = host::make_record(
      "MemoryMaintenanceRunResult",
      {{"retention"},
       {"dedupe"},
       {"history", nb::object(), nb::object(), history_cls},
       {"history_mend", nb::object(), nb::object(), mend_cls},
       {"entity_links", nb::object(), nb::object(), links_cls},
       {"retention_error", nb::none()},
       {"dedupe_error", nb::none()},
       {"history_error", nb::none()},
       {"vector_error", nb::none()}},
      kModule);
  result_cls.attr("__doc__") = "Outcome of one maintenance run: every phase's counters and errors.";
  // Computed on each access from the fields, so it cannot drift from them. A retention result with
  // one failed_delete_memories makes it true even when retention_error is None.
  result_cls.attr("has_failures") = host::import_attr("builtins", "property")(host::make_function(
      detail::spec(kModule, "has_failures",
                   "Whether any phase ended with an error or left deletes or their mirrors undone.",
                   {detail::arg("self")}, "MemoryMaintenanceRunResult.has_failures"),
      [](host::Args& a) -> nb::object {
        // A phase that ran to its end but whose deletes failed has not done its work either:
        // the run is retried rather than taken for the week's pass.
        return nb::bool_(non_empty_text(a[0].attr("retention_error")) ||
                         non_empty_text(a[0].attr("dedupe_error")) ||
                         non_empty_text(a[0].attr("history_error")) ||
                         non_empty_text(a[0].attr("vector_error")) ||
                         counted(a[0].attr("retention"), "failed_delete_memories") ||
                         counted(a[0].attr("retention"), "failed_mirror_memories") ||
                         counted(a[0].attr("dedupe"), "partial_groups"));
      }));
  // Calls the class it was invoked on, so a subclass gets an instance of its own type. The mend
  // records and the error fields are left to their defaults.
  result_cls.attr("empty") = host::import_attr("builtins", "classmethod")(host::make_function(
      detail::spec(kModule, "empty", "A run result in which no phase ran.", {detail::arg("cls")},
                   "MemoryMaintenanceRunResult.empty"),
      [](host::Args& a) -> nb::object {
        nb::object retention =
            host::import_attr("vorn_memory.memory_maintenance.retention",
                              "MemoryRetentionRunResult")();
        nb::object dedupe = host::import_attr(kDedupeModelsModule, "SemanticMemoryDedupeRunResult")();
        nb::object history = host::import_attr("vorn_memory.memory_maintenance.sqlite_history",
                                               "SQLiteHistoryRetentionRunResult")();
        return a[0]("retention"_a = retention, "dedupe"_a = dedupe, "history"_a = history);
      }));
  m.attr("MemoryMaintenanceRunResult") = result_cls;

  detail::ClassBuilder job("MemoryMaintenanceJob", kModule);
  // Attributes are limited to these names, so a new one assigned in __init__ has to be added here
  // as well. `__weakref__` is listed because a slotted class does not support weak references
  // otherwise.
  job.slots({"_retention_job", "_dedupe_job", "_memory_client", "_scanner", "_config",
             "_knowledge", "__weakref__"});
  job.method(
      "__init__",
      {detail::arg("self"), detail::kwonly("memory_client"), detail::kwonly("scanner"),
       detail::kwonly("mutation_coordinator", nb::none()), detail::kwonly("config", nb::none())},
      [](host::Args& a) -> nb::object {
        // The values follow the order of the parameter list above and must change together with
        // it.
        enum { kSelf, kMemoryClient, kScanner, kCoordinator, kConfig };
        a[kSelf].attr("_memory_client") = a[kMemoryClient];
        a[kSelf].attr("_scanner") = a[kScanner];
        // With the manager's configuration, a pass run by hand reconciles its knowledge graph too.
        a[kSelf].attr("_config") = a[kConfig];
        // Starts as None but has to be set here: reading a slot that was never assigned raises
        // AttributeError.
        a[kSelf].attr("_knowledge") = nb::none();
        // The retention job and the dedupe job get the same scanner and the same coordinator, so
        // both phases work over one view of the store.
        a[kSelf].attr("_retention_job") = host::import_attr(
            "vorn_memory.memory_maintenance.retention", "MemoryRetentionJob")(
            "scanner"_a = a[kScanner], "mutation_coordinator"_a = a[kCoordinator]);
        a[kSelf].attr("_dedupe_job") =
            host::import_attr(kDedupeJobModule, "SemanticMemoryDedupeJob")(
                "memory_client"_a = a[kMemoryClient], "scanner"_a = a[kScanner],
                "mutation_coordinator"_a = a[kCoordinator]);
        return nb::none();
      });
  // Both phase switches default to false, so a call of run() without arguments skips retention and
  // deduplication and only reconciles.
  job.async_method(
      "run",
      {detail::arg("self"),
       detail::kwonly("similarity_threshold",
                      nb::float_(settings::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD)),
       detail::kwonly("max_candidates_per_anchor",
                      nb::int_(settings::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR)),
       detail::kwonly("max_target_memories",
                      nb::int_(settings::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES)),
       detail::kwonly("lookback_days", nb::int_(settings::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS)),
       detail::kwonly("retention_days", nb::int_(settings::DEFAULT_MEMORY_RETENTION_DAYS)),
       detail::kwonly("retention_enabled", nb::bool_(false)),
       detail::kwonly("dedupe_enabled", nb::bool_(false)),
       detail::kwonly("renew_lease", nb::none())},
      [](host::Args a) -> host::Coro {
        // Every argument is the same object type, so a wrong order here or in the call below would
        // still compile and silently swap values such as lookback_days and retention_days.
        enum {
          kSelf, kThreshold, kCandidates, kMaxTargets, kLookbackDays, kRetentionDays,
          kRetentionEnabled, kDedupeEnabled, kRenewLease
        };
        return run(a[kSelf], a[kThreshold], a[kCandidates], a[kMaxTargets], a[kLookbackDays],
                   a[kRetentionDays], a[kRetentionEnabled], a[kDedupeEnabled], a[kRenewLease]);
      },
      "Run the enabled phases, retention first, then mend the engine's history from the store and "
      "reconcile the graph and the entity index with it; report every outcome.");
  // Bound as a method, not called directly from run, which is what makes the lookup through self
  // work. The keyword names must match those run passes.
  job.async_method(
      "_run_phase",
      {detail::arg("self"), detail::kwonly("phase"), detail::kwonly("default_result"),
       detail::kwonly("run_phase")},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kPhase, kDefaultResult, kRunPhase };
        return run_phase(a[kPhase], a[kDefaultResult], a[kRunPhase]);
      },
      "Run one phase; an ordinary error gives the default result and the error's class name.");
  m.attr("MemoryMaintenanceJob") =
      job.build("Runs retention and semantic deduplication over one store scanner.");
}

}  // namespace vorn_memory::memory_maintenance::job
