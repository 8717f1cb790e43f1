// The remote engine client: the hosted platform through the engine's platform client, or a
// self-hosted engine server through the library's own REST client.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::http::mem0_client {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::http::mem0_client
