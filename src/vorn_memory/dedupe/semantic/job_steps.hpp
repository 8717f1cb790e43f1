// Shared by the deduplication job's files: its module names, its replaceable steps and the
// operations its binding exposes.
#pragma once

#include "host/coro.hpp"
#include "host/host.hpp"
#include "host/own_steps.hpp"

namespace vorn_memory::dedupe::semantic::job {

inline constexpr const char* kModule = "vorn_memory.dedupe.semantic.job";
inline constexpr const char* kModels = "vorn_memory.dedupe.semantic.models";
inline constexpr const char* kHelpers = "vorn_memory.dedupe.semantic.helpers";

host::Logger logger();

// The job's steps, replaceable by name (methods of the job, records of the models module); set
// when the module is bound. A step still the library's own is run directly, without a call by
// name with keywords.
struct JobSteps {
  host::Step process_row, buffer, plan, resolve_limit, group, resolve_group, synchronize,
      append, decision, candidate_groups;
  nb::handle models;  // the models module, whose records are read at each use
};
extern JobSteps steps;

host::Coro run(nb::object self, nb::object similarity_threshold,
               nb::object max_candidates_per_anchor, nb::object max_target_memories,
               nb::object lookback_days, nb::object renew_lease);
host::Coro scan_and_process(nb::object self, nb::object threshold, nb::object candidates,
                            nb::object safeguard, nb::object lookback_since, nb::object result,
                            nb::object renew_lease);
host::Coro process_row(nb::object self, nb::object memory, nb::object current,
                       nb::object safeguard, nb::object threshold, nb::object candidates,
                       nb::object result, nb::object renew_lease);
void buffer_partition_memory(nb::handle partition, nb::handle memory, nb::handle safeguard);
host::Coro process_completed(nb::object self, nb::object partition, nb::object threshold,
                             nb::object candidates, nb::object result, nb::object renew_lease);
void finalize_partition(nb::handle partition, nb::handle result);
nb::object resolve_candidate_limit(nb::handle limit, nb::handle memory_count);
nb::object group_duplicate_candidates(nb::handle memory, nb::handle memory_id,
                                      nb::handle partition, nb::handle candidates);
host::Coro plan_partition_memory(nb::object self, nb::object partition, nb::object memory,
                                 nb::object threshold, nb::object candidates, nb::object result);
host::Coro resolve_compatible_group(nb::object self, nb::object target, nb::object group_in,
                                    nb::object similarity_score);
host::Coro synchronize(nb::object self, nb::object updated, nb::object deleted);
void append_decision(nb::handle self, nb::handle result, nb::handle decision);

}  // namespace vorn_memory::dedupe::semantic::job
