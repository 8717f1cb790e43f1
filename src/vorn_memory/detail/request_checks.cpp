#include "vorn_memory/detail/request_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "host/saturating_index.hpp"
#include "vorn_memory/detail/rules.hpp"

namespace vorn_memory::detail {

namespace {

[[noreturn]] void refuse_with(const char* parameter, const std::string* path,
                              const char* operation, const std::string& constraint,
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
                        "' must be " + constraint;
  if (path != nullptr) {
    debug_info["path"] = host::text(*path);
    message += "; '" + *path + "' is not";
  }
  message += ".";
  nb::dict kwargs;
  kwargs["message"] = host::text(message);
  kwargs["debug_info"] = debug_info;
  host::raise(host::call_kw(host::import_attr("vorn_memory.errors", "MemoryInputError"), kwargs));
}

}  // namespace

void refuse_input(const char* parameter, const char* operation, const std::string& constraint,
                  const char* error_type) {
  refuse_with(parameter, nullptr, operation, constraint, error_type);
}

void refuse_input_at(const char* parameter, const std::string& path, const char* operation,
                     const std::string& constraint, const char* error_type) {
  refuse_with(parameter, &path, operation, constraint, error_type);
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

constexpr const char* kIdentifierRule = "text without white space or lone surrogates, or None";

// 0: fine, 1: wrong type, 2: white space or a lone surrogate.
int identifier_fault(nb::handle value) {
  if (value.is_none()) return 0;
  if (!host::is_text(value)) return 1;
  return has_white_space(value) || host::has_lone_surrogate(value) ? 2 : 0;
}

bool is_numpy_bool(nb::handle value) {
  const char* name = Py_TYPE(value.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// ---- metadata ----

// Deeper than this a value is not walked (a self-containing one would never end).
constexpr int kMaxMetadataDepth = 64;

bool is_collection(nb::handle value) {
  PyObject* p = value.ptr();
  return PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p);
}

bool holds_lone_surrogate(nb::handle value, int depth) {
  if (host::is_text(value)) return host::has_lone_surrogate(value);
  if (depth >= kMaxMetadataDepth) return false;
  if (host::is_mapping(value)) {
    for (nb::handle item : value.attr("items")()) {
      if (holds_lone_surrogate(item[0], depth + 1) || holds_lone_surrogate(item[1], depth + 1))
        return true;
    }
  } else if (is_collection(value)) {
    for (nb::handle item : value)
      if (holds_lone_surrogate(item, depth + 1)) return true;
  }
  return false;
}

[[noreturn]] void refuse_condition(const char* parameter, const std::string& path,
                                   const char* operation, std::string_view rule) {
  refuse_input_at(parameter, path, operation, std::string(rule), "ValueError");
}

// One step of a path to a key: ".topic", or ['a b'] for a key that is not a plain name.
std::string key_step(nb::handle key) {
  if (host::is_text(key)) {
    const std::string text = host::utf8(key);
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return c == '_' || c == '$' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
             (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain && !has_white_space(key)) return "." + text;
  }
  return "[" + host::utf8(nb::repr(key)) + "]";
}

// A field's condition: a value, or a mapping of operators each given the operand it takes.
void check_condition(nb::handle condition, const char* parameter, const std::string& path,
                     const char* operation) {
  if (!host::is_mapping(condition)) {
    if (!rules::plain_value_keeps(condition))
      refuse_condition(parameter, path, operation, rules::kPlainValueRule);
    return;
  }
  if (nb::len(condition) == 0)
    refuse_condition(parameter, path, operation, rules::kOperatorMappingRule);
  for (nb::handle item : condition.attr("items")()) {
    nb::handle op = item[0], operand = item[1];
    const std::string where = path + key_step(op);
    const rules::OperatorRule* rule = rules::find_operator(op);
    if (rule == nullptr) refuse_condition(parameter, where, operation, rules::kOperatorMappingRule);
    if (!rules::operand_keeps(rule->operand, operand))
      refuse_condition(parameter, where, operation, rules::operand_rule(rule->operand));
  }
}

// Every mapping and every logical list of the tree holds something, at any depth: the stores read
// an empty one as no condition, so a delete that named an empty branch emptied the whole scope.
// The root mapping itself may be empty: no conditions, as None.
void check_conditions(nb::handle conditions, const char* parameter, const std::string& path,
                      const char* operation, int depth) {
  if (depth >= kMaxMetadataDepth) return;
  if (depth > 0 && nb::len(conditions) == 0)
    refuse_condition(parameter, path, operation, rules::kNestedMetadataRule);
  for (nb::handle item : conditions.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    const std::string where = path + key_step(key);
    if (rules::logical_key(key)) {
      if (!is_sequence_argument(value) || nb::len(value) == 0)
        refuse_condition(parameter, where, operation, rules::kLogicalRule);
      Py_ssize_t i = 0;
      for (nb::handle branch : value) {
        const std::string at = where + "[" + std::to_string(i++) + "]";
        if (!host::is_mapping(branch) || nb::len(branch) == 0)
          refuse_condition(parameter, at, operation, rules::kLogicalRule);
        check_conditions(branch, parameter, at, operation, depth + 1);
      }
    } else if (rules::misspelt_logical_key(key)) {
      refuse_condition(parameter, where, operation, rules::kLogicalSpellingRule);
    } else if (host::text_equals(key, "metadata") && host::is_mapping(value)) {
      check_conditions(value, parameter, where, operation, depth + 1);
    } else if (!host::text_equals(key, "start_time") && !host::text_equals(key, "end_time")) {
      // The time bounds are read apart; None there is no bound.
      check_condition(value, parameter, where, operation);
    }
  }
}

// ---- stored values ----

// What the store keeps under one field: a field holds values of one kind only, so a list (or a
// list of mappings) mixing kinds is refused by the node as a whole.
enum class FieldKind { Whole, Fraction, Flag, Text, Object };

// The store nests the metadata object inside the document; its mapping depth limit of 20 object
// levels leaves this many to the caller's mappings (a dotted key opens one level per dot).
constexpr int kMaxStoredObjectLevels = 18;
// The largest magnitude of a dynamically mapped fractional number (a 32-bit float); past it the
// node reads Infinity and refuses the document.
constexpr double kMaxStoredFraction = 3.4028234663852886e38;

constexpr const char* kStoredRule =
    "a mapping the store keeps as given: keys are text that is not empty or white space, with no "
    "empty part between dots; values are None, True, False, text, whole numbers from -2**63 to "
    "2**63-1, finite numbers of magnitude at most 3.4e38, lists, and mappings nested at most 18 "
    "deep, and the values under one key (list items included) are all of one kind";

class StoredValueCheck {
 public:
  StoredValueCheck(const char* parameter, const char* operation)
      : parameter_(parameter), operation_(operation) {}

  // `levels`: how many mappings of the caller's hold `value`; `depth`: how many containers.
  void visit(nb::handle value, const std::string& where, const std::string& field, int levels,
             int depth = 0) {
    PyObject* p = value.ptr();
    if (value.is_none()) return;
    if (depth > kMaxMetadataDepth) refuse(where);
    if (PyBool_Check(p)) return note(FieldKind::Flag, where, field);
    if (PyLong_Check(p)) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(p, &overflow);
      if (PyErr_Occurred()) throw nb::python_error();
      if (overflow != 0) refuse(where);
      return note(FieldKind::Whole, where, field);
    }
    if (PyFloat_Check(p)) {
      const double x = PyFloat_AS_DOUBLE(p);
      if (!std::isfinite(x) || std::fabs(x) > kMaxStoredFraction) refuse(where);
      return note(FieldKind::Fraction, where, field);
    }
    if (host::is_text(value)) return note(FieldKind::Text, where, field);
    if (PyList_Check(p) || PyTuple_Check(p)) {
      Py_ssize_t i = 0;
      for (nb::handle item : value)
        visit(item, where + "[" + std::to_string(i++) + "]", field, levels, depth + 1);
      return;
    }
    if (PyDict_Check(p) || (levels == 0 && host::is_mapping(value))) {
      if (levels > 0) note(FieldKind::Object, where, field);
      if (levels > kMaxStoredObjectLevels) refuse(where);
      for (nb::handle item : value.attr("items")()) {
        nb::handle key = item[0];
        const std::string at = where + key_step(key);
        if (!host::is_text(key)) refuse(at);
        const std::string name = host::utf8(key);
        const int dots = key_dots(key, at);
        // A dotted key opens an object per dot, each with a field of its own.
        std::string inner = field.empty() ? std::string() : field + ".";
        std::size_t from = 0;
        for (int d = 0; d < dots; ++d) {
          const std::size_t dot = name.find('.', from);
          note(FieldKind::Object, at, inner + name.substr(0, dot));
          from = dot + 1;
        }
        if (levels + dots > kMaxStoredObjectLevels) refuse(at);
        visit(item[1], at, inner + name, levels + 1 + dots, depth + 1);
      }
      return;
    }
    // Bytes, sets and other objects have no JSON form the store could give back.
    refuse(where);
  }

 private:
  [[noreturn]] void refuse(const std::string& where) {
    refuse_input_at(parameter_, where, operation_, kStoredRule, "ValueError");
  }

  // The number of dots of a key the store can name: not empty, not only white space, and no empty
  // or blank part around a dot (the node reads dots as paths).
  int key_dots(nb::handle key, const std::string& where) {
    nb::object parts = key.attr("split")(".");
    for (nb::handle part : parts) {
      if (PyUnicode_GET_LENGTH(part.ptr()) == 0) refuse(where);
      if (host::truthy(part.attr("isspace")())) refuse(where);
    }
    return static_cast<int>(nb::len(parts)) - 1;
  }

  void note(FieldKind kind, const std::string& where, const std::string& field) {
    auto [at, fresh] = kinds_.emplace(field, kind);
    if (!fresh && at->second != kind) refuse(where);
  }

  const char* parameter_;
  const char* operation_;
  std::map<std::string, FieldKind> kinds_;
};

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
  constexpr const char* rule =
      "a list of text identifiers without white space or lone surrogates, or None";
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

void check_metadata(nb::handle value, const char* parameter, const char* operation,
                    MetadataUse use) {
  if (value.is_none()) return;
  if (!host::is_mapping(value)) refuse(parameter, operation, "a mapping or None");
  if (holds_lone_surrogate(value, 0)) {
    refuse_input(parameter, operation, "a mapping without lone surrogates in its keys and texts",
                 "ValueError");
  }
  if (use == MetadataUse::Add &&
      (host::contains(value, "source") || host::contains(value, "target"))) {
    refuse_input(parameter, operation,
                 "a mapping without 'source' or 'target' (the library writes them: they place "
                 "the memory with its owner)",
                 "ValueError");
  }
  if (use == MetadataUse::Conditions) {
    check_conditions(value, parameter, parameter, operation, 0);
  } else {
    StoredValueCheck(parameter, operation).visit(value, parameter, std::string(), 0);
  }
}

void check_flag(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none() || PyBool_Check(value.ptr()) || is_numpy_bool(value)) return;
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

nb::object checked_threshold(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none()) return nb::none();
  constexpr const char* rule = "a number from 0 to 1, or None";
  PyObject* p = value.ptr();
  if (PyBool_Check(p) || is_numpy_bool(value)) refuse(parameter, operation, rule);
  nb::object number = nb::borrow(value);
  if (!PyLong_Check(p) && !PyFloat_Check(p)) {
    // A number of another kind (a NumPy float) counts by what __float__ makes of it; text has no
    // __float__.
    PyNumberMethods* methods = Py_TYPE(p)->tp_as_number;
    if (methods == nullptr || methods->nb_float == nullptr) refuse(parameter, operation, rule);
    number = nb::steal(PyNumber_Float(p));
    if (!number.is_valid()) {
      PyErr_Clear();
      refuse(parameter, operation, rule);
    }
  }
  PyObject* n = number.ptr();
  const double x = PyFloat_Check(n) ? PyFloat_AS_DOUBLE(n) : PyLong_AsDouble(n);
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // an integer too large for a double is out of range anyway
    refuse_input(parameter, operation, rule, "ValueError");
  }
  if (std::isnan(x) || x < 0.0 || x > 1.0) refuse_input(parameter, operation, rule, "ValueError");
  return number;
}

nb::object checked_count(nb::handle value, const char* parameter, const char* operation,
                         long long minimum, bool none_allowed) {
  std::string rule = "a whole number of at least " + std::to_string(minimum);
  if (none_allowed) rule += ", or None";
  if (value.is_none()) {
    if (none_allowed) return nb::none();
    refuse(parameter, operation, rule.c_str());
  }
  PyObject* p = value.ptr();
  if (PyBool_Check(p) || is_numpy_bool(value)) refuse(parameter, operation, rule.c_str());
  nb::object number = nb::borrow(value);
  if (!PyLong_Check(p)) {
    // A whole number of another kind (a NumPy integer) counts by what __index__ makes of it; a
    // float has no __index__.
    if (!PyIndex_Check(p)) refuse(parameter, operation, rule.c_str());
    number = nb::steal(PyNumber_Index(p));
    if (!number.is_valid()) {
      PyErr_Clear();
      refuse(parameter, operation, rule.c_str());
    }
  }
  if (host::saturating_index(number) < minimum) {
    refuse_input(parameter, operation, rule, "ValueError");
  }
  return number;
}

std::pair<nb::object, nb::object> checked_delete_limits(nb::handle threshold, nb::handle top_k,
                                                        const char* operation) {
  nb::object t = checked_threshold(threshold, "threshold", operation);
  nb::object k = checked_count(top_k, "top_k", operation, 0, true);
  if (t.is_none()) t = nb::float_(kDefaultThreshold);
  if (k.is_none()) k = nb::int_(kDefaultTopK);
  return {t, k};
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

namespace {

bool absent_identifier(nb::handle v) { return v.is_none() || host::text_equals(v, ""); }

void check_identifiers_in(nb::handle node, const std::string& path, nb::handle user_id,
                          nb::handle agent_id, const char* operation, int depth) {
  if (!host::is_mapping(node) || depth > 64) return;
  for (nb::handle item : node.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    if (!host::is_text(key)) continue;
    const std::string at = path + "." + host::utf8(key);
    if (is_identifier_condition(key)) {
      own_identifier_condition(key, value, user_id, agent_id, at, operation);
    } else if (host::text_equals(key, "metadata")) {
      check_identifiers_in(value, at, user_id, agent_id, operation, depth + 1);
    }
  }
}

}  // namespace

bool is_identifier_condition(nb::handle key) {
  return host::text_equals(key, "user_id") || host::text_equals(key, "agent_id") ||
         host::text_equals(key, "run_id");
}

bool own_identifier_condition(nb::handle key, nb::handle value, nb::handle user_id,
                              nb::handle agent_id, const std::string& path,
                              const char* operation) {
  if (!is_identifier_condition(key)) return false;
  // A run is never part of a scope.
  nb::handle own = host::text_equals(key, "user_id")    ? user_id
                   : host::text_equals(key, "agent_id") ? agent_id
                                                        : nb::none();
  const bool equal = absent_identifier(value) || absent_identifier(own)
                         ? absent_identifier(value) && absent_identifier(own)
                         : nb::borrow(value).equal(own);
  if (!equal) refuse_input_at("metadata", path, operation, OWN_IDENTIFIERS_RULE, "ValueError");
  return true;
}

void check_condition_identifiers(nb::handle metadata, nb::handle user_id, nb::handle agent_id,
                                 const char* operation) {
  check_identifiers_in(metadata, "metadata", user_id, agent_id, operation, 0);
}

}  // namespace vorn_memory::detail
