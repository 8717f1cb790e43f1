// Writes of a caller's call made visible without holding a worker of the caller's loop: the
// memory-index updates and deletes of the call wait for no refresh; once they are done, one
// refresh of each index written shows them, run on the library's own threads and shared by the
// calls of a loop whose writes finished before it started.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::detail::elasticsearch {

// The host module that publishes the engine's store: its logger, the deferral's context variable
// ("_DEFERRED_REFRESH") and the refresh threads ("_REFRESH_POOL") live there.
inline constexpr const char* kStoreModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch";

// Memory-index updates and deletes made while a deferral is open in the caller's context (its
// tasks and worker threads included) wait for no refresh; the stores they wrote to are noted so
// that the deferral's owner makes those writes visible with one refresh of each index. Closing
// resets the context and returns the noted stores.
struct RefreshDeferral {
  nb::object token, stores;
};
RefreshDeferral open_refresh_deferral();
nb::list close_refresh_deferral(const RefreshDeferral& deferral);
// Whether a deferral is open in the caller's context.
bool refresh_deferral_open();
// Notes a store written while a deferral is open and returns true; false when none is open.
bool defer_refresh_of(nb::handle store);
// The context variable of the deferrals, made once for the process.
nb::object make_refresh_deferral_var();

// Awaits `awaitable` with a refresh deferral open (unless one is open already: its owner shows
// the writes), then refreshes every store it wrote to and returns its result or raises its error.
// A refresh that fails is logged: the writes are acknowledged, only their being visible at once
// is lost. Cancelled, it leaves its writes to the index's periodic refresh.
// `written`, a host list when given, receives the stores the awaitable wrote to (or was about to
// write to when it failed), so a caller can tell a failure before any write from one after.
host::Coro visible_writes(nb::object awaitable, nb::object written = nb::none());

// One refresh of each store, shared as above; failures are logged.
host::Coro make_writes_visible(nb::list stores);

// The library's own threads for side requests to the store (refreshes, a listing's look at the
// index's write counters): such a request never waits in the caller's loop's default executor,
// and never keeps a worker there from the caller's reads.
nb::object refresh_pool();

// Runs `job` (no arguments) on those threads as a request of the library's own (the client's
// retry notices at DEBUG, see own_calls.hpp); the future of its result.
nb::object submit_own_request(nb::object job);

// Drops the refresh threads a forked child inherited (they do not exist there).
void reset_refresh_pool_after_fork();

}  // namespace vorn_memory::detail::elasticsearch
