// The knowledge layer's extension points: text-to-graph extractor, knowledge client and seed
// resolver (abstract asynchronous contracts).
#pragma once

#include "host/common.hpp"

namespace vorn_memory::knowledge::contracts::base {

inline constexpr const char* kModule = "vorn_memory.knowledge.contracts.base";

void bind(nb::module_& m);

}  // namespace vorn_memory::knowledge::contracts::base
