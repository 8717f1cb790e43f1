// The engine-client packages: `vorn_memory.clients.mem0`, its `core` and its `http` sub-packages
// only re-export the client classes of their modules.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::package {

// `vorn_memory.clients.mem0.core`: Mem0BaseClient.
void bind_core(nb::module_& m);
// `vorn_memory.clients.mem0.http`: AsyncSelfHostedMemoryClient, Mem0Client.
void bind_http(nb::module_& m);
// `vorn_memory.clients.mem0`: the engine clients that exist, the in-process one once it does.
void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::package
