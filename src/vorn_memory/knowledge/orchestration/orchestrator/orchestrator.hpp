// The knowledge orchestrator: memory operations routed through one memory client while a
// knowledge graph follows the rows that are added, updated and deleted, and searches go through
// hybrid retrieval.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "host/common.hpp"
#include "vorn_memory/knowledge/orchestration/orchestrator/constants.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator {

// ---- plain data ------------------------------------------------------------------------------

// Consecutive [begin, end) index ranges of at most `size` items covering `count` items.
std::vector<std::pair<size_t, size_t>> batch_ranges(size_t count, size_t size);

void bind(nb::module_& m);
// The package vorn_memory.knowledge.orchestration.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::knowledge::orchestration::orchestrator
