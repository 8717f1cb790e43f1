// The contract of an internal memory backend: whether it serves a configuration, and building
// that backend's configured client.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::backends::base {

inline constexpr const char* kModule = "vorn_memory.backends.base";

void bind(nb::module_& m);

}  // namespace vorn_memory::backends::base
