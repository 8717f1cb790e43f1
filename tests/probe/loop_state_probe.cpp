// Probe functions for the kernel's loop-bound state and shared start-up work.
#include <nanobind/stl/string.h>

#include <string>

#include "host/held_lock.hpp"
#include "host/host.hpp"

namespace {

// The state of `owner` under `key` for the running loop; `make()` makes a new one.
nb::object loop_state_of(nb::object owner, std::string key, nb::object make, nb::object drain,
                         nb::object timeout) {
  // The lambda ignores its handle argument and calls make with none. It refers to this frame's
  // make, and key points into this frame's string, so both last only until the call returns.
  return host::loop_state(owner, {.key = key.c_str(),
                                  .make = [&make](nb::handle) { return make(); },
                                  .drain = drain,
                                  .drain_timeout = timeout});
}

nb::object find_state(nb::object owner, std::string key, nb::object loop) {
  nb::object state = host::find_loop_state(owner, key.c_str(), loop);
  // A null object means nothing was found; Python gets None in its place.
  return state.is_valid() ? state : nb::object(nb::none());
}

// Parameters are taken by value so that owner, key and work stay alive in the coroutine frame
// while the shared work is awaited.
host::Coro shared(nb::object owner, std::string key, nb::object work) {
  nb::object result = co_await host::shared_start(owner, key, work, "probe-shared-start");
  co_return result;
}

nb::object kept(nb::object owner, std::string key) {
  nb::object result = host::shared_start_result(owner, key.c_str());
  // A kept result that is itself None looks the same to the caller as no result.
  return result.is_valid() ? result : nb::object(nb::none());
}

void forget(nb::object owner, std::string key) {
  // The lock is taken before the entry is forgotten, and held stays in scope until that call has
  // returned.
  host::HeldLock held(host::shared_state_lock(owner));
  host::forget_shared_start(owner, key.c_str());
}

}  // namespace

void bind_loop_state_probe(nb::module_& m) {
  m.def("loop_state", &loop_state_of, nb::arg("owner"), nb::arg("key"), nb::arg("make"),
        nb::arg("drain").none() = nb::none(), nb::arg("timeout").none() = nb::none());
  m.def("find_loop_state", &find_state);
  m.def("loop_is_draining", [](nb::object loop) { return host::loop_is_draining(loop); });
  m.def("shared_start", &shared);
  m.def("shared_start_result", &kept);
  m.def("forget_shared_start", &forget);
  m.def("shared_start_waiters", [](nb::object owner, std::string key) {
    return host::shared_start_waiters(owner, key.c_str());
  });
}
