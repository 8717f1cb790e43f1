// `vorn_memory.llm`: re-exports the memory language-model component's public names.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::llm::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::llm::package
