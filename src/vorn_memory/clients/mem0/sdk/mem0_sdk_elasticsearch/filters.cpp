#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/filters.hpp"

#include <algorithm>
#include <utility>

#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"
#include "vorn_memory/detail/time_text.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

namespace cfg = detail::elasticsearch::index_defaults;

namespace {

Value text(std::string s) { return Value::str(std::move(s)); }

Value bool_of(const char* kind, std::vector<Value> branches) {
  return Value::map("bool", Value::map(kind, Value::list(std::move(branches))));
}

Value should_one_of(std::vector<Value> branches) {
  return Value::map("bool", Value::map("should", Value::list(std::move(branches)))
                                .with("minimum_should_match", Value::integer(1)));
}

// {bool: {must_not: X}}: a single fragment, not a list.
Value must_not_one(Value fragment) {
  return Value::map("bool", Value::map("must_not", std::move(fragment)));
}

bool is_logical_key(const std::string& key) {
  return key == "AND" || key == "OR" || key == "$or" || key == "NOT" || key == "$not";
}

[[noreturn]] void refuse_empty(const std::string& what) {
  throw FilterError(FilterError::Kind::Empty,
                    "Elasticsearch filter " + what + " holds no condition");
}

// Every branch translated; a logical list without branches, or a branch that constrains nothing,
// is refused rather than left out.
std::vector<Value> branches(const FilterTranslator& t, const Value& items, int depth) {
  if (!items.is_list())
    throw FilterError(FilterError::Kind::Shape,
                      "Elasticsearch filter logical operators take a list of filter trees");
  if (items.items.empty()) refuse_empty("logical operator");
  std::vector<Value> out;
  for (const Value& item : items.items) {
    std::optional<Value> f = t.parse_node(item, depth);
    if (!f) refuse_empty("branch");
    out.push_back(std::move(*f));
  }
  return out;
}

// Whether a field may be mapped as a date: every metadata key but those the index maps as keyword.
bool may_hold_dates(const std::string& field) {
  constexpr std::string_view prefix = "metadata.";
  if (field.rfind(prefix, 0) != 0) return false;
  const std::string_view key = std::string_view(field).substr(prefix.size());
  return std::find(cfg::KEYWORD_METADATA_KEYS.begin(), cfg::KEYWORD_METADATA_KEYS.end(), key) ==
         cfg::KEYWORD_METADATA_KEYS.end();
}

// A date text sent to a date field as the exact instant it names. The node reads a text without
// a time as the whole day and one without milliseconds as the whole second in equality and in the
// bound it rounds up, so "2024-05-01" would also select a memory of 10:00 that day. Anything else
// goes as it was given.
Value exact_dates(const std::string& field, const Value& value) {
  if (!may_hold_dates(field)) return value.ref();
  if (value.is_list()) {
    std::vector<Value> items;
    bool changed = false;
    for (const Value& item : value.items) {
      items.push_back(exact_dates(field, item));
      changed = changed || items.back() != item.ref();
    }
    return changed ? Value::list(std::move(items)) : value.ref();
  }
  if (!value.is_text() || value.text.find_first_of(" \t\r\n") != std::string::npos)
    return value.ref();
  auto reading = detail::time_text::read_iso8601(value.text);
  if (!reading) return value.ref();
  return text(detail::time_text::exact_utc_millis(detail::time_text::epoch_micros(*reading)));
}

// "*" as a key's value: the key holds any value.
bool any_value(const Value& value) { return value.is_text() && value.text == "*"; }

}  // namespace

std::string escape_wildcard(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '?') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<Value> FilterTranslator::build_es_filter(const Value* filters) const {
  if (filters == nullptr || filters->kind == Value::Kind::Null) return std::nullopt;
  if (filters->is_map() && filters->keys.empty()) return std::nullopt;
  return parse_node(*filters, 0);
}

std::optional<Value> FilterTranslator::parse_node(const Value& node, int depth) const {
  if (!node.is_map())
    throw FilterError(FilterError::Kind::Shape, "Elasticsearch filter node must be a mapping");
  if (depth > kMaxDepth)
    throw FilterError(FilterError::Kind::TooDeep,
                      "Elasticsearch filter nesting exceeds " + std::to_string(kMaxDepth) +
                          " levels");
  std::vector<Value> fragments;
  Value leaves = Value::map();
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& key = node.keys[i];
    const Value& value = node.items[i];
    if (!is_logical_key(key)) {
      leaves.keys.push_back(key);
      leaves.items.push_back(value);
      continue;
    }
    // A logical key is never read as a metadata field named after the operator.
    fragments.push_back(key == "AND"                  ? bool_and(value, depth + 1)
                        : key == "OR" || key == "$or" ? bool_or(value, depth + 1)
                                                      : bool_not(value, depth + 1));
  }
  if (std::optional<Value> leaf = leaf_clauses(leaves)) fragments.push_back(std::move(*leaf));
  return combine_must_clauses(std::move(fragments));
}

Value FilterTranslator::bool_and(const Value& items, int depth) const {
  return bool_of("must", branches(*this, items, depth));
}

Value FilterTranslator::bool_or(const Value& items, int depth) const {
  return should_one_of(branches(*this, items, depth));
}

Value FilterTranslator::bool_not(const Value& items, int depth) const {
  return bool_of("must_not", branches(*this, items, depth));
}

std::optional<Value> FilterTranslator::combine_must_clauses(std::vector<Value> must) {
  if (must.empty()) return std::nullopt;
  if (must.size() == 1) return std::move(must.front());
  return bool_of("must", std::move(must));
}

std::optional<Value> FilterTranslator::leaf_clauses(const Value& leaves) const {
  std::vector<Value> clauses;
  auto append = [&](std::vector<Value> more) {
    for (Value& c : more) clauses.push_back(std::move(c));
  };
  for (std::size_t i = 0; i < leaves.keys.size(); ++i) {
    const std::string& key = leaves.keys[i];
    const Value& value = leaves.items[i];
    if (key == "metadata" && value.is_map()) {
      if (value.keys.empty()) refuse_empty("nested metadata mapping");
      for (std::size_t j = 0; j < value.keys.size(); ++j)
        append(field_query("metadata." + value.keys[j], value.keys[j], value.items[j]));
      continue;
    }
    append(field_query("metadata." + key, key, value));
  }
  if (clauses.empty()) return std::nullopt;
  return bool_of("must", std::move(clauses));
}

std::vector<Value> FilterTranslator::field_query(const std::string& target_field,
                                                 const std::string& key,
                                                 const Value& value) const {
  if (value.is_map()) {
    std::vector<Value> clauses = field_query_from_operators(target_field, key, value);
    // No operator, or a substring test over no texts: the key would be left unconstrained.
    if (clauses.empty()) refuse_empty("condition on " + key);
    return clauses;
  }
  if (any_value(value))
    return {Value::map("exists", Value::map("field", text(target_field)))};
  if (value.is_list()) return {terms_clause(target_field, value)};
  return {term_clause(target_field, value)};
}

std::vector<Value> FilterTranslator::field_query_from_operators(const std::string& target_field,
                                                                const std::string& key,
                                                                const Value& ops) const {
  std::vector<Value> clauses;
  // A range holds one lower and one upper bound: the node reads only one of "gt" and "gte" (and of
  // "lt" and "lte"), so a second bound of a side goes into a range of its own, and both hold.
  std::vector<Value> ranges;
  auto add_bound = [&](const std::string& op, const Value& operand) {
    const bool lower = op == "gt" || op == "gte";
    for (Value& r : ranges) {
      const bool taken = lower ? (r.find("gt") || r.find("gte")) : (r.find("lt") || r.find("lte"));
      if (!taken) return r.set(op, exact_dates(target_field, operand));
    }
    ranges.push_back(Value::map(op, exact_dates(target_field, operand)));
  };
  for (std::size_t i = 0; i < ops.keys.size(); ++i) {
    const std::string& op = ops.keys[i];
    const Value& operand = ops.items[i];
    if (op == "gte" || op == "gt" || op == "lte" || op == "lt") {
      add_bound(op, operand);
    } else if (op == "eq") {
      clauses.push_back(term_or_terms_clause(target_field, operand));
    } else if (op == "ne") {
      clauses.push_back(must_not_one(term_or_terms_clause(target_field, operand)));
    } else if (op == "in") {
      // A dynamically mapped text key only matches whole values through its ".keyword"
      // sub-field, so "in" asks both like "eq" does. The operand stays as given: a node refuses
      // one that is not a list.
      clauses.push_back(terms_clause(target_field, operand));
    } else if (op == "nin") {
      clauses.push_back(must_not_one(terms_clause(target_field, operand)));
    } else if (op == "contains" || op == "icontains") {
      for (Value& c : contains_query(target_field, key, operand, op == "icontains"))
        clauses.push_back(std::move(c));
    } else {
      // Dropping the condition would widen the query (up to every memory of every user), so an
      // operator we cannot translate refuses the whole filter.
      if (warn_) warn_(op);
      throw FilterError(FilterError::Kind::UnknownOperator,
                        "Unknown Elasticsearch filter operator: " + op);
    }
  }
  for (Value& r : ranges)
    clauses.push_back(Value::map("range", Value::map(target_field, std::move(r))));
  return clauses;
}

std::vector<Value> FilterTranslator::contains_query(const std::string& target_field,
                                                    const std::string& key, const Value& value,
                                                    bool case_insensitive) const {
  std::vector<const Value*> items;
  if (value.is_list()) {
    for (const Value& item : value.items) items.push_back(&item);
  } else {
    items.push_back(&value);
  }
  const std::string field = key == cfg::KEYWORDS_METADATA_KEY
                                ? std::string(cfg::METADATA_DATA_FIELD)
                                : target_field;
  std::vector<Value> clauses;
  for (const Value* item : items) {
    if (item->is_map() || item->is_list())
      throw FilterError(FilterError::Kind::Shape,
                        "Elasticsearch substring filters take text values");
    // The caller's text is matched literally: a "*" in it must not match every memory.
    const std::string pattern = "*" + escape_wildcard(item->text) + "*";
    auto wildcard = [&](const std::string& f) {
      Value spec = case_insensitive ? Value::map("value", text(pattern))
                                          .with("case_insensitive", Value::boolean(true))
                                    : text(pattern);
      return Value::map("wildcard", Value::map(f, std::move(spec)));
    };
    // An analysed text field holds lower-cased single words, so a pattern spanning words (or in
    // capitals) only matches the whole text kept in the ".keyword" sub-field; keyword-mapped
    // fields have no sub-field and match on the field itself.
    clauses.push_back(should_one_of({wildcard(field), wildcard(field + ".keyword")}));
  }
  return clauses;
}

// The ".keyword" sub-field of a text-mapped key compares the text as given.
Value FilterTranslator::term_clause(const std::string& field, const Value& value) {
  return should_one_of({Value::map("term", Value::map(field, exact_dates(field, value))),
                        Value::map("term", Value::map(field + ".keyword", value.ref()))});
}

Value FilterTranslator::terms_clause(const std::string& field, const Value& values) {
  return should_one_of({Value::map("terms", Value::map(field, exact_dates(field, values))),
                        Value::map("terms", Value::map(field + ".keyword", values.ref()))});
}

Value FilterTranslator::term_or_terms_clause(const std::string& field, const Value& value) {
  return value.is_list() ? terms_clause(field, value) : term_clause(field, value);
}

Value FilterTranslator::match_none() { return Value::map("match_none", Value::map()); }

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
