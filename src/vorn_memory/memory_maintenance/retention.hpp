// Age-based retention of stored memory rows: the candidate rule, the run counters and the job
// that scans the store and hands stale rows to the scanner's conditional delete.
#pragma once

#include "host/common.hpp"
#include "vorn_memory/memory_maintenance/retention_utils.hpp"

namespace vorn_memory::memory_maintenance::retention {

inline constexpr int _RETENTION_SCAN_PAGE_SIZE = 1000;
inline constexpr int _RETENTION_DELETE_BATCH_SIZE = 1000;

// What the candidate rule decided for one row, in the order the rule tests.
enum class Outcome {
  MissingPartition,
  Important,
  InvalidRetrievedAt,
  InvalidTimestamp,
  Fresh,
  Candidate
};

struct RowFacts {
  bool partition_resolves = false;
  bool important = false;
  retention_utils::Resolution resolution;
};

Outcome classify(const RowFacts& row, retention_utils::UtcMicros cutoff);

struct Counters {
  long long scanned_memories = 0, resolved_memories = 0, candidate_memories = 0,
            skipped_important_memories = 0, skipped_invalid_timestamp_memories = 0,
            skipped_invalid_retrieved_at_memories = 0, skipped_missing_partition_metadata = 0;
  bool operator==(const Counters&) const = default;
};
// Counts one classified row the way the run's counters record it.
void count(Counters& counters, Outcome outcome);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::retention
