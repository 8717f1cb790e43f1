// Host functions made from C++ callables: they bind as methods, carry the usual dunder metadata,
// an introspectable __signature__, and accept attribute assignment (abstract, coroutine markers).
//
//   nb::object add = host::make_function(
//       {.name = "add",
//        .params = {{"a"}, {"b", host::ParamKind::PositionalOrKeyword, nb::int_(1)}}},
//       [](host::Args& a) -> nb::object { return a[0] + a[1]; });
#pragma once

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "host/common.hpp"
#include "host/coro.hpp"

namespace host {

enum class ParamKind {
  PositionalOnly,
  PositionalOrKeyword,
  VarPositional,
  KeywordOnly,
  VarKeyword
};

struct Param {
  std::string name{};
  ParamKind kind = ParamKind::PositionalOrKeyword;
  nb::object default_value{};  // null handle: required
  nb::object annotation{};     // null handle: none; shown in __signature__ and __annotations__
};

// Arguments after binding against the parameter list: one slot per parameter, in order.
// A VarPositional slot holds a tuple, a VarKeyword slot a dict; an omitted optional one its
// default. Short lists live inline, so a call allocates nothing for its arguments.
class Args {
 public:
  explicit Args(size_t n) : size_(n) {
    data_ = n <= kInline ? inline_ : (heap_.resize(n), heap_.data());
  }
  explicit Args(std::vector<nb::object> slots) : Args(slots.size()) {
    for (size_t i = 0; i < size_; ++i) data_[i] = std::move(slots[i]);
  }
  Args(const Args& o) : Args(o.size_) {
    for (size_t i = 0; i < size_; ++i) data_[i] = o.data_[i];
  }
  Args(Args&& o) noexcept : size_(o.size_) {
    if (size_ <= kInline) {
      data_ = inline_;
      for (size_t i = 0; i < size_; ++i) data_[i] = std::move(o.data_[i]);
    } else {
      heap_ = std::move(o.heap_);
      data_ = heap_.data();
    }
  }
  Args& operator=(Args o) noexcept {
    this->~Args();
    new (this) Args(std::move(o));
    return *this;
  }

  nb::object& operator[](size_t i) { return data_[i]; }
  const nb::object& operator[](size_t i) const { return data_[i]; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kInline = 6;
  nb::object inline_[kInline];
  std::vector<nb::object> heap_;
  nb::object* data_;
  size_t size_;
};

struct FunctionSpec {
  std::string name{};
  std::string qualname{};  // defaults to name; make_class sets "Class.name" when left so
  std::string module{};
  std::string doc{};
  std::vector<Param> params{};
  nb::object return_annotation{};  // null handle: none
};

// Argument errors are the host's own TypeError texts
// ("f() missing 1 required positional argument: 'x'").
// A parameter list the host would reject (bad order, duplicate or non-identifier names, a required
// positional after an optional one) throws std::invalid_argument here rather than at call time.
// Exceptions thrown by `impl` reach the caller as host exceptions (errors.hpp).
// Host objects captured by `impl` are invisible to the cycle collector: capture none that could
// refer back to the function (its class, say); pass such objects in as arguments instead.
nb::object make_function(FunctionSpec spec, std::function<nb::object(Args&)> impl);

// Same, returning a host coroutine; inspect.iscoroutinefunction() is true for the result on 3.12+
// (inspect.markcoroutinefunction). Python 3.11's inspect only recognises code objects, so there the
// function carries asyncio's marker instead and asyncio.iscoroutinefunction() is what is true.
//
// `impl` is called synchronously and must return at once; the coroutine body runs later, after the
// call's Args are gone. Take them by value in a coroutine lambda (`[](host::Args a) -> host::Coro`)
// and capture nothing, or forward to a coroutine function whose parameters are values.
nb::object make_async_function(FunctionSpec spec, std::function<Coro(Args&)> impl);

// True for objects made by make_function/make_async_function.
bool is_function(nb::handle o);
// The host type of those objects (registered on first use if register_function_type was not
// called).
nb::handle function_type();

// Registers the function type once per extension module.
void register_function_type(nb::module_& m);

}  // namespace host
