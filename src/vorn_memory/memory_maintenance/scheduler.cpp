#include "vorn_memory/memory_maintenance/scheduler.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "host/context_vars.hpp"
#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::memory_maintenance::scheduler {

std::string build_scheduler_thread_name(std::string_view scheduler_key) {
  std::string_view tail = scheduler_key;
  if (auto colon = scheduler_key.rfind(':'); colon != std::string_view::npos) {
    tail = scheduler_key.substr(colon + 1);
  }
  // Cut on characters, not bytes, so a path with non-ASCII letters stays valid text.
  std::size_t end = 0, taken = 0;
  while (end < tail.size() && taken < _SCHEDULER_THREAD_NAME_DIGEST_LENGTH) {
    auto lead = static_cast<unsigned char>(tail[end]);
    std::size_t width =
        lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    end = std::min(tail.size(), end + width);
    ++taken;
  }
  return std::string(_SCHEDULER_THREAD_NAME_PREFIX) + "-" + std::string(tail.substr(0, end));
}

std::string format_run_token(int year, int month, int day, int hour, int minute) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", year, month, day, hour, minute);
  return buf;
}

bool was_recently_attempted(const std::optional<std::string>& last_attempt_token,
                            std::optional<std::int64_t> since_last_attempt,
                            const std::string& run_token) {
  if (!last_attempt_token || *last_attempt_token != run_token || !since_last_attempt) return false;
  return *since_last_attempt < kRetryIntervalMicros;
}

CycleDecision decide_cycle(const CycleInput& in) {
  if (!in.since_scheduled || *in.since_scheduled > kMissedRunGraceMicros) {
    return CycleDecision::NotDue;
  }
  if (in.completed_run_token && *in.completed_run_token == in.run_token) {
    return CycleDecision::AlreadyCompleted;
  }
  if (was_recently_attempted(in.last_attempt_token, in.since_last_attempt, in.run_token)) {
    return CycleDecision::BackingOff;
  }
  return CycleDecision::Run;
}

namespace {

using namespace nb::literals;
using detail::arg;
using detail::kwonly;
using detail::opt;

constexpr const char* kEventRegistered = "memory_maintenance_scheduler_registered";
constexpr const char* kEventReused = "memory_maintenance_scheduler_reused";
constexpr const char* kEventReleased = "memory_maintenance_scheduler_released";
constexpr const char* kEventSkipped = "memory_maintenance_scheduler_skipped";
constexpr const char* kEventStartFailed = "memory_maintenance_scheduler_start_failed";

host::Logger logger() { return host::get_logger(kModule); }

nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

std::string error_class_name(nb::handle error_type) {
  return host::utf8(error_type.attr("__name__"));
}

std::int64_t timedelta_micros(nb::handle delta) {
  return nb::cast<std::int64_t>(delta.attr("days")) * 86400LL * 1000000 +
         nb::cast<std::int64_t>(delta.attr("seconds")) * 1000000 +
         nb::cast<std::int64_t>(delta.attr("microseconds"));
}

std::optional<std::string> optional_text(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return host::str(value);
}

// The thread that holds the registry lock, 0 when nobody does. A garbage collection inside a
// locked section can run a manager's finalizer, which releases its scheduler: that release, made
// on the thread that already holds the (non-reentrant) lock, is deferred instead of waiting for
// the lock forever.
std::atomic<unsigned long> g_registry_owner{0};

bool registry_held_here() { return g_registry_owner.load() == PyThread_get_thread_ident(); }

void run_deferred_releases();

// The registry lock is a host lock: acquiring it releases the GIL while it waits.
class RegistryLock {
 public:
  RegistryLock() : lock_(module_attr("_REGISTRY_LOCK")) {
    lock_.attr("acquire")();
    g_registry_owner.store(PyThread_get_thread_ident());
  }
  ~RegistryLock() {
    g_registry_owner.store(0);
    try {
      lock_.attr("release")();
      run_deferred_releases();
    } catch (nb::python_error& e) {
      logger().warning("memory_maintenance_scheduler_registry_unlock_failed error_type=%s",
                       nb::handle(e.type()).attr("__name__"));
    }
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  nb::object lock_;
};

nb::object describe_runner(nb::handle runner) {
  for (const char* name : {"__name__", "__qualname__"}) {
    try {
      nb::object value = nb::getattr(runner, name, nb::none());
      if (nb::isinstance<nb::str>(value)) return value;
    } catch (nb::python_error&) {
    }
  }
  try {
    return runner.type().attr("__name__");
  } catch (nb::python_error&) {
    return nb::str("<runner>");
  }
}

bool is_current_thread(nb::handle thread) {
  return host::import_attr("threading", "current_thread")().is(thread);
}

// --- the scheduler ------------------------------------------------------------------------------

bool was_recently_attempted_now(nb::handle self, const std::string& run_token,
                                nb::handle current_time) {
  nb::object last_at = self.attr("_last_attempt_at");
  std::optional<std::int64_t> since;
  if (!last_at.is_none()) since = timedelta_micros(current_time - last_at);
  return was_recently_attempted(optional_text(self.attr("_last_attempt_token")), since,
                                run_token);
}

bool only_waiting_for_lease(nb::handle result) {
  if (!host::text_equals(nb::getattr(result, "vector_error", nb::none()), "lease_unavailable")) {
    return false;
  }
  for (const char* field : {"retention_error", "dedupe_error", "history_error"}) {
    nb::object error = nb::getattr(result, field, nb::none());
    if (!error.is_none() && host::truthy(error)) return false;
  }
  return true;
}

// One run of `runner`, bounded by the run time-out; the task is kept while it runs so the exit
// hook can cancel it.
nb::object run_bounded(nb::handle self, nb::handle loop, nb::handle runner) {
  nb::object bounded = host::import_attr("asyncio", "wait_for")(
      runner(), module_attr("_SCHEDULER_RUN_TIMEOUT_SEC"));
  nb::object task = loop.attr("create_task")(bounded);
  self.attr("_active_run") = task;
  nb::object result;
  try {
    // A run still going when the interpreter finalizes parks this thread there.
    result = host::call_or_park_at_exit(loop.attr("run_until_complete"), task);
  } catch (...) {
    self.attr("_active_run") = nb::none();
    throw;
  }
  self.attr("_active_run") = nb::none();
  return result;
}

bool credentials_refused(nb::handle error) {
  if (host::isinstance(error, host::cached_attr("vorn_memory.errors", "Mem0AuthError"))) return true;
  nb::object status = nb::getattr(error, "status_code", nb::none());
  if (!nb::isinstance<nb::int_>(status)) status = nb::getattr(error, "status", nb::none());
  if (!nb::isinstance<nb::int_>(status)) return false;
  const long long code = nb::cast<long long>(status);
  return (code == 401 || code == 403) &&
         host::isinstance(error, host::import_attr("elasticsearch", "ApiError"));
}

// The runners to fall back on, in the order of their owners, each but `current` once; a last
// none ends the list (the current runner's failure stands).
std::vector<nb::object> other_runners(nb::handle self, nb::handle current) {
  std::vector<nb::object> out;
  {
    RegistryLock locked;
    nb::object owned = module_attr("_SCHEDULER_HOLDERS").attr("get")(self.attr("_scheduler_key"));
    if (!owned.is_none()) {
      for (nb::handle holder : nb::list(owned)) {
        nb::object runner = holder[1];
        if (runner.is(current)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const nb::object& o) { return o.is(runner); }))
          continue;
        out.push_back(runner);
      }
    }
  }
  out.push_back(nb::none());
  return out;
}

// A name the maintenance store publishes.
nb::object module_attr_of_store(const char* name) {
  return host::import_attr("vorn_memory.memory_maintenance.store.elasticsearch", name);
}

bool run_due_cycle(nb::handle self, nb::handle loop, nb::handle current_time) {
  nb::object now = nb::borrow(current_time);
  if (now.is_none()) {
    now = host::import_attr("datetime", "datetime").attr("now")().attr("astimezone")();
  }
  nb::object scheduled_at = self.attr("_settings").attr("scheduled_run_at")(now);
  CycleInput in;
  if (!scheduled_at.is_none()) {
    in.since_scheduled = timedelta_micros(now - scheduled_at);
    in.run_token = format_run_token(
        nb::cast<int>(scheduled_at.attr("year")), nb::cast<int>(scheduled_at.attr("month")),
        nb::cast<int>(scheduled_at.attr("day")), nb::cast<int>(scheduled_at.attr("hour")),
        nb::cast<int>(scheduled_at.attr("minute")));
  }
  in.completed_run_token = optional_text(self.attr("_completed_run_token"));
  in.last_attempt_token = optional_text(self.attr("_last_attempt_token"));
  nb::object last_at = self.attr("_last_attempt_at");
  if (!last_at.is_none() && in.since_scheduled) {
    in.since_last_attempt = timedelta_micros(now - last_at);
  }
  if (decide_cycle(in) != CycleDecision::Run) return false;

  // Recorded before the run, so a failed or timed-out attempt still backs off.
  self.attr("_last_attempt_token") = in.run_token;
  self.attr("_last_attempt_at") = now;

  nb::object result;
  nb::object runner = self.attr("_runner");
  // Credentials refused on every try: the window's first try names them (the store does, with
  // what to check), the tries after it in the same window tell it again at DEBUG only.
  const bool refusal_named = optional_text(self.attr("_refused_run_token")) == in.run_token;
  host::ContextVarScope quiet(module_attr_of_store("_REFUSAL_NAMED_THIS_WINDOW"),
                              nb::bool_(refusal_named));
  try {
    for (nb::object other : other_runners(self, runner)) {
      try {
        result = run_bounded(self, loop, runner);
        break;
      } catch (nb::python_error& e) {
        // Credentials the store refuses: an open owner's own may work (a key rotated in one
        // manager while another still holds the old one); that owner's runner is used from now
        // on.
        if (!credentials_refused(e.value()) || other.is_none()) throw;
        logger().warning(
            "memory_maintenance_credentials_rejected scheduler_key=%s: running with the settings "
            "of another open manager of the store",
            self.attr("_scheduler_key"));
        runner = other;
        self.attr("_runner") = runner;
      }
    }
  } catch (nb::python_error& e) {
    if (!credentials_refused(e.value())) throw;
    // Not done: tried again while the window lasts, and named again in the next window.
    self.attr("_refused_run_token") = host::text(in.run_token);
    logger().debug("memory_maintenance_run_refused scheduler_key=%s run_token=%s error_type=%s",
                   self.attr("_scheduler_key"), host::text(in.run_token),
                   error_class_name(e.type()));
    return true;
  }
  self.attr("_refused_run_token") = nb::none();

  if (host::truthy(nb::getattr(result, "has_failures", nb::none()))) {
    // Waiting for another worker's pass over the store is no failure of this deployment.
    if (only_waiting_for_lease(result)) {
      logger().info("memory_maintenance_run_deferred run_token=%s reason=lease_unavailable",
                    in.run_token);
    } else if (host::text_equals(nb::getattr(result, "vector_error", nb::none()), "stopped")) {
      logger().info("memory_maintenance_run_stopped run_token=%s", in.run_token);
    } else {
      logger().warning("memory_maintenance_run_partial run_token=%s", in.run_token);
    }
    return true;
  }
  self.attr("_completed_run_token") = in.run_token;
  return true;
}

void run_forever(nb::handle self) {
  nb::object asyncio = host::import("asyncio");
  nb::object loop = asyncio.attr("new_event_loop")();
  asyncio.attr("set_event_loop")(loop);
  nb::object running = module_attr("_RUNNING_SCHEDULERS");
  nb::object ident = nb::int_(reinterpret_cast<std::uintptr_t>(self.ptr()));
  running[ident] = self;
  self.attr("_active_loop") = loop;
  nb::object stop_event = self.attr("_stop_event");
  auto finish = [&]() {
    self.attr("_active_loop") = nb::none();
    try {
      loop.attr("close")();
    } catch (nb::python_error&) {
    }
    running.attr("pop")(ident, nb::none());
  };
  try {
    while (!host::truthy(stop_event.attr("is_set")())) {
      try {
        self.attr("run_due_cycle")("loop"_a = loop);
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger().warning("memory_maintenance_scheduler_failed scheduler_key=%s error_type=%s",
                         self.attr("_scheduler_key"), error_class_name(e.type()));
      }
      host::call_or_park_at_exit(stop_event.attr("wait"),
                                 module_attr("_SCHEDULER_POLL_INTERVAL_SEC"));
    }
  } catch (nb::python_error& e) {
    finish();
    // A run cancelled because the scheduler was told to stop (process exit) ends the thread
    // quietly; anything else outside the ordinary error family goes to the thread's hook.
    if (e.matches(host::import_attr("asyncio", "CancelledError")) &&
        host::truthy(stop_event.attr("is_set")())) {
      return;
    }
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter exits under this daemon thread: touch nothing of the host
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void cancel_active_run(nb::handle scheduler);

// Joins the thread in short steps until it ends or `seconds` pass; with `cancel`, the pass is
// cancelled before each step (one between two awaits is cancelled again once it has a task).
bool joined_within(nb::handle scheduler, nb::handle thread, double seconds, bool cancel) {
  nb::object monotonic = host::import_attr("time", "monotonic");
  double deadline = nb::cast<double>(monotonic()) + seconds;
  while (host::truthy(thread.attr("is_alive")())) {
    double left = deadline - nb::cast<double>(monotonic());
    if (left <= 0) return false;
    if (cancel) cancel_active_run(scheduler);
    thread.attr("join")(std::min(left, 0.05));
  }
  return true;
}

// The pass a stopped scheduler is running ends at its next safe point and gives the lease back;
// one that reaches none in time is cancelled, and gives the lease back on the way out. The stop
// returns within _SCHEDULER_STOP_WAIT_SEC + _SCHEDULER_EXIT_WAIT_SEC.
void stop(nb::handle self) {
  self.attr("_stop_event").attr("set")();
  nb::object thread = self.attr("_thread");
  if (!host::truthy(thread.attr("is_alive")()) || is_current_thread(thread)) return;
  if (joined_within(self, thread, nb::cast<double>(module_attr("_SCHEDULER_STOP_WAIT_SEC")),
                    false)) {
    return;
  }
  logger().warning("memory_maintenance_run_cancelled scheduler_key=%s reason=no_safe_point",
                   self.attr("_scheduler_key"));
  if (!joined_within(self, thread, nb::cast<double>(module_attr("_SCHEDULER_EXIT_WAIT_SEC")),
                     true)) {
    logger().warning("memory_maintenance_scheduler_left_running scheduler_key=%s",
                     self.attr("_scheduler_key"));
  }
}

nb::object scheduler_class() {
  detail::ClassBuilder c("_MemoryMaintenanceScheduler", kModule);
  c.method(
      "__init__",
      {arg("self"), kwonly("scheduler_key"), kwonly("settings"), kwonly("runner")},
      [](host::Args& a) -> nb::object {
        enum { kSelf, kSchedulerKey, kSettings, kRunner };
        nb::handle self = a[kSelf];
        self.attr("_scheduler_key") = a[kSchedulerKey];
        self.attr("_settings") = a[kSettings];
        self.attr("_runner") = a[kRunner];
        self.attr("_stop_event") = host::import_attr("threading", "Event")();
        self.attr("_completed_run_token") = nb::none();
        self.attr("_last_attempt_token") = nb::none();
        self.attr("_last_attempt_at") = nb::none();
        self.attr("_refused_run_token") = nb::none();
        self.attr("_active_run") = nb::none();
        self.attr("_active_loop") = nb::none();
        self.attr("_thread") = host::import_attr("threading", "Thread")(
            "target"_a = self.attr("_run_forever"),
            "name"_a = build_scheduler_thread_name(host::str(a[kSchedulerKey])),
            "daemon"_a = true);
        return nb::none();
      });
  c.method(
      "start", {arg("self")},
      [](host::Args& a) -> nb::object {
        a[0].attr("_thread").attr("start")();
        return nb::none();
      },
      "Start the worker thread.");
  c.method(
      "stop", {arg("self")},
      [](host::Args& a) -> nb::object {
        stop(a[0]);
        return nb::none();
      },
      "Ask the thread to end: a running pass stops at its next safe point and gives its lease "
      "back; waits at most _SCHEDULER_STOP_WAIT_SEC + _SCHEDULER_EXIT_WAIT_SEC.");
  c.method(
      "run_due_cycle", {arg("self"), kwonly("loop"), kwonly("current_time", nb::none())},
      [](host::Args& a) -> nb::object {
        enum { kSelf, kLoop, kCurrentTime };
        return nb::bool_(run_due_cycle(a[kSelf], a[kLoop], a[kCurrentTime]));
      },
      "Run the maintenance runner when its scheduled minute is due; True when it ran.");
  c.method(
      "_was_recently_attempted", {arg("self"), arg("run_token"), arg("current_time")},
      [](host::Args& a) -> nb::object {
        enum { kSelf, kRunToken, kCurrentTime };
        return nb::bool_(
            was_recently_attempted_now(a[kSelf], host::str(a[kRunToken]), a[kCurrentTime]));
      },
      "Whether an attempt of this run token started less than a minute ago.");
  c.method(
      "_run_forever", {arg("self")},
      [](host::Args& a) -> nb::object {
        run_forever(a[0]);
        return nb::none();
      },
      "The thread body: poll, run when due, wait, until stopped.");
  return c.build("Own one background loop for one configured maintenance target.");
}

// --- the registry -------------------------------------------------------------------------------

bool ensure_scheduler(nb::handle key, nb::handle settings, nb::handle runner) {
  if (!host::truthy(settings.attr("enabled"))) {
    logger().debug("%s reason=disabled", kEventSkipped);
    return false;
  }
  if (key.is_none() || !host::truthy(key)) {
    logger().debug("%s reason=unsupported_client", kEventSkipped);
    return false;
  }
  RegistryLock locked;
  nb::object schedulers = module_attr("_SCHEDULERS");
  nb::object existing = schedulers.attr("get")(key);
  nb::object holders = module_attr("_SCHEDULER_HOLDERS");
  if (!existing.is_none()) {
    nb::object count = existing.attr("ref_count") + nb::int_(1);
    existing.attr("ref_count") = count;
    holders.attr("setdefault")(key, nb::list()).attr("append")(nb::make_tuple(key, runner));
    logger().debug("%s scheduler_key=%s ref_count=%s", kEventReused, key, count);
    nb::object active = existing.attr("scheduler");
    logger().debug(
        "memory_maintenance_scheduler_reuse_ignored_input scheduler_key=%s active_settings=%s "
        "incoming_settings=%s active_runner=%s incoming_runner=%s",
        key, nb::str(active.attr("_settings")), nb::str(settings),
        describe_runner(active.attr("_runner")), describe_runner(runner));
    return false;
  }
  nb::object scheduler = module_attr("_MemoryMaintenanceScheduler")(
      "scheduler_key"_a = key, "settings"_a = settings, "runner"_a = runner);
  try {
    scheduler.attr("start")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    logger().warning("%s scheduler_key=%s error_type=%s", kEventStartFailed, key,
                     error_class_name(e.type()));
    return false;
  }
  schedulers[key] = module_attr("_MemoryMaintenanceSchedulerRegistration")(
      "scheduler"_a = scheduler, "ref_count"_a = 1);
  nb::list own;
  own.append(nb::make_tuple(key, runner));
  holders[key] = own;
  logger().info("%s scheduler_key=%s ref_count=1", kEventRegistered, key);
  return true;
}

// Each owner of a shared scheduler brought its own runner, built on its manager's settings (its
// credentials among them). The scheduler runs with the runner of an owner that is still open:
// when the owner whose runner it uses lets go, the next owner's takes over, so a closed manager's
// rotated-out credentials are not used for ever. An owner is known by the key object its
// registration answered; a release naming an equal key that is no owner's lets the oldest go.
void drop_holder(nb::handle key, nb::handle scheduler) {
  nb::object holders = module_attr("_SCHEDULER_HOLDERS");
  nb::object owned = holders.attr("get")(key);
  if (owned.is_none() || nb::len(owned) == 0) return;
  nb::ssize_t at = 0;
  for (nb::ssize_t i = 0, n = nb::len(owned); i < n; ++i) {
    if (owned[i][0].is(key)) {
      at = i;
      break;
    }
  }
  nb::object gone = owned.attr("pop")(at);
  if (nb::len(owned) == 0) {
    holders.attr("pop")(key, nb::none());
    return;
  }
  if (scheduler.attr("_runner").is(gone[1])) scheduler.attr("_runner") = owned[0][1];
}

bool release_scheduler(nb::handle key) {
  if (key.is_none() || !host::truthy(key)) return false;
  if (registry_held_here()) {
    module_attr("_DEFERRED_RELEASES").attr("append")(key);
    return false;
  }
  nb::object scheduler;
  {
    RegistryLock locked;
    nb::object schedulers = module_attr("_SCHEDULERS");
    nb::object entry = schedulers.attr("get")(key);
    if (entry.is_none()) return false;
    nb::object count = entry.attr("ref_count") - nb::int_(1);
    entry.attr("ref_count") = count;
    drop_holder(key, entry.attr("scheduler"));
    if (nb::cast<long long>(count) > 0) {
      logger().debug("%s scheduler_key=%s ref_count=%s", kEventReleased, key, count);
      return false;
    }
    scheduler = entry.attr("scheduler");
    nb::del(schedulers[key]);
  }
  // Stopped outside the lock: the stop may wait up to a second for the thread.
  scheduler.attr("stop")();
  logger().debug("%s scheduler_key=%s ref_count=0", kEventReleased, key);
  return true;
}

void run_deferred_releases() {
  nb::object deferred = module_attr("_DEFERRED_RELEASES");
  while (nb::len(deferred) > 0) release_scheduler(deferred.attr("pop")(0));
}

void shutdown_all() {
  nb::list registrations;
  {
    RegistryLock locked;
    nb::object schedulers = module_attr("_SCHEDULERS");
    registrations = nb::list(schedulers.attr("values")());
    schedulers.attr("clear")();
    module_attr("_SCHEDULER_HOLDERS").attr("clear")();
  }
  for (nb::handle registration : registrations) registration.attr("scheduler").attr("stop")();
}

// Cancels the run a scheduler thread is in, from another thread.
void cancel_active_run(nb::handle scheduler) {
  nb::object loop = nb::getattr(scheduler, "_active_loop", nb::none());
  nb::object task = nb::getattr(scheduler, "_active_run", nb::none());
  if (loop.is_none() || task.is_none()) return;
  try {
    loop.attr("call_soon_threadsafe")(task.attr("cancel"));
  } catch (nb::python_error&) {
    // The loop closed meanwhile: the thread is on its way out.
  }
}

// The process-exit hook. Every scheduler thread, registered or released, is told to stop and its
// run (if any) is cancelled, so a cancelled run can give its lease back on the way out. Each is
// then waited for about a second: a thread still blocked in a call after that is left to the
// process's end (it is a daemon) rather than holding the exit for as long as the call lasts.
void shutdown_at_exit() {
  nb::list schedulers;
  {
    RegistryLock locked;
    nb::object registry = module_attr("_SCHEDULERS");
    for (nb::handle registration : registry.attr("values")()) {
      schedulers.append(registration.attr("scheduler"));
    }
    registry.attr("clear")();
    module_attr("_SCHEDULER_HOLDERS").attr("clear")();
  }
  for (nb::handle scheduler : nb::list(module_attr("_RUNNING_SCHEDULERS").attr("values")())) {
    if (!host::contains(schedulers, scheduler)) schedulers.append(scheduler);
  }
  for (nb::handle scheduler : schedulers) {
    scheduler.attr("_stop_event").attr("set")();
    cancel_active_run(scheduler);
  }
  nb::object monotonic = host::import_attr("time", "monotonic");
  double wait = nb::cast<double>(module_attr("_SCHEDULER_EXIT_WAIT_SEC"));
  for (nb::handle scheduler : schedulers) {
    nb::object thread = scheduler.attr("_thread");
    if (is_current_thread(thread) || !host::truthy(thread.attr("is_alive")())) continue;
    double deadline = nb::cast<double>(monotonic()) + wait;
    // Joined in short steps: a run that was between two awaits when it was first cancelled is
    // cancelled again once it has a task.
    while (host::truthy(thread.attr("is_alive")())) {
      double left = deadline - nb::cast<double>(monotonic());
      if (left <= 0) {
        logger().warning("memory_maintenance_scheduler_left_running scheduler_key=%s",
                         scheduler.attr("_scheduler_key"));
        break;
      }
      thread.attr("join")(std::min(left, 0.05));
      cancel_active_run(scheduler);
    }
  }
}

// In a child process made by fork only the forking thread exists: the parent's schedulers have no
// thread here, so their registrations would be reused and never run. The child starts with an
// empty registry and a fresh lock (the parent's may have been held at the fork); a manager in the
// child registers a scheduler of its own. Releases of keys from before the fork find nothing.
void reset_after_fork_in_child() {
  g_registry_owner.store(0);
  nb::module_ m = nb::module_::import_(kModule);
  m.attr("_REGISTRY_LOCK") = host::import_attr("threading", "Lock")();
  m.attr("_SCHEDULERS").attr("clear")();
  m.attr("_SCHEDULER_HOLDERS").attr("clear")();
  m.attr("_RUNNING_SCHEDULERS").attr("clear")();
  m.attr("_DEFERRED_RELEASES").attr("clear")();
}

void register_atexit_once() {
  nb::object state = module_attr("_ATEXIT_STATE");
  if (host::truthy(state["registered"])) return;
  host::import_attr("atexit", "register")(module_attr("_shutdown_memory_maintenance_at_exit"));
  state["registered"] = true;
}

}  // namespace

bool stop_requested_here() {
  nb::object current = host::import_attr("threading", "current_thread")();
  nb::object running = module_attr("_RUNNING_SCHEDULERS");
  // A copy: another thread may register or end a scheduler meanwhile.
  nb::object schedulers = host::import_attr("builtins", "list")(running.attr("values")());
  for (nb::handle scheduler : schedulers) {
    if (nb::getattr(scheduler, "_thread", nb::none()).is(current)) {
      return host::truthy(scheduler.attr("_stop_event").attr("is_set")());
    }
  }
  return false;
}

void bind(nb::module_& m) {
  m.doc() = "Weekly maintenance schedulers and their process-wide registry.";
  m.attr("logger") = logger().handle();
  m.attr("_SCHEDULER_POLL_INTERVAL_SEC") = _SCHEDULER_POLL_INTERVAL_SEC;
  m.attr("_SCHEDULER_RUN_TIMEOUT_SEC") = _SCHEDULER_RUN_TIMEOUT_SEC;
  m.attr("_SCHEDULER_EXIT_WAIT_SEC") = _SCHEDULER_EXIT_WAIT_SEC;
  m.attr("_SCHEDULER_STOP_WAIT_SEC") = _SCHEDULER_STOP_WAIT_SEC;
  nb::object timedelta = host::import_attr("datetime", "timedelta");
  m.attr("_SCHEDULER_MISSED_RUN_GRACE") = timedelta("minutes"_a = 15);
  m.attr("_SCHEDULER_RETRY_INTERVAL") = timedelta("minutes"_a = 1);
  m.attr("_SCHEDULER_THREAD_NAME_PREFIX") = _SCHEDULER_THREAD_NAME_PREFIX;
  m.attr("_SCHEDULER_THREAD_NAME_DIGEST_LENGTH") = _SCHEDULER_THREAD_NAME_DIGEST_LENGTH;
  m.attr("_SCHEDULER_EVENT_REGISTERED") = kEventRegistered;
  m.attr("_SCHEDULER_EVENT_REUSED") = kEventReused;
  m.attr("_SCHEDULER_EVENT_RELEASED") = kEventReleased;
  m.attr("_SCHEDULER_EVENT_SKIPPED") = kEventSkipped;
  m.attr("_SCHEDULER_EVENT_START_FAILED") = kEventStartFailed;

  m.attr("_build_scheduler_thread_name") = host::make_function(
      detail::spec(kModule, "_build_scheduler_thread_name",
                   "The scheduler thread's name for a scheduler key.", {arg("scheduler_key")}),
      [](host::Args& a) -> nb::object {
        return nb::str(build_scheduler_thread_name(host::str(a[0])).c_str());
      });
  m.attr("_describe_runner") = host::make_function(
      detail::spec(kModule, "_describe_runner", "A readable name of a maintenance runner.",
                   {arg("runner")}),
      [](host::Args& a) { return describe_runner(a[0]); });
  m.attr("_MemoryMaintenanceScheduler") = scheduler_class();

  nb::object registration = host::make_record(
      "_MemoryMaintenanceSchedulerRegistration", {{"scheduler"}, {"ref_count"}}, kModule,
      /*frozen=*/false);
  registration.attr("__doc__") = "Store one scheduler instance and the number of active owners.";
  m.attr("_MemoryMaintenanceSchedulerRegistration") = registration;
  m.attr("_SCHEDULERS") = nb::dict();
  // Per scheduler key, its owners in registration order: (the key object the owner holds, the
  // owner's runner).
  m.attr("_SCHEDULER_HOLDERS") = nb::dict();
  m.attr("_DEFERRED_RELEASES") = nb::list();
  m.attr("_REGISTRY_LOCK") = host::import_attr("threading", "Lock")();
  nb::dict atexit_state;
  atexit_state["registered"] = false;
  m.attr("_ATEXIT_STATE") = atexit_state;
  // Every scheduler whose thread is running, registered or not (the exit hook waits for them).
  m.attr("_RUNNING_SCHEDULERS") = nb::dict();

  m.attr("ensure_memory_maintenance_scheduler") = host::make_function(
      detail::spec(kModule, "ensure_memory_maintenance_scheduler",
                   "Register one owner of the scheduler key, starting its scheduler when it is "
                   "the first; True only when a new scheduler was started.",
                   {kwonly("scheduler_key"), kwonly("settings"), kwonly("runner")}),
      [](host::Args& a) -> nb::object {
        enum { kSchedulerKey, kSettings, kRunner };
        return nb::bool_(ensure_scheduler(a[kSchedulerKey], a[kSettings], a[kRunner]));
      });
  m.attr("release_memory_maintenance_scheduler") = host::make_function(
      detail::spec(kModule, "release_memory_maintenance_scheduler",
                   "Release one owner of the scheduler key; True when its scheduler was stopped.",
                   {kwonly("scheduler_key")}),
      [](host::Args& a) -> nb::object { return nb::bool_(release_scheduler(a[0])); });
  m.attr("_shutdown_all_memory_maintenance_schedulers") = host::make_function(
      detail::spec(kModule, "_shutdown_all_memory_maintenance_schedulers",
                   "Empty the registry and stop every scheduler that was in it.", {}),
      [](host::Args&) -> nb::object {
        shutdown_all();
        return nb::none();
      });
  m.attr("_shutdown_memory_maintenance_at_exit") = host::make_function(
      detail::spec(kModule, "_shutdown_memory_maintenance_at_exit",
                   "Process-exit hook: stop every scheduler and wait for every scheduler thread.",
                   {}),
      [](host::Args&) -> nb::object {
        shutdown_at_exit();
        return nb::none();
      });
  m.attr("_register_atexit_once") = host::make_function(
      detail::spec(kModule, "_register_atexit_once",
                   "Register the schedulers' process-exit hook once.", {}),
      [](host::Args&) -> nb::object {
        register_atexit_once();
        return nb::none();
      });
  register_atexit_once();
  m.attr("_reset_registry_after_fork_in_child") = host::after_fork_in_child(
      kModule, "_reset_registry_after_fork_in_child",
      "In a forked child: empty the scheduler registry the parent's threads served.",
      &reset_after_fork_in_child);
}

}  // namespace vorn_memory::memory_maintenance::scheduler
