// Shared plumbing of the engine clients' host classes: parameter shorthands, a class namespace
// filled with host functions, and the failure kinds the clients tell apart.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::client_support {

inline host::Param req(const char* name) {
  return host::Param{name, host::ParamKind::PositionalOrKeyword, {}};
}
inline host::Param opt(const char* name, nb::object default_value = nb::none()) {
  return host::Param{name, host::ParamKind::PositionalOrKeyword, std::move(default_value)};
}
inline host::Param kwonly(const char* name, nb::object default_value = nb::object()) {
  return host::Param{name, host::ParamKind::KeywordOnly, std::move(default_value)};
}
inline host::Param varkw(const char* name) {
  return host::Param{name, host::ParamKind::VarKeyword, {}};
}

class ClassBuilder {
 public:
  ClassBuilder(std::string name, std::string module)
      : name_(std::move(name)), module_(std::move(module)) {}

  void method(const char* name, std::vector<host::Param> params,
              std::function<nb::object(host::Args&)> impl, const char* doc = "") {
    ns_[name] = host::make_function(spec(name, std::move(params), doc), std::move(impl));
  }
  void async_method(const char* name, std::vector<host::Param> params,
                    std::function<host::Coro(host::Args&)> impl, const char* doc = "") {
    ns_[name] = host::make_async_function(spec(name, std::move(params), doc), std::move(impl));
  }
  void static_method(const char* name, std::vector<host::Param> params,
                     std::function<nb::object(host::Args&)> impl, const char* doc = "") {
    ns_[name] = host::import_attr("builtins", "staticmethod")(
        host::make_function(spec(name, std::move(params), doc), std::move(impl)));
  }
  void attr(const char* name, nb::handle value) { ns_[name] = value; }
  nb::object get(const char* name) { return ns_[name]; }

  nb::object build(nb::tuple bases, const char* doc) {
    ns_["__doc__"] = doc;
    return host::make_class(name_, std::move(bases), ns_, module_);
  }

 private:
  host::FunctionSpec spec(const char* name, std::vector<host::Param> params, const char* doc) {
    return host::FunctionSpec{name, name_ + "." + name, module_, doc, std::move(params)};
  }
  std::string name_;
  std::string module_;
  nb::dict ns_;
};

// The bare name of an object's most derived class ("HTTPStatusError").
inline std::string type_name(nb::handle o) {
  return nb::cast<std::string>(nb::getattr(o.type(), "__name__"));
}

// The host exception of the C++ exception in flight (call inside a catch block): host errors
// as they are, C++ errors translated the way a host call would see them.
inline nb::object current_exception_object() {
  try {
    throw;
  } catch (nb::python_error& e) {
    return nb::borrow(e.value());
  } catch (...) {
    host::set_error_from_current_exception();
    nb::python_error e;
    return nb::borrow(e.value());
  }
}

// The asynchronous HTTP client's common error base (time-out, transport and status errors).
inline bool is_http_error(nb::handle error) {
  return host::isinstance(error, host::import_attr("httpx", "HTTPError"));
}
inline bool is_http_status_error(nb::handle error) {
  return host::isinstance(error, host::import_attr("httpx", "HTTPStatusError"));
}
// The library's own error family: never contained, never normalised again.
inline bool is_library_error(nb::handle error) {
  return host::isinstance(error, host::import_attr("vorn_memory.errors", "BaseMemoryError"));
}

// The eight failure kinds an engine client contains, in their published order.
inline nb::tuple handled_failure_kinds() {
  auto builtin = [](PyObject* cls) { return nb::borrow(nb::handle(cls)); };
  return nb::make_tuple(
      builtin(PyExc_AttributeError), builtin(PyExc_ImportError), builtin(PyExc_KeyError),
      builtin(PyExc_LookupError), builtin(PyExc_RuntimeError), builtin(PyExc_TypeError),
      host::import_attr("pydantic", "ValidationError"), builtin(PyExc_ValueError));
}
inline bool is_handled_failure(nb::handle error) {
  return !is_library_error(error) && host::isinstance(error, handled_failure_kinds());
}

// A provider error of the library's engine family, built without any provider text.
inline nb::object make_provider_error(const char* class_name, const std::string& operation,
                                      const std::string& error_type) {
  nb::dict debug_info;
  debug_info["class_name"] = class_name;
  debug_info["provider"] = "mem0";
  debug_info["operation"] = operation;
  debug_info["error_type"] = error_type;
  nb::object cls = host::import_attr("vorn_memory.errors", class_name);
  nb::dict kwargs;
  kwargs["debug_info"] = debug_info;
  nb::object out = nb::steal(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// `key in container`, for any host container.
inline bool has_key(nb::handle container, nb::handle key) {
  int found = PySequence_Contains(container.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}
inline bool has_key(nb::handle container, const char* key) {
  return has_key(container, nb::str(key));
}

inline bool is_mapping(nb::handle o) {
  return host::isinstance(o, host::import_attr("collections.abc", "Mapping"));
}

// The instance's `_logger` as a kernel logger.
inline host::Logger logger_of(nb::handle self) {
  nb::object logger = nb::getattr(self, "_logger", nb::none());
  if (logger.is_none()) return host::Logger();
  return host::Logger(logger);
}

}  // namespace vorn_memory::clients::mem0::client_support
