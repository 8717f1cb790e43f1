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

[[noreturn]] void unsupported(nb::handle key) {
  throw Unsupported(host::is_text(key) ? host::utf8(key) : host::type_name(key));
}

std::optional<std::int64_t> instant(nb::handle text) {
  if (!host::is_text(text)) return std::nullopt;
  auto r = detail::time_text::read_iso8601(host::utf8(host::strip(text)));
  if (!r) return std::nullopt;
  return detail::time_text::epoch_micros(*r);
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
  if (!host::is_mapping(cond) || nb::len(cond) == 0) unsupported(field);
  for (nb::handle item : cond.attr("items")()) {
    auto op = one_of(item[0], kOperators);
    if (!op) unsupported(item[0]);
    nb::handle operand = item[1];
    const bool membership = *op == "in" || *op == "nin";
    const bool containment = *op == "contains" || *op == "icontains";
    if (membership ? !is_sequence(operand) : containment ? !host::is_text(operand)
                                                         : !is_scalar(operand))
      unsupported(item[0]);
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
      if (!host::is_mapping(value)) unsupported(key);
      for (nb::handle entry : value.attr("items")()) {
        if (!host::is_text(entry[0])) unsupported(entry[0]);
        check_condition(entry[0], entry[1], false);
      }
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

// A stored list meets a condition the way the store's term and range queries read one: a
// positive condition when one of its entries does, "ne" and "nin" when none of its entries meets
// the positive form. A value that is no list is its one entry.
template <typename Test>
bool any_entry(nb::handle value, Test&& test) {
  if (!is_sequence(value)) return test(value);
  for (nb::handle v : value)
    if (test(v)) return true;
  return false;
}

// One positive operator on one entry.
bool entry_holds(std::string_view op, nb::handle v, nb::handle operand) {
  if (op == "eq") return v.equal(operand);
  if (op == "in") {
    for (nb::handle e : operand)
      if (v.equal(e)) return true;
    return false;
  }
  if (op == "contains" || op == "icontains") {
    if (!host::is_text(v)) return false;
    if (op == "contains") return host::contains(v, operand);
    return host::contains(host::casefold(v), host::casefold(operand));
  }
  if (v.is_none()) return false;
  const int cmp = op == "gt" ? Py_GT : op == "gte" ? Py_GE : op == "lt" ? Py_LT : Py_LE;
  return ordered(v, operand, cmp);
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

bool value_matches(nb::handle value, nb::handle cond) {
  if (is_scalar(cond)) return any_entry(value, [&](nb::handle v) { return v.equal(cond); });
  bool bounded = false;
  for (nb::handle item : cond.attr("items")()) {
    std::string_view op = *one_of(item[0], kOperators);
    if (is_order(op)) {
      bounded = true;
    } else if (!operator_holds(op, value, item[1])) {
      return false;
    }
  }
  if (!bounded) return true;
  // The bounds of one condition are one range: a single entry must lie within all of them.
  return any_entry(value, [&](nb::handle v) {
    for (nb::handle item : cond.attr("items")()) {
      std::string_view op = *one_of(item[0], kOperators);
      if (is_order(op) && !entry_holds(op, v, item[1])) return false;
    }
    return true;
  });
}

// The store reads a substring condition on "keywords" against the memory text and every other
// condition against the memory's "keywords" metadata.
bool keywords_match(nb::handle row, nb::handle cond) {
  nb::object stored = get(get(row, nb::str("metadata")), nb::str("keywords"));
  if (is_scalar(cond)) return any_entry(stored, [&](nb::handle v) { return v.equal(cond); });
  for (nb::handle item : cond.attr("items")()) {
    std::string_view op = *one_of(item[0], kOperators);
    const bool substring = op == "contains" || op == "icontains";
    nb::object value = substring ? get(row, nb::str("memory")) : stored;
    if (!operator_holds(op, value, item[1])) return false;
  }
  return true;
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

bool node_matches(nb::handle node, nb::handle row) {
  for (nb::handle item : node.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    bool ok;
    if (host::text_equals(key, "AND")) {
      ok = true;
      for (nb::handle clause : value) ok = ok && node_matches(clause, row);
    } else if (host::text_equals(key, "OR")) {
      ok = false;
      for (nb::handle clause : value) ok = ok || node_matches(clause, row);
    } else if (host::text_equals(key, "metadata")) {
      nb::object stored = get(row, nb::str("metadata"));
      ok = true;
      for (nb::handle entry : value.attr("items")()) {
        ok = ok && value_matches(get(stored, entry[0]), entry[1]);
      }
    } else if (one_of(key, kTimeKeys)) {
      ok = time_matches(get(row, key), value);
    } else if (host::text_equals(key, "keywords")) {
      ok = keywords_match(row, value);
    } else {
      ok = value_matches(get(row, key), value);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void check_supported(nb::handle tree) { check_node(tree, 0); }

bool row_matches(nb::handle tree, nb::handle row) { return node_matches(tree, row); }

}  // namespace vorn_memory::clients::mem0::http::row_filter
