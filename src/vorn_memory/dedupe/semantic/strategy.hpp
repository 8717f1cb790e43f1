// How deduplication finds the near-duplicates of one anchor memory.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::dedupe::semantic::strategy {

// Whether `strategy.find_duplicate_candidates` is the embedding strategy's own.
bool finds_by_embedding(nb::handle strategy);
// The awaitable of the embedding strategy's search for one anchor.
nb::object embedding_search(nb::handle client, nb::handle target, nb::handle anchor,
                            nb::handle threshold, nb::handle top_k);

void bind(nb::module_& m);

}  // namespace vorn_memory::dedupe::semantic::strategy
