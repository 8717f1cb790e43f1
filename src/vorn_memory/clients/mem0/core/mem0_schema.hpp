// The validated records handed to the memory engine on add: one chat turn and one add call.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::core::mem0_schema {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_schema
