// The engine's lifecycle: construction, one shared build, and release when the last loop that
// used it closes.
#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "host/context_vars.hpp"
#include "host/host.hpp"
#include "host/own_tasks.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/inherited_connections.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"
#include "vorn_memory/backends/mem0/config_errors.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "host/held_lock.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

using namespace nb::literals;

namespace {

host::Coro touch_on_engine(nb::object self, nb::object memory_ids, nb::object retrieved_at) {
  co_await self.attr("_ensure_initialized")();
  nb::object store = self.attr("client").attr("vector_store");
  nb::object touch = support::attr_or_none(store, "touch_retrieved_at_many");
  if (!support::is_callable(touch)) co_return nb::none();
  // Also from a closing loop's drain, whose worker threads are gone.
  co_await host::run_blocking(touch, nb::make_tuple(memory_ids, retrieved_at));
  co_return nb::none();
}

}  // namespace

host::Coro touch_retrieved_at(nb::object self, nb::object memory_ids, nb::object retrieved_at) {
  if (memory_ids.is_none() || !host::truthy(memory_ids)) co_return nb::none();
  // The flush runs beside the operations, after a close too: it holds its engine as they do.
  co_return co_await engine_call(self, touch_on_engine(self, memory_ids, retrieved_at).into_host());
}

nb::object link_or_none(nb::handle current, const char* name) {
  PyObject* value = PyObject_GetAttrString(current.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_RuntimeError))
    throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

bool extend_from_container(nb::handle current, nb::list& stack) {
  if (PyDict_Check(current.ptr()) || host::is_mapping(current)) {
    for (nb::handle v : current.attr("values")()) stack.append(v);
    return true;
  }
  if (PyList_Check(current.ptr()) || PyTuple_Check(current.ptr()) ||
      PyAnySet_Check(current.ptr())) {
    for (nb::handle v : current) stack.append(v);
    return true;
  }
  return false;
}

void extend_from_attributes(nb::handle current, nb::list& stack) {
  for (const char* name : kChildAttrs) {
    nb::object v = link_or_none(current, name);
    if (!v.is_none()) stack.append(v);
  }
  for (const char* name : kSequenceAttrs) {
    nb::object v = link_or_none(current, name);
    if (host::truthy(v)) {
      for (nb::handle item : v) stack.append(item);
    }
  }
}

// Depth first over an explicit stack, each object once by identity: deep or cyclic graphs end.
nb::list cleanup_candidates(nb::handle root) {
  nb::list out;
  if (root.is_none()) return out;
  nb::list stack;
  stack.append(root);
  std::set<PyObject*> seen;  // the candidates list keeps each seen object alive
  while (nb::len(stack) > 0) {
    nb::object current = stack.attr("pop")();
    if (current.is_none() || seen.count(current.ptr())) continue;
    seen.insert(current.ptr());
    out.append(current);
    if (extend_from_container(current, stack)) continue;
    extend_from_attributes(current, stack);
  }
  return out;
}

// The object a callable is bound to; none for a plain function (a module is no owner).
nb::object bound_owner(nb::handle callable) {
  nb::object owner = support::attr_or_none_lenient(callable, "__self__");
  if (owner.is_none() || PyModule_Check(owner.ptr())) return nb::none();
  return owner;
}

nb::list collect_callbacks(nb::handle root, const char* action) {
  nb::list out;
  std::set<PyObject*> keys;
  for (nb::handle candidate : cleanup_candidates(root)) {
    nb::object member = support::attr_or_none(candidate, action);
    if (!support::is_callable(member)) continue;
    nb::object owner = bound_owner(member);
    // Distinct unbound callables are each their own owner, so none of them is skipped.
    PyObject* key = owner.is_none() ? member.ptr() : owner.ptr();
    if (!keys.insert(key).second) continue;
    out.append(member);
  }
  return out;
}

std::string owner_name(nb::handle callable) {
  nb::object owner = bound_owner(callable);
  return owner.is_none() ? std::string("resource") : host::type_name(owner);
}

constexpr const char* kCallbackFailed =
    "mem0_sdk_runtime_cleanup_callback_failed action=%s owner=%s error_type=%s";

void invoke_on_background_loop(nb::handle callback, nb::handle logger, nb::handle action) {
  std::string owner = owner_name(callback);
  try {
    nb::object result = callback();
    if (host::is_awaitable(result)) this_module().attr("_run_awaitable_on_background_loop")(result);
  } catch (...) {
    nb::object error = cs::current_exception_object();
    if (!is_ordinary_error(error)) throw;
    host::Logger(nb::borrow(logger)).warning(kCallbackFailed, action, owner, host::type_name(error));
  }
}

host::Coro await_cleanup_callback(nb::object callback, nb::object logger, nb::object action) {
  std::string owner = owner_name(callback);
  nb::object failure;
  try {
    nb::object result = callback();
    if (host::is_awaitable(result)) co_await result;
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary_error(failure)) throw;
  }
  if (failure.is_valid()) {
    host::Logger(logger).warning(kCallbackFailed, action, owner, host::type_name(failure));
  }
  co_return nb::none();
}

bool owned_by(nb::handle owned, nb::handle callback) {
  nb::object owner = bound_owner(callback);
  nb::handle key = owner.is_none() ? callback : nb::handle(owner);
  for (nb::handle o : owned) {
    if (o.is(key)) return true;
  }
  return false;
}

host::Coro release_runtime(nb::object self, nb::object runtime);

// ---- calls' holds on the engine ------------------------------------------------------------
//
// An operation holds the engine it started on until it has answered, and, when it did not (a
// caller that gave up, a failure), until the library's own work it left on its loop has ended:
// an engine a close took away from the client is closed only once nothing holds it, so no call
// meets a closed connection pool or history file. The operation keeps using that engine (its
// context pins it) while later calls build a new one. The counts change under the GIL only, in
// steps that run no host code, so a hold, its release and a close's decision never interleave.

namespace {

constexpr const char* kEngineAttr = "_engine";
constexpr const char* kHolds = "_engine_holds";
// A pin's slots.
constexpr std::size_t kPinClient = 0, kPinEngine = 1, kPinState = 2;
// A pin's state: its operation has not reached the engine yet, holds it, or has let it go.
constexpr long kOpen = 0, kHeld = 1, kEnded = 2;

long pin_state(nb::handle pin) { return nb::cast<long>(pin[kPinState]); }

// The pins of the calls under way in this context: a tuple of [client ref, engine, state].
nb::handle pins_var() {
  static nb::handle var = host::context_var("vorn_engine_pins", nb::tuple().ptr()).release();
  return var;
}

nb::object stored_engine(nb::handle self) {
  return host::mapping_get(nb::getattr(self, "__dict__"), kEngineAttr);
}

nb::object own_pin(nb::handle self) {
  for (nb::handle pin : nb::borrow<nb::tuple>(pins_var().attr("get")())) {
    if (nb::handle(pin[kPinClient]).is_none()) continue;
    if (nb::object(pin[kPinClient]()).is(self)) return nb::borrow(pin);
  }
  return nb::object();
}

// id(engine) -> [holds, the release waiting for them (or None)].
nb::dict engine_holds(nb::handle self) {
  nb::object holds = nb::getattr(self, kHolds, nb::none());
  if (holds.is_none()) {
    holds = nb::dict();
    nb::setattr(self, kHolds, holds);
  }
  return nb::borrow<nb::dict>(holds);
}

nb::int_ engine_key(nb::handle engine) {
  return nb::steal<nb::int_>(PyLong_FromVoidPtr(engine.ptr()));
}

// The call under way pins `engine` for itself and holds it (with the shared-state lock held).
void pin_engine(nb::handle self, nb::handle engine) {
  nb::object pin = own_pin(self);
  if (!pin.is_valid() || engine.is_none() || pin_state(pin) != kOpen) return;
  nb::dict holds = engine_holds(self);
  nb::int_ key = engine_key(engine);
  nb::object entry = holds.attr("get")(key);
  if (entry.is_none()) {
    nb::list fresh;
    fresh.append(nb::int_(0));
    fresh.append(nb::none());
    holds[key] = fresh;
    entry = fresh;
  }
  entry[0] = nb::int_(nb::cast<long long>(entry[0]) + 1);
  pin[kPinEngine] = engine;
  pin[kPinState] = nb::int_(kHeld);
}

// A detached engine some call still holds is released by the last of them: true when deferred.
bool release_when_free(nb::handle self, nb::handle runtime) {
  if (runtime.is_none()) return false;
  nb::object entry = engine_holds(self).attr("get")(engine_key(runtime));
  if (entry.is_none()) return false;
  entry[1] = runtime;
  return true;
}

void start_release(nb::object self, nb::object runtime) {
  nb::object running = host::cached_attr("asyncio", "_get_running_loop")();
  host::Coro release = release_runtime(self, runtime);
  if (!running.is_none()) {
    // The library's own work: a loop shutting down lets it finish.
    host::own_task(std::move(release).into_host());
  } else {
    this_module().attr("_run_awaitable_on_background_loop")(std::move(release).into_host());
  }
}

void release_pin(nb::handle pin) {
  const bool held = pin_state(pin) == kHeld;
  pin[kPinState] = nb::int_(kEnded);
  if (!held) return;
  nb::object self = pin[kPinClient]();
  nb::object engine = pin[kPinEngine];
  // Whatever still runs in this context from now on uses the client's current engine.
  pin[kPinEngine] = nb::none();
  if (self.is_none()) return;
  nb::dict holds = engine_holds(self);
  nb::int_ key = engine_key(engine);
  nb::object entry = holds.attr("get")(key);
  if (entry.is_none()) return;
  const long long left = nb::cast<long long>(entry[0]) - 1;
  if (left > 0) {
    entry[0] = nb::int_(left);
    return;
  }
  nb::object waiting = entry[1];
  if (PyDict_DelItem(holds.ptr(), key.ptr()) != 0) throw nb::python_error();
  if (!waiting.is_none()) start_release(self, waiting);
}

// After the own work the loop has under way now (what a given-up write left running) has ended.
host::Coro release_pin_after_own_work(nb::object pin, nb::list own_work) {
  co_await host::finish_own_tasks(std::move(own_work));
  release_pin(pin);
  co_return nb::none();
}

// Ends a call's hold when its frame ends, however it ends.
class CallHold {
 public:
  explicit CallHold(nb::object pin) : pin_(std::move(pin)) {}
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;
  ~CallHold() {
    try {
      if (pin_state(pin_) != kHeld) {
        pin_[kPinState] = nb::int_(kEnded);
        return;
      }
      const bool on_loop = !host::cached_attr("asyncio", "_get_running_loop")().is_none();
      if (answered || !on_loop) {
        release_pin(pin_);
      } else {
        host::own_task(release_pin_after_own_work(pin_, host::running_own_tasks()).into_host());
      }
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("releasing an operation's hold on the memory engine");
    } catch (...) {
    }
  }
  bool answered = false;

 private:
  nb::object pin_;
};

}  // namespace

host::Coro engine_call(nb::object self, nb::object work) {
  nb::object outer = own_pin(self);
  // An operation inside one under way shares its hold; work an ended one left behind (a task
  // made in its context) takes its own.
  if (outer.is_valid() && pin_state(outer) != kEnded) co_return co_await std::move(work);
  nb::list pin;
  pin.append(host::import_attr("weakref", "ref")(self));
  pin.append(nb::none());
  pin.append(nb::int_(kOpen));
  nb::list pins;
  for (nb::handle other : nb::borrow<nb::tuple>(pins_var().attr("get")())) {
    if (!other.is(outer)) pins.append(other);
  }
  pins.append(pin);
  nb::object pinned = nb::steal(PyList_AsTuple(pins.ptr()));
  if (!pinned.is_valid()) throw nb::python_error();
  host::ContextVarScope scope(pins_var(), pinned);
  CallHold hold(pin);
  nb::object result = co_await std::move(work);
  hold.answered = true;
  co_return result;
}

nb::object engine_of(nb::handle self) {
  nb::object pin = own_pin(self);
  if (pin.is_valid() && !nb::handle(pin[kPinEngine]).is_none()) return pin[kPinEngine];
  return stored_engine(self);
}

void set_engine(nb::handle self, nb::handle engine) {
  nb::object dict = nb::getattr(self, "__dict__");
  dict[kEngineAttr] = engine;
}

// ---- the engine: one build shared by every caller, leased by each loop that uses it -----------
//
// The engine is built once in a thread of its own (the library's start-up work, never a caller's)
// and kept for every caller until the last loop that used it closes: each such loop holds a lease
// in the kernel's loop state, and the lease's drain releases the engine on the closing loop when
// no other loop holds one. A loop of another thread still using the engine keeps it alive.

constexpr const char* kEngineStart = "engine";
constexpr const char* kEngineLease = "engine_lease";
constexpr const char* kLeaseCount = "_engine_lease_count";

long long lease_count(nb::handle self) {
  return nb::cast<long long>(nb::getattr(self, kLeaseCount, nb::int_(0)));
}

// Takes the engine away from the client (under the client's shared-state lock): later callers
// build a new one while this one is released.
nb::object detach_engine(nb::handle self) {
  nb::object runtime = stored_engine(self);
  set_engine(self, nb::none());
  self.attr("_initialized") = false;
  nb::setattr(self, kLeaseCount, nb::int_(0));
  if (!runtime.is_none()) host::forget_shared_start(self, kEngineStart, runtime);
  return runtime;
}

host::Coro release_runtime(nb::object self, nb::object runtime) {
  if (runtime.is_none()) co_return nb::none();
  nb::object mod = this_module();
  nb::object logger = self.attr("_logger");
  // What the caller handed in (its invokers, their clients) stays the caller's to release.
  nb::list caller_owned = cleanup_candidates(nb::getattr(self, "raw_config", nb::none()));
  for (nb::handle cb : mod.attr("_collect_release_resources_callbacks")(runtime)) {
    if (owned_by(caller_owned, cb)) continue;
    mod.attr("_invoke_cleanup_callback_on_background_loop")(cb, "logger"_a = logger,
                                                            "action_name"_a = "release_resources");
  }
  for (nb::handle cb : mod.attr("_collect_close_callbacks")(runtime)) {
    if (owned_by(caller_owned, cb)) continue;
    co_await mod.attr("_await_cleanup_callback")(cb, "logger"_a = logger, "action_name"_a = "close");
  }
  co_return nb::none();
}

host::Coro cleanup_runtime_resources(nb::object self) {
  if (host::truthy(nb::getattr(self, "_cleanup_completed", nb::bool_(false)))) co_return nb::none();
  nb::object runtime;
  {
    host::HeldLock held(host::shared_state_lock(self));
    // Set before any suspension: a second start while this one waits does nothing.
    self.attr("_cleanup_completed") = true;
    runtime = detach_engine(self);
    if (release_when_free(self, runtime)) runtime = nb::none();
  }
  co_await release_runtime(self, runtime);
  co_return nb::none();
}

// The running loop's lease on the current engine. `any_engine`: also an engine handed in from
// outside (an explicit registration); otherwise only the engine the client built itself.
bool hold_engine(nb::handle self, nb::handle loop, bool any_engine) {
  host::HeldLock held(host::shared_state_lock(self));
  nb::object engine = stored_engine(self);
  if (engine.is_none() || !host::truthy(self.attr("_initialized"))) return false;
  pin_engine(self, engine);
  nb::object lease = host::find_loop_state(self, kEngineLease, loop);
  if (lease.is_valid() && nb::object(lease[0]).is(engine)) return true;
  if (!any_engine && !lease.is_valid()) {
    nb::object built = host::shared_start_result(self, kEngineStart);
    if (!built.is_valid() || !built.is(engine)) return true;  // not the client's to release
  }
  if (!lease.is_valid()) {
    nb::object drain = host::import_attr("functools", "partial")(
        this_module().attr("_release_engine_lease"), host::import_attr("weakref", "ref")(self));
    lease = host::loop_state(self,
                             {.key = kEngineLease,
                              .make = [](nb::handle) -> nb::object {
                                nb::list slot;
                                slot.append(nb::none());
                                return slot;
                              },
                              .drain = drain},
                             loop);
  }
  lease[0] = engine;
  nb::setattr(self, kLeaseCount, nb::int_(lease_count(self) + 1));
  self.attr("_cleanup_registered") = true;
  return true;
}

// The drain of a closing loop's lease: the last loop to let go releases the engine there.
host::Coro release_engine_lease(nb::object self_ref, nb::object lease) {
  nb::object self = self_ref();
  if (self.is_none()) co_return nb::none();
  nb::object runtime = nb::none();
  {
    host::HeldLock held(host::shared_state_lock(self));
    nb::object engine = lease[0];
    lease[0] = nb::none();
    if (engine.is_none() || !engine.is(stored_engine(self))) co_return nb::none();
    const long long left = lease_count(self) - 1;
    nb::setattr(self, kLeaseCount, nb::int_(std::max(0LL, left)));
    if (left > 0) co_return nb::none();
    // A caller on another loop that joined the build has not taken its lease yet (its loop has
    // not run since): the engine is its too, and its loop's close releases it.
    if (host::shared_start_waiters(self, kEngineStart) > 0) co_return nb::none();
    if (host::truthy(nb::getattr(self, "_cleanup_completed", nb::bool_(false))))
      co_return nb::none();
    self.attr("_cleanup_completed") = true;
    runtime = detach_engine(self);
    // Operations still on it keep it until the last of them lets go; later ones build anew.
    if (release_when_free(self, runtime)) runtime = nb::none();
  }
  co_await release_runtime(self, runtime);
  co_return nb::none();
}

// The owner closed its manager: the lease `loop` holds goes now, as at that loop's close, so a
// long-lived loop keeps no engine (connections, history file) of a closed manager. A lease
// another loop holds keeps the engine for that loop.
host::Coro release_loop_lease(nb::object self, nb::object loop) {
  nb::object lease = host::find_loop_state(self, kEngineLease, loop);
  if (!lease.is_valid()) co_return nb::none();
  host::drop_loop_state(self, kEngineLease, loop);
  co_return co_await release_engine_lease(host::import_attr("weakref", "ref")(self), lease);
}

// From a finalizer, which may run anywhere (inside the collector, on another thread): each
// running loop that holds a lease lets it go on its own thread, once the writes under way there
// have finished (a caller that gave up and dropped its manager leaves its write running); a loop
// that is not running lets it go when it closes. An empty context: a collection inside the
// library's own work must not make the release own work, which would wait for itself.
void release_loop_leases_soon(nb::handle self) {
  nb::object start = this_module().attr("_start_loop_lease_release");
  for (nb::handle item : host::loop_states(self, kEngineLease)) {
    nb::object loop = item[0];
    if (host::truthy(loop.attr("is_closed")()) || !host::truthy(loop.attr("is_running")()))
      continue;
    loop.attr("call_soon_threadsafe")(start, self, loop,
                                      "context"_a = host::import_attr("contextvars", "Context")());
  }
}

host::Coro release_loop_lease_after_writes(nb::object self, nb::object loop) {
  co_await host::finish_own_tasks();
  co_return co_await release_loop_lease(self, loop);
}

// A task of the loop, held by the client until it ends. The loop's owner may cancel it on the way
// out (asyncio.run); the lease then stays, and the loop's close lets it go.
void start_loop_lease_release(nb::handle self, nb::handle loop) {
  constexpr const char* kReleases = "_loop_lease_releases";
  nb::object held = nb::getattr(self, kReleases, nb::none());
  if (held.is_none()) {
    held = nb::set();
    nb::setattr(self, kReleases, held);
  }
  nb::object task = loop.attr("create_task")(this_module().attr(
      "_release_loop_lease_after_writes")(nb::borrow(self), nb::borrow(loop)));
  held.attr("add")(task);
  task.attr("add_done_callback")(held.attr("discard"));
}

// Initialisation then the loop's lease, again when another loop released the engine meanwhile.
host::Coro ensure_engine(nb::object self) {
  nb::object loop = asyncio("get_running_loop")();
  nb::object base_ensure =
      host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client", "Mem0BaseClient")
          .attr("_ensure_initialized");
  for (int round = 0; round < 3; ++round) {
    co_await base_ensure(self);
    nb::object failure;
    try {
      if (hold_engine(self, loop, false)) co_return nb::none();
    } catch (...) {
      failure = cs::current_exception_object();
      if (!is_ordinary_error(failure)) throw;
    }
    if (failure.is_valid()) {
      // Best effort, as at the build: the engine is still the one to use.
      cs::logger_of(self).warning("mem0_sdk_runtime_cleanup_registration_failed error_type=%s",
                                  host::type_name(failure));
      co_return nb::none();
    }
  }
  co_return nb::none();
}

void register_runtime_cleanup(nb::handle self) {
  hold_engine(self, asyncio("get_running_loop")(), true);
}

// The engine's entity index is made here, by the engine itself, and marked so its store knows it
// from a memory collection of the same name; made at once, a later process's delete also unlinks
// the entries an earlier one wrote (the engine skips that step while it has made no entity store).
// Its clean-up after a deletion is the library's, done in place by the node: the engine's own
// rewrites whole entries from what it read, so concurrent deletions put back each other's ids.
void mark_entity_store(nb::handle engine) {
  nb::object store = nb::getattr(engine, "entity_store", nb::none());
  if (store.is_none()) return;
  try {
    nb::setattr(store, "_vorn_entity_index", nb::bool_(true));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  nb::object unlink = host::import_attr(mem0_sdk_bulk_delete::kModule, "_unlink_entities");
  nb::setattr(engine, "_remove_memory_from_entity_store",
              host::import_attr("functools", "partial")(unlink, engine));
}

// Blocking: runs in the build's own thread. A half-built engine gives up its claim on the
// patches; layers a live engine of another client holds stay. A failed install has already given
// up its own.
nb::object build_engine(host::Args& a) {
  nb::object config = a[0], options = a[1];
  host::Logger logger(a[2]);
  nb::object patches = host::import(kPatches);
  nb::object patch_claim;
  try {
    patch_claim = patches.attr("install_sdk_compat_patches")(config, options);
    nb::object from_config =
        host::import_attr("mem0.memory.main", "AsyncMemory").attr("from_config");
    mem0_sdk_patches::OwnEngineBuild own_build(config);
    nb::object engine = from_config(config);
    mark_entity_store(engine);
    // A store that did not make its index (auto_create_index off) is guarded as one that did.
    for (const char* store : {"vector_store", "_entity_store"})
      mem0_sdk_elasticsearch::mark_opened_index(nb::getattr(engine, store, nb::none()));
    stamp_history_writes(engine);
    detail::reopen_history_in_child(nb::getattr(engine, "db", nb::none()));
    return engine;
  } catch (...) {
    nb::object failure = cs::current_exception_object();
    if (patch_claim.is_valid() && is_ordinary_error(failure))
      patches.attr("uninstall_sdk_compat_patches")(patch_claim);
    if (is_ordinary_error(failure))
      logger.error("Failed to initialize Memory SDK (%s)", host::type_name(failure));
    throw;
  }
}

// ---- construction and engine creation ----------------------------------------------------------

// The section of the configuration's Elasticsearch store; none for another store.
nb::object elasticsearch_section(nb::handle config) {
  for (const char* key : {"vector_store", "memory_store"}) {
    nb::object store = host::mapping_get(config, key);
    if (host::is_mapping(store) &&
        host::text_equals(host::mapping_get(store, "provider"), "elasticsearch")) {
      return host::mapping_get(store, "config");
    }
  }
  return nb::none();
}

constexpr const char* kStoreFailureNamed = "_store_failure_named";

// The first start that cannot reach the store says where it went, what happened and what to
// check, once: the client's retries only repeat it, and its tracebacks stay at DEBUG.
void name_store_failure(nb::handle self, nb::handle failure) {
  if (host::truthy(nb::getattr(self, kStoreFailureNamed, nb::bool_(false)))) return;
  std::optional<detail::elasticsearch::StoreConnectionFailure> why =
      detail::elasticsearch::store_connection_failure(failure);
  if (!why) return;
  nb::object section = elasticsearch_section(self.attr("config"));
  if (!host::is_mapping(section)) return;
  nb::setattr(self, kStoreFailureNamed, nb::bool_(true));
  cs::logger_of(self).warning("memory_store_unreachable address=%s reason=%s: %s. Check %s.",
                              host::text(detail::elasticsearch::store_address(section)),
                              host::text(why->reason), host::text(why->what),
                              host::text(why->check));
}

nb::object construct(host::Args& a) {
  nb::object self = a[0], config = a[1], instruction = a[2], timeout_sec = a[3],
             threshold = a[4];
  if (config.is_none() || !host::truthy(config)) {
    host::raise_value_error("config dict must be provided");
  }
  const int below = PyObject_RichCompareBool(threshold.ptr(), nb::int_(1).ptr(), Py_LT);
  if (below < 0) throw nb::python_error();
  if (below) host::raise_value_error("min_payloads_for_parallel_parse must be >= 1");
  apply_step_processes_setting("Mem0SDKClient.__init__");

  nb::object base =
      host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client", "Mem0BaseClient");
  base.attr("__init__")(self, "instruction"_a = instruction, "timeout_sec"_a = timeout_sec);
  const bool has_instruction = !instruction.is_none();
  self.attr("_has_custom_instruction") = has_instruction;
  self.attr("_cleanup_completed") = false;
  self.attr("_cleanup_registered") = false;

  nb::object patches = host::import(kPatches);
  nb::object resolved = patches.attr("resolve_sdk_compat_config")(config);
  if (nb::len(resolved) != 2) {
    host::raise_value_error("configuration resolution must give (config, options)");
  }
  nb::object resolved_config = resolved[0], options = resolved[1];
  // Connection settings the store cannot take are refused now, by name: the engine's own
  // validation would log their values on every later call.
  nb::object store_section = elasticsearch_section(resolved_config);
  if (!store_section.is_none()) detail::elasticsearch::check_store_section(store_section);
  self.attr("raw_config") = config;
  self.attr("config") = resolved_config;
  self.attr("sdk_compat_options") = options;
  self.attr("min_payloads_for_parallel_parse") = threshold;

  // Engines 2.0.0 and later take the instruction from their configuration.
  if (has_instruction && host::truthy(patches.attr("is_mem0ai_v2_or_newer")()) &&
      !host::contains(resolved_config, "custom_instructions")) {
    nb::dict extended = copy_dict(resolved_config);
    extended["custom_instructions"] = self.attr("instruction");
    self.attr("config") = extended;
  }
  return nb::none();
}

host::Coro init_client(nb::object self) {
  nb::object build = host::import_attr("functools", "partial")(
      this_module().attr("_build_sdk_engine"), self.attr("config"),
      self.attr("sdk_compat_options"), cs::logger_of(self).handle());
  // Building the engine connects to its stores and loads its models: the build's own thread does
  // it, so the caller's loop keeps running and a caller that gives up leaves it to the next.
  nb::object engine;
  nb::object failure;
  try {
    engine = co_await host::shared_start(self, kEngineStart, build, "vorn-memory-engine-build");
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary_error(failure)) throw;
  }
  if (failure.is_valid()) {
    // A store that cannot be reached yet is the same outage as one later on; anything else the
    // engine refuses to be built from is the configuration's fault, and the caller's to see.
    name_store_failure(self, failure);
    raise_if_store_outage(self, failure, "memory.initialize");
    if (!is_input_error(failure) && !cs::is_library_error(failure)) {
      backends::mem0::config_errors::raise_engine_configuration_error(failure,
                                                                      self.attr("config"));
    }
    host::raise(failure);
  }
  {
    host::HeldLock held(host::shared_state_lock(self));
    set_engine(self, engine);
    self.attr("_cleanup_completed") = false;
    nb::setattr(self, kStoreFailureNamed, nb::bool_(false));
  }
  cs::logger_of(self).debug("Mem0 SDK AsyncMemory client initialized successfully");
  // Best effort: an engine whose release could not be arranged is still the one to use, not
  // one to leave behind while every later call builds another.
  nb::object registration_failure;
  try {
    self.attr("_register_runtime_cleanup")();
  } catch (...) {
    registration_failure = cs::current_exception_object();
    if (!is_ordinary_error(registration_failure)) throw;
  }
  if (registration_failure.is_valid()) {
    cs::logger_of(self).warning("mem0_sdk_runtime_cleanup_registration_failed error_type=%s",
                                host::type_name(registration_failure));
  }
  co_return nb::none();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
