// `vorn_memory.clients.mem0.http`: re-exports the remote clients.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::http::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::http::package
