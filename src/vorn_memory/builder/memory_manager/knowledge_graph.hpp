// Neo4jGraphStoreConfig: the Neo4j connection settings of the knowledge graph's one-call setup.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::builder::memory_manager::knowledge_graph {

inline constexpr const char* kModule = "vorn_memory.builder.memory_manager.knowledge_graph";

void bind(nb::module_& m);

}  // namespace vorn_memory::builder::memory_manager::knowledge_graph
