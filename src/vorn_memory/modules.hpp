// Every module of the package publishes its host names through a bind function; bind_all calls
// them in dependency order (a module may use names its predecessors published).
#pragma once

#include "host/common.hpp"

namespace vorn_memory {

void bind_all(nb::module_& root);

}  // namespace vorn_memory
