#include "host/logging.hpp"

#include "host/text.hpp"

namespace host {

void Logger::emit(const char* method, nb::tuple args) const {
  if (!logger_.is_valid()) return;
  nb::object fn = logger_.attr(method);
  nb::object r = nb::steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
  if (!r.is_valid()) throw nb::python_error();
}

std::optional<bool> Logger::level_answer(int level) const noexcept {
  if (!logger_.is_valid()) return false;
  // Asked for every answer a client parses: the name is interned and no bound method is made.
  static PyObject* name = nullptr;
  if (!name) {
    try {
      name = interned("isEnabledFor").ptr();
    } catch (...) {
      swallow();
      return std::nullopt;
    }
  }
  PyObject* number = PyLong_FromLong(level);
  if (!number) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject* args[] = {logger_.ptr(), number};
  PyObject* answer = PyObject_VectorcallMethod(
      name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(number);
  if (!answer) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<bool> out;
  if (answer == Py_True) out = true;
  if (answer == Py_False) out = false;
  Py_DECREF(answer);
  return out;
}

// A logger that cannot say decides in its own method.
bool Logger::may_log(int level) const { return level_answer(level).value_or(true); }

void Logger::swallow() noexcept {
  // A failing handler must not change the caller's control flow.
  if (PyErr_Occurred()) PyErr_Clear();
}

bool Logger::enabled_for(int level) const noexcept { return level_answer(level).value_or(false); }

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
