// Chat turns of a memory add mapped to engine messages; every input problem becomes one safe
// MemoryInputError that carries none of the caller's content.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::core::mem0_message_mapper {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_message_mapper
