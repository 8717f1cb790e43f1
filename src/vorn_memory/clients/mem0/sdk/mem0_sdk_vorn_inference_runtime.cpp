#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference_runtime.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_runtime {

namespace {

using detail::arg;

constexpr const char* kRunnerClass = "_PersistentBackgroundLoopRunner";
constexpr const char* kRunnerInstance = "_PERSISTENT_BACKGROUND_LOOP_RUNNER";
constexpr const char* kStartFailed = "Failed to start persistent Mem0 runtime event loop";
constexpr const char* kQueueUnavailable = "Persistent Mem0 runtime worker queue is unavailable";
constexpr const char* kWorkerStopped =
    "Persistent Mem0 runtime worker stopped before returning a result";
constexpr const char* kReentry =
    "Persistent Mem0 runtime loop cannot wait for an awaitable from its own thread";

// The runner's state. Held by a capsule on the runner object, so it dies with the module, never
// after the interpreter.
struct Runner {
  std::mutex mutex;  // taken with the GIL released; guards the two fields below
  std::shared_ptr<host::LoopThread> worker;
  // Serialises the submitted awaitables: the loop thread runs them one at a time, in order of
  // arrival (asyncio.Lock wakes its waiters first come, first served).
  nb::object serial_lock;
};

std::unique_lock<std::mutex> lock_without_gil(std::mutex& m) {
  std::unique_lock<std::mutex> held(m, std::defer_lock);
  nb::gil_scoped_release unlocked;
  held.lock();
  return held;
}

Runner& runner_of(nb::handle self) {
  nb::object cap = self.attr("_state");
  return *static_cast<Runner*>(nb::cast<nb::capsule>(cap).data());
}

nb::object runtime_error(const char* message) {
  return nb::borrow<nb::object>(PyExc_RuntimeError)(message);
}

host::Coro run_in_turn(nb::object lock, nb::object awaitable) {
  co_await lock.attr("acquire")();
  struct Release {
    nb::object lock;
    ~Release() {
      try {
        lock.attr("release")();
      } catch (...) {
      }
    }
  } release{lock};
  nb::object result = co_await std::move(awaitable);
  co_return result;
}

// The running loop of the calling thread, or None.
nb::object running_loop() { return host::import_attr("asyncio", "_get_running_loop")(); }

// Takes a dead or failed worker out of service so the next run starts a fresh one.
void retire(Runner& r, const std::shared_ptr<host::LoopThread>& worker) {
  {
    auto held = lock_without_gil(r.mutex);
    if (r.worker == worker) {
      r.worker.reset();
      r.serial_lock = nb::object();
    }
  }
  worker->stop();
}

bool is_ordinary_error(nb::handle exc) {
  if (!host::isinstance(exc, PyExc_Exception)) return false;
  // A future cancelled on the loop surfaces as concurrent.futures' own error class.
  return !host::isinstance(exc, host::import_attr("concurrent.futures", "CancelledError"));
}

nb::object runner_run(nb::handle self, nb::object awaitable) {
  Runner& r = runner_of(self);
  std::shared_ptr<host::LoopThread> worker;
  nb::object lock;
  {
    auto held = lock_without_gil(r.mutex);
    if (!r.worker || !r.worker->alive()) {
      std::shared_ptr<host::LoopThread> dead = std::move(r.worker);
      r.serial_lock = nb::object();
      if (dead) dead->stop();
      try {
        r.worker = host::LoopThread::start(kThreadName, true);
      } catch (nb::python_error& e) {
        held.unlock();
        host::raise_from(runtime_error(kStartFailed), e.value());
      } catch (const std::exception& e) {
        held.unlock();
        host::raise_from(runtime_error(kStartFailed), runtime_error(e.what()));
      }
      r.serial_lock = host::import_attr("asyncio", "Lock")();
    }
    worker = r.worker;
    lock = r.serial_lock;
  }
  if (!lock.is_valid()) host::raise(runtime_error(kQueueUnavailable));
  nb::object worker_loop = worker->loop();
  if (!worker_loop.is_none() && running_loop().is(worker_loop)) {
    // Refused rather than run: close a coroutine so it does not warn that it was never awaited.
    if (nb::cast<bool>(host::import_attr("asyncio", "iscoroutine")(awaitable)))
      awaitable.attr("close")();
    host::raise(runtime_error(kReentry));
  }
  nb::object job = run_in_turn(lock, std::move(awaitable)).into_host("run_awaitable_in_turn");
  try {
    return worker->run(std::move(job));
  } catch (nb::python_error& e) {
    // An ordinary error is the awaitable's own: it goes back to the caller as it is. A
    // cancellation, exit request or interrupt that ended the request retires the worker; an
    // interrupt of this (waiting) thread while the worker lives is the caller's own.
    if (is_ordinary_error(e.value()) ||
        (worker->alive() &&
         !host::isinstance(e.value(), host::import_attr("asyncio", "CancelledError")) &&
         !host::isinstance(e.value(),
                           host::import_attr("concurrent.futures", "CancelledError")))) {
      throw;
    }
    nb::object cause = nb::borrow(e.value());
    retire(r, worker);
    host::raise_from(runtime_error(kWorkerStopped), cause);
  } catch (const std::runtime_error&) {  // the loop went away while this request waited
    retire(r, worker);
    host::raise(runtime_error(kWorkerStopped));
  }
}

void runner_shutdown(nb::handle self) {
  Runner& r = runner_of(self);
  std::shared_ptr<host::LoopThread> worker;
  {
    auto held = lock_without_gil(r.mutex);
    worker = std::move(r.worker);
    r.serial_lock = nb::object();
  }
  if (worker) worker->stop();
}

nb::object runner_instance() { return host::import_attr(kModule, kRunnerInstance); }

}  // namespace

nb::object run_awaitable_on_background_loop(nb::object awaitable) {
  return runner_instance().attr("run")(std::move(awaitable));
}

nb::object run_awaitable_sync(nb::object awaitable) {
  return run_awaitable_on_background_loop(std::move(awaitable));
}

bool is_awaitable(nb::handle value) {
  return nb::cast<bool>(host::import_attr("inspect", "isawaitable")(value));
}

void bind(nb::module_& m) {
  m.doc() =
      "One persistent background event loop that bridges the engine's synchronous calls to "
      "asynchronous invokers.";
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
      "Runs the awaitable on the worker's loop, after those submitted before it, and returns "
      "its result (or raises its error) in the calling thread.");
  runner.method(
      "shutdown", {arg("self")},
      [](host::Args& a) -> nb::object {
        runner_shutdown(a[0]);
        return nb::none();
      },
      "Stops the current worker, if any; the next run starts a new one.");
  nb::object cls = runner.build("The process-wide worker thread and its event loop.");
  m.attr(kRunnerClass) = cls;
  m.attr(kRunnerInstance) = cls();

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
