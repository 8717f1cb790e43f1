/*
 * Remembers the object an attribute gave when a Step was made, and later tells by identity whether
 * a fresh lookup still gives it. A lookup that raises has its exception cleared and counts as not
 * own.
 */
#include "vorn_memory/dedupe/semantic/own_steps.hpp"

namespace vorn_memory::dedupe::semantic::own_steps {

Step::Step(nb::handle owner, const char* name) {
  nb::object key = nb::steal(PyUnicode_InternFromString(name));
  if (!key.is_valid()) throw nb::python_error();
  nb::object value = nb::steal(PyObject_GetAttr(owner.ptr(), key.ptr()));
  if (!value.is_valid()) throw nb::python_error();
  // Held until the process ends, like the module that publishes them.
  owner_ = nb::borrow(owner).release().ptr();
  name_ = key.release().ptr();
  original_ = value.release().ptr();
}

bool Step::attr_is_own() const {
  PyObject* now = PyObject_GetAttr(owner_, name_);
  if (!now) {
    PyErr_Clear();
    return false;
  }
  bool own = now == original_;
  Py_DECREF(now);
  return own;
}

bool Step::method_is_own(nb::handle obj) const {
  PyObject* now = PyObject_GetAttr(obj.ptr(), name_);
  if (!now) {
    PyErr_Clear();
    return false;
  }
  // An instance lookup makes a new bound method each time, so the function and self inside it are
  // compared.
  bool own = now == original_ || (PyMethod_Check(now) && PyMethod_GET_FUNCTION(now) == original_ &&
                                  PyMethod_GET_SELF(now) == obj.ptr());
  Py_DECREF(now);
  return own;
}

}  // namespace vorn_memory::dedupe::semantic::own_steps
