// `vorn_memory.clients.mem0`: re-exports the engine clients.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::package {

// The engine clients that exist; the in-process one joins once its module does.
void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::package
