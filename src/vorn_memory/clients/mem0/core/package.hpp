// `vorn_memory.clients.mem0.core`: re-exports the engine base client. The request and result
// shaping modules beside it are imported by their own paths.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::core::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::package
