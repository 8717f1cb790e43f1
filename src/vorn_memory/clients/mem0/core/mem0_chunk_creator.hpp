// Chunks for the memories a delete removed: one per record, tagged as deleted.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::core::mem0_chunk_creator {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_chunk_creator
