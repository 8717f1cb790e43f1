// Mirroring maintenance changes into another store: the coordinator contract, its result, durable
// retry records and the wrapper that hands failed mirrors to a retry store.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::mutation {

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::mutation
