// Scheduled maintenance wiring: which stores of a manager's configuration can be maintained, the
// registration of their schedulers, and one maintenance run (lease, graph mirrors and their
// durable retries, retention and deduplication, history pruning, clean-up).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::runtime {

inline constexpr const char* kModule = "vorn_memory.memory_maintenance.runtime";

inline constexpr int _MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE = 100;

// HTTP statuses a retry-store failure is expected to clear from (501 is not one).
bool is_transient_retry_store_status(long long status);

// SQLite contention, from the error text already lower-cased.
bool is_sqlite_contention_text(std::string_view lowered);
// Whether a host error is SQLite's contention (an OperationalError saying locked or busy).
bool is_sqlite_busy_or_locked(nb::handle error);

// One loaded retry record, as the resolution rule sees it.
struct RetryRef {
  std::string memory_id;  // empty: the snapshot has no id
  std::string action;     // "replace" or "delete"
};

// Indices into `retries` of the records whose memory was synchronised under the record's own
// action. An id synchronised both ways counts as deleted.
std::vector<std::size_t> successful_retry_indices(const std::vector<std::string>& synced_updated,
                                                  const std::vector<std::string>& synced_deleted,
                                                  const std::vector<RetryRef>& retries);

// What a week's pass over a store applied, as its completion record keeps it: the retention
// period it pruned to, and each deduplication policy it ran. Workers of one store may be set up
// differently; each runs what the recorded pass left out of its own policy.
struct DedupePolicy {
  double similarity_threshold = 0;
  long long max_candidates_per_anchor = 0, max_target_memories = 0, lookback_days = 0;
  bool operator==(const DedupePolicy&) const = default;
};
struct PassCoverage {
  std::optional<long long> retention_days;
  std::vector<DedupePolicy> dedupe;
  bool empty() const { return !retention_days && dedupe.empty(); }
  bool operator==(const PassCoverage&) const = default;
};
// What of `wanted` `recorded` leaves to do. A shorter retention covers a longer one: every row
// older than the longer period is older than the shorter one too. A deduplication policy is
// covered only by the same policy.
PassCoverage uncovered(const PassCoverage& wanted, const PassCoverage& recorded);
// Both passes of one week together.
PassCoverage combined(const PassCoverage& recorded, const PassCoverage& done);

// A phase of a pass that could not do its work, as the run result names it in `vector_error`:
// "<phase>:<what>", what being the error's class name, or "unfinished" for work left undone.
nb::object phase_failure(const char* phase, const std::string& what);
// The run result with `failure` (None: nothing failed) joined to its `vector_error`, so the run
// reports failures and is tried again.
nb::object with_phase_failure(nb::handle result, nb::handle failure);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::runtime
