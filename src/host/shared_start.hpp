// Start-up work that many callers share (building an engine, a guardrail, checking a key). The
// work belongs to the library, not to the caller that happened to come first:
//
//   nb::object engine = co_await host::shared_start(self, "engine", build, "vorn-engine-build");
//
// - One attempt at a time per owner and key: the blocking `work()` runs in a thread of its own,
//   outside every caller's event loop, so it outlives the loop of the caller that started it.
// - Every caller, on any loop or thread, waits for the same attempt; giving up (a time-out, a
//   cancellation, a loop that closes) ends only that caller's wait, never the attempt.
// - A result is kept for every later caller. An error reaches the callers of that attempt and is
//   kept until the next caller, who starts a new attempt.
// - A hung attempt holds its one thread; later callers wait on it instead of adding threads.
#pragma once

#include <string>

#include "host/common.hpp"
#include "host/coro.hpp"

namespace host {

Coro shared_start(nb::object owner, std::string key, nb::object work, std::string thread_name);

// How many callers joined the attempt under `key` and have not yet taken its outcome (a caller
// whose loop has not run since the attempt finished still counts). What the attempt built is still
// wanted while this is not zero, whoever else lets go of it.
long long shared_start_waiters(nb::handle owner, const char* key);

// The kept result of a finished, successful attempt; an invalid object otherwise.
nb::object shared_start_result(nb::handle owner, const char* key);

// Forgets what is kept under `key` (only when it is `result`, if given): the next caller starts a
// new attempt. An attempt still running finishes for the callers already waiting on it. The caller
// holds shared_state_lock(owner), so the decision and what goes with it are one step.
void forget_shared_start(nb::handle owner, const char* key, nb::handle result = nb::handle());

// The owner's thread lock over its shared start-up state (a threading.Lock, made once). Hold it
// with host::HeldLock, which releases the GIL while it waits.
nb::object shared_state_lock(nb::handle owner);

}  // namespace host
