// Shorthands for building the library's host functions and classes: parameter lists, function
// specs, and a class namespace filled with host functions.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "host/classes.hpp"
#include "host/function.hpp"
#include "host/module_tree.hpp"

namespace vorn_memory::detail {

inline host::Param arg(const char* name) {
  return host::Param{name, host::ParamKind::PositionalOrKeyword, nb::object()};
}
inline host::Param opt(const char* name, nb::object default_value = nb::none()) {
  return host::Param{name, host::ParamKind::PositionalOrKeyword, std::move(default_value)};
}
// A null default makes the keyword required.
inline host::Param kwonly(const char* name, nb::object default_value = nb::object()) {
  return host::Param{name, host::ParamKind::KeywordOnly, std::move(default_value)};
}
inline host::Param posonly(const char* name) {
  return host::Param{name, host::ParamKind::PositionalOnly, nb::object()};
}
inline host::Param varargs(const char* name) {
  return host::Param{name, host::ParamKind::VarPositional, nb::object()};
}
inline host::Param varkw(const char* name) {
  return host::Param{name, host::ParamKind::VarKeyword, nb::object()};
}

// `qualname` defaults to the name (a module-level function).
inline host::FunctionSpec spec(const char* module, const char* name, const char* doc,
                               std::vector<host::Param> params, std::string qualname = {}) {
  return host::FunctionSpec{name, qualname.empty() ? std::string(name) : std::move(qualname),
                            module, doc, std::move(params)};
}

// Publishes module-level host functions on one module:
//   detail::ModuleFunctions fn(m, kModule);
//   fn("name", "doc", {arg("x")}, impl);
class ModuleFunctions {
 public:
  ModuleFunctions(nb::module_& m, const char* module) : m_(m), module_(module) {}

  nb::object operator()(const char* name, const char* doc, std::vector<host::Param> params,
                        std::function<nb::object(host::Args&)> impl) const {
    nb::object f =
        host::make_function(spec(module_, name, doc, std::move(params)), std::move(impl));
    m_.attr(name) = f;
    return f;
  }
  nb::object async(const char* name, const char* doc, std::vector<host::Param> params,
                   std::function<host::Coro(host::Args&)> impl) const {
    nb::object f =
        host::make_async_function(spec(module_, name, doc, std::move(params)), std::move(impl));
    m_.attr(name) = f;
    return f;
  }

 private:
  nb::module_& m_;
  const char* module_;
};

// A host class under construction: its namespace, filled with host functions named
// "Class.method".
class ClassBuilder {
 public:
  ClassBuilder(std::string name, std::string module)
      : name_(std::move(name)), module_(std::move(module)) {}

  // An instance method; `params` start with "self", as in a def.
  ClassBuilder& method(const char* name, std::vector<host::Param> params,
                       std::function<nb::object(host::Args&)> impl, const char* doc = "") {
    ns_[name] = host::make_function(method_spec(name, std::move(params), doc), std::move(impl));
    return *this;
  }
  ClassBuilder& async_method(const char* name, std::vector<host::Param> params,
                             std::function<host::Coro(host::Args&)> impl, const char* doc = "") {
    ns_[name] =
        host::make_async_function(method_spec(name, std::move(params), doc), std::move(impl));
    return *this;
  }
  // A class-level operation, callable on the class and on instances (no "self").
  ClassBuilder& static_method(const char* name, std::vector<host::Param> params,
                              std::function<nb::object(host::Args&)> impl, const char* doc = "") {
    ns_[name] = host::import_attr("builtins", "staticmethod")(
        host::make_function(method_spec(name, std::move(params), doc), std::move(impl)));
    return *this;
  }
  // Instance state limited to these attributes.
  ClassBuilder& slots(std::initializer_list<const char*> names) {
    nb::list s;
    for (const char* n : names) s.append(n);
    ns_["__slots__"] = nb::tuple(s);
    return *this;
  }
  ClassBuilder& attr(const char* name, nb::handle value) {
    ns_[name] = value;
    return *this;
  }
  nb::object get(const char* name) { return ns_[name]; }

  // A non-empty `doc` becomes __doc__.
  nb::object build(const char* doc = "", nb::tuple bases = nb::tuple()) {
    if (*doc) ns_["__doc__"] = doc;
    return host::make_class(name_, std::move(bases), ns_, module_);
  }

 private:
  host::FunctionSpec method_spec(const char* name, std::vector<host::Param> params,
                                 const char* doc) const {
    return host::FunctionSpec{name, name_ + "." + name, module_, doc, std::move(params)};
  }

  std::string name_;
  std::string module_;
  nb::dict ns_;
};

}  // namespace vorn_memory::detail
