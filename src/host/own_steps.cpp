#include "host/own_steps.hpp"

#include "host/text.hpp"

namespace host {

Step::Step(nb::handle owner, const char* name) {
  nb::handle key = interned(name);
  nb::object value = nb::steal(PyObject_GetAttr(owner.ptr(), key.ptr()));
  if (!value.is_valid()) throw nb::python_error();
  // Held until the process ends, like the module that publishes them.
  owner_ = nb::borrow(owner).release().ptr();
  name_ = key.ptr();  // interned for the process
  original_ = value.release().ptr();
  if (PyType_Check(owner_)) {
    in_class_ = Py_XNewRef(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(owner_), name_));
    plain_class_ = Py_IS_TYPE(owner_, &PyType_Type) && PyFunction_Check(original_) &&
                   !_PyType_Lookup(&PyType_Type, name_);
  }
}

bool Step::attr_is_own() const {
  if (Py_IS_TYPE(owner_, &PyModule_Type)) {
    // A plain module finds its attributes in its dict before anything else: read it there,
    // without the module's attribute machinery.
    PyObject* now = PyDict_GetItemWithError(PyModule_GetDict(owner_), name_);  // borrowed
    if (now) return now == original_;
    if (PyErr_Occurred()) PyErr_Clear();
  } else if (plain_class_ && _PyType_Lookup(reinterpret_cast<PyTypeObject*>(owner_), name_) ==
                                 original_) {
    // A class of the plain metatype hands out a function in its namespace as it is.
    return true;
  }
  PyObject* now = PyObject_GetAttr(owner_, name_);
  if (!now) {
    PyErr_Clear();
    return false;
  }
  bool own = now == original_;
  Py_DECREF(now);
  return own;
}

bool Step::method_is_own(nb::handle obj, nb::handle dict) const {
  if (!in_class_ || _PyType_Lookup(Py_TYPE(obj.ptr()), name_) != in_class_) return false;
  int shadowed = PyDict_Contains(dict.ptr(), name_);
  if (shadowed < 0) PyErr_Clear();
  return shadowed == 0;
}

bool Step::method_is_own(nb::handle obj) const {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (in_class_ && type->tp_getattro == PyObject_GenericGetAttr) {
    // Plain attribute lookup: the class's entry, unless the instance holds the name itself (a
    // function does not override an instance attribute). No bound method is made.
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) {
      PyErr_Clear();
      return false;
    }
    bool own = method_is_own(obj, dict);
    Py_DECREF(dict);
    return own;
  }
  PyObject* now = PyObject_GetAttr(obj.ptr(), name_);
  if (!now) {
    PyErr_Clear();
    return false;
  }
  bool own = now == original_ || (PyMethod_Check(now) && PyMethod_GET_FUNCTION(now) == original_ &&
                                  PyMethod_GET_SELF(now) == obj.ptr());
  Py_DECREF(now);
  return own;
}

}  // namespace host
