// Where the library's blocking steps run. A library call names the lane its work belongs to (a
// read or a write); every job submitted to the loop's default executor while it runs
// (asyncio.to_thread, loop.run_in_executor(None, ...), the engine's own steps included) then
// runs on the worker threads of that lane, kept per loop (as many as the loop's default executor
// would have). A read never queues behind a burst of writes, and the library's jobs take no
// thread of the host's pool. Jobs the host submits itself go to its default executor as before,
// in the same number and order. A job that runs a process step (host/step_processes) runs it in
// one of the lane's processes when they are up.
//
// The lanes' threads belong to the loop: made on first use, shut down when the loop's owner
// closes it (host::loop_state). A loop whose run_in_executor cannot be wrapped (one without an
// instance dict) keeps every job on its default executor.
#pragma once

#include "host/common.hpp"
#include "host/context_vars.hpp"
#include "host/coro.hpp"
#include "host/lane.hpp"

namespace host {

// Awaits `work` with the jobs it submits to the default executor running on `lane`'s workers.
// The lane holds for the tasks it makes too (they copy the context).
Coro in_lane(Lane lane, Coro work);
Coro in_lane(Lane lane, nb::object awaitable);

}  // namespace host
