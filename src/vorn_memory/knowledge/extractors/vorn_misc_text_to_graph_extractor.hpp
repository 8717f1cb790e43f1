// The text-to-graph extractor over the maker's language-model graph transformer: one message
// batch becomes one conversation chunk, and the transformer's first graph document becomes nodes,
// edges and readable facts.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::knowledge::extractors::vorn_misc_text_to_graph_extractor {

inline constexpr const char* kModule =
    "vorn_memory.knowledge.extractors.vorn_misc_text_to_graph_extractor";

void bind(nb::module_& m);

}  // namespace vorn_memory::knowledge::extractors::vorn_misc_text_to_graph_extractor
