// Probe functions for the asynchronous half of the kernel: C++ coroutines, errors, loop threads.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <ctime>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "host/host.hpp"

namespace {

// Counts frames whose locals were destroyed: a destroyed Guard is a frame that cleaned up.
int guards_made = 0;
int guards_destroyed = 0;
struct Guard {
  Guard() { ++guards_made; }
  ~Guard() { ++guards_destroyed; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

struct ProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

host::Coro await_value(nb::object aw) {
  nb::object v = co_await aw;
  co_return v;
}

host::Coro await_pair(nb::object aw) {
  nb::object v = co_await aw;
  co_return nb::make_tuple(v, 1);
}

host::Coro return_now(nb::object v) { co_return v; }

host::Coro await_each(nb::list aws) {
  nb::list out;
  for (nb::handle aw : aws) out.append(co_await aw);
  co_return out;
}

host::Coro guarded(nb::object aw) {
  Guard g;
  nb::object v = co_await aw;
  co_return v;
}

// The awaitable is made inside the frame and held only by the kernel while awaited.
host::Coro guarded_call(nb::object factory) {
  Guard g;
  nb::object v = co_await factory();
  co_return v;
}

host::Coro catch_then(nb::object failing, nb::object then) {
  std::string caught;
  try {
    co_await failing;
    caught = "nothing";
  } catch (nb::python_error& e) {
    caught = nb::cast<std::string>(nb::str(e.type().attr("__name__"))) + ": " +
             nb::cast<std::string>(nb::str(e.value()));
  }
  nb::object v = co_await then;
  co_return nb::make_tuple(caught, v);
}

// Raises after one await of `aw`, in the way `kind` names.
host::Coro fail_after(nb::object aw, std::string kind) {
  co_await aw;
  if (kind == "runtime_error") throw std::runtime_error("plain C++ failure");
  if (kind == "invalid_argument") throw std::invalid_argument("bad C++ argument");
  if (kind == "key_error") throw nb::key_error("missing key");
  if (kind == "probe_error") throw ProbeError("registered C++ failure");
  if (kind == "host") host::raise(nb::module_::import_("builtins").attr("LookupError")("host"));
  if (kind == "stop_iteration") throw nb::stop_iteration("leaking StopIteration");
  if (kind == "unknown") throw 42;
  co_return nb::str(kind.c_str());
}

// n awaits of factory() in one frame; returns the last value.
host::Coro await_n(nb::object factory, int n) {
  nb::object last = nb::none();
  for (int i = 0; i < n; ++i) last = co_await factory();
  co_return last;
}

// asyncio.sleep(0) from C++; asyncio is looked up in sys.modules, as a loaded module would be.
host::Coro await_attr(nb::object owner, std::string name) {
  nb::object v = co_await owner.attr(name.c_str());  // an accessor, awaited as is
  co_return v;
}

host::Coro sleep0() {
  nb::object asyncio = nb::steal(PyImport_GetModule(nb::str("asyncio").ptr()));
  if (!asyncio.is_valid()) asyncio = nb::module_::import_("asyncio");
  co_await asyncio.attr("sleep")(0);
  co_return nb::none();
}

host::Coro nested(nb::object aw) {
  nb::object v = co_await await_value(std::move(aw));  // a C++ coroutine awaiting another
  co_return v;
}

// Started, used and stopped entirely from C++: the thread's name and loop as seen on it.
host::Coro where_am_i(nb::object delay) {
  nb::module_ asyncio = nb::module_::import_("asyncio");
  co_await asyncio.attr("sleep")(delay);
  nb::object name = nb::module_::import_("threading").attr("current_thread")().attr("name");
  co_return nb::make_tuple(name, asyncio.attr("get_running_loop")());
}

nb::object loop_thread_roundtrip(const std::string& name, nb::object delay) {
  auto t = host::LoopThread::start(name);
  nb::object loop = t->loop();
  nb::tuple seen = nb::borrow<nb::tuple>(t->run(where_am_i(delay).into_host()));
  bool alive_before = t->alive();
  t->stop();
  return nb::make_tuple(seen[0], seen[1].is(loop), alive_before, t->alive(),
                        loop.attr("is_closed")());
}

// A call that takes the GIL back every 10 ms, for good, in a frame whose unwinding shows: one
// still in it when the interpreter finalizes must park there rather than unwind.
[[noreturn]] void take_gil_every_10ms(nb::callable entered) {
  struct Witness {
    ~Witness() { (void)!::write(2, "UNWOUND\n", 8); }
  } witness;
  entered();
  const timespec pause{0, 10 * 1000 * 1000};
  for (;;) {
    PyThreadState* state = PyEval_SaveThread();
    ::nanosleep(&pause, nullptr);
    PyEval_RestoreThread(state);
  }
}

}  // namespace

void bind_async_probe(nb::module_& m) {
  nb::exception<ProbeError>(m, "ProbeError", PyExc_ValueError);

  m.def("await_value", &await_value, nb::arg("aw").none());
  m.def("await_pair", &await_pair, nb::arg("aw").none());
  m.def("return_now", &return_now, nb::arg("value").none());
  m.def("await_each", &await_each);
  m.def("guarded", &guarded);
  m.def("guarded_call", &guarded_call);
  m.def("catch_then", &catch_then);
  m.def("fail_after", &fail_after);
  m.def("await_n", &await_n);
  m.def("sleep0", &sleep0);
  m.def("await_attr", &await_attr);
  m.def("nested", &nested);
  m.def("named", [](nb::object aw) { return await_value(std::move(aw)).into_host("Probe.named"); });
  m.def("guards", [] { return nb::make_tuple(guards_made, guards_destroyed); });

  m.def("raise_plain", [](nb::object e) { host::raise(e); });
  m.def("raise_bare", [](nb::object e) { host::raise_bare(e); });
  m.def("raise_from", [](nb::object e, nb::object cause) { host::raise_from(e, cause); });

  nb::class_<host::LoopThread>(m, "LoopThread")
      .def_static("start", &host::LoopThread::start, nb::arg("name"), nb::arg("daemon") = true)
      .def_prop_ro("loop", &host::LoopThread::loop)
      .def_prop_ro("alive", &host::LoopThread::alive)
      .def_prop_ro("name", &host::LoopThread::name)
      .def("run", &host::LoopThread::run)
      .def("submit", &host::LoopThread::submit)
      .def("stop", &host::LoopThread::stop);
  m.def("loop_thread_roundtrip", &loop_thread_roundtrip);
  m.def("take_gil_every_10ms", &take_gil_every_10ms, nb::arg("entered"));
}
