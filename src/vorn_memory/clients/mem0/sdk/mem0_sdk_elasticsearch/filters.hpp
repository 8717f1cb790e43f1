// Engine filter trees as one Elasticsearch query fragment: plain data in, plain data out, so the
// rules can be read and tested without a host. The store's binding hands the caller's values
// through unchanged as held leaves.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn_memory/detail/elasticsearch/value.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

using detail::elasticsearch::Value;

// A filter tree the store cannot translate. `Shape` is a node of the wrong type (a host type
// error); `UnknownOperator`, `TooDeep` and `Empty` (a branch, logical list, nested metadata or
// operator mapping that holds no condition) are refused values (host value errors).
struct FilterError : std::runtime_error {
  enum class Kind { Shape, UnknownOperator, TooDeep, Empty };
  FilterError(Kind k, const std::string& message) : std::runtime_error(message), kind(k) {}
  Kind kind;
};

// Engine filter trees as one Elasticsearch query fragment. Stateless; `warn` receives the name of
// an unknown operator before the translation refuses it.
class FilterTranslator {
 public:
  // Logical nesting deeper than this is refused rather than exhausting the stack.
  static constexpr int kMaxDepth = 64;

  explicit FilterTranslator(std::function<void(const std::string&)> warn = {})
      : warn_(std::move(warn)) {}

  // None for no filter (none or an empty mapping). Inside the tree an empty part is refused, never
  // dropped: what is left would read as fewer conditions than were given, up to none at all, and a
  // delete by it would remove every memory it reaches.
  std::optional<Value> build_es_filter(const Value* filters) const;

  std::optional<Value> parse_node(const Value& node, int depth = 0) const;
  Value bool_and(const Value& items, int depth) const;
  Value bool_or(const Value& items, int depth) const;
  Value bool_not(const Value& items, int depth) const;
  std::optional<Value> leaf_clauses(const Value& leaves) const;
  std::vector<Value> field_query(const std::string& target_field, const std::string& key,
                                 const Value& value) const;
  std::vector<Value> field_query_from_operators(const std::string& target_field,
                                                const std::string& key, const Value& ops) const;
  std::vector<Value> contains_query(const std::string& target_field, const std::string& key,
                                    const Value& value, bool case_insensitive) const;

  static std::optional<Value> combine_must_clauses(std::vector<Value> must);
  // {bool: {should: [{term: {F: V}}, {term: {F.keyword: V}}], minimum_should_match: 1}}
  static Value term_clause(const std::string& field, const Value& value);
  static Value terms_clause(const std::string& field, const Value& values);
  static Value term_or_terms_clause(const std::string& field, const Value& value);
  // {match_none: {}}
  static Value match_none();

 private:
  std::function<void(const std::string&)> warn_;
};

// `text` with the wildcard query's special characters (\ * ?) escaped, so it matches literally.
std::string escape_wildcard(const std::string& text);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
