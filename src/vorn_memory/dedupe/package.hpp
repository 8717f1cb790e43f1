// The deduplication packages, which hold no code of their own.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::dedupe::package {

void bind(nb::module_& m);           // vorn_memory.dedupe
void bind_semantic(nb::module_& m);  // vorn_memory.dedupe.semantic

}  // namespace vorn_memory::dedupe::package
