// The `vorn_memory.builder.memory_manager` package: the configuration object, its builder and the
// graph-store section record, re-exported from the modules that define them.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::builder::memory_manager::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::builder::memory_manager::package
