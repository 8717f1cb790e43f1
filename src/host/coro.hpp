// C++20 coroutines exposed as host coroutine objects that run on the caller's event loop.
//
//   host::Coro fetch(nb::object client) {                  // parameters by value: the frame
//     nb::object page = co_await client.attr("get")();     // outlives the call that made it
//     co_return page;                                       // anything nb::cast accepts
//   }
//
// A host exception raised by an awaited object surfaces as nb::python_error and may be caught.
// An uncaught exception (host or C++) finishes the host coroutine with that exception.
// `close()` or collection of an unfinished coroutine destroys the frame: destructors are the
// clean-up (nothing is thrown into the frame).
//
// GCC 12 destroys temporaries of a conditional expression inside a `co_await` operand twice (a
// compiler bug, seen as a reference-count underflow). Build such an awaitable into a local first:
//   nb::object aw = cond ? a() : b();  nb::object v = co_await std::move(aw);
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "host/common.hpp"

namespace host {

class Coro;

namespace detail {

// What a suspended frame is waiting for: the `__await__` iterator of a host awaitable.
// These references are visible to the host's collector (the coroutine object traverses them).
struct AwaitSlot {
  nb::object delegate;  // iterator being driven by send/throw
  nb::object result;    // value it returned
  nb::object error;     // exception it raised (an exception instance), if any
};

struct HostAwaiter {
  nb::object awaitable;  // moved into the slot's delegate at suspension
  AwaitSlot* slot = nullptr;
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) noexcept {
    slot = &h.promise().slot;
    return begin();
  }
  // Calls awaitable.__await__() into the slot; false (resume at once) when that failed.
  bool begin() noexcept;
  nb::object await_resume();  // returns the result or throws nb::python_error
};

}  // namespace detail

class Coro {
 public:
  struct promise_type {
    detail::AwaitSlot slot;
    nb::object value;
    std::exception_ptr error;
    const char* function;  // the coroutine function's C++ name, for __qualname__ by default

    promise_type(std::source_location where = std::source_location::current()) noexcept
        : function(where.function_name()) {}

    Coro get_return_object() noexcept {
      return Coro(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <typename T>
    void return_value(T&& v) {
      value = nb::cast(std::forward<T>(v));
    }
    // A thread ended while the interpreter exits (a forced unwind) passes through untouched:
    // keeping it would stop the unwind and abort the process.
    void unhandled_exception();

    // Any host awaitable. A temporary is moved in so the frame keeps no reference to it that the
    // collector cannot see.
    detail::HostAwaiter await_transform(nb::handle awaitable) {
      return detail::HostAwaiter{nb::borrow(awaitable)};
    }
    detail::HostAwaiter await_transform(nb::object&& awaitable) {
      return detail::HostAwaiter{std::move(awaitable)};
    }
    template <typename T>
      requires(!std::is_base_of_v<nb::handle, std::remove_cvref_t<T>> &&
               !std::is_same_v<std::remove_cvref_t<T>, Coro> &&
               std::is_convertible_v<T, nb::object>)
    detail::HostAwaiter await_transform(T&& awaitable) {  // accessors and the like
      return detail::HostAwaiter{nb::object(std::forward<T>(awaitable))};
    }
    // Another C++ coroutine, awaited through its host object.
    detail::HostAwaiter await_transform(Coro&& other);
  };
  using Handle = std::coroutine_handle<promise_type>;

  Coro() noexcept = default;
  Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Coro& operator=(Coro&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Coro() { reset(); }

  // Hands the frame to a new host coroutine object (qualname is shown in its repr; by default
  // the C++ function's name).
  nb::object into_host(const char* qualname = nullptr) &&;

 private:
  explicit Coro(Handle h) : h_(h) {}
  void reset() noexcept;
  Handle h_;
};

// The host type of the objects `Coro::into_host` returns (registered once per extension module,
// before any coroutine is made).
void register_coroutine_type(nb::module_& m);

// The name of the module the coroutine type was registered in ("host" before it is).
std::string coroutine_module_name();

}  // namespace host

namespace nanobind::detail {
template <>
struct type_caster<host::Coro> {
  NB_TYPE_CASTER(host::Coro, const_name("collections.abc.Coroutine"))
  static handle from_cpp(host::Coro&& c, rv_policy, cleanup_list*) noexcept;
  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
};
}  // namespace nanobind::detail
