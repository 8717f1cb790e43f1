// The `vorn_memory.clients` package: it offers the client constants and nothing else.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::package
