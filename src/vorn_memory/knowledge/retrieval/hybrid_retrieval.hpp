// One memory search answered from the vector memories and the knowledge graph at once, merged
// into a single ranked list.
#pragma once

#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::knowledge::retrieval::hybrid_retrieval {

inline constexpr const char* kModule = "vorn_memory.knowledge.retrieval.hybrid_retrieval";
inline constexpr int kDefaultKnowledgeTopK = 10;

// ---- plain data ------------------------------------------------------------------------------

// Whether the lower-cased query contains any relational term as a substring ("show" contains
// "how"). The terms are ASCII, so ASCII lower-casing decides exactly as the host's would.
bool is_relational_query(std::string_view utf8);
// Whether an importance text marks a memory important: "true" after trimming and lower-casing.
bool is_importance_text_true(std::string_view utf8);

void bind(nb::module_& m);
// The package vorn_memory.knowledge.retrieval.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::knowledge::retrieval::hybrid_retrieval
