// The registry of backend adapters and the resolution of a configuration to the adapter (and the
// configured client) that serves it.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::backends::resolver {

inline constexpr const char* kModule = "vorn_memory.backends.resolver";

nb::object resolve_config_backend_adapter(nb::handle config);
nb::object build_configured_memory_client(nb::handle config, nb::handle instruction,
                                          nb::handle timeout_sec);

void bind(nb::module_& m);

}  // namespace vorn_memory::backends::resolver
