// Loop threads: a threading.Thread whose target runs asyncio.Runner on a C++ main coroutine that
// waits for a stop future. The Runner does the host's own shutdown (cancel what is left, shut
// down async generators and the default executor, close the loop).
#include "host/threads.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <nanobind/stl/string.h>

#include "host/coro.hpp"
#include "host/errors.hpp"
#include "host/fork.hpp"
#include "host/logging.hpp"
#include "host/semantics.hpp"

namespace host {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

using namespace std::chrono_literals;

[[gnu::noinline]] PyObject* call_one_or_park(PyObject* callable, PyObject* arg) {
  try {
    return PyObject_CallOneArg(callable, arg);
  } catch (...) {
    // Only the interpreter's exit unwinds through a C API call. Caught as `...`: the forced
    // unwind has no exception object, and a reference bound to it is null.
    park_for_good();
  }
}

[[gnu::noinline]] PyObject* call_method_or_park(PyObject* self, const char* name) {
  try {
    return PyObject_CallMethod(self, name, nullptr);
  } catch (...) {
    park_for_good();  // as in call_one_or_park
  }
}

// self.name() from a daemon thread the process may leave running at exit: host code may take the
// GIL again at any point of the call, and at exit that must park the thread here rather than
// unwind the caller's frames (their references would be dropped without the GIL, and the unwind
// would reach the binding that called them, which cannot translate it).
nb::object call_method_or_park_at_exit(nb::handle self, const char* name) {
  PyObject* result = call_method_or_park(self.ptr(), name);
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// A one-shot event for C++ waits. The GIL is released before the mutex is taken, on both sides,
// so a thread holding the mutex never waits for the GIL.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;

  void notify() {  // GIL held by the caller
    without_gil([&] {
      std::lock_guard<std::mutex> lock(m);
      set = true;
    });
    cv.notify_all();
  }
  // Waits until set or `also()` holds, with the GIL released. Wakes now and then (GIL held) so a
  // signal handler (Ctrl-C in the main thread) can interrupt the wait.
  template <typename F>
  void wait(F also) {
    for (;;) {
      const bool done = without_gil([&] {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 50ms, [&] { return set || also(); });
      });
      if (done) return;
      if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
  }
};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

}  // namespace

struct LoopThread::State {
  std::string name;
  // Host objects: touched only with the GIL held; released by stop (or by the exit hook).
  nb::object thread;
  nb::object loop;
  nb::object stop_future;
  nb::object start_error;
  unsigned long ident = 0;  // the loop thread's id, once running
  bool stop_requested = false;
  Signal started;                  // the loop runs (or startup failed)
  std::atomic<bool> finished{false};  // the loop has been closed

  ~State() {
    if (!thread.is_valid() && !loop.is_valid() && !stop_future.is_valid() &&
        !start_error.is_valid()) {
      return;
    }
    if (nb::detail::cleanup_guard guard{}) {
      thread.reset();
      loop.reset();
      stop_future.reset();
      start_error.reset();
    } else {  // the interpreter is gone: nothing to give the references back to
      (void)thread.release();
      (void)loop.release();
      (void)stop_future.release();
      (void)start_error.release();
    }
  }
};

namespace {

using State = LoopThread::State;

// Live loop threads of this binary. Touched only with the GIL held (the GIL is its lock).
struct Registry {
  std::vector<std::weak_ptr<State>> live;
  bool closed = false;  // the exit hook ran: no new loop threads
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: it may be used at exit
  return *r;
}

void forget(const State* st) {
  auto& live = registry().live;
  std::erase_if(live, [&](const std::weak_ptr<State>& w) {
    auto s = w.lock();
    return !s || s.get() == st;
  });
}

Coro loop_main(std::shared_ptr<State> st) {
  nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  nb::object stop = loop.attr("create_future")();
  st->loop = loop;
  st->stop_future = stop;
  st->ident = PyThread_get_thread_ident();
  if (st->stop_requested) stop.attr("set_result")(nb::none());
  st->started.notify();
  co_await stop;
  co_return nb::none();
}

void thread_main(std::shared_ptr<State> st) {
  try {
    nb::object runner = nb::module_::import_("asyncio").attr("Runner")();
    try {
      // A thread left running at exit (its task blocked in a call) parks there.
      call_or_park_at_exit(runner.attr("run"), loop_main(st).into_host("LoopThread.main"));
    } catch (abi::__forced_unwind&) {
      throw;  // the interpreter exits under this daemon thread: touch nothing of the host
    } catch (...) {
      st->finished = true;
      call_method_or_park_at_exit(runner, "close");
      throw;
    }
    st->finished = true;
    // Closing runs the loop again (async generators, the default executor): a thread left
    // running at exit may be there when the interpreter finalizes.
    call_method_or_park_at_exit(runner, "close");
  } catch (nb::python_error& e) {
    st->finished = true;
    if (!st->loop.is_valid()) {
      st->start_error = nb::borrow(e.value());
    } else {
      e.discard_as_unraisable(nb::str(("loop thread " + st->name).c_str()));
    }
  }
  st->loop.reset();
  st->stop_future.reset();
  st->started.notify();  // startup may have failed before the loop ran
}

void resolve_stop(nb::handle fut) {
  if (!nb::cast<bool>(fut.attr("done")())) fut.attr("set_result")(nb::none());
}

// How long the exit hook waits for each loop thread: one whose loop is blocked in a call is left
// to the process's end (it is a daemon) rather than holding the exit for as long as the call lasts.
constexpr double kExitJoinSeconds = 1.0;

// `join_timeout` < 0: wait until the thread ends. Returns false when it is still running.
bool stop_state(const std::shared_ptr<State>& st, double join_timeout = -1) {
  if (!st->stop_requested) {
    st->stop_requested = true;
    if (st->stop_future.is_valid() && !st->finished) {
      try {
        st->loop.attr("call_soon_threadsafe")(nb::cpp_function(&resolve_stop), st->stop_future);
      } catch (nb::python_error&) {
        // The loop is already closed: the thread is on its way out.
      }
    }
  }
  if (!st->thread.is_valid()) return true;
  if (st->ident == PyThread_get_thread_ident()) return true;  // cannot join itself; the hook will
  if (join_timeout >= 0) {
    st->thread.attr("join")(join_timeout);  // releases the GIL while it waits
    if (nb::cast<bool>(st->thread.attr("is_alive")())) {
      // Left to the process's end: nobody waits for it again (not even at finalization).
      st->thread.reset();
      return false;
    }
  } else {
    st->thread.attr("join")();
  }
  st->thread.reset();
  st->stop_future.reset();
  st->loop.reset();
  forget(st.get());
  return true;
}

// The worker threads that daemon threads (the loop threads above among them) started for
// asyncio.to_thread are daemons too, yet the host's exit joins every worker without a limit: one
// blocked in a call would hold the process forever. Each such worker gets about a second to end,
// as a loop thread does; one still busy then is let go of and left to the process's end. The
// host's own workers (non-daemon) are left to the host. Runs before the host's join: the exit
// hook is registered after it, and threading runs these hooks newest first.
void release_blocked_workers() {
  nb::object workers = nb::module_::import_("concurrent.futures.thread");
  nb::object queues = nb::getattr(workers, "_threads_queues", nb::none());
  if (queues.is_none()) return;
  nb::list daemons;
  for (nb::handle item : nb::list(queues.attr("items")())) {
    nb::object thread = item[0];
    if (truthy(thread.attr("daemon")) && truthy(thread.attr("is_alive")())) daemons.append(item);
  }
  if (nb::len(daemons) == 0) return;
  // As the host's own hook does next: idle workers see it and end at once.
  workers.attr("_shutdown") = true;
  for (nb::handle item : daemons) item[1].attr("put")(nb::none());
  for (nb::handle item : daemons) {
    nb::object thread = item[0];
    thread.attr("join")(kExitJoinSeconds);  // releases the GIL while it waits
    if (!truthy(thread.attr("is_alive")())) continue;
    queues.attr("pop")(thread, nb::none());
    get_logger("vorn_memory.threads")
        .warning("worker_thread_left_running thread_name=%s", thread.attr("name"));
  }
}

// Stops every live loop thread and waits for each about a second; runs before the interpreter
// joins non-daemon threads and finalizes. A thread still busy after that is left running and, if
// it wakes while the interpreter finalizes, parks (call_or_park_at_exit) instead of unwinding.
void stop_all() {
  Registry& reg = registry();
  reg.closed = true;
  std::vector<std::shared_ptr<State>> live;
  for (auto& w : reg.live) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) {
    try {
      if (!stop_state(s, kExitJoinSeconds)) {
        get_logger("vorn_memory.threads")
            .warning("loop_thread_left_running thread_name=%s", nb::str(s->name.c_str()));
      }
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(nb::str(("stopping loop thread " + s->name).c_str()));
    }
  }
  reg.live.clear();
  release_blocked_workers();
}

// In a child made by fork the parent's loop threads do not exist. Each is marked ended and let go
// of: stopping it would write a wake-up into the parent's loop (the child shares its self-pipe)
// and join a thread that was never this process's. Its loop and stop future are left unreleased;
// they belong to a thread whose frames the child never runs.
void forget_all_after_fork_in_child() {
  Registry& reg = registry();
  for (auto& w : reg.live) {
    auto st = w.lock();
    if (!st) continue;
    // Another thread may have held or waited on these at the fork.
    new (&st->started.m) std::mutex();
    new (&st->started.cv) std::condition_variable();
    st->stop_requested = true;
    st->finished = true;
    st->ident = 0;
    (void)st->loop.release();
    (void)st->stop_future.release();
    (void)st->start_error.release();
    st->thread.reset();
  }
  reg.live.clear();
}

}  // namespace

void register_exit_hook(nb::handle hook) {
  nb::module_ threading = nb::module_::import_("threading");
  if (nb::hasattr(threading, "_register_atexit")) threading.attr("_register_atexit")(hook);
  nb::module_::import_("atexit").attr("register")(hook);
}

namespace {

void ensure_exit_hook() {
  // Once per interpreter; the key is per binary since each binary keeps its own registry.
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!dict) throw std::runtime_error("no interpreter state dict");
  char key[64];
  std::snprintf(key, sizeof key, "vorn.loop_threads.exit_hook.%p", (void*)&registry());
  nb::handle d(dict);
  if (PyDict_GetItemString(dict, key)) return;
  nb::object hook = nb::cpp_function(&stop_all, nb::name("_stop_loop_threads"));
  // Its exit hook first, so this one (newer) runs before it joins the workers.
  nb::module_::import_("concurrent.futures.thread");
  register_exit_hook(hook);
  after_fork_in_child("vorn.loop_threads", "_forget_loop_threads_after_fork",
                      "In a forked child: forget the parent's loop threads.",
                      &forget_all_after_fork_in_child);
  d[key] = hook;
  registry().closed = false;  // a new interpreter (an embedder may run several in turn)
}

// Awaits any awaitable, so run_coroutine_threadsafe (which wants a coroutine) takes it.
Coro await_it(nb::object awaitable) {
  nb::object result = co_await std::move(awaitable);
  co_return result;
}

}  // namespace

void park_for_good() {
  for (;;) pause();
}

void restore_or_park(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the interpreter's exit unwinds out of it. Caught as `...`: the forced unwind has no
    // exception object, and a reference bound to it is null.
    park_for_good();
  }
}

void park_exit_unwinds_at_bindings() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    // Only an exception from outside C++ comes without an object: the exit's forced unwind,
    // caught by the binding's catch (...).
    if (!p) park_for_good();
    std::rethrow_exception(p);
  });
}

nb::object call_or_park_at_exit(nb::handle callable, nb::handle arg) {
  PyObject* result = call_one_or_park(callable.ptr(), arg.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

std::shared_ptr<LoopThread> LoopThread::start(const std::string& name, bool daemon) {
  if (interpreter_finalizing()) {
    throw std::runtime_error("cannot start a loop thread at interpreter exit");
  }
  ensure_exit_hook();
  if (registry().closed) {
    throw std::runtime_error("cannot start a loop thread at interpreter exit");
  }
  auto st = std::make_shared<State>();
  st->name = name;
  nb::object target = nb::cpp_function([st]() { thread_main(st); });
  st->thread = nb::module_::import_("threading")
                   .attr("Thread")(nb::arg("target") = target, nb::arg("name") = name,
                                   nb::arg("daemon") = daemon);
  target.reset();
  try {
    st->thread.attr("start")();
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter exits under this daemon thread: touch nothing of the host
  } catch (...) {
    st->thread.reset();  // drops the target and with it the thread's reference to st
    throw;
  }
  registry().live.push_back(st);
  try {
    st->started.wait([&] { return st->finished.load(); });
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter exits under this daemon thread: touch nothing of the host
  } catch (...) {
    stop_state(st);
    throw;
  }
  if (st->start_error.is_valid()) {
    nb::object err = std::move(st->start_error);
    stop_state(st);
    raise(err);
  }
  std::shared_ptr<LoopThread> lt(new LoopThread());
  lt->state_ = std::move(st);
  return lt;
}

nb::object LoopThread::loop() const {
  return state_->loop.is_valid() ? state_->loop : nb::none();
}

bool LoopThread::alive() const { return state_->loop.is_valid() && !state_->finished; }

const std::string& LoopThread::name() const { return state_->name; }

nb::object LoopThread::submit(nb::object awaitable) {
  State& st = *state_;
  if (!alive() || st.stop_requested) {
    throw std::runtime_error(("loop thread '" + st.name + "' is not running").c_str());
  }
  nb::module_ asyncio = nb::module_::import_("asyncio");
  nb::object coro = nb::cast<bool>(asyncio.attr("iscoroutine")(awaitable))
                        ? std::move(awaitable)
                        : await_it(std::move(awaitable)).into_host("LoopThread.submit");
  try {
    return asyncio.attr("run_coroutine_threadsafe")(coro, st.loop);
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter exits under this daemon thread: touch nothing of the host
  } catch (...) {
    coro.attr("close")();  // never scheduled: no "never awaited" noise
    throw;
  }
}

nb::object LoopThread::run(nb::object awaitable) {
  std::shared_ptr<State> st = state_;
  if (st->ident == PyThread_get_thread_ident()) {
    throw std::runtime_error("LoopThread.run() called from the loop's own thread");
  }
  nb::object fut = submit(std::move(awaitable));
  auto done = std::make_shared<Signal>();
  fut.attr("add_done_callback")(nb::cpp_function([done](nb::handle) { done->notify(); }));
  try {
    done->wait([&] { return st->finished.load(); });
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter exits under this daemon thread: touch nothing of the host
  } catch (...) {
    call_method_or_park_at_exit(fut, "cancel");
    throw;
  }
  // The future is host code: a daemon caller woken just before the exit may be in it as the
  // interpreter finalizes.
  if (!truthy(call_method_or_park_at_exit(fut, "done"))) {  // the loop went away under us
    call_method_or_park_at_exit(fut, "cancel");
    throw std::runtime_error(("loop thread '" + st->name + "' stopped").c_str());
  }
  return call_method_or_park_at_exit(fut, "result");
}

void LoopThread::stop() { stop_state(state_); }

LoopThread::~LoopThread() {
  if (!state_) return;
  if (nb::detail::cleanup_guard guard{}) {
    try {
      stop_state(state_);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(nb::str(("stopping loop thread " + state_->name).c_str()));
    } catch (...) {
    }
  }
}

}  // namespace host
