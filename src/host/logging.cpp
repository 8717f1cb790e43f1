#include "host/logging.hpp"

namespace host {

void Logger::emit(const char* method, nb::tuple args) const {
  if (!logger_.is_valid()) return;
  nb::object fn = logger_.attr(method);
  nb::object r = nb::steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
  if (!r.is_valid()) throw nb::python_error();
}

bool Logger::may_log(int level) const {
  if (!logger_.is_valid()) return false;
  PyObject* check = PyObject_GetAttrString(logger_.ptr(), "isEnabledFor");
  if (!check) {
    // A logger without the level check decides in its own method.
    PyErr_Clear();
    return true;
  }
  PyObject* answer = PyObject_CallOneArg(check, nb::int_(level).ptr());
  Py_DECREF(check);
  if (!answer) {
    PyErr_Clear();
    return true;
  }
  const bool off = answer == Py_False;
  Py_DECREF(answer);
  return !off;
}

void Logger::swallow() noexcept {
  // A failing handler must not change the caller's control flow.
  if (PyErr_Occurred()) PyErr_Clear();
}

bool Logger::enabled_for(int level) const noexcept {
  if (!logger_.is_valid()) return false;
  try {
    return nb::cast<bool>(logger_.attr("isEnabledFor")(level));
  } catch (...) {
    swallow();
    return false;
  }
}

Logger get_logger(const std::string& name) {
  nb::object manager_cls;
  try {
    manager_cls = nb::module_::import_("vorn_core.logging").attr("LoggerManager");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return Logger(nb::module_::import_("logging").attr("getLogger")(name));
  }
  return Logger(manager_cls().attr("get_logger")(name));
}

void warn(nb::handle category, const std::string& message, int stacklevel) {
  if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw nb::python_error();
}

}  // namespace host
