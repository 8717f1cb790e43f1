// The maintenance package: the maintenance job, its run result and the settings.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::package {

void bind(nb::module_& m);
// The docstring alone: the package exists before its body is built (its errors module loads
// with the package root).
void bind_doc(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::package
