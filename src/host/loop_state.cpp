#include "host/loop_state.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "host/calls.hpp"
#include "host/errors.hpp"
#include "host/fork.hpp"
#include "host/function.hpp"
#include "host/logging.hpp"
#include "host/own_tasks.hpp"
#include "host/semantics.hpp"
#include "host/text.hpp"

namespace host {

namespace {

using namespace nb::literals;

constexpr const char* kModule = "asyncio";  // the wrappers live on asyncio's loops
constexpr const char* kStatesAttr = "_vorn_loop_states";
constexpr const char* kGenerationAttr = "_vorn_loop_states_fork_generation";
constexpr const char* kDrainingAttr = "_vorn_loop_state_draining";
constexpr const char* kCallbacksAttr = "_vorn_loop_state_callbacks";
constexpr const char* kDrainFailed = "loop_state_drain_failed key=%s error_type=%s";

nb::object loop_dict_entry(nb::handle loop, const char* name) {
  nb::object d = nb::getattr(loop, "__dict__", nb::none());
  if (d.is_none()) return nb::object();
  return dict_item(d, name);
}

// ---- loop close --------------------------------------------------------------------------------

// Runs `work` (which runs a stopped loop) here, or - when this thread runs another loop, which
// forbids running a second one - on a helper thread this one waits for.
void on_stopped_loop(std::function<void()> work) {
  if (cached_attr("asyncio", "_get_running_loop")().is_none()) {
    work();
    return;
  }
  // Shared with the helper: a wait interrupted here (KeyboardInterrupt) leaves it valid state.
  struct Job {
    std::function<void()> work;
    std::exception_ptr failure;
  };
  auto job = std::make_shared<Job>(Job{std::move(work), nullptr});
  nb::object target = nb::cpp_function([job]() {
    try {
      job->work();
    } catch (...) {
      job->failure = std::current_exception();
    }
  });
  nb::object helper =
      cached_attr("threading", "Thread")(nb::arg("target") = target,
                                         nb::arg("name") = "vorn-memory-loop-close",
                                         nb::arg("daemon") = true);
  helper.attr("start")();
  helper.attr("join")();
  if (job->failure) std::rethrow_exception(job->failure);
}

// Runs when the owner closes the loop. The wrapper holds its state as bound arguments of a
// functools.partial, so the loop -> wrapper -> loop cycle stays visible to the collector.
nb::object close_with_callbacks(Args& a) {
  nb::handle loop = a[0], earlier = a[1];
  const bool had_own_close = !truthy(a[2]);  // close came from the loop's type
  nb::handle callbacks_attr = a[3], patched_attr = a[4], logger = a[5], skip_message = a[6],
             runner = a[7];

  if (had_own_close) {
    if (loop_dict_entry(loop, "close").is_valid()) nb::delattr(loop, "close");
  } else {
    nb::setattr(loop, "close", earlier);
  }
  nb::setattr(loop, patched_attr, nb::bool_(false));

  nb::object callbacks = nb::getattr(loop, callbacks_attr, nb::none());
  const bool has_callbacks = !callbacks.is_none() && nb::len(callbacks) > 0;
  if (truthy(loop.attr("is_running")())) {
    if (has_callbacks) logger.attr("warning")(skip_message);
    earlier();
    return nb::none();
  }
  nb::list batch;
  if (has_callbacks) {
    batch = nb::borrow<nb::list>(nb::steal(PySequence_List(callbacks.ptr())));
    if (!batch.is_valid()) throw nb::python_error();
    callbacks.attr("clear")();
  }
  on_stopped_loop([loop = nb::borrow(loop), batch, runner = nb::borrow(runner),
                   logger = nb::borrow(logger)] {
    finish_own_work(loop);
    for (nb::handle callback : batch) runner(loop, callback, "logger"_a = logger);
  });

  // A callback may register again while the batch runs, arming a wrapper over the close we just
  // restored; going through the loop's current close runs those late callbacks before closing.
  nb::object current = loop_dict_entry(loop, "close");
  const bool rearmed = had_own_close ? current.is_valid() : !current.is(earlier);
  if (rearmed) {
    loop.attr("close")();
  } else {
    earlier();
  }
  return nb::none();
}

nb::object close_wrapper_function() {
  std::vector<Param> params;
  for (const char* name :
       {"loop", "earlier_close", "earlier_close_on_loop", "callbacks_attr", "patched_attr",
        "logger", "skip_warning_message", "run_cleanup_callback_on_loop"}) {
    params.push_back(Param{name});
  }
  return make_function(
      FunctionSpec{.name = "close_with_registered_runtime_cleanup",
                   .module = kModule,
                   .doc = "Run the loop's registered clean-up callbacks, then close the loop.",
                   .params = std::move(params)},
      close_with_callbacks);
}

// ---- loop-bound state --------------------------------------------------------------------------

Logger logger() { return get_logger("vorn_memory.loop_state"); }

// owner._vorn_loop_states: {loop: {key: [state, drain, drain_timeout]}}, the loops held weakly.
// States made before a fork belong to the parent (its HTTP clients, its engine lease): a child
// that runs a loop it inherited starts over with none, and the parent's are kept, never drained.
nb::object states_of(nb::handle owner, bool create) {
  nb::object states = nb::getattr(owner, kStatesAttr, nb::none());
  const std::uint64_t generation = fork_generation();
  if (!states.is_none() &&
      nb::cast<std::uint64_t>(nb::getattr(owner, kGenerationAttr, nb::int_(0))) != generation) {
    keep_inherited(states);
    nb::delattr(owner, kStatesAttr);
    states = nb::none();
  }
  if (!states.is_none() || !create) return states;
  nb::object fresh = cached_attr("weakref", "WeakKeyDictionary")();
  // Making the dictionary runs host code: another thread's first use may have set one meanwhile,
  // and replacing it would orphan that thread's states (never drained).
  states = nb::getattr(owner, kStatesAttr, nb::none());
  if (!states.is_none()) return states;
  nb::setattr(owner, kGenerationAttr, nb::int_(generation));
  nb::setattr(owner, kStatesAttr, fresh);
  return fresh;
}

nb::object entries_of(nb::handle owner, nb::handle loop) {
  nb::object states = states_of(owner, false);
  if (states.is_none()) return nb::none();
  return states.attr("get")(loop, nb::none());
}

WhenOwnerGoes when_owner_goes(nb::handle entry) {
  if (nb::len(entry) < 4) return WhenOwnerGoes::kDrainAtLoopClose;
  return static_cast<WhenOwnerGoes>(nb::cast<int>(entry[3]));
}

// Runs one state's drain on the running loop; an ordinary failure is logged, not raised.
Coro drain_entry(nb::object key, nb::object entry) {
  nb::object drain = entry[1], timeout = entry[2];
  if (drain.is_none()) co_return nb::none();
  nb::object failure;
  try {
    nb::object pending = drain(entry[0]);
    if (is_awaitable(pending)) {
      if (!timeout.is_none()) pending = cached_attr("asyncio", "wait_for")(pending, timeout);
      co_await std::move(pending);
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // cancellation and exit requests pass
    failure = nb::borrow(e.value());
  }
  if (failure.is_valid()) logger().warning(kDrainFailed, key, host::type_name(failure));
  co_return nb::none();
}

// Drains every state `owner` kept for the closing loop, newest first, then drops them. The loop's
// callback holds the states themselves: an owner collected before its loop closes (one replaced
// by a later build, say) still has its states drained, so no HTTP client or lease is left open.
Coro drain_owner(nb::object owner_ref, nb::object loop, nb::object entries,
                 std::uint64_t generation) {
  // A child closing a loop it inherited: the parent's states are not its to release.
  if (generation != fork_generation()) co_return nb::none();
  nb::setattr(loop, kDrainingAttr, nb::bool_(true));
  nb::list keys(entries.attr("keys")());
  keys.reverse();
  for (nb::handle key : keys) {
    nb::object entry = entries.attr("get")(key, nb::none());
    if (entry.is_none()) continue;
    co_await drain_entry(nb::borrow(key), entry);
    // Dropped after its drain: a drain that still needs another state of the loop finds it.
    entries.attr("pop")(key, nb::none());
  }
  nb::object owner = owner_ref();
  nb::object states = owner.is_none() ? nb::object(nb::none()) : states_of(owner, false);
  // Only this registration's states: a later use of the loop during its close has its own.
  if (!states.is_none() && states.attr("get")(loop, nb::none()).is(entries)) {
    states.attr("pop")(loop, nb::none());
  }
  co_return nb::none();
}

nb::object drain_runner() {
  return make_function(
      FunctionSpec{.name = "_drain_loop_states_on_loop",
                   .module = kModule,
                   .doc = "Drain one owner's states to completion on the stopped loop.",
                   .params = {Param{"loop"}, Param{"callback"},
                              Param{"logger", ParamKind::KeywordOnly}}},
      [](Args& a) -> nb::object {
        try {
          a[0].attr("run_until_complete")(a[1]());
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_Exception)) throw;
          Logger(a[2]).warning(kDrainFailed, "*", host::type_name(e.value()));
        }
        return nb::none();
      });
}

bool any_drain(nb::handle entries) {
  for (nb::handle entry : list_copy(entries.attr("values")())) {
    if (!nb::object(entry[1]).is_none()) return true;
  }
  return false;
}

// The loop's close callback that drains `entries`, which stays the same object for its life.
void remove_callback(nb::handle loop, nb::handle entries) {
  nb::object callbacks = nb::getattr(loop, kCallbacksAttr, nb::none());
  if (callbacks.is_none()) return;
  for (nb::handle callback : list_copy(callbacks)) {
    nb::object args = nb::getattr(callback, "args", nb::none());
    if (PyTuple_Check(args.ptr()) && nb::len(args) >= 3 && nb::object(args[2]).is(entries)) {
      callbacks.attr("remove")(callback);
      return;
    }
  }
}

// On the running loop, as its owner goes: releases the states the owner built, newest first,
// and lets go of those it was handed. A release cut short stays for the loop's close.
Coro release_entries(nb::object entries) {
  nb::list keys(entries.attr("keys")());
  keys.reverse();
  for (nb::handle key : keys) {
    nb::object entry = entries.attr("get")(key, nb::none());
    if (entry.is_none()) continue;
    const WhenOwnerGoes when = when_owner_goes(entry);
    if (when == WhenOwnerGoes::kDrainAtLoopClose) continue;
    if (when == WhenOwnerGoes::kRelease) co_await drain_entry(nb::borrow(key), entry);
    entries.attr("pop")(key, nb::none());
  }
  co_return nb::none();
}

Coro release_collected_owner(nb::object loop, nb::object entries) {
  co_await release_entries(entries);
  if (!any_drain(entries)) remove_callback(loop, entries);
  co_return nb::none();
}

// Runs when an owner is collected: a long-lived loop would otherwise keep the callback and the
// states of every owner it ever served until it closes. What it was handed is let go at once;
// what it built is released on its loop while that runs (an own task, so a loop's owner leaving
// it lets the release finish); pending work stays for the close. An owner left with nothing to
// drain is forgotten.
nb::object forget_collected_owner(Args& a) {
  try {
    // A child collecting an owner it inherited: the parent's states are not its to release.
    if (nb::cast<std::uint64_t>(a[2]) != fork_generation()) return nb::none();
    nb::object loop = a[0]();
    nb::object entries = nb::borrow(a[1]);
    if (loop.is_none()) return nb::none();
    bool own = false;
    for (nb::handle item : list_copy(entries.attr("items")())) {
      const WhenOwnerGoes when = when_owner_goes(item[1]);
      if (when == WhenOwnerGoes::kLetGo) entries.attr("pop")(item[0], nb::none());
      if (when == WhenOwnerGoes::kRelease) own = true;
    }
    if (own && !truthy(loop.attr("is_closed")()) && truthy(loop.attr("is_running")())) {
      nb::object start = make_function(
          FunctionSpec{.name = "_release_collected_owner",
                       .module = kModule,
                       .doc = "Release a collected owner's own states on its running loop.",
                       .params = {Param{"loop"}, Param{"entries"}}},
          [](Args& s) -> nb::object {
            own_task(release_collected_owner(s[0], s[1]).into_host("_release_collected_owner"));
            return nb::none();
          });
      // An empty context: the collection may run anywhere, inside any caller's context.
      loop.attr("call_soon_threadsafe")(start, loop, entries,
                                        "context"_a = cached_attr("contextvars", "Context")());
      return nb::none();
    }
    if (!any_drain(entries)) remove_callback(loop, entries);
  } catch (nb::python_error& e) {  // inside the collector: nothing may escape
    logger().debug("loop_state_forget_failed error_type=%s", host::type_name(e.value()));
  }
  return nb::none();
}

void register_drain(nb::handle owner, nb::handle loop, nb::handle entries) {
  nb::object forget = make_function(
      FunctionSpec{.name = "_forget_collected_owner",
                   .module = kModule,
                   .doc = "Drop a collected owner's loop callback when no state of it drains.",
                   .params = {Param{"loop_ref"}, Param{"entries"}, Param{"fork_generation"},
                              Param{"owner_ref"}}},
      forget_collected_owner);
  nb::object owner_ref = cached_attr("weakref", "ref")(
      owner, cached_attr("functools", "partial")(forget, cached_attr("weakref", "ref")(loop),
                                                 entries, nb::int_(fork_generation())));
  nb::object drain = make_async_function(
      FunctionSpec{.name = "_drain_loop_states",
                   .module = kModule,
                   .doc = "Drain the states one owner keeps for a closing loop.",
                   .params = {Param{"owner_ref"}, Param{"loop"}, Param{"entries"},
                              Param{"fork_generation"}}},
      [](Args a) { return drain_owner(a[0], a[1], a[2], nb::cast<std::uint64_t>(a[3])); });
  nb::object callback = cached_attr("functools", "partial")(drain, owner_ref, loop, entries,
                                                            nb::int_(fork_generation()));
  LoopCloseHook hook{nb::borrow(logger().handle()), nb::str(kCallbacksAttr),
                     nb::str("_vorn_loop_state_close_patched"),
                     nb::str("Skipping the loop states' drain during loop.close because the loop "
                             "is still running"),
                     drain_runner(), /*newest_first=*/true};
  on_loop_close(loop, callback, hook);
}

}  // namespace

void on_loop_close(nb::handle loop, nb::handle callback, const LoopCloseHook& hook) {
  nb::object callbacks = nb::getattr(loop, hook.callbacks_attr, nb::none());
  if (callbacks.is_none()) {
    callbacks = nb::list();
    nb::setattr(loop, hook.callbacks_attr, callbacks);
  }
  if (!callback.is_valid()) {
    // Only the wrapping is asked for.
  } else if (hook.newest_first) {
    callbacks.attr("insert")(0, callback);
  } else {
    callbacks.attr("append")(callback);
  }
  if (truthy(nb::getattr(loop, hook.patched_attr, nb::bool_(false)))) return;

  nb::object earlier = loop.attr("close");
  const bool earlier_on_loop = loop_dict_entry(loop, "close").is_valid();
  nb::object wrapper = cached_attr("functools", "partial")(
      close_wrapper_function(), loop, earlier, nb::bool_(earlier_on_loop), hook.callbacks_attr,
      hook.patched_attr, hook.logger, hook.skip_warning_message, hook.runner);
  nb::setattr(loop, "close", wrapper);
  nb::setattr(loop, hook.patched_attr, nb::bool_(true));
}

nb::object loop_state(nb::handle owner, const LoopStateKind& kind, nb::handle loop) {
  nb::object states = states_of(owner, true);
  nb::object entries = states.attr("get")(loop, nb::none());
  if (!entries.is_none()) {
    nb::object entry = dict_item(entries, kind.key);
    if (entry.is_valid()) return entry[0];
  }
  nb::object state = kind.make(loop);
  // make() runs host code: look again, another caller of this loop may have made one meanwhile.
  entries = states.attr("get")(loop, nb::none());
  const bool first_on_loop = entries.is_none();
  if (first_on_loop) {
    entries = nb::dict();
  } else {
    nb::object entry = dict_item(entries, kind.key);
    if (entry.is_valid()) return entry[0];
  }
  nb::object drain = kind.drain.is_valid() ? kind.drain : nb::object(nb::none());
  nb::object timeout = kind.drain_timeout.is_valid() ? kind.drain_timeout : nb::object(nb::none());
  entries[kind.key] =
      nb::make_tuple(state, drain, timeout, nb::int_(static_cast<int>(kind.when_owner_goes)));
  if (first_on_loop) {
    // Registered before it is recorded: a loop that refuses the hook keeps no state either.
    register_drain(owner, loop, entries);
    states[loop] = entries;
  }
  return state;
}

nb::object loop_state(nb::handle owner, const LoopStateKind& kind) {
  return loop_state(owner, kind, cached_attr("asyncio", "get_running_loop")());
}

nb::object find_loop_state(nb::handle owner, const char* key, nb::handle loop) {
  nb::object entries = entries_of(owner, loop);
  if (entries.is_none()) return nb::object();
  nb::object entry = dict_item(entries, key);
  return entry.is_valid() ? nb::object(entry[0]) : nb::object();
}

nb::list loop_states(nb::handle owner, const char* key) {
  nb::list out;
  nb::object states = states_of(owner, false);
  if (states.is_none()) return out;
  for (nb::handle item : nb::list(states.attr("items")())) {
    nb::object entry = dict_item(item[1], key);
    if (entry.is_valid()) out.append(nb::make_tuple(item[0], entry[0]));
  }
  return out;
}

void drop_loop_state(nb::handle owner, const char* key, nb::handle loop) {
  nb::object entries = entries_of(owner, loop);
  if (!entries.is_none()) entries.attr("pop")(key, nb::none());
}

void release_on_loop_close(nb::handle owner, const char* key, nb::handle callback,
                           nb::handle loop, WhenOwnerGoes when_owner_goes) {
  nb::object held = nb::borrow(callback);
  loop_state(owner,
             {.key = key,
              .make = [&held](nb::handle) { return held; },
              .drain = cached_attr("operator", "methodcaller")("__call__"),
              .when_owner_goes = when_owner_goes},
             loop);
}

Coro release_with_owner(nb::object owner) {
  nb::object loop = cached_attr("asyncio", "get_running_loop")();
  nb::object entries = entries_of(owner, loop);
  if (entries.is_none()) co_return nb::none();
  co_await release_entries(entries);
  // Nothing left here: the owner's next use on this loop registers afresh.
  nb::object states = states_of(owner, false);
  if (nb::len(entries) == 0 && !states.is_none() &&
      states.attr("get")(loop, nb::none()).is(entries)) {
    states.attr("pop")(loop, nb::none());
    remove_callback(loop, entries);
  }
  co_return nb::none();
}

bool loop_is_draining(nb::handle loop) {
  return loop_dict_entry(loop, kDrainingAttr).is_valid();
}

Coro run_blocking(nb::object fn, nb::tuple args) {
  nb::object loop = cached_attr("asyncio", "get_running_loop")();
  // asyncio.run shuts the default executor down before it closes the loop: a task that runs in
  // between (one re-created while the others were cancelled) has no worker thread either.
  if (loop_is_draining(loop) ||
      truthy(nb::getattr(loop, "_executor_shutdown_called", nb::bool_(false)))) {
    co_return fn(*args);
  }
  nb::list all;
  all.append(fn);
  for (nb::handle arg : args) all.append(arg);
  nb::object pending = cached_attr("asyncio", "to_thread")(*nb::tuple(all));
  co_return co_await std::move(pending);
}

}  // namespace host
