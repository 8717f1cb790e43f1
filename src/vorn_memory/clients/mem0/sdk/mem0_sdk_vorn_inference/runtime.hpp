// The one persistent background event loop on which the engine's synchronous adapters resolve
// the awaitables of asynchronous invokers and components.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_runtime {

inline constexpr const char* kModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_runtime";
inline constexpr const char* kThreadName = "vorn-memory-mem0-runtime-loop";

// Runs the awaitable on the process-wide loop (started on first use) and blocks the calling
// thread until it is done; returns its result or raises its error here. Not from the loop's own
// thread.
nb::object run_awaitable_on_background_loop(nb::object awaitable);
// The adapters' bridge; the same runner.
nb::object run_awaitable_sync(nb::object awaitable);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_runtime
