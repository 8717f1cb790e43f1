// The abstract asynchronous memory-client contract every provider client implements.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::memory_client {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::memory_client
