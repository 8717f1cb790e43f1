// C++20 coroutines exposed as host coroutine objects that run on the caller's event loop.
//
//   host::Coro fetch(nb::object client) {
//     nb::object page = co_await client.attr("get")();   // any host awaitable
//     co_return page;                                       // anything nb::cast accepts
//   }
//
// A host exception raised by an awaited object surfaces as nb::python_error and may be caught.
// An uncaught exception (host or C++) finishes the host coroutine with that exception.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

#include "host/common.hpp"

namespace host {

class Coro;

namespace detail {

// What a suspended frame is waiting for: the `__await__` iterator of a host awaitable.
struct AwaitSlot {
  nb::object delegate;   // iterator being driven by send/throw
  nb::object result;     // value it returned
  nb::object error;      // exception it raised (an exception instance), if any
};

struct HostAwaiter {
  nb::object awaitable;
  AwaitSlot* slot = nullptr;
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  void await_suspend(std::coroutine_handle<Promise> h) {
    slot = &h.promise().slot;
    begin();
  }
  void begin();            // calls awaitable.__await__() into the slot
  nb::object await_resume();  // returns the result or throws nb::python_error
};

}  // namespace detail

class Coro {
 public:
  struct promise_type {
    detail::AwaitSlot slot;
    nb::object value;
    std::exception_ptr error;

    Coro get_return_object() {
      return Coro(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <typename T>
    void return_value(T&& v) {
      value = nb::cast(std::forward<T>(v));
    }
    void unhandled_exception() noexcept { error = std::current_exception(); }
    detail::HostAwaiter await_transform(nb::handle awaitable) {
      return detail::HostAwaiter{nb::borrow(awaitable)};
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Coro& operator=(Coro&&) = delete;
  ~Coro();

  // Hands the frame to a new host coroutine object (qualname is shown in its repr).
  nb::object into_host(const char* qualname = nullptr) &&;

 private:
  explicit Coro(Handle h) : h_(h) {}
  Handle h_;
};

// The host type of the objects `Coro::into_host` returns (registered once per extension module).
void register_coroutine_type(nb::module_& m);

}  // namespace host

namespace nanobind::detail {
template <>
struct type_caster<host::Coro> {
  NB_TYPE_CASTER(host::Coro, const_name("collections.abc.Coroutine"))
  static handle from_cpp(host::Coro&& c, rv_policy, cleanup_list*) noexcept;
  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
};
}  // namespace nanobind::detail
