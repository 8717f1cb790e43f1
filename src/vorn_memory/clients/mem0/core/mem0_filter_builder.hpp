// The one entry point for engine filter trees: the base tree from identifiers and scopes, then the
// request's other conditions.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::core::mem0_filter_builder {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_filter_builder
