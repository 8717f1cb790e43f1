// Host threads that run their own event loop. The GIL is held only while host code runs; waits
// release it. Every live loop thread is stopped and joined by a process-exit hook.
#pragma once

#include <memory>
#include <string>

#include "host/common.hpp"

namespace host {

class LoopThread {
 public:
  // Starts a named threading.Thread running a new event loop; returns when the loop runs.
  static std::shared_ptr<LoopThread> start(const std::string& name, bool daemon = true);

  nb::object loop() const;
  bool alive() const;
  // Runs an awaitable on the thread's loop and waits for it with the GIL released;
  // returns its result or raises its exception in the calling thread.
  nb::object run(nb::object awaitable);
  // Schedules an awaitable; returns the concurrent.futures.Future.
  nb::object submit(nb::object awaitable);
  // Stops the loop, closes it and joins the thread; idempotent.
  void stop();

  ~LoopThread();

 private:
  LoopThread() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace host
