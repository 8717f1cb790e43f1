// One scheduled vector-memory maintenance pass: retention, then semantic deduplication, each
// contained so an ordinary failure of one does not stop the other.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::job {

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::job
