// The knowledge client over a graph data store: graph contributions written, replaced, detached
// and traversed with per-memory ownership on every node and relationship. Its query texts live in
// queries, its ownership rules in ownership, its traversal rules in traversal, beside it.
#pragma once

#include "host/common.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/queries.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

inline constexpr const char* kModule =
    "vorn_memory.knowledge.stores.graph_data_store_knowledge_client";

// Whether a knowledge-client error is a call skipped while the graph is known to be unreachable
// (its failure was reported when it was found): callers log it below warning level.
bool is_skipped_while_unreachable(nb::handle error);

void bind(nb::module_& m);
// The package vorn_memory.knowledge.stores.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
