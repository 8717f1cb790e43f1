// One memory search answered from the vector memories and the knowledge graph at once, merged
// into a single ranked list.
#pragma once

#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::knowledge::retrieval::hybrid_retrieval {

inline constexpr const char* kModule = "vorn_memory.knowledge.retrieval.hybrid_retrieval";
inline constexpr int kDefaultKnowledgeTopK = 10;

// ---- plain data ------------------------------------------------------------------------------

// Whether the lower-cased query holds a relational term as a whole word ("show" and "paragraph"
// do not count).
bool is_relational_query(std::string_view lowered_utf8);

void bind(nb::module_& m);
// The package vorn_memory.knowledge.retrieval.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::knowledge::retrieval::hybrid_retrieval
