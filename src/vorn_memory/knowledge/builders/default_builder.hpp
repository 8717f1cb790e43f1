// The default knowledge components built from the "knowledge_graph" configuration entry and the
// KNOWLEDGE_GRAPH_* / NEO4J_* environment: the text-to-graph extractor and the Neo4j-backed
// knowledge client.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::knowledge::builders::default_builder {

inline constexpr const char* kModule = "vorn_memory.knowledge.builders.default_builder";

void bind(nb::module_& m);
// The package vorn_memory.knowledge.builders.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::knowledge::builders::default_builder
