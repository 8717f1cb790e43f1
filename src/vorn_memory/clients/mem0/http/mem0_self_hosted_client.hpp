// The asynchronous REST client of a self-hosted engine server. Its plain rules (memory paths, base
// addresses, finding and placing the identifiers a request is scoped by) are in
// mem0_self_hosted_client_rules.hpp.
#pragma once

#include "host/common.hpp"
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client_rules.hpp"

namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client
