// How deduplication finds the near-duplicates of one anchor memory.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::dedupe::semantic::strategy {

void bind(nb::module_& m);

}  // namespace vorn_memory::dedupe::semantic::strategy
