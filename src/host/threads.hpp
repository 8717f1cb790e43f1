// Host threads that run their own event loop. The GIL is held only while host code runs; waits
// release it. Every live loop thread is stopped by a process-exit hook, before the interpreter
// finalizes, which waits about a second for each: one whose loop is blocked in a call is left to
// the process's end, and parks if it wakes while the interpreter finalizes.
#pragma once

#include <cxxabi.h>

#include <memory>
#include <string>
#include <type_traits>

#include "host/common.hpp"

namespace host {

// Seconds of the process's steady clock: one clock for every loop and thread (loop.time()
// differs between loops).
double monotonic_seconds();

class LoopThread {
 public:
  // Starts a named threading.Thread running a new event loop; returns when the loop runs.
  // Raises RuntimeError once the interpreter is exiting.
  static std::shared_ptr<LoopThread> start(const std::string& name, bool daemon = true);

  nb::object loop() const;  // None once stopped
  bool alive() const;
  const std::string& name() const;
  // Runs an awaitable on the thread's loop and waits for it with the GIL released;
  // returns its result or raises its exception in the calling thread. Must not be called from
  // the loop's own thread (that would wait for itself).
  nb::object run(nb::object awaitable);
  // Schedules an awaitable; returns the concurrent.futures.Future.
  nb::object submit(nb::object awaitable);
  // Stops the loop (cancelling what still runs on it), closes it and joins the thread;
  // idempotent. From the loop's own thread it only asks the loop to stop.
  void stop();

  ~LoopThread();

  struct State;  // shared with the thread and the exit hook (threads.cpp)

 private:
  LoopThread() = default;
  std::shared_ptr<State> state_;
};

// ---- daemon threads at interpreter exit ---------------------------------------------------------
//
// A daemon thread that takes the GIL while the interpreter finalizes is ended by hosts before 3.14
// with a forced unwind of its stack (pthread_exit): the library frames above would drop host
// references into a finalized interpreter (a crash at exit), and one restoring the GIL in a
// destructor would end the process (std::terminate). The calls below take the GIL back, or hand
// control to host code, in a frame with nothing to unwind, and park such a thread there for the
// rest of the process instead, holding no lock, as newer hosts do themselves.

[[noreturn]] void park_for_good();

// PyEval_RestoreThread(state), parking the thread instead of unwinding it.
void restore_or_park(PyThreadState* state);

// Runs `hook` when the process exits: among threading's exit hooks, before it waits for the
// host's non-daemon threads, and through atexit where that private hook is missing (so a hook may
// run twice and must be idempotent).
void register_exit_hook(nb::handle hook);

// From the process's exit on, a thread the interpreter would end with a forced unwind (one that
// wants the GIL while it finalizes) parks instead while any frame of this binary is on its stack;
// any other thread ends as the interpreter ends it. Registers the exit hook that arranges it. Once
// per binary, when the module loads.
void park_threads_ended_at_exit();

// `callable(arg)` from a daemon thread the process may leave running at exit. For its long calls
// (a run, a wait); its other calls must be short enough for the exit hook's bounded wait.
nb::object call_or_park_at_exit(nb::handle callable, nb::handle arg);

// The last resort for a forced unwind the calls above did not stop: one that reaches a function
// bound in this binary (the frames above it unwound) parks the thread there, as a binding can
// neither translate nor end it. Registered once per binary, after the module's own exception
// translators, since the newest is asked first and theirs would rethrow the unwind's empty
// exception pointer.
void park_exit_unwinds_at_bindings();

// f() with the GIL released (long C++ work, a blocking wait), in place of a scoped release whose
// destructor would take the GIL back. Should f() itself take the GIL while the interpreter
// finalizes, the thread parks here once f's own frames are unwound.
template <typename F>
decltype(auto) without_gil(F&& f) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      restore_or_park(state);
    } else {
      decltype(auto) result = f();
      restore_or_park(state);
      return result;
    }
  } catch (...) {
    // f's own exception, or the exit's forced unwind should f have taken the GIL: either way
    // the GIL comes back here, and at exit the thread parks in restore_or_park. (Not caught as
    // abi::__forced_unwind&: the forced unwind has no object to bind that reference to.)
    restore_or_park(state);
    throw;
  }
}

}  // namespace host
