#include "vorn_memory/clients/mem0/http/row_filter.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "host/host.hpp"
#include "vorn_memory/detail/time_text.hpp"

namespace vorn_memory::clients::mem0::http::row_filter {

namespace {

constexpr int kMaxDepth = 64;
constexpr std::array<std::string_view, 4> kIdentifierKeys = {"user_id", "agent_id", "run_id",
                                                             "app_id"};
constexpr std::array<std::string_view, 2> kTimeKeys = {"created_at", "updated_at"};
constexpr std::array<std::string_view, 10> kOperators = {
    "eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "contains", "icontains"};
constexpr std::array<std::string_view, 4> kOrderOperators = {"gt", "gte", "lt", "lte"};

template <std::size_t N>
std::optional<std::string_view> one_of(nb::handle key, const std::array<std::string_view, N>& set) {
  for (std::string_view k : set)
    if (host::text_equals(key, k)) return k;
  return std::nullopt;
}

bool is_scalar(nb::handle v) {
  return v.is_none() || host::is_text(v) || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) ||
         PyFloat_Check(v.ptr());
}

bool is_sequence(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

bool is_number(nb::handle v) {
  return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

[[noreturn]] void unsupported(nb::handle key) {
  throw Unsupported(host::is_text(key) ? host::utf8(key) : host::type_name(key));
}

std::optional<std::int64_t> instant(nb::handle text) {
  if (!host::is_text(text)) return std::nullopt;
  auto r = detail::time_text::read_iso8601(host::utf8(host::strip(text)));
  if (!r) return std::nullopt;
  return detail::time_text::epoch_micros(*r);
}

// A date as a store reads one in a value: the text exactly, the time after a "T".
std::optional<std::int64_t> stored_date(nb::handle text) {
  if (!host::is_text(text)) return std::nullopt;
  const std::string s = host::utf8(text);
  if (s.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  auto r = detail::time_text::read_iso8601(s);
  if (!r) return std::nullopt;
  return detail::time_text::epoch_micros(*r);
}

bool is_logical(nb::handle key) {
  for (std::string_view k : {"AND", "OR", "NOT", "$or", "$not"})
    if (host::text_equals(key, k)) return true;
  return false;
}

bool is_negation(nb::handle key) {
  return host::text_equals(key, "NOT") || host::text_equals(key, "$not");
}

void check_condition(nb::handle field, nb::handle cond, bool time_field) {
  if (time_field) {
    if (!host::is_mapping(cond) || nb::len(cond) == 0) unsupported(field);
    for (nb::handle item : cond.attr("items")()) {
      if (!one_of(item[0], kOrderOperators) || !instant(item[1])) unsupported(item[0]);
    }
    return;
  }
  if (is_scalar(cond)) return;
  if (is_sequence(cond)) {  // one of the values
    if (nb::len(cond) == 0) unsupported(field);
    for (nb::handle v : cond)
      if (!is_scalar(v)) unsupported(field);
    return;
  }
  if (!host::is_mapping(cond) || nb::len(cond) == 0) unsupported(field);
  for (nb::handle item : cond.attr("items")()) {
    auto op = one_of(item[0], kOperators);
    if (!op) unsupported(item[0]);
    nb::handle operand = item[1];
    const bool membership = *op == "in" || *op == "nin";
    const bool containment = *op == "contains" || *op == "icontains";
    bool kept = containment ? host::is_text(operand) || is_sequence(operand)
                            : membership ? is_sequence(operand) : is_scalar(operand);
    if (kept && is_sequence(operand)) {
      for (nb::handle v : operand)
        kept = kept && (containment ? host::is_text(v) : is_scalar(v));
    }
    if (!kept) unsupported(item[0]);
  }
}

// The conditions on a memory's metadata: fields, the logical lists over them, and a nested
// "metadata" mapping, which names the same fields.
void check_metadata_node(nb::handle node, int depth) {
  if (depth > kMaxDepth || !host::is_mapping(node) || nb::len(node) == 0)
    throw Unsupported("filter tree");
  for (nb::handle item : node.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    if (is_logical(key)) {
      if (!is_sequence(value) || nb::len(value) == 0) unsupported(key);
      for (nb::handle clause : value) check_metadata_node(clause, depth + 1);
    } else if (host::text_equals(key, "metadata") && host::is_mapping(value)) {
      check_metadata_node(value, depth + 1);
    } else if (host::is_text(key)) {
      check_condition(key, value, false);
    } else {
      unsupported(key);
    }
  }
}

void check_node(nb::handle node, int depth) {
  if (depth > kMaxDepth || !host::is_mapping(node) || nb::len(node) == 0)
    throw Unsupported("filter tree");
  for (nb::handle item : node.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    if (host::text_equals(key, "AND") || host::text_equals(key, "OR")) {
      if (!is_sequence(value) || nb::len(value) == 0) unsupported(key);
      for (nb::handle clause : value) check_node(clause, depth + 1);
    } else if (one_of(key, kIdentifierKeys)) {
      check_condition(key, value, false);
    } else if (one_of(key, kTimeKeys)) {
      check_condition(key, value, true);
    } else if (host::text_equals(key, "keywords")) {
      check_condition(key, value, false);
    } else if (host::text_equals(key, "metadata")) {
      check_metadata_node(value, depth + 1);
    } else {
      unsupported(key);
    }
  }
}

nb::object get(nb::handle mapping, nb::handle key) {
  if (!host::is_mapping(mapping)) return nb::none();
  return mapping.attr("get")(key);
}

// An ordering between values of kinds that do not compare is no match, not a failure.
bool ordered(nb::handle a, nb::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

// ---- values compared as they are stored ----------------------------------------------------

// A condition's value is read as the kind of the value it meets, as a store reads it against a
// field of that kind: a number's text as the number, a date text or a number (milliseconds since
// the epoch) as the instant, "true"/"false" as a flag, and anything against a text as its text. A
// value that cannot be read so is refused, as the store refuses it.
enum class Kind { Flag, Number, Date, Text, Other };

Kind kind_of(nb::handle stored) {
  if (PyBool_Check(stored.ptr())) return Kind::Flag;
  if (is_number(stored)) return Kind::Number;
  if (host::is_text(stored)) return stored_date(stored) ? Kind::Date : Kind::Text;
  return Kind::Other;
}

// Numbers past a whole field's range: a store refuses them as bounds.
constexpr double kNumberRange = 9223372036854775808.0;  // 2^63

[[noreturn]] void refuse_kind() { throw KindRefused("a value of another kind than the field's"); }

// A number's text as a store parses it: nothing around it, no digit separators, finite.
std::optional<nb::object> number_of_text(nb::handle text) {
  const std::string s = host::utf8(text);
  if (s.empty() || s.find_first_of(" \t\r\n_") != std::string::npos) return std::nullopt;
  for (char c : s) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' ||
                         c == 'e' || c == 'E';
    if (!allowed) return std::nullopt;
  }
  nb::object number;
  try {
    number = s.find_first_of(".eE") == std::string::npos
                 ? nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type))(text)
                 : nb::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))(text);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
  return number;
}

std::string text_form(nb::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "true" : "false";
  return host::utf8(nb::repr(value));
}

// The stored value and the condition's value, both read as the stored value's kind.
std::pair<nb::object, nb::object> as_stored(nb::handle stored, nb::handle value, bool bound) {
  switch (kind_of(stored)) {
    case Kind::Flag:
      if (PyBool_Check(value.ptr())) return {nb::borrow(stored), nb::borrow(value)};
      if (host::text_equals(value, "true") || host::text_equals(value, "false"))
        return {nb::borrow(stored), nb::bool_(host::text_equals(value, "true"))};
      refuse_kind();
    case Kind::Number: {
      nb::object number;
      if (is_number(value)) {
        number = nb::borrow(value);
      } else if (host::is_text(value)) {
        auto parsed = number_of_text(value);
        if (!parsed) refuse_kind();
        number = *parsed;
      } else {
        refuse_kind();
      }
      if (bound && !(ordered(number, nb::float_(kNumberRange), Py_LT) &&
                     ordered(number, nb::float_(-kNumberRange), Py_GT))) {
        refuse_kind();
      }
      return {nb::borrow(stored), number};
    }
    case Kind::Date: {
      nb::object at;
      if (auto micros = stored_date(value)) {
        at = nb::int_(*micros);
      } else if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        at = nb::borrow(value) * nb::int_(1000);
      } else if (is_number(value)) {
        at = nb::float_(value) * nb::float_(1000.0);
      } else {
        refuse_kind();
      }
      return {nb::int_(*stored_date(stored)), at};
    }
    case Kind::Text:
      if (host::is_text(value)) return {nb::borrow(stored), nb::borrow(value)};
      return {nb::borrow(stored), host::text(text_form(value))};
    case Kind::Other:
      break;
  }
  return {nb::borrow(stored), nb::borrow(value)};
}

bool same(nb::handle stored, nb::handle value) {
  auto [a, b] = as_stored(stored, value, false);
  return a.equal(b);
}

// A stored list meets a condition the way the store's term and range queries read one: a
// positive condition when one of its entries does, "ne" and "nin" when none of its entries meets
// the positive form. A value that is no list is its one entry. Every entry is looked at, so a
// value of another kind is refused whichever entry comes first.
template <typename Test>
bool any_entry(nb::handle value, Test&& test) {
  if (!is_sequence(value)) return test(value);
  bool held = false;
  for (nb::handle v : value) held = test(v) || held;
  return held;
}

bool substring_holds(std::string_view op, nb::handle v, nb::handle operand) {
  const Kind kind = kind_of(v);
  if (kind == Kind::Other) return false;
  if (kind != Kind::Text) refuse_kind();  // substrings of text fields only
  auto one = [&](nb::handle part) {
    if (op == "contains") return host::contains(v, part);
    return host::contains(host::casefold(v), host::casefold(part));
  };
  if (!is_sequence(operand)) return one(operand);
  bool held = true;
  for (nb::handle part : operand) held = one(part) && held;
  return held;
}

// One positive operator on one entry.
bool entry_holds(std::string_view op, nb::handle v, nb::handle operand) {
  if (v.is_none()) return false;
  if (op == "eq") return same(v, operand);
  if (op == "in") {
    bool held = false;
    for (nb::handle e : operand) held = same(v, e) || held;
    return held;
  }
  if (op == "contains" || op == "icontains") return substring_holds(op, v, operand);
  const int cmp = op == "gt" ? Py_GT : op == "gte" ? Py_GE : op == "lt" ? Py_LT : Py_LE;
  auto [a, b] = as_stored(v, operand, true);
  return ordered(a, b, cmp);
}

bool operator_holds(std::string_view op, nb::handle value, nb::handle operand) {
  if (op == "ne" || op == "nin") {
    std::string_view positive = op == "ne" ? "eq" : "in";
    return !any_entry(value, [&](nb::handle v) { return entry_holds(positive, v, operand); });
  }
  return any_entry(value, [&](nb::handle v) { return entry_holds(op, v, operand); });
}

bool is_order(std::string_view op) {
  for (std::string_view k : kOrderOperators)
    if (op == k) return true;
  return false;
}

// "*" given as a key's value asks for the key with any value, as the store's exists query reads
// it: a stored null or an empty list holds none.
bool any_value(nb::handle cond) { return host::is_text(cond) && host::text_equals(cond, "*"); }

bool present(nb::handle value) {
  if (value.is_none()) return false;
  if (!is_sequence(value)) return true;
  for (nb::handle v : value)
    if (!v.is_none()) return true;
  return false;
}

bool value_matches(nb::handle value, nb::handle cond) {
  if (any_value(cond)) return present(value);
  if (is_scalar(cond)) {
    return any_entry(value, [&](nb::handle v) { return entry_holds("eq", v, cond); });
  }
  if (is_sequence(cond)) return operator_holds("in", value, cond);
  bool held = true, bounded = false;
  for (nb::handle item : cond.attr("items")()) {
    std::string_view op = *one_of(item[0], kOperators);
    if (is_order(op)) {
      bounded = true;
    } else {
      held = operator_holds(op, value, item[1]) && held;
    }
  }
  if (!bounded) return held;
  // The bounds of one condition are one range: a single entry must lie within all of them.
  const bool within = any_entry(value, [&](nb::handle v) {
    bool inside = true;
    for (nb::handle item : cond.attr("items")()) {
      std::string_view op = *one_of(item[0], kOperators);
      if (is_order(op)) inside = entry_holds(op, v, item[1]) && inside;
    }
    return inside;
  });
  return held && within;
}

// The store reads a substring condition on "keywords" against the memory text and every other
// condition against the memory's "keywords" metadata.
bool keywords_match(nb::handle row, nb::handle cond) {
  nb::object stored = get(get(row, nb::str("metadata")), nb::str("keywords"));
  if (!host::is_mapping(cond)) return value_matches(stored, cond);
  bool held = true;
  for (nb::handle item : cond.attr("items")()) {
    std::string_view op = *one_of(item[0], kOperators);
    const bool substring = op == "contains" || op == "icontains";
    nb::object value = substring ? get(row, nb::str("memory")) : stored;
    held = operator_holds(op, value, item[1]) && held;
  }
  return held;
}

bool time_matches(nb::handle value, nb::handle cond) {
  auto at = instant(value);
  if (!at) return false;  // a row without a readable time is outside every range
  for (nb::handle item : cond.attr("items")()) {
    const std::int64_t bound = *instant(item[1]);
    std::string_view op = *one_of(item[0], kOrderOperators);
    const bool ok = op == "gt" ? *at > bound : op == "gte" ? *at >= bound
                  : op == "lt" ? *at < bound  : *at <= bound;
    if (!ok) return false;
  }
  return true;
}

// Every clause is evaluated, not only up to the first that fails: a value of another kind is
// refused whatever the order of the clauses.
// A condition on a memory may name the identifiers it is stored under: a row carries those
// beside its metadata, not in it.
nb::object field_of(nb::handle row, nb::handle stored, nb::handle key) {
  for (std::string_view k : {"user_id", "agent_id", "run_id"}) {
    if (!host::text_equals(key, k)) continue;
    nb::object top = get(row, key);
    if (!top.is_none()) return top;
  }
  return get(stored, key);
}

bool metadata_matches(nb::handle node, nb::handle row, nb::handle stored) {
  bool held = true;
  for (nb::handle item : node.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    bool ok;
    if (is_logical(key)) {
      const bool all = host::text_equals(key, "AND");
      bool any = false, every = true;
      for (nb::handle clause : value) {
        const bool c = metadata_matches(clause, row, stored);
        any = any || c;
        every = every && c;
      }
      ok = all ? every : is_negation(key) ? !any : any;
    } else if (host::text_equals(key, "metadata") && host::is_mapping(value)) {
      ok = metadata_matches(value, row, stored);
    } else {
      ok = value_matches(field_of(row, stored, key), value);
    }
    held = ok && held;
  }
  return held;
}

bool node_matches(nb::handle node, nb::handle row) {
  bool held = true;
  for (nb::handle item : node.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    bool ok;
    if (host::text_equals(key, "AND")) {
      ok = true;
      for (nb::handle clause : value) ok = node_matches(clause, row) && ok;
    } else if (host::text_equals(key, "OR")) {
      ok = false;
      for (nb::handle clause : value) ok = node_matches(clause, row) || ok;
    } else if (host::text_equals(key, "metadata")) {
      ok = metadata_matches(value, row, get(row, nb::str("metadata")));
    } else if (one_of(key, kTimeKeys)) {
      ok = time_matches(get(row, key), value);
    } else if (host::text_equals(key, "keywords")) {
      ok = keywords_match(row, value);
    } else {
      ok = value_matches(get(row, key), value);
    }
    held = ok && held;
  }
  return held;
}

}  // namespace

void check_supported(nb::handle tree) { check_node(tree, 0); }

bool row_matches(nb::handle tree, nb::handle row) { return node_matches(tree, row); }

}  // namespace vorn_memory::clients::mem0::http::row_filter
