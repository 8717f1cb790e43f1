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
#include "vorn_memory/memory_maintenance/reconcile/queue.hpp"

namespace vorn_memory::memory_maintenance::runtime {

inline constexpr const char* kModule = "vorn_memory.memory_maintenance.runtime";

inline constexpr int _MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE = 100;

// The retry queue's rules, where the runtime's callers have always found them.
using reconcile::is_transient_retry_store_status;
using reconcile::RetryRef;
using reconcile::successful_retry_indices;

// SQLite contention, from the error text already lower-cased.
bool is_sqlite_contention_text(std::string_view lowered);
// Whether a host error is SQLite's contention (an OperationalError saying locked or busy).
bool is_sqlite_busy_or_locked(nb::handle error);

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

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::runtime
