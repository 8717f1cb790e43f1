// The library's own tasks: works that run to their end through a caller's cancel and the loop's
// shutdown, within a grace period, and the host code they call that is not theirs.
#include "host/own_tasks.hpp"

#include <string>

#include "host/calls.hpp"
#include "host/classes.hpp"
#include "host/context_vars.hpp"
#include "host/errors.hpp"
#include "host/function.hpp"
#include "host/lane.hpp"
#include "host/logging.hpp"
#include "host/loop_state.hpp"
#include "host/semantics.hpp"
#include "host/text.hpp"

namespace host {

namespace {
// The unfinished own tasks of every loop. A loop holds its tasks weakly: this set holds each one
// until it is done.
nb::handle own_tasks() {
  static nb::handle running = nb::set().release();
  return running;
}

// How long a started write may still run once its loop's owner has cancelled it on the way out.
constexpr double kOwnWorkGraceSeconds = 30.0;

nb::object base_cancel(nb::handle task, nb::handle msg) {
  return cached_attr("asyncio", "Task").attr("cancel")(task, msg);
}

bool base_cancelled(nb::handle task) {
  return truthy(cached_attr("asyncio", "Task").attr("cancelled")(task));
}

constexpr const char* kGivenUpAttr = "_vorn_given_up";
constexpr const char* kNestedAttr = "_vorn_nested";
constexpr const char* kOwnWorkUnfinished =
    "own_work_unfinished_at_loop_close task=%s work=%s grace_seconds=%s";

Logger own_work_logger() { return get_logger("vorn_memory.own_work"); }

// A copy of the set: its members leave it as they finish.
nb::list unfinished_runs(nb::handle loop) {
  nb::list mine;
  nb::object all = nb::steal(PySequence_List(own_tasks().ptr()));
  if (!all.is_valid()) throw nb::python_error();
  for (nb::handle task : all) {
    if (task.attr("get_loop")().is(loop) && !truthy(task.attr("done")()) &&
        !truthy(nb::getattr(task, kGivenUpAttr, nb::bool_(false)))) {
      mine.append(task);
    }
  }
  return mine;
}

// The outcome of a task given up is read here, so nothing reports it as never retrieved.
nb::object retrieve_given_up_outcome(Args& a) {
  nb::handle task = a[0];
  if (!base_cancelled(task)) {
    nb::object error = cached_attr("asyncio", "Task").attr("exception")(task);
    if (!error.is_none()) {
      own_work_logger().debug("own_work_given_up_error task=%s error_type=%s",
                              task.attr("get_name")(), host::type_name(error));
    }
  }
  return nb::none();
}

// Ends an own task whose grace ran out while its loop's owner was closing the loop. A write the
// library started (an awaited own task) is named once in the log; the tasks it made are not.
void give_up(nb::handle task, nb::handle msg) {
  if (truthy(task.attr("done")())) return;
  nb::setattr(task, kGivenUpAttr, nb::bool_(true));
  int started = PySet_Contains(own_tasks().ptr(), task.ptr());
  if (started < 0) throw nb::python_error();
  // A work started inside another belongs to that one's write, which is named instead.
  if (started && !truthy(nb::getattr(task, kNestedAttr, nb::bool_(false)))) {
    nb::object coro = task.attr("get_coro")();
    nb::object work = nb::getattr(coro, "__qualname__", nb::none());
    if (work.is_none()) work = nb::str(host::type_name(coro).c_str());
    own_work_logger().warning(kOwnWorkUnfinished, task.attr("get_name")(), work,
                              nb::float_(kOwnWorkGraceSeconds));
  }
  static nb::handle retrieve =
      make_function({.name = "_retrieve_given_up_outcome", .params = {{"task"}}},
                    retrieve_given_up_outcome)
          .release();
  task.attr("add_done_callback")(retrieve);
  base_cancel(task, msg);
}

// Task.cancel of an own task. A cancel made while the loop runs (a time-out around one of its
// steps) acts at once. One made while the loop is stopped comes from its owner cancelling every
// task before closing it (asyncio.run does, shielded tasks included): the work has its grace
// period to finish first, since its store write may already have gone out.
nb::object own_task_cancel(Args& a) {
  nb::handle task = a[0], msg = a[1];
  if (truthy(task.attr("done")())) return nb::bool_(false);
  nb::object loop = task.attr("get_loop")();
  if (truthy(loop.attr("is_running")())) return base_cancel(task, msg);
  if (!truthy(nb::getattr(task, "_cancel_after_grace", nb::none()))) {
    static nb::handle later = make_function({.name = "_cancel_after_grace",
                                             .params = {{"task"}, {"msg"}}},
                                            [](Args& b) {
                                              give_up(b[0], b[1]);
                                              return nb::none();
                                            })
                                  .release();
    task.attr("_cancel_after_grace") =
        loop.attr("call_later")(kOwnWorkGraceSeconds, later, task, msg);
  }
  return nb::bool_(false);
}

// Task.cancelled of an own task. One given up after its grace counts as cancelled however its
// work unwound (an error raised out of the cancellation, say): the loop's owner reads it as such
// and reports no traceback for it; its id is already in the log.
nb::object own_task_cancelled(Args& a) {
  nb::handle task = a[0];
  if (base_cancelled(task)) return nb::bool_(true);
  return nb::bool_(truthy(nb::getattr(task, kGivenUpAttr, nb::bool_(false))) &&
                   truthy(task.attr("done")()));
}

nb::handle own_task_type() {
  static nb::handle type = [] {
    const std::string module = coroutine_module_name();
    nb::dict ns;
    ns["cancel"] = make_function(
        {.name = "cancel",
         .doc = "Cancel now from inside the loop; from outside, after the work's grace period.",
         .params = {{"self"}, {"msg", ParamKind::PositionalOrKeyword, nb::none()}}},
        own_task_cancel);
    ns["cancelled"] = make_function(
        {.name = "cancelled",
         .doc = "Whether the task was cancelled, or given up after its grace period.",
         .params = {{"self"}}},
        own_task_cancelled);
    return make_class("_OwnTask", nb::make_tuple(cached_attr("asyncio", "Task")), ns, module)
        .release();
  }();
  return type;
}

Coro await_one(nb::object awaitable) { co_return co_await std::move(awaitable); }

// Set in the context an own task runs in; the tasks it makes (a gather of steps, a client
// library's connection attempts) copy that context, so they are own tasks too.
nb::handle own_work_var() {
  static nb::handle var = context_var("vorn_own_work", Py_False).release();
  return var;
}

// The loop's task factory while it has run own tasks: a task made inside an own task's context
// is one; any other goes to the factory the loop had before.
nb::object own_work_task_factory(Args& a) {
  nb::handle previous = a[0], loop = a[1], coro = a[2];
  nb::dict kwargs = nb::borrow<nb::dict>(a[3]);
  if (truthy(own_work_var().attr("get")())) {
    kwargs["loop"] = loop;
    return call_kw(own_task_type(), nb::make_tuple(coro), kwargs);
  }
  if (!previous.is_none()) return call_kw(previous, nb::make_tuple(loop, coro), kwargs);
  kwargs["loop"] = loop;
  return call_kw(cached_attr("asyncio", "Task"), nb::make_tuple(coro), kwargs);
}

void install_task_factory(nb::handle loop) {
  static nb::handle factory =
      make_function(
          {.name = "_own_work_task_factory",
           .params = {{"previous"}, {"loop"}, {"coro"}, {"kwargs", ParamKind::VarKeyword}}},
          own_work_task_factory)
          .release();
  nb::object current = loop.attr("get_task_factory")();
  nb::handle partial = cached_attr("functools", "partial");
  if (host::isinstance(current, partial) && nb::object(current.attr("func")).is(factory)) return;
  loop.attr("set_task_factory")(partial(factory, current));
}

// Makes sure the loop's close runs finish_own_work first (every close wrapper does), even on a
// loop nothing else of the library registered with. A loop that refuses the wrapper keeps only
// asyncio.run's way of finishing the work.
void finish_on_loop_close(nb::handle loop) {
  try {
    on_loop_close(loop, nb::handle(),
                  LoopCloseHook{nb::borrow(own_work_logger().handle()),
                                nb::str("_vorn_own_work_close_callbacks"),
                                nb::str("_vorn_own_work_close_patched"), nb::str(""), nb::none()});
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    own_work_logger().debug("own_work_close_wrap_refused error_type=%s",
                            host::type_name(e.value()));
  }
}

// The own-work variable set to false, and the blocking-step lane to the host's, for the life of
// the guard, in the context current when it was made.
class HostContext {
 private:
  ContextVarScope own_{own_work_var(), Py_False};
  LaneScope lane_{Lane::Host};  // the host's jobs go to its own executor
};
}  // namespace

Coro await_as_host(nb::object awaitable) {
  HostContext host_code;
  co_return co_await std::move(awaitable);
}

nb::object call_as_host(const std::function<nb::object()>& call) {
  nb::object result;
  {
    HostContext host_code;
    result = call();
  }
  if (!is_awaitable(result)) return result;
  return await_as_host(std::move(result)).into_host("await_as_host");
}

void finish_own_work(nb::handle loop) {
  nb::list pending = unfinished_runs(loop);
  if (nb::len(pending) == 0) return;
  nb::object wait = nb::borrow(cached_attr("asyncio", "wait"));
  loop.attr("run_until_complete")(wait(pending, nb::arg("timeout") = kOwnWorkGraceSeconds));
  bool all_done = true;
  for (nb::handle task : pending) all_done = all_done && truthy(task.attr("done")());
  if (all_done) return;
  // Every own task of the loop still running is given up, not only the works: one that a work
  // shielded from its own cancellation would otherwise keep the loop's close waiting.
  nb::list left;
  for (nb::handle task : cached_attr("asyncio", "all_tasks")(loop)) {
    if (PyObject_TypeCheck(task.ptr(), reinterpret_cast<PyTypeObject*>(own_task_type().ptr())) &&
        !truthy(task.attr("done")())) {
      left.append(task);
    }
  }
  if (nb::len(left) == 0) return;
  for (nb::handle task : left) give_up(task, nb::none());
  // Their cancellation unwinds on the loop (a second at most), so none is left pending.
  loop.attr("run_until_complete")(wait(left, nb::arg("timeout") = 1.0));
}

nb::object own_task(nb::object awaitable) {
  nb::object loop = cached_attr("asyncio", "get_running_loop")();
  if (!truthy(cached_attr("asyncio", "iscoroutine")(awaitable))) {
    awaitable = await_one(std::move(awaitable)).into_host();
  }
  install_task_factory(loop);
  const bool nested = truthy(own_work_var().attr("get")());
  nb::object context = cached_attr("contextvars", "copy_context")();
  context.attr("run")(own_work_var().attr("set"), true);
  nb::object task =
      own_task_type()(awaitable, nb::arg("loop") = loop, nb::arg("context") = context);
  if (nested) nb::setattr(task, kNestedAttr, nb::bool_(true));
  own_tasks().attr("add")(task);
  task.attr("add_done_callback")(own_tasks().attr("discard"));
  finish_on_loop_close(loop);
  return task;
}

nb::object shielded_own_task(nb::object awaitable) {
  return cached_attr("asyncio", "shield")(own_task(std::move(awaitable)));
}

Coro await_own_task(nb::object awaitable) {
  nb::object shielded = shielded_own_task(std::move(awaitable));
  co_return co_await shielded;
}

nb::list running_own_tasks() {
  nb::object loop = cached_attr("asyncio", "get_running_loop")();
  nb::list mine;
  for (nb::handle task : nb::list(own_tasks())) {
    if (task.attr("get_loop")().is(loop)) mine.append(task);
  }
  return mine;
}

Coro finish_own_tasks() { return finish_own_tasks(running_own_tasks()); }

Coro finish_own_tasks(nb::list mine) {
  if (nb::len(mine) == 0) co_return nb::none();
  nb::dict kw;
  kw["return_exceptions"] = true;
  // Shielded: a waiter that gives up must not cancel the works through the gather.
  nb::object all = call_kw(cached_attr("asyncio", "gather"), nb::tuple(mine), kw);
  co_await cached_attr("asyncio", "shield")(all);
  co_return nb::none();
}

Coro await_own_task(Coro work) { return await_own_task(std::move(work).into_host()); }

}  // namespace host
