// The package root's public names, re-exported from the modules that define them.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::package {

// Runs last: every module it re-exports from is bound by then.
void bind(nb::module_& root);

}  // namespace vorn_memory::package
