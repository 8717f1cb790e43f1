#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host/context_vars.hpp"
#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_runtime {

namespace {

using detail::arg;
using namespace nb::literals;

constexpr const char* kReadThreadName = "vorn-memory-mem0-runtime-read-loop";
constexpr const char* kRunnerClass = "_PersistentBackgroundLoopRunner";
constexpr const char* kRunnerInstance = "_PERSISTENT_BACKGROUND_LOOP_RUNNER";
constexpr const char* kPollTimeoutName = "_RESULT_QUEUE_POLL_TIMEOUT_SEC";
constexpr double kPollTimeoutSec = 1.0;
// How long shutdown (and the exit hook) waits for the loop thread to end.
constexpr double kShutdownWaitSec = 1.0;
constexpr const char* kStartFailed = "Failed to start persistent Mem0 runtime event loop";
constexpr const char* kQueueUnavailable = "Persistent Mem0 runtime worker queue is unavailable";
constexpr const char* kWorkerStopped =
    "Persistent Mem0 runtime worker stopped before returning a result";
constexpr const char* kReentry =
    "Persistent Mem0 runtime loop cannot wait for an awaitable from its own thread";

// The runner's state. Held by a capsule on the runner object, so it dies with the module, never
// after the interpreter.
// A read's model calls (a search's embedding, a rerank) run on a loop of their own: on the writes'
// loop they would queue behind every step a burst of adds has ready there.
enum Slot : size_t { kWriteSlot, kReadSlot, kSlots };

struct Runner {
  std::mutex mutex;  // taken with the GIL released; guards the fields below
  std::shared_ptr<host::LoopThread> workers[kSlots];
  // Futures of the requests submitted to `worker` and not yet collected by their callers, so a
  // shutdown can fail them explicitly. A host set: touched only with the GIL held.
  nb::object in_flight;
  // Workers asked to stop that had not ended within the shutdown wait. Kept so that dropping
  // them never joins from here; each is released once it has ended (the exit hook joins the
  // rest).
  std::vector<std::shared_ptr<host::LoopThread>> retired;
  bool exit_hook_registered = false;
};

std::unique_lock<std::mutex> lock_without_gil(std::mutex& m) {
  // Uncontended, the lock is taken without letting go of the GIL: every model call passes here,
  // and under load each release of the GIL costs a wait of up to the switch interval to get it
  // back. Contended, the GIL is released while waiting, as a holder may need it.
  std::unique_lock<std::mutex> held(m, std::try_to_lock);
  if (held.owns_lock()) return held;
  host::without_gil([&] { held.lock(); });
  return held;
}

Runner& runner_of(nb::handle self) {
  nb::object cap = self.attr("_state");
  return *static_cast<Runner*>(nb::cast<nb::capsule>(cap).data());
}

nb::object runtime_error(const char* message) {
  return nb::borrow<nb::object>(PyExc_RuntimeError)(message);
}

// The running loop of the calling thread, or None.
nb::object running_loop() { return host::cached_attr("asyncio", "_get_running_loop")(); }

// A worker's thread has run to its end: its loop is closed and released.
bool ended(const host::LoopThread& worker) { return worker.loop().is_none(); }

void release_ended(Runner& r) {
  std::erase_if(r.retired, [](const std::shared_ptr<host::LoopThread>& w) {
    if (!ended(*w)) return false;
    w->stop();  // joins a thread that has already finished
    return true;
  });
}

// Asks the worker's loop to stop without waiting for it: the request runs on the loop's own
// thread, where stopping never joins.
void request_stop(const std::shared_ptr<host::LoopThread>& worker) {
  nb::object loop = worker->loop();
  if (loop.is_none() || nb::cast<bool>(loop.attr("is_closed")())) return;
  std::weak_ptr<host::LoopThread> weak = worker;
  nb::object stop_here = nb::cpp_function([weak]() {
    if (auto w = weak.lock()) w->stop();
  });
  try {
    loop.attr("call_soon_threadsafe")(stop_here);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;  // closed meanwhile: it is on its way out
  }
}

// Waits at most `wait_sec` for every one of `workers` to end.
void wait_ended(const std::vector<std::shared_ptr<host::LoopThread>>& workers, double wait_sec) {
  nb::handle sleep = host::cached_attr("time", "sleep");
  nb::handle monotonic = host::cached_attr("time", "monotonic");
  double deadline = nb::cast<double>(monotonic()) + wait_sec;
  auto running = [&] {
    return std::any_of(workers.begin(), workers.end(),
                       [](const std::shared_ptr<host::LoopThread>& w) { return !ended(*w); });
  };
  while (running() && nb::cast<double>(monotonic()) < deadline) sleep(0.005);
}

// Stops the workers and waits at most `wait_sec` for their threads and for those of workers
// retired earlier that are still ending (one that stopped on an exit request may still be
// reporting it). A worker whose loop is blocked (synchronous code inside an awaitable, executor
// jobs still running) is left to finish on its own rather than waited for.
void retire(Runner& r, std::vector<std::shared_ptr<host::LoopThread>> workers, double wait_sec) {
  std::vector<std::shared_ptr<host::LoopThread>> waiting;
  {
    auto held = lock_without_gil(r.mutex);
    waiting = r.retired;
  }
  for (const auto& worker : workers) {
    request_stop(worker);
    waiting.push_back(worker);
  }
  wait_ended(waiting, wait_sec);
  auto held = lock_without_gil(r.mutex);
  for (auto& worker : workers) {
    if (ended(*worker)) {
      worker->stop();
    } else {
      r.retired.push_back(std::move(worker));
    }
  }
  release_ended(r);
}

// A shutdown of its own ahead of the loop threads' common exit hook (threading runs these hooks
// last registered first), so the exit waits only as long as shutdown does.
void register_exit_hook(Runner& r, nb::handle self) {
  if (r.exit_hook_registered) return;
  nb::object threading = nb::module_::import_("threading");
  if (!nb::hasattr(threading, "_register_atexit")) return;
  try {
    threading.attr("_register_atexit")(self.attr("shutdown"));
    r.exit_hook_registered = true;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;  // already exiting
  }
}

// The slot's current worker, started when there is none (or it has ended). Runs under r.mutex.
std::shared_ptr<host::LoopThread> ensure_worker(Runner& r, nb::handle self, Slot slot) {
  auto held = lock_without_gil(r.mutex);
  std::shared_ptr<host::LoopThread>& worker = r.workers[slot];
  if (worker && worker->alive()) return worker;
  if (worker) {
    std::shared_ptr<host::LoopThread> dead = std::move(worker);
    r.retired.push_back(std::move(dead));
  }
  release_ended(r);
  try {
    worker = host::LoopThread::start(slot == kReadSlot ? kReadThreadName : kThreadName, true);
  } catch (nb::python_error& e) {
    held.unlock();
    host::raise_from(runtime_error(kStartFailed), e.value());
  } catch (const std::exception& e) {
    held.unlock();
    host::raise_from(runtime_error(kStartFailed), runtime_error(e.what()));
  }
  if (!r.in_flight.is_valid()) r.in_flight = nb::set();
  register_exit_hook(r, self);
  return worker;
}

// Whether the calling thread runs one of the runner's loops: waiting there for a model call
// would hold that loop (or wait for itself).
bool on_a_runner_loop(Runner& r) {
  nb::object running = running_loop();
  if (running.is_none()) return false;
  std::shared_ptr<host::LoopThread> workers[kSlots];
  {
    auto held = lock_without_gil(r.mutex);
    for (size_t i = 0; i < kSlots; ++i) workers[i] = r.workers[i];
  }
  for (const auto& worker : workers) {
    if (worker && running.is(worker->loop())) return true;
  }
  return false;
}

using host::is_ordinary_error;

// Waits for a submitted request's future in bounded steps, checking between steps that the
// worker still lives. Returns once the future is done.
void wait_for(const host::LoopThread& worker, nb::handle future) {
  nb::object done = host::cached_attr("threading", "Event")();
  nb::object set_done = done.attr("set");
  future.attr("add_done_callback")(nb::cpp_function([set_done](nb::handle) { set_done(); }));
  double poll = nb::cast<double>(host::import_attr(kModule, kPollTimeoutName));
  while (!nb::cast<bool>(done.attr("wait")(poll))) {
    if (!worker.alive() && !nb::cast<bool>(future.attr("done")())) return;
  }
}

nb::object runner_run(nb::handle self, nb::object awaitable) {
  Runner& r = runner_of(self);
  const Slot slot = host::current_lane() == host::Lane::Read ? kReadSlot : kWriteSlot;
  std::shared_ptr<host::LoopThread> worker = ensure_worker(r, self, slot);
  if (on_a_runner_loop(r)) {
    // Refused rather than run: close a coroutine so it does not warn that it was never awaited.
    if (nb::cast<bool>(host::cached_attr("asyncio", "iscoroutine")(awaitable)))
      awaitable.attr("close")();
    host::raise(runtime_error(kReentry));
  }
  // Each request is its own task on the loop, so a slow model call never holds up the others.
  nb::object future;
  try {
    future = worker->submit(std::move(awaitable));
  } catch (const std::runtime_error&) {  // a shutdown took the worker away meanwhile
    host::raise(runtime_error(kQueueUnavailable));
  }
  // A shutdown between the submit and here took the set (and the worker): it could not fail this
  // request, so the caller gets the stopped error now instead of waiting on a loop going away.
  nb::object in_flight;
  {
    auto held = lock_without_gil(r.mutex);
    if (r.in_flight.is_valid()) in_flight = r.in_flight;
  }
  if (!in_flight.is_valid()) {
    future.attr("cancel")();
    host::raise(runtime_error(kWorkerStopped));
  }
  in_flight.attr("add")(future);
  try {
    wait_for(*worker, future);
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter exits under this daemon thread: touch nothing of the host
  } catch (...) {
    // This caller was interrupted while waiting: its request is not left running unattended.
    future.attr("cancel")();
    in_flight.attr("discard")(future);
    throw;
  }
  in_flight.attr("discard")(future);
  if (!nb::cast<bool>(future.attr("done")()) || nb::cast<bool>(future.attr("cancelled")())) {
    future.attr("cancel")();
    host::raise(runtime_error(kWorkerStopped));
  }
  nb::object error = future.attr("exception")();
  if (error.is_none()) return future.attr("result")();
  // An ordinary error is the awaitable's own and goes back as it is; an exit request or an
  // interrupt inside the awaitable ended the worker.
  if (is_ordinary_error(error)) host::raise(error);
  host::raise_from(runtime_error(kWorkerStopped), error);
}

void runner_shutdown(nb::handle self) {
  Runner& r = runner_of(self);
  std::vector<std::shared_ptr<host::LoopThread>> workers;
  nb::object in_flight;
  {
    auto held = lock_without_gil(r.mutex);
    for (auto& worker : r.workers) {
      if (worker) workers.push_back(std::move(worker));
      worker.reset();
    }
    in_flight = std::move(r.in_flight);
  }
  // Requests still running are failed explicitly: each caller wakes at once with the runtime
  // error instead of waiting for a loop that is going away.
  if (in_flight.is_valid()) {
    for (nb::handle future : in_flight.attr("copy")()) future.attr("cancel")();
  }
  retire(r, std::move(workers), kShutdownWaitSec);
}

// The writes' worker's loop, started when needed (for callers that schedule on it directly).
nb::object runner_ensure_worker(nb::handle self) {
  return ensure_worker(runner_of(self), self, kWriteSlot)->loop();
}

nb::object runner_instance() { return host::import_attr(kModule, kRunnerInstance); }

// In a child process made by fork only the forking thread exists: the worker inherited from the
// parent looks alive but has no thread, and a request handed to it would wait for ever. The
// child starts over: a fresh lock (the parent's may have been held by another thread at the fork)
// and no worker, so the next run starts one. The parent's workers are let go of without being
// stopped or joined; their threads were never this process's.
void reset_after_fork_in_child() {
  nb::object instance = nb::getattr(nb::module_::import_(kModule), kRunnerInstance, nb::none());
  if (instance.is_none()) return;
  Runner& r = runner_of(instance);
  new (&r.mutex) std::mutex();
  static auto* abandoned = new std::vector<std::shared_ptr<host::LoopThread>>();
  for (auto& w : r.workers) {
    if (w) abandoned->push_back(std::move(w));
    w.reset();
  }
  for (auto& w : r.retired) abandoned->push_back(std::move(w));
  r.retired.clear();
  r.in_flight = nb::set();
}

}  // namespace

nb::object run_awaitable_on_background_loop(nb::object awaitable) {
  return runner_instance().attr("run")(std::move(awaitable));
}

nb::object run_awaitable_sync(nb::object awaitable) {
  return run_awaitable_on_background_loop(std::move(awaitable));
}

namespace {

constexpr const char* kRefusalVar = "_credentials_refusals";

nb::object refusal_var() { return host::import_attr(kModule, kRefusalVar); }

}  // namespace

void raise_if_credentials_refused(nb::handle error, const char* kind, const char* section) {
  nb::object refused;
  try {
    refused = host::import_attr("vorn_inference", "ModelRequestRefusedError");
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return;
    throw;
  }
  if (!host::isinstance(error, refused)) return;
  nb::object status = nb::getattr(error, "status", nb::none());
  if (!nb::isinstance<nb::int_>(status)) return;
  const long long code = nb::cast<long long>(status);
  if (code != 401 && code != 403) return;
  const std::string message =
      std::string("The ") + kind + " server rejected the credentials (HTTP " +
      std::to_string(code) + "). Check OPENAI_API_KEY, or the 'api_key' of the '" + section +
      "' section (or the key its invoker was made with), and that the key may use the model.";
  nb::dict debug_info;
  debug_info["class_name"] = "Mem0AuthError";
  debug_info["provider"] = "vorn_inference";
  debug_info["operation"] = host::text(std::string(section) + ".invoke");
  debug_info["error_type"] = host::text(host::type_name(error));
  nb::dict kwargs;
  kwargs["message"] = host::text(message);
  kwargs["debug_info"] = debug_info;
  nb::object auth = host::call_kw(host::import_attr("vorn_memory.errors", "Mem0AuthError"), kwargs);
  nb::object record = refusal_var().attr("get")(nb::none());
  if (nb::isinstance<nb::list>(record)) nb::borrow<nb::list>(record).append(auth);
  host::raise_bare(auth);
}

CredentialRefusalRecord::CredentialRefusalRecord()
    : record_(), scope_(host::cached_attr(kModule, kRefusalVar), record_) {}

void CredentialRefusalRecord::raise_recorded() const {
  if (nb::len(record_) > 0) host::raise_bare(record_[0]);
}

void bind(nb::module_& m) {
  m.attr(kRefusalVar) = host::context_var("vorn_memory_model_credentials_refusals");
  m.doc() =
      "Persistent background event loops (one for the writes' model calls, one for the reads') "
      "that bridge the engine's synchronous calls to asynchronous invokers.";
  detail::ClassBuilder runner(kRunnerClass, kModule);
  runner.slots({"_state"});
  runner.method(
      "__init__", {arg("self")},
      [](host::Args& a) -> nb::object {
        a[0].attr("_state") = nb::capsule(new Runner(), [](void* p) noexcept {
          delete static_cast<Runner*>(p);
        });
        return nb::none();
      },
      "Creates an idle runner; its worker thread starts on the first run.");
  runner.method(
      "run", {arg("self"), arg("awaitable")},
      [](host::Args& a) { return runner_run(a[0], a[1]); },
      "Runs the awaitable as its own task on the worker's loop and returns its result (or "
      "raises its error) in the calling thread.");
  runner.method(
      "shutdown", {arg("self")},
      [](host::Args& a) -> nb::object {
        runner_shutdown(a[0]);
        return nb::none();
      },
      "Stops the current workers, if any: requests still running are cancelled and their callers "
      "get a runtime error; waits about a second for its thread and for those of earlier "
      "workers still ending. The next run starts a new worker.");
  runner.method(
      "_ensure_worker", {arg("self")},
      [](host::Args& a) { return runner_ensure_worker(a[0]); },
      "The event loop of a live worker, starting one when there is none.");
  nb::object cls = runner.build("The process-wide worker thread and its event loop.");
  m.attr(kPollTimeoutName) = nb::float_(kPollTimeoutSec);
  m.attr(kRunnerClass) = cls;
  m.attr(kRunnerInstance) = cls();
  host::import_attr("atexit", "register")(m.attr(kRunnerInstance).attr("shutdown"));
  m.attr("_reset_after_fork_in_child") = host::after_fork_in_child(
      kModule, "_reset_after_fork_in_child",
      "In a forked child: forget the parent's worker; the next run starts one.",
      &reset_after_fork_in_child);

  auto bridge = [&](const char* name, const char* doc) {
    m.attr(name) = host::make_function(
        detail::spec(kModule, name, doc, {arg("awaitable")}),
        [](host::Args& a) { return runner_instance().attr("run")(a[0]); });
  };
  bridge("run_awaitable_on_background_loop",
         "Run an awaitable on the persistent background loop and return its result.");
  bridge("run_awaitable_sync",
         "Run an awaitable from synchronous code on the persistent background loop.");
  bridge("run_awaitable_in_new_thread",
         "Older name of run_awaitable_on_background_loop; it starts no thread per call.");
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_runtime
