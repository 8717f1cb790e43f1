// MemoryManager: the public entry point. It resolves one memory client from its arguments and
// routes the six memory operations to it.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::memory_manager {

inline constexpr const char* kModule = "vorn_memory.memory_manager";

inline constexpr const char* kUseKnowledgeGraphDeprecation =
    "`use_knowledge_graph` is deprecated and ignored. Knowledge graph activation is now derived "
    "from `config`.";

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_manager
