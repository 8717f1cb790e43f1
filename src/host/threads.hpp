// Host threads that run their own event loop. The GIL is held only while host code runs; waits
// release it. Every live loop thread is stopped by a process-exit hook, before the interpreter
// finalizes, which waits about a second for each: one whose loop is blocked in a call is left to
// the process's end, and parks if it wakes while the interpreter finalizes.
#pragma once

#include <memory>
#include <string>

#include "host/common.hpp"

namespace host {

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

// Calls `callable(arg)` from a daemon thread that the process may leave running at exit. Should
// the interpreter finalize during the call, hosts before 3.14 end the thread by unwinding its
// stack (pthread_exit) without the GIL: the library frames above would then drop host references
// into a finalized interpreter and crash the exit. Such a thread is parked here for the rest of
// the process instead, as newer hosts do themselves. For the long calls of a daemon thread (a
// run, a wait); its other calls must be short enough for the exit hook's bounded wait.
nb::object call_or_park_at_exit(nb::handle callable, nb::handle arg);

}  // namespace host
