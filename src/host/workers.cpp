#include "host/workers.hpp"

#include "host/calls.hpp"
#include "host/classes.hpp"
#include "host/fork.hpp"
#include "host/function.hpp"
#include "host/loop_state.hpp"
#include "host/semantics.hpp"
#include "host/step_processes.hpp"
#include "host/text.hpp"

namespace host {

namespace {

constexpr const char* kModule = "asyncio";  // the wrapper lives on asyncio's loops
constexpr const char* kRoutedAttr = "_vorn_lane_routing";
constexpr const char* kGenerationAttr = "_vorn_fork_generation";
// At a loop's close, how long its lanes' threads may take to finish what they still run.
constexpr double kJoinSeconds = 5.0;

// Bumped in a child made by os.fork: the parent's threads do not exist there, so a pool made
// before the fork is left behind and a fresh one made on next use.
long fork_generation = 0;

// The owner of every loop's lane pools (host::loop_state keeps them per loop).
nb::handle pools_owner() {
  static nb::handle owner = [] {
    after_fork_in_child(kModule, "_vorn_lane_workers_after_fork",
                        "Leave the lanes' worker pools of the parent process behind.",
                        [] { ++fork_generation; });
    // An instance of a plain class: the loop-state facility refers to its owner weakly.
    return make_class("_LaneWorkers", nb::tuple(), nb::dict(), kModule)().release();
  }();
  return owner;
}

// Shuts a lane's pool down on its closing loop as the loop's default executor is: every job
// already submitted still runs (a write's step whose awaiter was cancelled may have gone out
// already), and the pool's threads get a bounded time to end here; later they end on their own.
nb::object shut_pool_down(Args& a) {
  nb::handle pool = a[0];
  nb::object threads = nb::steal(PySequence_List(
      nb::getattr(pool, "_threads", nb::tuple()).ptr()));  // the pool's own set, copied
  if (!threads.is_valid()) throw nb::python_error();
  pool.attr("shutdown")(nb::arg("wait") = false);
  nb::handle monotonic = cached_attr("time", "monotonic");
  const double deadline = nb::cast<double>(monotonic()) + kJoinSeconds;
  for (nb::handle thread : threads) {
    const double left = deadline - nb::cast<double>(monotonic());
    if (left <= 0) break;
    thread.attr("join")(left);
  }
  return nb::none();
}

// As many threads as the loop's default executor would have: a lane of fewer caps the calls
// in flight whose steps wait on a model (a loop's adds held to four a time at a 200 ms model).
nb::object make_pool(bool read) {
  nb::object pool = cached_attr("concurrent.futures", "ThreadPoolExecutor")(
      nb::arg("max_workers") = nb::none(),
      nb::arg("thread_name_prefix") = read ? "vorn-memory-read" : "vorn-memory-write");
  nb::setattr(pool, kGenerationAttr, nb::int_(fork_generation));
  return pool;
}

nb::object lane_pool(nb::handle loop, Lane lane) {
  const bool read = lane == Lane::Read;
  const char* key = read ? "read_workers" : "write_workers";
  static nb::handle drain =
      make_function({.name = "_shut_lane_pool_down", .module = kModule, .params = {{"pool"}}},
                    shut_pool_down)
          .release();
  LoopStateKind kind{.key = key,
                     .make = [read](nb::handle) { return make_pool(read); },
                     .drain = nb::borrow(drain)};
  nb::handle owner = pools_owner();
  nb::object pool = loop_state(owner, kind, loop);
  if (nb::cast<long>(nb::getattr(pool, kGenerationAttr, nb::int_(-1))) != fork_generation) {
    drop_loop_state(owner, key, loop);
    pool = loop_state(owner, kind, loop);
  }
  return pool;
}

// loop.run_in_executor once routed: a job for the default executor submitted inside a library
// call goes to its lane's pool; every other job goes where it went before.
nb::object route(Args& a) {
  nb::handle loop = a[0], earlier = a[1];
  nb::object executor = a[2], func = a[3];
  if (executor.is_none()) {
    const Lane lane = current_lane();
    // A closing loop's states are drained or being drained: its lanes are gone.
    if (lane != Lane::Host && !loop_is_draining(loop) && !truthy(loop.attr("is_closed")())) {
      executor = lane_pool(loop, lane);
      if (nb::object job = as_process_job(lane, func); job.is_valid()) func = job;
    }
  }
  nb::list all;
  all.append(executor);
  all.append(func);
  for (nb::handle arg : nb::borrow<nb::tuple>(a[4])) all.append(arg);
  nb::object args = nb::steal(PyList_AsTuple(all.ptr()));
  if (!args.is_valid()) throw nb::python_error();
  nb::object result = nb::steal(PyObject_Call(earlier.ptr(), args.ptr(), nullptr));
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

// Wraps the loop's run_in_executor once; the wrapper holds the loop as a bound argument of a
// functools.partial, so the cycle stays visible to the collector.
void route_jobs_of(nb::handle loop) {
  nb::object d = nb::getattr(loop, "__dict__", nb::none());
  if (d.is_none() || dict_item(d, kRoutedAttr).is_valid()) return;
  static nb::handle router =
      make_function({.name = "run_in_executor",
                     .module = kModule,
                     .doc = "Run the job on the executor; a library call's job for the default "
                            "executor runs on its lane's workers.",
                     .params = {{"loop"},
                                {"earlier"},
                                {"executor"},
                                {"func"},
                                {"args", ParamKind::VarPositional}}},
                    route)
          .release();
  nb::object earlier = loop.attr("run_in_executor");
  nb::object wrapper = cached_attr("functools", "partial")(router, loop, earlier);
  if (PyObject_SetAttrString(loop.ptr(), "run_in_executor", wrapper.ptr()) < 0 ||
      PyObject_SetAttrString(loop.ptr(), kRoutedAttr, Py_True) < 0) {
    // A loop that refuses attributes keeps its jobs on the default executor.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
  }
}

// The blocking jobs of the running loop go to the lane's workers from here on.
void route_jobs_here(Lane lane) {
  if (lane == Lane::Host) return;
  nb::object loop = cached_attr("asyncio", "_get_running_loop")();
  if (!loop.is_none()) route_jobs_of(loop);
}

}  // namespace

// The work becomes a host coroutine only once this one runs: one cancelled or closed before its
// first step drops the work's frame unstarted and silent, as a native coroutine does its own.
Coro in_lane(Lane lane, Coro work) {
  LaneScope scope(lane);
  route_jobs_here(lane);
  co_return co_await std::move(work);
}

Coro in_lane(Lane lane, nb::object awaitable) {
  LaneScope scope(lane);
  route_jobs_here(lane);
  co_return co_await std::move(awaitable);
}

}  // namespace host
