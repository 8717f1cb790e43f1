// Shorthands for the parameter lists and specs of the library's host functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/function.hpp"

namespace vorn_memory::detail {

inline host::Param arg(const char* name) {
  return host::Param{name, host::ParamKind::PositionalOrKeyword, nb::object()};
}
inline host::Param opt(const char* name, nb::object default_value) {
  return host::Param{name, host::ParamKind::PositionalOrKeyword, std::move(default_value)};
}
inline host::Param kwonly(const char* name) {
  return host::Param{name, host::ParamKind::KeywordOnly, nb::object()};
}
inline host::Param varargs(const char* name) {
  return host::Param{name, host::ParamKind::VarPositional, nb::object()};
}

// `qualname` defaults to the name (a module-level function).
inline host::FunctionSpec spec(const char* module, const char* name, const char* doc,
                               std::vector<host::Param> params, std::string qualname = {}) {
  return host::FunctionSpec{name, qualname.empty() ? std::string(name) : std::move(qualname),
                            module, doc, std::move(params)};
}

}  // namespace vorn_memory::detail
