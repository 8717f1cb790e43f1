// The deduplication job class and its module, as the host sees them.
#include "host/host.hpp"
#include "vorn_memory/dedupe/semantic/helpers.hpp"
#include "vorn_memory/dedupe/semantic/job.hpp"
#include "vorn_memory/dedupe/semantic/job_steps.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"

namespace vorn_memory::dedupe::semantic::job {

using namespace nb::literals;
using memory_maintenance::errors::renew_lease_or_raise;

// Fills the Python module: it publishes constants and shared helper names, registers the job
// class, then sets up the native code's table of steps. The class methods are thin adapters that
// unpack their arguments by position and hand them to native functions such as run,
// scan_and_process or resolve_compatible_group, while the constructor keeps the collaborators as
// attributes on the Python object. Order matters near the end, because the step table refers to
// methods by name on the finished class, so the class has to be built first.
void bind(nb::module_& m) {
  m.doc() = "The offline semantic deduplication job.";
  m.attr("logger") = logger().handle();
  m.attr("_EVENT_GROUP_MERGED") = EVENT_GROUP_MERGED;
  m.attr("_EVENT_GROUP_PARTIAL") = EVENT_GROUP_PARTIAL;
  m.attr("_EVENT_GROUP_SKIPPED") = EVENT_GROUP_SKIPPED;
  m.attr("_EVENT_GROUP_SKIPPED_IMPORTANT") = EVENT_GROUP_SKIPPED_IMPORTANT;

  nb::object helpers_module = host::import(kHelpers);
  // Each pair reads own name, then shared name: the first entry makes _MIN_DUPLICATE_GROUP_SIZE
  // here refer to the helpers module's MIN_DUPLICATE_GROUP_SIZE. These need a table because the
  // spelling differs between the two modules; the names re-exported below keep theirs.
  const std::pair<const char*, const char*> private_names[] = {
      {"_MIN_DUPLICATE_GROUP_SIZE", "MIN_DUPLICATE_GROUP_SIZE"},
      {"_SCAN_PAGE_SIZE", "SCAN_PAGE_SIZE"},
      {"_SKIP_REASON_INCOMPATIBLE_METADATA", "SKIP_REASON_INCOMPATIBLE_METADATA"},
      {"_SKIP_REASON_MULTIPLE_IMPORTANT", "SKIP_REASON_MULTIPLE_IMPORTANT"},
      {"_SKIP_REASON_CANONICAL_UPDATE_FAILED", "SKIP_REASON_CANONICAL_UPDATE_FAILED"},
      {"_SKIP_REASON_TARGET_TOO_LARGE", "SKIP_REASON_TARGET_TOO_LARGE"},
      {"_PARTIAL_REASON_DELETE_INCOMPLETE", "PARTIAL_REASON_DELETE_INCOMPLETE"},
      {"_KEEP_REASON_UNCOVERED_FACTS", "KEEP_REASON_UNCOVERED_FACTS"}};
  // The attribute is bound to the object found now, so rebinding the shared name in the helpers
  // module later leaves this module's name on the old value. A name missing from the helpers
  // module raises here and stops the binding.
  for (const auto& [own, shared] : private_names) m.attr(own) = helpers_module.attr(shared);
  host::reexport(m, helpers_module,
                 {"DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD",
                  "DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR",
                  "DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES", "DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS",
                  "_select_canonical_memory", "_build_merged_content", "_chunk_is_important",
                  "_max_score", "_validate_similarity_threshold",
                  "_validate_max_candidates_per_anchor", "_validate_max_target_memories",
                  "_validate_lookback_days", "_build_lookback_since_utc",
                  "_extract_custom_metadata", "_find_conflicting_custom_metadata_keys"});
  host::reexport(m, host::import(kModels),
                 {"SemanticMemoryDedupeDecision", "SemanticMemoryDedupeRunResult",
                  "SemanticMemoryDedupeTarget", "_SemanticMemoryPartitionState",
                  "_DuplicateCandidateGroups", "_build_target_from_chunk"});
  host::reexport(m, host::import("vorn_memory.dedupe.semantic.strategy"),
                 {"BaseSemanticMemoryDedupeStrategy", "EmbeddingSemanticMemoryDedupeStrategy"});

  // Methods gather on this builder and become a Python class only at the build call further down.
  detail::ClassBuilder job("SemanticMemoryDedupeJob", kModule);
  job.method(
      "__init__",
      {detail::arg("self"), detail::kwonly("memory_client"), detail::kwonly("scanner"),
       detail::kwonly("strategy", nb::none()), detail::kwonly("retain_decisions", nb::bool_(false)),
       detail::kwonly("mutation_coordinator", nb::none())},
      [](host::Args& a) -> nb::object {
        // The enumerators are positions in the parameter list above: kSelf is 0, kStrategy is 3,
        // kCoordinator is 5. Adding or moving a parameter means changing the enum in the same way,
        // otherwise every later index reads its neighbour's value. The same pairing holds for each
        // adapter below.
        enum { kSelf, kMemoryClient, kScanner, kStrategy, kRetainDecisions, kCoordinator };
        nb::object self = a[kSelf];
        self.attr("_client") = a[kMemoryClient];
        self.attr("_scanner") = a[kScanner];
        // The test is for None and not for truthiness, so a strategy object that evaluates as
        // false is still kept. The default strategy is imported and constructed without arguments
        // only when none was passed, which gives each such job its own call to the constructor.
        self.attr("_strategy") =
            a[kStrategy].is_none()
                ? host::import_attr("vorn_memory.dedupe.semantic.strategy",
                                    "EmbeddingSemanticMemoryDedupeStrategy")()
                : a[kStrategy];
        // Stored exactly as passed, with no conversion to bool at this point.
        self.attr("_retain_decisions") = a[kRetainDecisions];
        self.attr("_mutation_coordinator") = a[kCoordinator];
        // Creates the attribute at construction, so reading it before a run yields None and not an
        // AttributeError.
        self.attr("_lookback_since") = nb::none();
        return nb::none();
      });
  // The defaults are built from the native constants once, when the class is registered. Rebinding
  // the DEFAULT_ names on a Python module therefore does not alter what run uses when an argument
  // is left out.
  job.async_method(
      "run",
      {detail::arg("self"),
       detail::kwonly("similarity_threshold",
                      nb::float_(helpers::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD)),
       detail::kwonly("max_candidates_per_anchor",
                      nb::int_(helpers::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR)),
       detail::kwonly("max_target_memories",
                      nb::int_(helpers::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES)),
       detail::kwonly("lookback_days", nb::int_(helpers::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS)),
       detail::kwonly("renew_lease", nb::none())},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kThreshold, kCandidates, kMaxTargets, kLookbackDays, kRenewLease };
        // Values go on as received; this adapter checks no range, and None for renew_lease is
        // passed through as it is.
        return run(a[kSelf], a[kThreshold], a[kCandidates], a[kMaxTargets], a[kLookbackDays],
                   a[kRenewLease]);
      },
      "Deduplicate the stored memories of the recent window, partition by partition.");
  job.async_method(
      "_scan_and_process_partitions",
      {detail::arg("self"), detail::kwonly("threshold"),
       detail::kwonly("max_candidates_per_anchor"),
       detail::kwonly("max_target_memories"), detail::kwonly("lookback_since"),
       detail::kwonly("result"), detail::kwonly("renew_lease")},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kThreshold, kCandidates, kMaxTargets, kLookbackSince, kResult, kLease };
        // The native parameter order here is threshold, candidate limit, target limit. The row
        // step below takes the target limit first, so an argument list copied from one to the
        // other would mix up the limits.
        return scan_and_process(a[kSelf], a[kThreshold], a[kCandidates], a[kMaxTargets],
                                a[kLookbackSince], a[kResult], a[kLease]);
      },
      "Page through the store and hand each row to its partition.");
  job.async_method(
      "_process_scanned_memory_row",
      {detail::arg("self"), detail::kwonly("memory"), detail::kwonly("current_partition"),
       detail::kwonly("max_target_memories"), detail::kwonly("threshold"),
       detail::kwonly("max_candidates_per_anchor"), detail::kwonly("result"),
       detail::kwonly("renew_lease")},
      [](host::Args a) -> host::Coro {
        // Here kMaxTargets is 3 and kThreshold is 4, whereas in the scan step above kThreshold is
        // 1 and kMaxTargets is 3.
        enum { kSelf, kMemory, kCurrent, kMaxTargets, kThreshold, kCandidates, kResult, kLease };
        return process_row(a[kSelf], a[kMemory], a[kCurrent], a[kMaxTargets], a[kThreshold],
                           a[kCandidates], a[kResult], a[kLease]);
      },
      "Track one scanned row's partition; returns the partition that is current after it.");
  job.async_method(
      "_scan_memories_page",
      {detail::arg("self"), detail::kwonly("page"), detail::kwonly("page_size"),
       detail::kwonly("lookback_since")},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kPage, kPageSize, kLookbackSince };
        // The inner lambda is the coroutine, and it takes its objects as by-value parameters
        // because those are copied into the coroutine frame. Captures would live in the temporary
        // lambda object, which is gone once this return statement ends, while the body may still
        // be suspended. The _scanner attribute is read while the arguments are evaluated, before
        // the body runs.
        return [](nb::object scanner, nb::object page, nb::object size,
                  nb::object since) -> host::Coro {
          // A scanner must offer scan_page with exactly these three keyword names and return
          // something awaitable. The awaited result is handed back untouched, and an exception
          // from the scanner passes to the caller.
          nb::object rows = co_await scanner.attr("scan_page")(
              "page"_a = page, "page_size"_a = size, "lookback_since"_a = since);
          co_return rows;
        }(a[kSelf].attr("_scanner"), a[kPage], a[kPageSize], a[kLookbackSince]);
      },
      "One page of stored rows from the scanner.");
  job.method(
      "_build_partition_state", {detail::arg("self"), detail::kwonly("target")},
      [](host::Args& a) -> nb::object {
        enum { kSelf, kTarget };
        // The state class is reached through the models module by name at call time, and self
        // plays no part in the result.
        return host::import_attr(kModels, "_SemanticMemoryPartitionState")(
            "target"_a = a[kTarget]);
      },
      "A fresh partition state for the target.");
  job.method(
      "_buffer_partition_memory",
      {detail::arg("self"), detail::kwonly("partition"), detail::kwonly("memory"),
       detail::kwonly("max_target_memories")},
      [](host::Args& a) -> nb::object {
        enum { kSelf, kPartition, kMemory, kMaxTargets };
        // Works on the partition object it is given and returns None, so callers see the effect on
        // that object and not in a return value.
        buffer_partition_memory(a[kPartition], a[kMemory], a[kMaxTargets]);
        return nb::none();
      },
      "Count one row and hold it while the partition is within its limit.");
  job.async_method(
      "_process_completed_partition",
      {detail::arg("self"), detail::kwonly("partition"), detail::kwonly("threshold"),
       detail::kwonly("max_candidates_per_anchor"), detail::kwonly("result"),
       detail::kwonly("renew_lease")},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kPartition, kThreshold, kCandidates, kResult, kLease };
        return process_completed(a[kSelf], a[kPartition], a[kThreshold], a[kCandidates],
                                 a[kResult], a[kLease]);
      },
      "Plan every held row of a finished partition, then release and count it.");
  job.method(
      "_finalize_partition",
      {detail::arg("self"), detail::kwonly("partition"), detail::kwonly("result")},
      [](host::Args& a) -> nb::object {
        enum { kSelf, kPartition, kResult };
        // Only the partition and the result are handed on, so this step cannot depend on the job's
        // own attributes.
        finalize_partition(a[kPartition], a[kResult]);
        return nb::none();
      },
      "Count the partition; report one that was too large.");
  job.async_method(
      "_plan_partition_memory",
      {detail::arg("self"), detail::kwonly("partition"), detail::kwonly("memory"),
       detail::kwonly("threshold"), detail::kwonly("max_candidates_per_anchor"),
       detail::kwonly("result")},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kPartition, kMemory, kThreshold, kCandidates, kResult };
        // Unlike the completed-partition step, this one is not given the lease callback, so it has
        // no renew_lease to call.
        return plan_partition_memory(a[kSelf], a[kPartition], a[kMemory], a[kThreshold],
                                     a[kCandidates], a[kResult]);
      },
      "One anchor step: search, group, record and resolve.");
  job.static_method(
      "_resolve_candidate_limit",
      {detail::kwonly("max_candidates_per_anchor"), detail::kwonly("memory_count")},
      [](host::Args& a) {
        // Being static, this method has no self, so the indices start with kCandidates at 0 and
        // kMemoryCount at 1. A leading kSelf would shift both.
        enum { kCandidates, kMemoryCount };
        return resolve_candidate_limit(a[kCandidates], a[kMemoryCount]);
      },
      "top_k of one anchor's search: the limit, capped by a counted partition's size.");
  job.method(
      "_group_duplicate_candidates",
      {detail::arg("self"), detail::kwonly("memory"), detail::kwonly("memory_id"),
       detail::kwonly("partition"), detail::kwonly("candidates")},
      [](host::Args& a) {
        enum { kSelf, kMemory, kMemoryId, kPartition, kCandidates };
        // Grouping gets the anchor, its id, the partition and the candidates, but not self, so it
        // cannot read job settings such as the strategy.
        return group_duplicate_candidates(a[kMemory], a[kMemoryId], a[kPartition],
                                          a[kCandidates]);
      },
      "Split one anchor's candidates into its compatible group and the conflicting rest.");
  job.async_method(
      "_resolve_compatible_group",
      {detail::arg("self"), detail::kwonly("target"), detail::kwonly("group"),
       detail::kwonly("similarity_score")},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kTarget, kGroup, kScore };
        return resolve_compatible_group(a[kSelf], a[kTarget], a[kGroup], a[kScore]);
      },
      "Merge one compatible group into its canonical memory and delete the other rows.");
  // Both lists default to None, so a caller can report only updates or only deletions by naming
  // just that keyword.
  job.async_method(
      "_synchronize_maintenance_mutations",
      {detail::arg("self"), detail::kwonly("updated_memories", nb::none()),
       detail::kwonly("deleted_memories", nb::none())},
      [](host::Args a) -> host::Coro {
        enum { kSelf, kUpdated, kDeleted };
        return synchronize(a[kSelf], a[kUpdated], a[kDeleted]);
      },
      "Mirror confirmed changes through the mutation coordinator, when there is one.");
  job.method(
      "_append_decision",
      {detail::arg("self"), detail::kwonly("result"), detail::kwonly("decision")},
      [](host::Args& a) -> nb::object {
        enum { kSelf, kResult, kDecision };
        // Here self is passed along, which puts job settings such as _retain_decisions within
        // reach of the native function.
        append_decision(a[kSelf], a[kResult], a[kDecision]);
        return nb::none();
      },
      "Count one decision into the run result.");
  // Every method has to be registered before this call, since it produces the class object that is
  // published and used for the steps below.
  nb::object cls = job.build("Offline semantic dedupe runner for whole-store weekend cleanup.");
  m.attr("SemanticMemoryDedupeJob") = cls;
  using host::Step;
  // The entries are matched to JobSteps by position, so their order must follow that type. Method
  // names are plain strings here and must stay equal to the ones registered above; a renamed
  // method needs both places changed. The last entry releases its reference to the models module,
  // leaving a handle that no destructor will decrement, so the module stays referenced for as long
  // as the process uses the table.
  steps = JobSteps{Step(cls, "_process_scanned_memory_row"), Step(cls, "_buffer_partition_memory"),
                   Step(cls, "_plan_partition_memory"), Step(cls, "_resolve_candidate_limit"),
                   Step(cls, "_group_duplicate_candidates"), Step(cls, "_resolve_compatible_group"),
                   Step(cls, "_synchronize_maintenance_mutations"), Step(cls, "_append_decision"),
                   Step(host::import(kModels), "SemanticMemoryDedupeDecision"),
                   Step(host::import(kModels), "_DuplicateCandidateGroups"),
                   host::import(kModels).release()};

  // This is a module-level function, not a method, so its single positional-only argument sits at
  // index 0.
  m.attr("_renew_lease_or_raise") = host::make_async_function(
      detail::spec(kModule, "_renew_lease_or_raise",
                   "Confirm the maintenance lease; raise MemoryMaintenanceLeaseLostError when it "
                   "is gone.",
                   {detail::posonly("renew_lease")}),
      [](host::Args a) -> host::Coro {
        enum { kRenewLease };
        return renew_lease_or_raise(a[kRenewLease]);
      });
  // Limits a star import to the job class; the re-exported helpers and models remain reachable by
  // explicit name. It is a one-element tuple because a bare string would be read as a sequence of
  // single-character names.
  m.attr("__all__") = nb::make_tuple("SemanticMemoryDedupeJob");
}

}  // namespace vorn_memory::dedupe::semantic::job
