// Host functions made from C++ callables: they bind as methods, carry the usual dunder metadata,
// an introspectable __signature__, and accept attribute assignment (abstract and coroutine markers).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/common.hpp"
#include "host/coro.hpp"

namespace host {

enum class ParamKind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
  std::string name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  nb::object default_value;  // null handle: required
};

// Arguments after binding against the parameter list: one slot per parameter, in order.
// A VarPositional slot holds a tuple, a VarKeyword slot a dict; an omitted optional one its default.
class Args {
 public:
  explicit Args(std::vector<nb::object> slots) : slots_(std::move(slots)) {}
  nb::object& operator[](size_t i) { return slots_[i]; }
  size_t size() const { return slots_.size(); }

 private:
  std::vector<nb::object> slots_;
};

struct FunctionSpec {
  std::string name;
  std::string qualname;  // defaults to name
  std::string module;
  std::string doc;
  std::vector<Param> params;
};

// Argument errors are the host's own TypeError texts ("f() missing 1 required positional argument: 'x'").
nb::object make_function(FunctionSpec spec, std::function<nb::object(Args&)> impl);
// Same, returning a host coroutine; inspect.iscoroutinefunction() is true for the result.
nb::object make_async_function(FunctionSpec spec, std::function<Coro(Args&)> impl);

// Registers the function type once per extension module.
void register_function_type(nb::module_& m);

}  // namespace host
