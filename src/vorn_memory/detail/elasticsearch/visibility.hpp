// Writes of a caller's call made visible without holding a worker of the caller's loop: the
// memory-index updates and deletes of the call wait for no refresh; once they are done, one
// refresh of each index written shows them, run on the library's own threads and shared by the
// calls of a loop whose writes finished before it started.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

// Awaits `awaitable` with a refresh deferral open (unless one is open already: its owner shows
// the writes), then refreshes every store it wrote to and returns its result or raises its error.
// A refresh that fails is logged: the writes are acknowledged, only their being visible at once
// is lost. Cancelled, it leaves its writes to the index's periodic refresh.
host::Coro visible_writes(nb::object awaitable);

// One refresh of each store, shared as above; failures are logged.
host::Coro make_writes_visible(nb::list stores);

// The library's own threads for side requests to the store (refreshes, a listing's look at the
// index's write counters): such a request never waits in the caller's loop's default executor,
// and never keeps a worker there from the caller's reads.
nb::object refresh_pool();

// Drops the refresh threads a forked child inherited (they do not exist there).
void reset_refresh_pool_after_fork();

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
