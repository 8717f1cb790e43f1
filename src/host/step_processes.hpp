// Worker processes for the steps of a library call that only compute (they read no context
// variable; their arguments and result pickle). Such a step holds the interpreter lock for its
// whole run on a thread; in a process it takes none of it. Each lane has processes of its own, so
// a read's step never queues behind a write's. The processes start in the background on first
// use; until they answer, and when they cannot start or die, a step runs on its lane's thread
// (none of the lane's other steps beside it on another thread of the lane).
// A process runs isolated (no working-folder imports, no inherited standard streams), ends with
// its host, and one that stops answering costs a step at most its limit.
#pragma once

#include <optional>
#include <string>

#include "host/common.hpp"
#include "host/lane.hpp"

namespace host {

// A function that may run in a lane's processes, found by module and name among the modules
// already imported. `warm_with`: a new process calls it once with this text before it serves,
// so a caller's first step does not wait for its module's imports and models.
struct ProcessStep {
  std::string module;
  std::string name;
  std::optional<std::string> warm_with;
};
void add_process_step(ProcessStep step);

// A function that stands in for a process step (one that answers from elsewhere first): a job of
// it goes to a process as the step itself.
void add_step_stand_in(nb::handle stand_in, const char* module, const char* name);

// How many worker processes each lane runs its steps in, for this whole process; 0, the state
// until it is set, runs them on the lanes' threads. Processes past a lowered number end as they
// come free.
void set_step_processes(int per_lane);

// A job submitted to the default executor inside a call on `lane` (asyncio.to_thread's
// partial(context.run, step, *args, **kwargs)) as a job that runs its step in one of the lane's
// processes, the job itself its fallback; an invalid object when it runs no process step.
nb::object as_process_job(Lane lane, nb::handle job);

// `step()` (a partial of a process step) in one of the lane's processes when one is up (waiting a
// bounded time while all are busy), else `fallback()` on this thread, one of the lane's at a time.
nb::object run_in_step_process(Lane lane, nb::handle step, nb::handle fallback);

// Publishes the entry point of the step processes on the extension module.
void register_step_processes(nb::module_& m);

}  // namespace host
