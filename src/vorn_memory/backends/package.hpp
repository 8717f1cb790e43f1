// The packages vorn_memory.backends and vorn_memory.backends.mem0: their public name lists.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::backends::package {

void bind(nb::module_& m);       // vorn_memory.backends
void bind_mem0(nb::module_& m);  // vorn_memory.backends.mem0

}  // namespace vorn_memory::backends::package
