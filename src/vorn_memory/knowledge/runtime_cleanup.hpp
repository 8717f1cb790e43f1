// Clean-up callbacks that run on an event loop when its owner closes it: the loop carries its own
// list, and a wrapper in place of its close runs the list to completion before closing.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"
#include "host/loop_state.hpp"

namespace vorn_memory::knowledge::runtime_cleanup {

inline constexpr const char* kCallbacksAttr = "_vorn_memory_knowledge_cleanup_callbacks";
inline constexpr const char* kPatchedAttr = "_vorn_memory_knowledge_close_patched";
inline constexpr const char* kSkipWarning =
    "Skipping knowledge runtime cleanup during loop.close because the loop is still running";
inline constexpr const char* kCallbackFailed =
    "knowledge_runtime_cleanup_failed action=loop_shutdown error_type=%s";

// The kernel's loop-close registry: logger, callbacks_attr, patched_attr, skip_warning_message,
// run_cleanup_callback_on_loop.
using Options = host::LoopCloseHook;

void register_callback(nb::handle loop, nb::handle cleanup_callback, const Options& options);

// Calls the callback, awaits an awaitable result, and logs an ordinary error by its type name.
host::Coro run_cleanup_callback(nb::object callback, nb::object logger);

void bind(nb::module_& m);

}  // namespace vorn_memory::knowledge::runtime_cleanup
