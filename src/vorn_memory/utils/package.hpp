// The `vorn_memory.utils` package: no names of its own; its modules are reached by their paths.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::utils::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::utils::package
