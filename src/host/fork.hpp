// State of this process that a child made by os.fork must not inherit: only the forking thread
// exists in the child, so whatever another thread owned (a loop thread, a lock it held, a registry
// of its work) is let go of there and started afresh on next use.
#pragma once

#include <functional>

#include "host/common.hpp"

namespace host {

// Runs `reset()` in every child made by os.fork (os.register_at_fork's after_in_child), with the
// GIL held, before the child's own code goes on. `name` names the hook in host tracebacks.
// Returns the registered host function (for a module that also exposes it).
nb::object after_fork_in_child(const char* module, const char* name, const char* doc,
                               std::function<void()> reset);

}  // namespace host
