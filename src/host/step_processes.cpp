#include "host/step_processes.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/calls.hpp"
#include "host/fork.hpp"
#include "host/function.hpp"
#include "host/held_lock.hpp"
#include "host/logging.hpp"
#include "host/module_tree.hpp"
#include "host/semantics.hpp"
#include "host/text.hpp"
#include "host/threads.hpp"

namespace host {

namespace {

constexpr const char* kModule = "asyncio";  // the hooks live beside the lanes' own

// A step of 8 ms alone took about 80 ms on a lane's thread during a burst of 48 writes' steps;
// in a process its time is its own.

// Process starts per lane before its steps stay on threads for the rest of this process.
constexpr int kStartsAllowed = 6;
// How long a step waits for a busy process before it checks that one is still alive.
constexpr double kIdlePollSeconds = 0.25;
// How long a step may take in a process before it runs here instead and the process is replaced.
// A warm step takes 2-4 ms (a 2,600-character text 27 ms, a batch of 50 texts 70 ms), so a
// process that has not answered in this long is stopped (a freezer, a debugger), not busy; a big
// step gets more for its size.
constexpr double kStepSeconds = 2.0;
constexpr double kStepSecondsPerKiB = 1.0 / 16;
// A new process's first steps import their modules and load their models: about 2 s alone, many
// times that on a busy machine; it starts in the background, so no call waits on this.
constexpr double kStartSeconds = 120.0;
// At exit, how long the processes get in all to end once their input is closed.
constexpr double kExitSeconds = 2.0;
// How often a process checks that the host that started it is still its parent.
constexpr auto kParentPoll = std::chrono::milliseconds(200);
// An answer frame larger than this is a broken pipe's garbage, not a step's result.
constexpr std::uint64_t kFrameLimit = std::uint64_t{1} << 32;
constexpr const char* kServeName = "_serve_cpu_steps";
constexpr const char* kServedAttr = "_vorn_served";  // set on a process once it answers a caller

// Set by the library before its steps run; none until then.
int processes_per_lane = 0;

struct StepPool {
  int live = 0;    // started, answering and not known dead or stuck
  int starts = 0;  // attempts so far
  int failed_starts = 0;
  bool starting = false;
  std::uint64_t generation = 0;
  PyObject* idle = nullptr;     // queue.SimpleQueue of idle processes (strong)
  PyObject* running = nullptr;  // every process started and not yet ended (strong)
  PyObject* here = nullptr;     // threading.RLock: the lane's steps on its threads (strong)
};

bool steps_stopped = false;  // set at exit: no process starts or takes a step after it

// Never destroyed; the exit hook ends their processes, a fork child starts afresh.
StepPool* pools[2] = {new StepPool{}, new StepPool{}};

StepPool& step_pool(bool read) {
  StepPool& p = *pools[read ? 1 : 0];
  if (p.generation != fork_generation()) {
    // The parent's processes answer the parent (their pipes were closed here at the fork).
    p = StepPool{.generation = fork_generation()};
  }
  if (!p.idle) {
    p.idle = cached_attr("queue", "SimpleQueue")().release().ptr();
    p.running = nb::list().release().ptr();
    p.here = cached_attr("threading", "RLock")().release().ptr();
  }
  return p;
}

// The steps a process may run, in the order they were added (a new process warms them in it),
// and the functions that stand in for them. Never destroyed, as the pools.
std::vector<ProcessStep>& process_steps() {
  static auto* steps = new std::vector<ProcessStep>();
  return *steps;
}

struct StandIn {
  PyObject* function;  // strong
  std::string module;
  std::string name;
};
std::vector<StandIn>& stand_ins() {
  static auto* all = new std::vector<StandIn>();
  return *all;
}

// The step inside asyncio.to_thread's partial(context.run, step, *args, **kwargs), as a partial a
// process can run (the steps read no context variable); an invalid object for any other job.
nb::object cpu_step_of(nb::handle job) {
  if (!nb::isinstance(job, cached_attr("functools", "partial"))) return {};
  nb::object run = job.attr("func");
  if (!nb::isinstance(nb::getattr(run, "__self__", nb::none()),
                      cached_attr("contextvars", "Context"))) {
    return {};
  }
  nb::object args = job.attr("args");
  if (nb::len(args) == 0) return {};
  nb::object target = args[0];
  for (const StandIn& stand_in : stand_ins()) {
    if (!target.is(stand_in.function)) continue;
    // The step itself goes to the process.
    nb::list rest;
    rest.append(import_attr(stand_in.module.c_str(), stand_in.name.c_str()));
    for (size_t i = 1; i < nb::len(args); ++i) rest.append(args[i]);
    args = nb::steal(PyList_AsTuple(rest.ptr()));
    if (!args.is_valid()) throw nb::python_error();
    target = args[0];
    break;
  }
  bool known = false;
  for (const ProcessStep& step : process_steps()) {
    PyObject* module = PyImport_GetModule(nb::str(step.module.c_str()).ptr());
    if (!module) {
      if (PyErr_Occurred()) throw nb::python_error();
      continue;
    }
    if (nb::getattr(nb::steal(module), step.name.c_str(), nb::none()).is(target)) {
      known = true;
      break;
    }
  }
  if (!known) return {};
  return call_kw(cached_attr("functools", "partial"), args, job.attr("keywords"));
}

// Frames on the pipes: eight bytes of length, then a pickle.
void write_frame(nb::handle stream, nb::handle data) {
  stream.attr("write")(nb::int_(nb::len(data)).attr("to_bytes")(8, "little"));
  stream.attr("write")(data);
  stream.attr("flush")();
}

// The next frame's bytes; an invalid object at the end of the stream.
nb::object read_frame(nb::handle stream) {
  nb::object head = stream.attr("read")(8);
  if (nb::len(head) < 8) return {};
  nb::object size = cached_attr("builtins", "int").attr("from_bytes")(head, "little");
  nb::object body = stream.attr("read")(size);
  if (nb::len(body) != nb::cast<size_t>(size)) return {};
  return body;
}

nb::object dumps(nb::handle value) {
  return cached_attr("pickle", "dumps")(value, nb::arg("protocol") = 4);
}

// ---- the host's end of a process's pipes: every wait has a deadline --------------------------

enum class Exchange { Answered, Closed, Late };

// Waits until `fd` is ready for `events`, its peer is gone, or the deadline (monotonic_seconds)
// passes. Called with the GIL released.
Exchange await_fd(int fd, short events, double deadline) {
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return Exchange::Late;
    pollfd pfd{.fd = fd, .events = events, .revents = 0};
    const int ms = static_cast<int>(std::min(std::ceil(left * 1000.0), 60'000.0));
    const int n = ::poll(&pfd, 1, std::max(ms, 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Exchange::Closed;
    }
    if (n == 0) continue;
    // A pipe whose writer is gone still reads what it holds (POLLIN with POLLHUP).
    return (pfd.revents & events) ? Exchange::Answered : Exchange::Closed;
  }
}

Exchange write_all(int fd, const char* data, size_t size, double deadline) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Exchange e = await_fd(fd, POLLOUT, deadline); e != Exchange::Answered) return e;
      continue;
    }
    return Exchange::Closed;  // EPIPE: the process is gone
  }
  return Exchange::Answered;
}

Exchange read_all(int fd, char* data, size_t size, double deadline) {
  while (size > 0) {
    if (Exchange e = await_fd(fd, POLLIN, deadline); e != Exchange::Answered) return e;
    const ssize_t n = ::read(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Exchange::Closed;  // end of the stream: the process ended
  }
  return Exchange::Answered;
}

int fd_of(nb::handle stream) { return nb::cast<int>(stream.attr("fileno")()); }

// Sends `data` as one frame and reads the answer frame into `answer`, both within `seconds`, with
// the GIL released throughout: a process that stops answering holds its caller no longer.
Exchange exchange(nb::handle process, nb::handle data, double seconds, nb::object& answer) {
  const int in = fd_of(process.attr("stdin")), out = fd_of(process.attr("stdout"));
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw nb::python_error();
  std::string body;
  Exchange result;
  {
    // `data` stays referenced by the caller, so its buffer outlives the wait.
    nb::gil_scoped_release released;
    const double deadline = monotonic_seconds() + seconds;
    char head[8];
    for (int i = 0; i < 8; ++i) {
      head[i] = static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * i) & 0xff);
    }
    result = write_all(in, head, sizeof head, deadline);
    if (result == Exchange::Answered) {
      result = write_all(in, bytes, static_cast<size_t>(size), deadline);
    }
    if (result == Exchange::Answered) result = read_all(out, head, sizeof head, deadline);
    if (result == Exchange::Answered) {
      std::uint64_t length = 0;
      for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(head[i]);
      if (length > kFrameLimit) {
        result = Exchange::Closed;
      } else {
        body.resize(static_cast<size_t>(length));
        result = read_all(out, body.data(), body.size(), deadline);
      }
    }
  }
  if (result == Exchange::Answered) answer = nb::bytes(body.data(), body.size());
  return result;
}

// ---- the step processes' own side ------------------------------------------------------------

// Ends this process as soon as the host that started it is no longer its parent (it ended by any
// signal, or before this process got here). The pipes alone cannot tell: a process the host forked
// may hold their other ends. The parent-death signal cannot either: it follows the thread that
// started the process, and the lane's starting thread ends right after.
void end_with_parent(long parent) {
  if (static_cast<long>(::getppid()) != parent) ::_exit(0);
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(kParentPoll);
      if (static_cast<long>(::getppid()) != parent) ::_exit(0);
    }
  }).detach();
}

// A process's loop: answers each step with (0, result), (1, the step's exception) or (2, None)
// when it could not take or answer the step (its module does not load here, say), which then runs
// on the lane's thread. Ends when its input does, or its parent.
nb::object serve_cpu_steps(Args& a) {
  nb::module_ os = nb::module_::import_("os");
  nb::module_ signal = nb::module_::import_("signal");
  end_with_parent(a[0].is_none() ? static_cast<long>(::getppid()) : nb::cast<long>(a[0]));
  // An interrupt of the host's process group is the host's to handle.
  signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
  nb::object input = nb::module_::import_("sys").attr("stdin").attr("buffer");
  // Whatever a step prints goes to the error stream, never into the answers.
  nb::object answers = os.attr("fdopen")(os.attr("dup")(1), "wb");
  os.attr("dup2")(2, 1);
  for (;;) {
    nb::object frame = read_frame(input);
    if (!frame.is_valid()) {
      // The host closed its end or is gone: nothing here is worth an interpreter's slow
      // finalization (the models' teardown) before the process is out of the way.
      nb::module_::import_("sys").attr("stderr").attr("flush")();
      os.attr("_exit")(0);
    }
    nb::object reply;
    try {
      nb::object step = cached_attr("pickle", "loads")(frame);
      try {
        reply = dumps(nb::make_tuple(0, step()));
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        reply = dumps(nb::make_tuple(1, e.value()));
      }
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      reply = dumps(nb::make_tuple(2, nb::none()));
    }
    try {
      write_frame(answers, reply);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_BrokenPipeError)) throw;
      // The host is gone without closing its end first (a signal ended it): nobody reads the
      // answer, and the buffered rest would only fail again, noisily, at this process's exit.
      os.attr("_exit")(0);
    }
  }
}

// ---- the host's side: starting, using, replacing and ending the processes ---------------------

void close_pipes(nb::handle process) {
  // Unbuffered: closing only closes the descriptor, with nothing to flush into a dead process.
  for (const char* stream : {"stdin", "stdout"}) {
    try {
      process.attr(stream).attr("close")();
    } catch (nb::python_error&) {
    }
  }
}

void end_process(nb::handle process, double wait) {
  try {
    process.attr("kill")();  // a stopped process ends on it too
    process.attr("wait")(wait);
  } catch (nb::python_error&) {
    // Gone already or not ending in time: the host's own end reaps it.
  }
  close_pipes(process);
}

void forget(StepPool& p, nb::handle process, double wait = kExitSeconds) {
  nb::handle running(p.running);
  if (contains(running, process)) running.attr("remove")(process);
  end_process(process, wait);
}

// In a child made by os.fork: the parent's processes are the parent's, and this process must not
// keep their pipes open (they would outlive the parent's end and keep its processes waiting).
void close_parents_pipes() {
  for (StepPool* p : pools) {
    if (!p->running) continue;
    for (nb::handle process : list_copy(nb::handle(p->running))) close_pipes(process);
  }
}

// The interpreter's import path for a process, without the host's working folder: a module there
// (a spacy.py beside the host's script) must not run in place of the one the host imports.
nb::object process_path(nb::handle sys) {
  nb::handle absolute_of = cached_attr("os.path", "abspath");
  nb::handle real_of = cached_attr("os.path", "realpath");
  nb::object here = real_of(cached_attr("os", "getcwd")());
  nb::list path;
  for (nb::handle entry : list_copy(sys.attr("path"))) {
    if (!nb::isinstance<nb::str>(entry) || !truthy(entry)) continue;
    nb::object absolute = absolute_of(entry);
    if (real_of(absolute).equal(here)) continue;
    if (!contains(path, absolute)) path.append(absolute);
  }
  return cached_attr("os", "pathsep").attr("join")(path);
}

// One process, answering: each step with a warming text has run in it once, so a caller's step
// does not wait for its module's import and the models' load.
nb::object start_process(StepPool& p) {
  nb::module_ sys = nb::module_::import_("sys");
  nb::object executable = sys.attr("executable");
  // A host embedded in another program has no interpreter to start: its steps stay on threads.
  if (!truthy(executable) ||
      !truthy(cached_attr("os.path", "basename")(executable).attr("startswith")("python"))) {
    throw std::runtime_error("no interpreter to start step processes with");
  }
  nb::object env = cached_attr("os", "environ").attr("copy")();
  // The process finds the library and the steps' modules where this one did.
  env["PYTHONPATH"] = process_path(sys);
  env.attr("pop")("PYTHONSTARTUP", nb::none());
  // The steps are small; a math library's threads in every process would only contend.
  for (const char* var : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"}) {
    env.attr("setdefault")(var, "1");
  }
  nb::list command;
  command.append(executable);
  command.append("-P");  // the working folder stays off the import path
  command.append("-c");
  command.append(nb::str("import vorn_memory; vorn_memory.{}(parent={})")
                     .attr("format")(kServeName, cached_attr("os", "getpid")()));
  nb::handle pipe = cached_attr("subprocess", "PIPE");
  // Its own pipes for input and answers, no other descriptor of the host; its errors go where the
  // host's do.
  nb::object process = cached_attr("subprocess", "Popen")(
      command, nb::arg("stdin") = pipe, nb::arg("stdout") = pipe, nb::arg("env") = env,
      nb::arg("bufsize") = 0, nb::arg("close_fds") = true);
  nb::handle(p.running).attr("append")(process);
  try {
    cached_attr("os", "set_blocking")(fd_of(process.attr("stdin")), false);
    for (const ProcessStep& step : process_steps()) {
      if (!step.warm_with) continue;
      nb::object warm = cached_attr("functools", "partial")(
          import_attr(step.module.c_str(), step.name.c_str()), text(*step.warm_with));
      nb::object frame;
      if (exchange(process, dumps(warm), kStartSeconds, frame) != Exchange::Answered ||
          nb::cast<int>(cached_attr("pickle", "loads")(frame)[nb::int_(0)]) != 0) {
        throw std::runtime_error("a step process did not answer its first steps");
      }
    }
  } catch (...) {
    forget(p, process);
    throw;
  }
  return process;
}

// The body of a lane's starting thread: brings the lane up to its number of processes.
nb::object start_processes(Args& a) {
  StepPool& p = step_pool(truthy(a[0]));
  const std::uint64_t generation = p.generation;
  while (!steps_stopped && p.live < processes_per_lane && p.starts < kStartsAllowed) {
    ++p.starts;
    try {
      nb::object process = start_process(p);
      // Ended at exit, left by a fork, or the number lowered while it started.
      if (p.generation != generation || steps_stopped || p.live >= processes_per_lane) {
        if (p.generation == generation) {
          forget(p, process);
        } else {
          end_process(process, kExitSeconds);
        }
        break;
      }
      ++p.live;
      nb::handle(p.idle).attr("put")(process);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      ++p.failed_starts;
    } catch (std::exception&) {
      ++p.failed_starts;
    }
    // A process that cannot start once will not the next time (its interpreter or an import is
    // missing): the lane's steps stay on its threads, as they run meanwhile.
    if (p.failed_starts >= 2) p.starts = kStartsAllowed;
  }
  if (p.generation == generation) p.starting = false;
  return nb::none();
}

void hook_step_exit();

void start_lane_processes(StepPool& p, bool read) {
  if (steps_stopped || p.starting || p.live >= processes_per_lane || p.starts >= kStartsAllowed) {
    return;
  }
  hook_step_exit();
  static nb::handle body = make_function({.name = "_start_cpu_step_processes",
                                          .module = kModule,
                                          .params = {{"read"}}},
                                         start_processes)
                               .release();
  // Not a daemon: the host waits for it before its exit hooks, which end a start under way.
  nb::object thread = cached_attr("threading", "Thread")(
      nb::arg("target") = body, nb::arg("args") = nb::make_tuple(nb::bool_(read)),
      nb::arg("name") = read ? "vorn-memory-steps-start-read" : "vorn-memory-steps-start-write",
      nb::arg("daemon") = false);
  p.starting = true;
  try {
    thread.attr("start")();
  } catch (...) {
    p.starting = false;
    throw;
  }
}

Logger steps_logger() { return get_logger("vorn_memory.step_processes"); }

// A step run on this thread: one at a time per lane, as the lane's process runs them. The steps
// hold the interpreter lock for nearly all their run, so side by side they gain nothing, and each
// then costs two to four times its CPU (the lock changes hands inside the pipeline over and over:
// 48 adds' entity steps took 16 ms of CPU each so, 5.5 one at a time). A loop's thread never
// waits for the lane's other steps; reentrant, so a step that runs another does not wait for
// itself.
nb::object run_here(StepPool& p, nb::handle fallback) {
  if (!cached_attr("asyncio", "_get_running_loop")().is_none()) return fallback();
  HeldLock one_at_a_time(nb::borrow(p.here));
  return fallback();
}

// A step on a lane's thread: in one of the lane's processes when one is up (waiting a bounded
// time while all are busy), else `fallback`, the job as submitted, on this thread. A process that
// does not answer within the step's limit is killed and replaced, and the step runs here: the
// steps are pure.
nb::object run_step(bool read, nb::handle step, nb::handle fallback) {
  StepPool& p = step_pool(read);
  if (steps_stopped || processes_per_lane <= 0) return run_here(p, fallback);
  if (p.live <= 0) {
    start_lane_processes(p, read);
    return run_here(p, fallback);
  }
  nb::object data;
  try {
    data = dumps(step);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return run_here(p, fallback);  // arguments a process cannot take
  }
  const double limit =
      kStepSeconds + kStepSecondsPerKiB * static_cast<double>(nb::len(data)) / 1024.0;
  const double deadline = monotonic_seconds() + limit;
  nb::handle idle(p.idle);
  const std::uint64_t generation = p.generation;
  nb::object process;
  while (!process.is_valid()) {
    if (steps_stopped || p.live <= 0 || p.generation != generation) return run_here(p, fallback);
    // Every process busy for the whole limit: the step is not held longer than its own would be.
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return run_here(p, fallback);
    try {
      process = idle.attr("get")(nb::arg("timeout") = std::min(left, kIdlePollSeconds));
    } catch (nb::python_error& e) {
      if (!e.matches(cached_attr("queue", "Empty"))) throw;
    }
  }
  nb::object frame;
  Exchange result;
  try {
    result = exchange(process, data, limit, frame);
  } catch (nb::python_error& e) {
    --p.live;
    forget(p, process, 0.5);
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    result = Exchange::Closed;  // its pipes closed under it (at exit)
  }
  if (result != Exchange::Answered) {
    // Dead, ending at exit, or stopped: the lane no longer counts it, the step runs here and the
    // lane starts another.
    if (process.is_valid() && contains(nb::handle(p.running), process)) {
      --p.live;
      // The budget of starts stops a process that never serves from starting over and over;
      // one that served callers before it died or stopped is replaced without using it.
      if (truthy(nb::getattr(process, kServedAttr, nb::none())) && p.starts > 0) --p.starts;
      if (result == Exchange::Late) {
        steps_logger().warning(
            "step_process_unresponsive pid=%s lane=%s limit_s=%.1f: killed and replaced",
            process.attr("pid"), read ? "read" : "write", limit);
      }
      forget(p, process, 0.5);
    }
    start_lane_processes(p, read);
    return run_here(p, fallback);
  }
  nb::setattr(process, kServedAttr, nb::bool_(true));
  if (p.live > processes_per_lane || steps_stopped) {
    --p.live;  // the setting went down (or the host is exiting): fewer processes from now on
    forget(p, process);
  } else {
    idle.attr("put")(process);
  }
  nb::object reply = cached_attr("pickle", "loads")(frame);
  const int tag = nb::cast<int>(reply[nb::int_(0)]);
  nb::object value = reply[nb::int_(1)];
  if (tag == 0) return value;
  if (tag == 1) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    throw nb::python_error();
  }
  return run_here(p, fallback);
}

nb::object run_cpu_step(Args& a) { return run_step(truthy(a[0]), a[1], a[2]); }

// At exit (before the host waits for its threads): no step takes a process any more; each idle
// process's input is closed so it ends, and those not ended in time are killed. A process in the
// middle of a step is only killed: its pipes belong to the thread waiting on them, which sees the
// end and closes them (closed under it, their numbers could name another file by then).
nb::object stop_step_processes(Args&) {
  steps_stopped = true;
  std::vector<nb::object> idle, busy;
  for (bool read : {false, true}) {
    StepPool& p = step_pool(read);
    for (;;) {
      try {
        idle.push_back(nb::handle(p.idle).attr("get_nowait")());
      } catch (nb::python_error& e) {
        if (!e.matches(cached_attr("queue", "Empty"))) throw;
        break;
      }
    }
    for (nb::handle process : list_copy(nb::handle(p.running))) {
      const auto same = [&](const nb::object& o) { return o.is(process); };
      if (std::none_of(idle.begin(), idle.end(), same)) busy.push_back(nb::borrow(process));
    }
  }
  for (nb::object& process : busy) {
    try {
      process.attr("kill")();
    } catch (nb::python_error&) {
    }
  }
  for (nb::object& process : idle) {
    try {
      process.attr("stdin").attr("close")();
    } catch (nb::python_error&) {
    }
  }
  const double deadline = monotonic_seconds() + kExitSeconds;
  for (nb::object& process : idle) {
    try {
      process.attr("wait")(std::max(0.0, deadline - monotonic_seconds()));
    } catch (nb::python_error&) {
      end_process(process, 0.5);
    }
  }
  return nb::none();
}

void hook_step_exit() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  nb::object hook = make_function({.name = "_stop_cpu_step_processes", .module = kModule},
                                  stop_step_processes);
  // Before the host waits for its non-daemon threads: a start under way is among them.
  register_exit_hook(hook);
  after_fork_in_child(kModule, "_vorn_step_processes_after_fork",
                      "Close the pipes of the parent's step processes in a forked child.",
                      close_parents_pipes);
}

}  // namespace

void add_process_step(ProcessStep step) {
  for (const ProcessStep& known : process_steps()) {
    if (known.module == step.module && known.name == step.name) return;
  }
  process_steps().push_back(std::move(step));
}

void add_step_stand_in(nb::handle stand_in, const char* module, const char* name) {
  for (const StandIn& known : stand_ins()) {
    if (stand_in.is(known.function)) return;
  }
  stand_ins().push_back({stand_in.inc_ref().ptr(), module, name});
}

nb::object as_process_job(Lane lane, nb::handle job) {
  nb::object step = cpu_step_of(job);
  if (!step.is_valid()) return {};
  static nb::handle runner = make_function({.name = "_run_cpu_step",
                                            .module = kModule,
                                            .params = {{"read"}, {"step"}, {"fallback"}}},
                                           run_cpu_step)
                                 .release();
  return cached_attr("functools", "partial")(runner, nb::bool_(lane == Lane::Read), step, job);
}

nb::object run_in_step_process(Lane lane, nb::handle step, nb::handle fallback) {
  return run_step(lane == Lane::Read, step, fallback);
}

void set_step_processes(int per_lane) {
  per_lane = std::max(per_lane, 0);
  const bool changed = per_lane != processes_per_lane;
  processes_per_lane = per_lane;
  for (bool read : {false, true}) {
    StepPool& p = step_pool(read);
    // A new number is a fresh start: the lane gets its whole budget of starts again.
    if (changed) p.starts = p.failed_starts = 0;
    // Idle processes past the number end now, busy ones once their step is answered.
    while (p.live > processes_per_lane) {
      nb::object process;
      try {
        process = nb::handle(p.idle).attr("get_nowait")();
      } catch (nb::python_error& e) {
        if (!e.matches(cached_attr("queue", "Empty"))) throw;
        break;
      }
      --p.live;
      forget(p, process);
    }
  }
}

void register_step_processes(nb::module_& m) {
  m.attr(kServeName) = make_function(
      {.name = kServeName,
       .module = "vorn_memory",
       .doc = "Serves the engine's compute-only steps over this process's standard streams (the "
              "body of the library's step processes); ends when `parent` is no longer its "
              "parent.",
       .params = {{.name = "parent", .default_value = nb::none()}}},
      serve_cpu_steps);
}

}  // namespace host
