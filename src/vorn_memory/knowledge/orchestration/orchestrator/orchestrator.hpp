// The knowledge orchestrator: memory operations routed through one memory client while a
// knowledge graph follows the rows that are added, updated and deleted, and searches go through
// hybrid retrieval.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator {

inline constexpr const char* kModule = "vorn_memory.knowledge.orchestration.orchestrator";
inline constexpr int kDeleteListPageSize = 100;
inline constexpr int kMaintenanceSyncMaxAttempts = 3;
inline constexpr double kMaintenanceSyncRetryDelaySeconds = 0.1;
inline constexpr int kMaintenanceSyncConcurrency = 4;

// ---- plain data ------------------------------------------------------------------------------

// Consecutive [begin, end) index ranges of at most `size` items covering `count` items.
std::vector<std::pair<size_t, size_t>> batch_ranges(size_t count, size_t size);

void bind(nb::module_& m);
// The package vorn_memory.knowledge.orchestration.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::knowledge::orchestration::orchestrator
