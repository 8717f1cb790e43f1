#include "host/errors.hpp"
#include "host/text.hpp"

#include <exception>

namespace host {

namespace {

// Puts `exc` in the error indicator without the chaining PyErr_SetObject does.
void restore(nb::handle exc) {
  PyObject* tb = PyException_GetTraceback(exc.ptr());
  PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()), tb);
}

void check_instance(nb::handle exc) {
  if (!exc.is_valid() || !PyExceptionInstance_Check(exc.ptr())) {
    throw nb::type_error("exceptions must derive from BaseException");
  }
}

}  // namespace

bool is_ordinary_error(nb::handle error) {
  return PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1;
}

void raise(nb::object exc) {
  check_instance(exc);
  // PyErr_SetObject attaches the exception being handled as __context__, as `raise` does.
  PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
  throw nb::python_error();
}

void raise_bare(nb::object exc) {
  check_instance(exc);
  PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
  PyException_SetContext(exc.ptr(), nullptr);
  nb::setattr(exc, "__suppress_context__", nb::bool_(true));
  restore(exc);
  throw nb::python_error();
}

void raise_from(nb::object exc, nb::handle cause) {
  check_instance(exc);
  if (cause.is_none()) {
    PyException_SetCause(exc.ptr(), nullptr);
    nb::setattr(exc, "__suppress_context__", nb::bool_(true));
  } else if (PyExceptionInstance_Check(cause.ptr())) {
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
  } else {
    throw nb::type_error("exception causes must derive from BaseException");
  }
  PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
  throw nb::python_error();
}

void set_error_from_current_exception() noexcept {
  std::exception_ptr ep = std::current_exception();
  if (!ep) {
    PyErr_SetString(PyExc_SystemError, "no C++ exception in flight");
    return;
  }
  try {
    std::rethrow_exception(ep);
  } catch (nb::python_error& e) {
    // The exception object may be shared (exception_ptr copies); restore a copy.
    nb::python_error copy(e);
    copy.restore();
    return;
  } catch (...) {
  }
  // Everything else goes through nanobind's translator chain (its builtin exceptions, the
  // standard ones, and whatever the library registered), exactly as for a bound function.
  PyErr_Clear();
  try {
    nb::object rethrow = nb::cpp_function([ep]() { std::rethrow_exception(ep); });
    rethrow();
    PyErr_SetString(PyExc_SystemError, "C++ exception vanished in translation");
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "C++ exception could not be translated");
  }
}

}  // namespace host

namespace host {
namespace {
[[noreturn]] void raise_with(PyObject* type, std::string_view message) {
  nb::object exc = nb::steal(PyObject_CallOneArg(type, text(message).ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  PyErr_SetObject(type, exc.ptr());
  throw nb::python_error();
}
}  // namespace

void raise_value_error(std::string_view message) { raise_with(PyExc_ValueError, message); }
void raise_type_error(std::string_view message) { raise_with(PyExc_TypeError, message); }

}  // namespace host
