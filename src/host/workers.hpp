// Where the library's blocking steps run. A library call names the lane its work belongs to (a
// read or a write); every job submitted to the loop's default executor while it runs
// (asyncio.to_thread, loop.run_in_executor(None, ...), the engine's own steps included) then
// runs on the worker threads of that lane, kept per loop (as many as the loop's default executor
// would have). A read never queues behind a burst of writes, and the library's jobs take no
// thread of the host's pool. Jobs the host submits itself go to its default executor as before,
// in the same number and order.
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

// Inside a library write: lemmatises the texts the engine is about to store (in the write lane's
// step process when one is up) so that the engine's own call on the event loop finds them done.
void lemmatize_ahead(nb::handle texts);

// Awaits `work` with the jobs it submits to the default executor running on `lane`'s workers.
// The lane holds for the tasks it makes too (they copy the context).
Coro in_lane(Lane lane, Coro work);
Coro in_lane(Lane lane, nb::object awaitable);

// How many worker processes each lane runs the engine's compute-only steps in (entity extraction,
// lemmatising), for this whole process; 0, the state until it is set, runs them on the lanes'
// threads. Processes past a lowered number end as they come free.
void set_step_processes(int per_lane);

// Publishes the entry point of the lanes' step processes on the extension module.
void register_step_processes(nb::module_& m);

}  // namespace host
