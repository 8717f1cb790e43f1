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

inline bool is_callable(nb::handle o) { return !o.is_none() && PyCallable_Check(o.ptr()) == 1; }

}  // namespace vorn_memory::clients::mem0::sdk::support
