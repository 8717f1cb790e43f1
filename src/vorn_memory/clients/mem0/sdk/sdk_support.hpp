// Small host helpers shared by the engine's inference adapters.
#pragma once

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::sdk::support {

// getattr(obj, name, None) where only a missing attribute counts as None; any other failure of
// the lookup propagates.
inline nb::object attr_or_none(nb::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

// Same, but an ordinary error of the lookup (not only a missing attribute) counts as None.
inline nb::object attr_or_none_lenient(nb::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

inline bool is_callable(nb::handle o) { return !o.is_none() && PyCallable_Check(o.ptr()); }

inline bool is_mapping(nb::handle o) {
  return host::isinstance(o, host::import_attr("collections.abc", "Mapping"));
}

// fn(*args, **kwargs) with a ready dict of keywords.
inline nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
  PyObject* out = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

[[noreturn]] inline void raise_value_error(const char* message) {
  host::raise(nb::borrow<nb::object>(PyExc_ValueError)(message));
}

[[noreturn]] inline void raise_type_error(const std::string& message) {
  host::raise(nb::borrow<nb::object>(PyExc_TypeError)(message.c_str()));
}

inline nb::str to_str(const std::string& text) { return nb::str(text.c_str(), text.size()); }

}  // namespace vorn_memory::clients::mem0::sdk::support
