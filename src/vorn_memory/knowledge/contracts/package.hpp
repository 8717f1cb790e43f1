// The packages vorn_memory.knowledge.contracts and vorn_memory.knowledge (contracts and records).
#pragma once

#include "host/common.hpp"

namespace vorn_memory::knowledge::contracts::package {

void bind(nb::module_& m);
// The knowledge package root: the three contracts and four records.
void bind_knowledge(nb::module_& m);

}  // namespace vorn_memory::knowledge::contracts::package
