/*
 * Decides whether values in memory requests and configuration keep their rules, working on live
 * Python objects. Request operands are first sorted into a kind (text, number, flag or none), and
 * the operand rules build on that, for lists as well as for single values. These predicates answer
 * true or false and leave the refusal to their caller. Configuration goes the other way:
 * check_sections walks the nested mappings, hands each entry it knows to a setting or keyword
 * check, and a broken rule ends in refuse_setting, which raises MemoryConfigurationError with the
 * dotted key. Nothing is kept between calls.
 */
#include "vorn_memory/detail/rules.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/time_text.hpp"

namespace vorn_memory::detail::rules {

namespace {

// The kind of one value: stores keep a field of one kind, so a list mixing kinds is never met.
enum class ValueKind { None, Text, Number, Flag };

// Sorts by exact Python type checks, without any conversion, so None, mappings, lists and NumPy
// integers all give ValueKind::None, which callers read as "not a usable value". The flag test
// must come before the integer test: Python's bool is a subclass of int, and True would otherwise
// count as a number.
ValueKind single_kind(nb::handle v) {
  PyObject* p = v.ptr();
  if (PyBool_Check(p)) return ValueKind::Flag;
  if (PyUnicode_Check(p)) return ValueKind::Text;
  if (PyLong_Check(p)) {
    int overflow = 0;
    // Only the overflow mark matters here; the converted value is dropped. An integer outside the
    // signed 64-bit range, such as 2**63, sets the mark without raising and so has no kind.
    PyLong_AsLongLongAndOverflow(p, &overflow);
    if (PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 ? ValueKind::Number : ValueKind::None;
  }
  // NaN and the infinities have no kind, so no operand rule built on this function accepts them.
  if (PyFloat_Check(p)) return std::isfinite(PyFloat_AS_DOUBLE(p)) ? ValueKind::Number
                                                                    : ValueKind::None;
  return ValueKind::None;
}

bool is_list(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// True for a non-empty list or tuple whose items share one kind. [1, 2.5] passes as two numbers;
// [1, True] and [1, "a"] fail at the second item, and a nested list fails because it has no kind
// itself.
bool listed_keeps(nb::handle v) {
  if (!is_list(v) || nb::len(v) == 0) return false;
  std::optional<ValueKind> kind;
  for (nb::handle item : v) {
    const ValueKind k = single_kind(item);
    if (k == ValueKind::None || (kind && *kind != k)) return false;
    kind = k;
  }
  return true;
}

// A date the store reads as written: the text itself is checked, not a trimmed copy, since the
// text is what the store is sent, and the node takes no space between the date and the time.
bool is_date_text(nb::handle v) {
  // The surrogate test comes before the conversion below, since a lone surrogate has no UTF-8
  // form.
  if (!host::is_text(v) || host::has_lone_surrogate(v)) return false;
  const std::string text = host::utf8(v);
  if (text.find(' ') != std::string::npos) return false;
  return time_text::read_iso8601(text).has_value();
}

// Accepts one text or a non-empty list of texts. Unlike listed_keeps, a list of numbers is refused
// even though its items are of one kind.
bool pattern_keeps(nb::handle v) {
  if (host::is_text(v)) return true;
  if (!is_list(v) || nb::len(v) == 0) return false;
  for (nb::handle item : v)
    if (!host::is_text(item)) return false;
  return true;
}

nb::dict configuration_debug_info(std::string_view key, std::string_view rule,
                                  const char* operation) {
  nb::dict info;
  info["class_name"] = "MemoryConfigurationError";
  info["operation"] = operation;
  nb::list fields;
  fields.append(host::text(key));
  info["invalid_fields"] = fields;
  info["constraint"] = host::text(rule);
  return info;
}

}  // namespace

// The words that complete a "must be ..." message for an operand. They describe what operand_keeps
// accepts, so a change to one needs the same change to the other.
std::string_view operand_rule(Operand operand) {
  switch (operand) {
    case Operand::Single:
      return "one value: text, a number or True/False";
    case Operand::Listed:
      return "a non-empty list of values of one kind (texts, numbers or True/False)";
    case Operand::Bound:
      return "a number or a date text (ISO 8601 without spaces, such as 2024-05-01 or "
             "2024-05-01T10:00:00Z)";
    case Operand::Pattern:
      return "text, or a non-empty list of texts";
  }
  return {};
}

// Gives a pointer into the kOperators table, so the caller must not free it; nullptr means the key
// is not an operator.
const OperatorRule* find_operator(nb::handle key) {
  for (const OperatorRule& rule : kOperators)
    if (host::text_equals(key, rule.name)) return &rule;
  return nullptr;
}

// Matches exact spellings only. "$or" and "$not" are read as logical keys, but "$and" is not, and
// neither is a lower-case "or".
std::optional<Logic> logical_key(nb::handle key) {
  if (host::text_equals(key, "AND")) return Logic::And;
  if (host::text_equals(key, "OR") || host::text_equals(key, "$or")) return Logic::Or;
  if (host::text_equals(key, "NOT") || host::text_equals(key, "$not")) return Logic::Not;
  return std::nullopt;
}

// Catches keys that look logical but that logical_key does not read, so a caller can tell them
// from ordinary field names. "and", "Or" and "$and" give true; "AND" and "$or" give false because
// they are already valid.
bool misspelt_logical_key(nb::handle key) {
  if (!host::is_text(key) || logical_key(key)) return false;
  nb::str folded = host::casefold(key);
  for (std::string_view word : {"and", "or", "not", "$and", "$or", "$not"})
    if (host::text_equals(folded, word)) return true;
  return false;
}

bool operand_keeps(Operand operand, nb::handle value) {
  switch (operand) {
    case Operand::Single:
      return single_kind(value) != ValueKind::None;
    case Operand::Listed:
      return listed_keeps(value);
    case Operand::Bound: {
      const ValueKind k = single_kind(value);
      // Flags and lists are refused as bounds, and a text passes only if it reads as a date:
      // "2024-05-01" does, "2024-05-01 10:00" does not because of its space.
      return k == ValueKind::Number || (k == ValueKind::Text && is_date_text(value));
    }
    case Operand::Pattern:
      return pattern_keeps(value);
  }
  return false;
}

// For a condition given without an operator: one value of a known kind, or a non-empty list of one
// kind. None and an empty list fail both tests.
bool plain_value_keeps(nb::handle value) {
  return single_kind(value) != ValueKind::None || listed_keeps(value);
}

// ---- settings ------------------------------------------------------------------------------

bool number_keeps(const SettingRule& rule, long long value) {
  const double x = static_cast<double>(value);
  return rule.minimum_included ? x >= rule.minimum : x > rule.minimum;
}

// Judges a value without raising for a wrong type: a failed conversion has its Python error
// cleared and counts as a refusal, so no pending exception leaks into later calls.
bool setting_keeps(const SettingRule& rule, nb::handle value) {
  PyObject* p = value.ptr();
  if (rule.kind == SettingKind::Text) return host::is_text(value) && !host::is_blank(value);
  if (rule.kind == SettingKind::Flag) return PyBool_Check(p);
  // True and False would pass the numeric tests below as 1 and 0, so they are turned away first;
  // the next test does the same for NumPy's own boolean type.
  if (PyBool_Check(p) || host::is_text(value)) return false;
  const char* type = Py_TYPE(p)->tp_name;
  if (std::string_view(type).starts_with("numpy.bool")) return false;
  double x;
  if (rule.kind == SettingKind::WholeNumber) {
    // A whole number is one `__index__` gives: 2.5 and 3.0 are not counts of retries.
    if (!PyIndex_Check(p)) return false;
    nb::object n = nb::steal(PyNumber_Index(p));
    if (!n.is_valid()) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return overflow > 0 && rule.minimum <= 0;
    x = static_cast<double>(v);
  } else {
    PyNumberMethods* methods = Py_TYPE(p)->tp_as_number;
    // Requires a type that offers `__float__` or `__index__`, the two conversions PyFloat_AsDouble
    // can use.
    if (methods == nullptr || (methods->nb_float == nullptr && methods->nb_index == nullptr))
      return false;
    x = PyFloat_AsDouble(p);
    // -1.0 is both a legal result and the error signal, so only a pending exception tells a
    // failure from a real -1.
    if (x == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (!std::isfinite(x)) return false;
  }
  // With a minimum of 0, the value 0 passes when the minimum is included and fails when it is not.
  return rule.minimum_included ? x >= rule.minimum : x > rule.minimum;
}

void refuse_setting(std::string_view key, std::string_view rule, const char* operation) {
  nb::dict kwargs;
  kwargs["message"] = host::text("The memory configuration is invalid: '" + std::string(key) +
                                 "' must be " + std::string(rule) + ".");
  kwargs["debug_info"] = configuration_debug_info(key, rule, operation);
  host::raise(
      host::call_kw(host::import_attr("vorn_memory.errors", "MemoryConfigurationError"), kwargs));
}

void check_setting(nb::handle value, std::string_view key, const SettingRule& rule,
                   const char* operation, bool none_allowed) {
  if (value.is_none() && none_allowed) return;
  if (!setting_keeps(rule, value)) refuse_setting(key, rule.words, operation);
}

// Compares the configured keywords with the signature of the invoker's `invoke`, so a wrong name
// is refused here and not at the first call. It passes silently when there is nothing to compare:
// no keywords, no callable `invoke`, or an unreadable signature.
void check_invoke_kwargs(nb::handle invoker, nb::handle kwargs, std::string_view key,
                         const char* operation) {
  if (kwargs.is_none() || !host::is_mapping(kwargs) || nb::len(kwargs) == 0) return;
  nb::object invoke = nb::getattr(invoker, "invoke", nb::none());
  if (invoke.is_none() || !PyCallable_Check(invoke.ptr())) return;
  nb::object parameters;
  try {
    parameters = host::cached_attr("inspect", "signature")(invoke).attr("parameters");
  } catch (nb::python_error& e) {
    // A callable whose signature cannot be read is judged by its first call.
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return;
    throw;
  }
  // The order must stay as it is: these values mirror the integer values of the parameter kinds in
  // Python's inspect module.
  enum { kPositionalOnly, kPositionalOrKeyword, kVarPositional, kKeywordOnly, kVarKeyword };
  std::vector<nb::object> named;
  bool payload_by_name = false;
  for (nb::handle p : parameters.attr("values")()) {
    const int kind = nb::cast<int>(p.attr("kind"));
    if (kind == kVarKeyword) return;  // takes any keyword
    if (kind == kPositionalOrKeyword || kind == kKeywordOnly) {
      if (host::text_equals(p.attr("name"), "input")) payload_by_name = true;
      named.push_back(p.attr("name"));
    }
  }
  // The payload goes in "input" when the invoker names it so, else in the first positional slot.
  nb::object payload;
  if (payload_by_name) {
    payload = nb::str("input");
  } else {
    // Without a parameter called "input", the first one that can be passed by position is taken as
    // the payload. For invoke(prompt, temperature) that is "prompt", which leaves "temperature" as
    // the only accepted keyword.
    for (nb::handle p : parameters.attr("values")()) {
      const int kind = nb::cast<int>(p.attr("kind"));
      if (kind == kPositionalOnly || kind == kPositionalOrKeyword) {
        payload = p.attr("name");
        break;
      }
    }
  }
  std::vector<std::string> accepted;
  // The payload's name is left out, as a keyword of that name would supply the same argument
  // twice.
  for (const nb::object& name : named)
    if (!payload.is_valid() || !name.equal(payload)) accepted.push_back(host::utf8(name));
  for (nb::handle item : kwargs.attr("items")()) {
    nb::handle k = item[0];
    const bool known =
        host::is_text(k) && std::find(accepted.begin(), accepted.end(), host::utf8(k)) !=
                                accepted.end();
    if (known) continue;
    std::string list;
    for (const std::string& a : accepted) list += (list.empty() ? "" : ", ") + a;
    const std::string rule =
        "keyword arguments the invoker's invoke() accepts (" +
        (list.empty() ? std::string("none") : list) + "); " + host::utf8(nb::repr(k)) +
        " is not one (model settings such as top_p go inside hyperparameters)";
    refuse_setting(key, rule, operation);
  }
}

namespace {

// Gives the section's "config" mapping, or None when the section or its config is missing or not a
// mapping. `provider` is written only once the section proves to be a mapping, so it may still
// hold an earlier section's value; read it only when the result is not None.
nb::object section_config(nb::handle sections, const char* name, nb::object* provider) {
  if (!host::is_mapping(sections) || !host::contains(sections, name)) return nb::none();
  nb::object section = sections[name];
  if (!host::is_mapping(section)) return nb::none();
  *provider = section.attr("get")("provider");
  nb::object config = section.attr("get")("config");
  return host::is_mapping(config) ? config : nb::none();
}

nb::object entry(nb::handle config, const char* key) { return config.attr("get")(key); }

void check_entry(nb::handle config, const std::string& section, const char* key,
                 const SettingRule& rule, const char* operation) {
  // An absent key is left alone; only a key that is present is held to its rule.
  if (!host::contains(config, key)) return;
  check_setting(entry(config, key), section + ".config." + key, rule, operation);
}

}  // namespace

// Which entries are checked depends on the section's provider, except that embedding_dims is
// checked for any provider. Entries of other providers pass through unexamined.
void check_sections(nb::handle sections, const char* operation) {
  nb::object provider = nb::none();
  nb::object store = section_config(sections, "memory_store", &provider);
  if (!store.is_none() && host::text_equals(provider, "elasticsearch")) {
    check_entry(store, "memory_store", "embedding_model_dims", kDimensions, operation);
  }
  nb::object embedding = section_config(sections, "embedding", &provider);
  if (!embedding.is_none()) {
    check_entry(embedding, "embedding", "embedding_dims", kDimensions, operation);
    if (host::text_equals(provider, "openai")) {
      check_entry(embedding, "embedding", "model", kModelName, operation);
      check_entry(embedding, "embedding", "max_retries", kRetries, operation);
      check_entry(embedding, "embedding", "timeout", kTimeout, operation);
    } else if (host::text_equals(provider, "vorn_inference")) {
      // A missing invoker or missing keywords arrive as None, which check_invoke_kwargs lets pass.
      check_invoke_kwargs(entry(embedding, "em_invoker"), entry(embedding, "invoke_kwargs"),
                          "embedding.config.invoke_kwargs", operation);
    }
  }
  nb::object llm = section_config(sections, "llm", &provider);
  if (!llm.is_none() && host::text_equals(provider, "vorn_inference")) {
    check_entry(llm, "llm", "model", kModelName, operation);
    check_entry(llm, "llm", "max_tokens", kTokenLimit, operation);
    check_invoke_kwargs(entry(llm, "lm_invoker"), entry(llm, "invoke_kwargs"),
                        "llm.config.invoke_kwargs", operation);
  }
}

}  // namespace vorn_memory::detail::rules
