// Resources of the memory clients that belong to one event loop (HTTP connection pools, flush
// tasks) are released on that loop, just before its owner closes it.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::loop_close {

// Runs `callback()` on `loop` when the loop is closed, awaiting what it returns; an ordinary
// failure is logged on `logger` by its type name and the close goes on.
void run_on_loop_close(nb::handle loop, nb::handle callback, nb::handle logger);

}  // namespace vorn_memory::clients::loop_close
