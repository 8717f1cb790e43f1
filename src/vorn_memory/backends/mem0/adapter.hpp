// The in-process engine's backend adapter: accepts engine-native and public configurations and
// builds the in-process engine client on the compiled native configuration.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::backends::mem0::adapter {

inline constexpr const char* kModule = "vorn_memory.backends.mem0.adapter";

void bind(nb::module_& m);

}  // namespace vorn_memory::backends::mem0::adapter
