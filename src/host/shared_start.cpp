#include "host/shared_start.hpp"

#include <cxxabi.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "host/calls.hpp"
#include "host/errors.hpp"
#include "host/fork.hpp"
#include "host/function.hpp"
#include "host/held_lock.hpp"
#include "host/semantics.hpp"
#include "host/threads.hpp"

namespace host {

namespace {

constexpr const char* kModule = "asyncio";
constexpr const char* kStartsAttr = "_vorn_shared_starts";
constexpr const char* kLockAttr = "_vorn_shared_state_lock";
constexpr const char* kWaitersAttr = "_vorn_shared_start_waiters";
constexpr const char* kGenerationAttr = "_vorn_shared_start_fork_generation";
// At exit, how long the attempts still running get in all to finish.
constexpr double kExitSeconds = 10.0;

// The attempts' threads started and not yet seen ended (a list; never released: the exit hook
// reads it). The attempts' work is library code holding host references: a thread still in it
// when the interpreter finalizes unwinds those into a finalized interpreter (a crash at exit).
nb::handle attempt_threads() {
  static nb::handle threads = nb::list().release();
  return threads;
}
bool attempts_closed = false;  // the exit hook ran: no new attempt starts

// owner._vorn_shared_starts: {key: concurrent.futures.Future of the latest attempt}.
nb::object starts_of(nb::handle owner) {
  nb::object starts = nb::getattr(owner, kStartsAttr, nb::none());
  if (starts.is_none()) {
    starts = nb::dict();
    nb::setattr(owner, kStartsAttr, starts);
  }
  return starts;
}

// owner._vorn_shared_start_waiters: {key: callers waiting}. Changed with the GIL held only.
void add_waiters(nb::handle owner, const std::string& key, long long delta) {
  nb::object waiters = nb::getattr(owner, kWaitersAttr, nb::none());
  if (waiters.is_none()) {
    waiters = nb::dict();
    nb::setattr(owner, kWaitersAttr, waiters);
  }
  nb::object now = dict_item(waiters, key.c_str());
  const long long count = (now.is_valid() ? nb::cast<long long>(now) : 0) + delta;
  if (count > 0) {
    waiters[key.c_str()] = count;
  } else {
    waiters.attr("pop")(key.c_str(), nb::none());
  }
}

// Counts its caller among the attempt's waiters for as long as it lives: until the caller has
// the outcome, or gave up (its frame is destroyed).
struct Waiting {
  nb::object owner;
  std::string key;
  Waiting(nb::object o, std::string k) : owner(std::move(o)), key(std::move(k)) {
    add_waiters(owner, key, 1);
  }
  ~Waiting() {
    try {
      add_waiters(owner, key, -1);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(nb::str("shared start waiter count"));
    }
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

bool failed(nb::handle attempt) {
  if (!truthy(attempt.attr("done")())) return false;
  if (truthy(attempt.attr("cancelled")())) return true;
  return !attempt.attr("exception")().is_none();
}

// The attempt's thread: runs the work and settles the future with its outcome.
nb::object run_attempt(Args& a) {
  nb::handle work = a[0], attempt = a[1];
  if (!truthy(attempt.attr("set_running_or_notify_cancel")())) return nb::none();
  nb::object result, error;
  try {
    result = work();
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter exits under this thread: nothing of the host may be touched
  } catch (...) {
    set_error_from_current_exception();
    nb::python_error e;
    error = nb::borrow(e.value());
  }
  if (error.is_valid()) {
    attempt.attr("set_exception")(error);
  } else {
    attempt.attr("set_result")(result);
  }
  return nb::none();
}

// On the waiting caller's loop: copies the attempt's outcome unless the caller gave up.
nb::object settle(Args& a) {
  nb::handle waiter = a[0], attempt = a[1];
  if (truthy(waiter.attr("done")())) return nb::none();
  if (truthy(attempt.attr("cancelled")())) {
    waiter.attr("cancel")();
    return nb::none();
  }
  nb::object error = attempt.attr("exception")();
  if (!error.is_none()) {
    waiter.attr("set_exception")(error);
  } else {
    waiter.attr("set_result")(attempt.attr("result")());
  }
  return nb::none();
}

// From the attempt's thread: hands the outcome to the waiter's loop, unless that loop is gone.
nb::object deliver(Args& a) {
  nb::handle loop = a[0];
  if (truthy(loop.attr("is_closed")())) return nb::none();
  nb::object settle_fn = make_function(
      FunctionSpec{.name = "_settle_shared_start_waiter",
                   .module = kModule,
                   .params = {Param{"waiter"}, Param{"attempt"}}},
      settle);
  try {
    loop.attr("call_soon_threadsafe")(settle_fn, a[1], a[2]);
  } catch (nb::python_error& e) {
    // The loop closed between the look and the call: nobody waits there any more.
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  return nb::none();
}

// At exit, before the interpreter finalizes: no attempt starts any more, and those under way get
// a bounded time to finish whole (a build takes seconds; one stuck in a call is left to the end).
nb::object wait_for_attempts(Args&) {
  attempts_closed = true;
  nb::handle monotonic = cached_attr("time", "monotonic");
  const double deadline = nb::cast<double>(monotonic()) + kExitSeconds;
  for (nb::handle thread : list_copy(attempt_threads())) {
    const double left = deadline - nb::cast<double>(monotonic());
    if (left <= 0) break;
    thread.attr("join")(left);  // releases the GIL while it waits
  }
  return nb::none();
}

void hook_attempts_exit() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  nb::object hook = make_function({.name = "_wait_for_shared_start_attempts", .module = kModule},
                                  wait_for_attempts);
  register_exit_hook(hook);
}

nb::object start_attempt(nb::handle work, const std::string& thread_name) {
  if (attempts_closed) {
    throw std::runtime_error("cannot start " + thread_name + " at interpreter exit");
  }
  hook_attempts_exit();
  nb::handle threads = attempt_threads();
  for (nb::handle thread : list_copy(threads)) {
    if (!truthy(thread.attr("is_alive")())) threads.attr("remove")(thread);
  }
  nb::object attempt = cached_attr("concurrent.futures", "Future")();
  nb::object target = make_function(
      FunctionSpec{.name = "_run_shared_start_attempt",
                   .module = kModule,
                   .params = {Param{"work"}, Param{"attempt"}}},
      run_attempt);
  nb::dict kwargs;
  kwargs["target"] = target;
  kwargs["args"] = nb::make_tuple(work, attempt);
  kwargs["name"] = thread_name;
  // A daemon: the exit hook's wait is bounded, and an attempt stuck in a call must not hold the
  // process open after it.
  kwargs["daemon"] = true;
  nb::object thread = call_kw(cached_attr("threading", "Thread"), kwargs);
  thread.attr("start")();
  threads.attr("append")(thread);
  return attempt;
}

}  // namespace

namespace {

// In a child made by fork: the lock may have been held by a parent thread, and an attempt still
// running had its thread in the parent, so neither ever comes free here. A new lock, no waiters,
// and the unfinished attempts let go of (the next caller starts its own); finished ones stay.
void forget_parent_attempts(nb::handle owner, nb::handle d) {
  const std::uint64_t generation = fork_generation();
  nb::object stamp = dict_item(d, kGenerationAttr);
  if (stamp.is_valid() && nb::cast<std::uint64_t>(stamp) == generation) return;
  if (stamp.is_valid()) {
    nb::object starts = nb::getattr(owner, kStartsAttr, nb::none());
    if (!starts.is_none()) {
      for (nb::handle item : list_copy(starts.attr("items")())) {
        if (!truthy(item[1].attr("done")())) {
          keep_inherited(item[1]);
          starts.attr("pop")(item[0], nb::none());
        }
      }
    }
    nb::object parent_lock = dict_item(d, kLockAttr);
    if (parent_lock.is_valid()) {
      keep_inherited(parent_lock);
      d.attr("pop")(kLockAttr, nb::none());
    }
    d.attr("pop")(kWaitersAttr, nb::none());
  }
  d[kGenerationAttr] = nb::int_(generation);
}

}  // namespace

nb::object shared_state_lock(nb::handle owner) {
  nb::object d = owner.attr("__dict__");
  forget_parent_attempts(owner, d);
  nb::object fresh = cached_attr("threading", "Lock")();
  // setdefault on the instance dict is atomic: two threads get the same lock.
  PyObject* lock = PyDict_SetDefault(d.ptr(), nb::str(kLockAttr).ptr(), fresh.ptr());
  if (!lock) throw nb::python_error();
  return nb::borrow(lock);
}

Coro shared_start(nb::object owner, std::string key, nb::object work, std::string thread_name) {
  nb::object attempt;
  {
    HeldLock held(shared_state_lock(owner));
    nb::object starts = starts_of(owner);
    attempt = dict_item(starts, key.c_str());
    if (!attempt.is_valid() || failed(attempt)) {
      attempt = start_attempt(work, thread_name);
      starts[key.c_str()] = attempt;
    }
  }
  if (!truthy(attempt.attr("done")())) {
    nb::object loop = cached_attr("asyncio", "get_running_loop")();
    nb::object waiter = loop.attr("create_future")();
    nb::object deliver_fn = make_function(
        FunctionSpec{.name = "_deliver_shared_start",
                     .module = kModule,
                     .params = {Param{"loop"}, Param{"waiter"}, Param{"attempt"}}},
        deliver);
    attempt.attr("add_done_callback")(
        cached_attr("functools", "partial")(deliver_fn, loop, waiter));
    // Only the waiter is cancelled when this caller gives up; the attempt goes on.
    Waiting counted(owner, key);
    co_await std::move(waiter);
  }
  co_return attempt.attr("result")();
}

long long shared_start_waiters(nb::handle owner, const char* key) {
  nb::object waiters = nb::getattr(owner, kWaitersAttr, nb::none());
  if (waiters.is_none()) return 0;
  nb::object count = dict_item(waiters, key);
  return count.is_valid() ? nb::cast<long long>(count) : 0;
}

nb::object shared_start_result(nb::handle owner, const char* key) {
  nb::object starts = nb::getattr(owner, kStartsAttr, nb::none());
  if (starts.is_none()) return nb::object();
  nb::object attempt = dict_item(starts, key);
  if (!attempt.is_valid() || !truthy(attempt.attr("done")()) || failed(attempt)) {
    return nb::object();
  }
  return attempt.attr("result")();
}

void forget_shared_start(nb::handle owner, const char* key, nb::handle result) {
  nb::object starts = nb::getattr(owner, kStartsAttr, nb::none());
  if (starts.is_none()) return;
  if (result.is_valid()) {
    nb::object kept = shared_start_result(owner, key);
    if (!kept.is_valid() || !kept.is(result)) return;
  }
  starts.attr("pop")(key, nb::none());
}

}  // namespace host
