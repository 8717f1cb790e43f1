/*
 * Calls the interpreter's C API and standard modules, so C++ callers get Python's own results. A
 * null or negative return becomes nb::python_error, through checked() where an object is expected.
 * The three parsers run inside value_or_nothing, which turns only ValueError into an empty result.
 */
#include "host/semantics.hpp"

#include "host/text.hpp"

namespace host {
namespace {

// For new references from the C API: null must mean that an error is pending, which python_error
// then picks up.
nb::object checked(nb::object o) {
  if (!o.is_valid()) throw nb::python_error();
  return o;
}

// Runs `fn` and maps the host's ValueError to "no value"; any other error propagates.
template <typename F>
auto value_or_nothing(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (nb::python_error& e) {
    // Empty by the return type of `fn`: nullopt for the numbers, a null object for parse_datetime.
    if (e.matches(PyExc_ValueError)) return {};
    throw;
  }
}

}  // namespace

bool truthy(nb::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  // Negative means the object's own truth test raised.
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool isinstance(nb::handle o, nb::handle cls) {
  int r = PyObject_IsInstance(o.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object member_or_null(nb::handle o, const char* name) {
  PyObject* value = PyObject_GetAttrString(o.ptr(), name);
  if (value) return nb::steal(value);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    // Left pending, the error would surface in some later, unrelated call.
    PyErr_Clear();
    return nb::object();
  }
  throw nb::python_error();
}

bool is_callable(nb::handle o) { return o.is_valid() && PyCallable_Check(o.ptr()); }

nb::object deepcopy(nb::handle o) { return nb::module_::import_("copy").attr("deepcopy")(o); }

nb::object copy(nb::handle o) { return nb::module_::import_("copy").attr("copy")(o); }

nb::list list_copy(nb::handle o) {
  // Accepts any iterable, and raises TypeError for anything else.
  return nb::borrow<nb::list>(checked(nb::steal(PySequence_List(o.ptr()))));
}

std::string json_dumps(nb::handle o, nb::dict options) {
  nb::object dumps = nb::module_::import_("json").attr("dumps");
  nb::object out = checked(nb::steal(PyObject_Call(dumps.ptr(), nb::make_tuple(o).ptr(),
                                                   options.ptr())));
  return utf8(out);
}

nb::object json_loads(std::string_view s) {
  return nb::module_::import_("json").attr("loads")(text(s));
}

std::string str(nb::handle o) { return utf8(to_text(o)); }

std::string repr(nb::handle o) { return utf8(to_repr(o)); }

std::string strip(std::string_view s) { return utf8(strip(text(s))); }

std::string casefold(std::string_view s) { return utf8(casefold(text(s))); }

std::optional<long long> parse_int(std::string_view s) {
  return value_or_nothing([&]() -> std::optional<long long> {
    nb::object v = checked(nb::steal(PyNumber_Long(checked(text(s)).ptr())));
    long long out = PyLong_AsLongLong(v.ptr());
    // "-1" parses to -1 with no error pending. "9223372036854775808" is one past the maximum: its
    // OverflowError is no ValueError, so it reaches the caller.
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    return out;
  });
}

std::optional<double> parse_float(std::string_view s) {
  return value_or_nothing([&]() -> std::optional<double> {
    nb::object v = checked(nb::steal(PyFloat_FromString(checked(text(s)).ptr())));
    // `v` is already a float, so this read needs no error check.
    return PyFloat_AsDouble(v.ptr());
  });
}

nb::object parse_datetime(std::string_view s) {
  return value_or_nothing([&]() -> nb::object {
    return nb::module_::import_("datetime").attr("datetime").attr("fromisoformat")(text(s));
  });
}

}  // namespace host
