// State that belongs to one event loop (a lock, a flush task, an HTTP client, a lease on an
// engine), kept in one place for every owner:
//
//   nb::object lock = host::loop_state(self, {.key = "init_lock", .make = [](nb::handle) {
//     return host::cached_attr("asyncio", "Lock")(); }});
//
// The state is made on first use in a loop and found again by that loop; when the loop's owner
// closes it, each state's drain runs on the loop (pending work is written there, bounded by the
// drain's time limit), then the state is dropped. States drain in the reverse order of their
// making, so a state made later (a batch of writes) drains while what it relies on (the client's
// engine) is still there. Several threads may each run their own loop: each loop only ever sees
// its own states.
#pragma once

#include <functional>

#include "host/common.hpp"
#include "host/coro.hpp"

namespace host {

// ---- loop close --------------------------------------------------------------------------------

// Where a registry of close callbacks lives on a loop, and how its callbacks run.
struct LoopCloseHook {
  nb::object logger;                // where a callback's failure is reported
  nb::object callbacks_attr;        // text: the loop attribute holding the callback list
  nb::object patched_attr;          // text: the loop attribute marking the wrapped close
  nb::object skip_warning_message;  // text: logged when close is called on a running loop
  nb::object runner;                // runner(loop, callback, logger=...) on the stopped loop
  bool newest_first = false;        // callbacks run in the reverse order of their registration
};

// Runs `callback` through `hook.runner` when the loop's owner closes `loop`: the loop's close is
// wrapped once per registry, and the wrapper restores it before closing. Without a callback
// (an invalid handle) only the wrapping is done.
//
// Every wrapper, on a stopped loop, first finishes the library's own work left on it
// (host::finish_own_work), so nothing bound to the loop is released under a write still running.
// A close called from a thread that runs another loop (a runner closing a loop another thread
// ran) does this, and runs the callbacks, on a helper thread, since the closing thread cannot
// run a second loop itself.
void on_loop_close(nb::handle loop, nb::handle callback, const LoopCloseHook& hook);

// ---- loop-bound state --------------------------------------------------------------------------

// What becomes of a state when its owner is closed (release_with_owner) or collected while the
// loop goes on. Whoever built a resource owns its close: a resource the owner built goes with it;
// one it was handed (a store several clients share, the host's model) is never closed by it.
enum class WhenOwnerGoes {
  kDrainAtLoopClose,  // pending work: drained when the loop closes
  kRelease,           // the owner's own resource: drained on the running loop, then dropped
  kLetGo,             // a resource another owner built: dropped undrained
};

struct LoopStateKind {
  const char* key;                                  // one state of this kind per owner and loop
  std::function<nb::object(nb::handle loop)> make;  // called on first use in a loop
  nb::object drain{};          // drain(state) -> awaitable or None, run on the closing loop
  nb::object drain_timeout{};  // seconds (None or invalid: no limit) for an awaitable drain
  WhenOwnerGoes when_owner_goes = WhenOwnerGoes::kDrainAtLoopClose;
};

// The state `owner` keeps for `loop` under `kind.key`, made on first use there.
nb::object loop_state(nb::handle owner, const LoopStateKind& kind, nb::handle loop);
// The same for the running loop.
nb::object loop_state(nb::handle owner, const LoopStateKind& kind);
// The state `owner` keeps for `loop` under `key`; an invalid object when there is none.
nb::object find_loop_state(nb::handle owner, const char* key, nb::handle loop);
// Every (loop, state) pair `owner` keeps under `key`, in no particular order.
nb::list loop_states(nb::handle owner, const char* key);
// Drops the state without draining it.
void drop_loop_state(nb::handle owner, const char* key, nb::handle loop);

// Runs `callback()` (awaiting what it returns) when `loop` closes, once per owner, key and loop:
// the release of resources that belong to each loop the owner used. `when_owner_goes` says
// whether the owner built what the callback releases.
void release_on_loop_close(nb::handle owner, const char* key, nb::handle callback,
                           nb::handle loop,
                           WhenOwnerGoes when_owner_goes = WhenOwnerGoes::kDrainAtLoopClose);

// The owner is closed: on the running loop its own resources are released now and what it was
// handed is let go, so a long-lived loop keeps nothing of it; its pending work still drains at the
// loop's close. The same happens on its running loops when an owner is collected. States of other
// loops stay for those loops.
Coro release_with_owner(nb::object owner);

// True while `loop` runs the drains of its close: its default executor is already shut down.
bool loop_is_draining(nb::handle loop);

// fn(*args) off the loop in the loop's worker threads; once those are shut down (the loop's
// owner on its way out, or the loop's close drain), in the calling thread.
Coro run_blocking(nb::object fn, nb::tuple args);

}  // namespace host
