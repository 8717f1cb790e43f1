// Backend-neutral request records of one engine search and one engine list call.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::schema {

void bind(nb::module_& m);

}  // namespace vorn_memory::schema
