// How a part of the reconciling pass reports a phase it could not do, and how that reaches the
// run's result.
#pragma once

#include <string>

#include "host/common.hpp"
#include "host/logging.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

// A phase of a pass that could not do its work, as the run result names it in `vector_error`:
// "<phase>:<what>", what being the error's class name, or "unfinished" for work left undone.
nb::object phase_failure(const char* phase, const std::string& what);
// The run result with `failure` (None: nothing failed) joined to its `vector_error`, so the run
// reports failures and is tried again.
nb::object with_phase_failure(nb::handle result, nb::handle failure);

// The parts log as the maintenance runtime, under its module's logger.
inline constexpr const char* kRuntimeModule = "vorn_memory.memory_maintenance.runtime";
// Where the run result's records live (MemoryEntityLinksMendResult).
inline constexpr const char* kJobModule = "vorn_memory.memory_maintenance.job";
host::Logger logger();

}  // namespace vorn_memory::memory_maintenance::reconcile
