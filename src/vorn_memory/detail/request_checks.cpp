#include "vorn_memory/detail/request_checks.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "host/saturating_index.hpp"

namespace vorn_memory::detail {

void refuse_input(const char* parameter, const char* operation, const std::string& constraint,
                  const char* error_type) {
  nb::dict debug_info;
  debug_info["class_name"] = "MemoryInputError";
  debug_info["operation"] = operation;
  debug_info["error_type"] = error_type;
  nb::list fields;
  fields.append(parameter);
  debug_info["invalid_fields"] = fields;
  debug_info["constraint"] = host::text(constraint);
  std::string message = std::string("The memory request is invalid: '") + parameter +
                        "' must be " + constraint + ".";
  nb::dict kwargs;
  kwargs["message"] = host::text(message);
  kwargs["debug_info"] = debug_info;
  host::raise(host::call_kw(host::import_attr("vorn_memory.errors", "MemoryInputError"), kwargs));
}

namespace {

[[noreturn]] void refuse(const char* parameter, const char* operation, const char* constraint) {
  refuse_input(parameter, operation, constraint, "TypeError");
}

bool is_sequence_argument(nb::handle value) {
  return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

bool looks_like_message(nb::handle item) {
  return nb::hasattr(item, "role") && nb::hasattr(item, "contents");
}

// The host's own white space (str.isspace), so a no-break space counts as it does for the engine.
bool has_white_space(nb::handle text) {
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
  }
  return false;
}

constexpr const char* kIdentifierRule = "text without white space, or None";

// 0: fine, 1: wrong type, 2: white space.
int identifier_fault(nb::handle value) {
  if (value.is_none()) return 0;
  if (!host::is_text(value)) return 1;
  return has_white_space(value) ? 2 : 0;
}

}  // namespace

void check_identifier(nb::handle value, const char* parameter, const char* operation) {
  switch (identifier_fault(value)) {
    case 1:
      refuse(parameter, operation, kIdentifierRule);
    case 2:
      refuse_input(parameter, operation, kIdentifierRule, "ValueError");
    default:
      return;
  }
}

void check_identifier_list(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none()) return;
  constexpr const char* rule = "a list of text identifiers without white space, or None";
  if (!is_sequence_argument(value)) refuse(parameter, operation, rule);
  for (nb::handle item : value) {
    const int fault = identifier_fault(item);
    if (fault == 0 && !item.is_none()) continue;
    refuse_input(parameter, operation, rule, fault == 2 ? "ValueError" : "TypeError");
  }
}

void check_messages(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none()) return;
  bool ok = is_sequence_argument(value);
  if (ok) {
    for (nb::handle item : value) {
      if (!looks_like_message(item)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) refuse(parameter, operation, "a list of messages or None");
}

void check_message_lengths(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none()) return;
  for (nb::handle item : value) {
    nb::object contents = nb::getattr(item, "contents", nb::none());
    if (contents.is_none() || !host::truthy(contents)) continue;
    nb::object first = contents[0];
    if (!nb::isinstance<nb::str>(first)) continue;
    const Py_ssize_t length = PyObject_Length(nb::object(first.attr("strip")()).ptr());
    if (length < 0) throw nb::python_error();
    if (length > MAX_MESSAGE_CHARACTERS) {
      refuse_input(parameter, operation,
                   "a list of messages whose text is at most " +
                       std::to_string(MAX_MESSAGE_CHARACTERS) + " characters each",
                   "ValueError");
    }
  }
}

void check_metadata(nb::handle value, const char* parameter, const char* operation) {
  if (!value.is_none() && !host::is_mapping(value))
    refuse(parameter, operation, "a mapping or None");
}

void check_flag(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none() || PyBool_Check(value.ptr())) return;
  const char* name = Py_TYPE(value.ptr())->tp_name;
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) return;
  refuse(parameter, operation, "True or False, or None");
}

nb::object checked_scopes(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none()) return nb::none();
  constexpr const char* rule =
      "a collection (set, list or tuple) of MemoryScope members (MemoryScope.USER, "
      "MemoryScope.ASSISTANT), or None";
  PyObject* p = value.ptr();
  const bool collection =
      PyAnySet_Check(p) || PyList_Check(p) || PyTuple_Check(p);
  if (!collection) refuse(parameter, operation, rule);
  nb::object scope_cls = host::import_attr("vorn_memory.enums", "MemoryScope");
  nb::object members = scope_cls.attr("_value2member_map_");
  nb::set out;
  for (nb::handle item : value) {
    if (host::isinstance(item, scope_cls)) {
      out.add(item);
      continue;
    }
    // Only the exact value text of a member: "user" or "bogus" is a mistake, not a scope.
    if (PyUnicode_CheckExact(item.ptr()) && host::contains(members, item)) {
      out.add(members[item]);
      continue;
    }
    refuse_input(parameter, operation, rule, host::is_text(item) ? "ValueError" : "TypeError");
  }
  return out;
}

void check_threshold(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none()) return;
  constexpr const char* rule = "a number from 0 to 1, or None";
  PyObject* p = value.ptr();
  if (PyBool_Check(p) || !(PyLong_Check(p) || PyFloat_Check(p))) {
    refuse(parameter, operation, rule);
  }
  const double x = PyFloat_Check(p) ? PyFloat_AS_DOUBLE(p) : PyLong_AsDouble(p);
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // an integer too large for a double is out of range anyway
    refuse_input(parameter, operation, rule, "ValueError");
  }
  if (std::isnan(x) || x < 0.0 || x > 1.0) refuse_input(parameter, operation, rule, "ValueError");
}

void check_count(nb::handle value, const char* parameter, const char* operation,
                 long long minimum, bool none_allowed) {
  std::string rule = "a whole number of at least " + std::to_string(minimum);
  if (none_allowed) rule += ", or None";
  if (value.is_none()) {
    if (none_allowed) return;
    refuse(parameter, operation, rule.c_str());
  }
  PyObject* p = value.ptr();
  if (PyBool_Check(p) || !PyLong_Check(p)) refuse(parameter, operation, rule.c_str());
  if (host::saturating_index(value) < minimum) {
    refuse_input(parameter, operation, rule, "ValueError");
  }
}

void refuse_page_reach(const char* operation, long long limit) {
  refuse_input("page", operation,
               "a page the store can reach: page x page_size at most " + std::to_string(limit) +
                   " (the store's result window)",
               "ValueError");
}

void check_page_reach(nb::handle page, nb::handle page_size, const char* operation,
                      long long limit) {
  const long long p = host::saturating_index(page), size = host::saturating_index(page_size);
  if (p < 1 || size < 1) return;  // refused by check_count
  if (p > limit / size) refuse_page_reach(operation, limit);
}

}  // namespace vorn_memory::detail
