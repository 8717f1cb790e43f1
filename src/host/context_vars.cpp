/*
 * Creates context variables and sets them for a C++ scope. The guard's token doubles as its state:
 * null means nothing was changed, so nothing is reset. The guard only borrows the variable, which
 * must outlive it.
 */
#include "host/context_vars.hpp"

namespace host {

nb::object context_var(const char* name, nb::handle default_value) {
  PyObject* var = PyContextVar_New(name, default_value.ptr());
  if (!var) throw nb::python_error();
  return nb::steal(var);
}

ContextVarScope::ContextVarScope(nb::handle var, nb::handle value) : var_(var) {
  PyObject* current = nullptr;
  if (PyContextVar_Get(var.ptr(), nullptr, &current) < 0) throw nb::python_error();
  // Identity, not equality: an equal but distinct object is still set.
  const bool same = current == value.ptr();
  Py_XDECREF(current);
  if (same) return;
  token_ = PyContextVar_Set(var.ptr(), value.ptr());
  if (!token_) throw nb::python_error();
}

ContextVarScope::~ContextVarScope() {
  if (!token_) return;
  PyObject* pending = PyErr_GetRaisedException();  // an error unwinding through the guard stays
  if (PyContextVar_Reset(var_.ptr(), token_) < 0) PyErr_Clear();
  PyErr_SetRaisedException(pending);
  Py_DECREF(token_);
}

}  // namespace host
