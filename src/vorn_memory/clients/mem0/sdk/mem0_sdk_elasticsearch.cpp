/*
 * Backs a vector store with an Elasticsearch index and exposes it to Python as a class plus helper
 * functions. One half works on Value trees alone: it turns filter trees into query fragments and
 * builds index bodies and k-NN counts. The other half converts those trees to Python objects and
 * drives the Elasticsearch client. Store state lives in attributes of the Python object, set by
 * __init__ before the index is created, and several steps are called through that object so an
 * override there takes effect. Bulk deletes and retrieval touches are checked item by item against
 * the request before an id counts as acknowledged.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch_config.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

namespace cfg = mem0_sdk_elasticsearch_config;
using client_support::make_dict;
using detail::arg;
using detail::opt;
using detail::varkw;

// ---- filter translation ---------------------------------------------------------------------------

namespace {

Value text(std::string s) { return Value::str(std::move(s)); }

// Gives {"bool": {kind: [branches]}}. The callers return early on an empty list, so a bool without
// conditions is not emitted from here.
Value bool_of(const char* kind, std::vector<Value> branches) {
  return Value::map("bool", Value::map(kind, Value::list(std::move(branches))));
}

// Spelling out minimum_should_match keeps the "at least one branch" meaning even if must or filter
// clauses are later put in the same bool, where Elasticsearch would otherwise treat should as
// optional.
Value should_one_of(std::vector<Value> branches) {
  return Value::map("bool", Value::map("should", Value::list(std::move(branches)))
                                .with("minimum_should_match", Value::integer(1)));
}

// {bool: {must_not: X}}: a single fragment, not a list.
Value must_not_one(Value fragment) {
  return Value::map("bool", Value::map("must_not", std::move(fragment)));
}

// The match is exact and case-sensitive. A key outside this set, such as lower-case "and", is
// taken by parse_node as the name of a metadata field.
bool is_logical_key(const std::string& key) {
  return key == "AND" || key == "OR" || key == "$or" || key == "NOT" || key == "$not";
}

}  // namespace

// An empty optional means "no condition": list_documents then falls back to match_all and search
// leaves the filter out. It can also come from a non-empty tree, since {"AND": []} yields no
// fragment.
std::optional<Value> FilterTranslator::build_es_filter(const Value* filters) const {
  if (filters == nullptr || filters->kind == Value::Kind::Null) return std::nullopt;
  // Only an empty map counts as no filter. Other non-map values go on to parse_node, which refuses
  // them with a Shape error.
  if (filters->is_map() && filters->keys.empty()) return std::nullopt;
  return parse_node(*filters, 0);
}

// Splits a node into logical keys, which become one fragment each, and plain keys, which are
// gathered into one leaf fragment; all are then ANDed. For {"user_id": "u", "OR": [{"a": 1}, {"b":
// 2}]} the fragments are the should of a and b, then the must holding user_id, and
// combine_must_clauses wraps both in one must.
std::optional<Value> FilterTranslator::parse_node(const Value& node, int depth) const {
  if (!node.is_map())
    throw FilterError(FilterError::Kind::Shape, "Elasticsearch filter node must be a mapping");
  // The root has depth 0 and each logical operator adds one, so kMaxDepth nested operators still
  // pass and one more throws. The test runs before any recursion, which bounds the stack used by a
  // hostile or runaway tree.
  if (depth > kMaxDepth)
    throw FilterError(FilterError::Kind::TooDeep,
                      "Elasticsearch filter nesting exceeds " + std::to_string(kMaxDepth) +
                          " levels");
  std::vector<Value> fragments;
  // Plain keys are collected first and translated together after the loop, so their clauses share
  // one must however they are mixed with logical keys.
  Value leaves = Value::map();
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& key = node.keys[i];
    const Value& value = node.items[i];
    if (!is_logical_key(key)) {
      // keys and items are parallel vectors read by the same index, so both have to grow together.
      leaves.keys.push_back(key);
      leaves.items.push_back(value);
      continue;
    }
    // A logical key whose branches all come to nothing is dropped like any other empty part; it
    // is never read as a metadata field named after the operator.
    std::optional<Value> fragment = key == "AND"                  ? bool_and(value, depth + 1)
                                    : key == "OR" || key == "$or" ? bool_or(value, depth + 1)
                                                                  : bool_not(value, depth + 1);
    if (fragment) fragments.push_back(std::move(*fragment));
  }
  // The leaf fragment goes in last; the order has no effect on which documents match, because the
  // fragments are ANDed.
  if (std::optional<Value> leaf = leaf_clauses(leaves)) fragments.push_back(std::move(*leaf));
  return combine_must_clauses(std::move(fragments));
}

namespace {

// Shared by the three logical operators: parses the branches in order and drops those that come to
// nothing, such as {}. A lone map instead of a list is refused, so {"NOT": {"a": 1}} throws while
// {"NOT": [{"a": 1}]} works. The depth passed in is already that of the branches.
std::vector<Value> surviving_branches(const FilterTranslator& t, const Value& items, int depth) {
  if (!items.is_list())
    throw FilterError(FilterError::Kind::Shape,
                      "Elasticsearch filter logical operators take a list of filter trees");
  std::vector<Value> out;
  for (const Value& item : items.items)
    if (std::optional<Value> f = t.parse_node(item, depth)) out.push_back(std::move(*f));
  return out;
}

}  // namespace

// With no surviving branch the operator vanishes rather than becoming an empty must; parse_node
// then skips it.
std::optional<Value> FilterTranslator::bool_and(const Value& items, int depth) const {
  std::vector<Value> b = surviving_branches(*this, items, depth);
  if (b.empty()) return std::nullopt;
  return bool_of("must", std::move(b));
}

// At least one surviving branch has to match. An empty branch is gone by now, so it adds no
// alternative.
std::optional<Value> FilterTranslator::bool_or(const Value& items, int depth) const {
  std::vector<Value> b = surviving_branches(*this, items, depth);
  if (b.empty()) return std::nullopt;
  return should_one_of(std::move(b));
}

// All branches share one must_not list, which excludes a document as soon as one of them matches:
// NOT [a, b] means neither a nor b.
std::optional<Value> FilterTranslator::bool_not(const Value& items, int depth) const {
  std::vector<Value> b = surviving_branches(*this, items, depth);
  if (b.empty()) return std::nullopt;
  return bool_of("must_not", std::move(b));
}

// A single fragment is returned as it is, which avoids a layer of bool around each nested node;
// two or more are wrapped in one must.
std::optional<Value> FilterTranslator::combine_must_clauses(std::vector<Value> must) {
  if (must.empty()) return std::nullopt;
  if (must.size() == 1) return std::move(must.front());
  return bool_of("must", std::move(must));
}

// Translates plain keys into clauses on fields below "metadata.". Both {"lang": "en"} and
// {"metadata": {"lang": "en"}} end up on metadata.lang. The result is a must even for a single
// clause.
std::optional<Value> FilterTranslator::leaf_clauses(const Value& leaves) const {
  std::vector<Value> clauses;
  // One field can give several clauses, for example from {"gte": 1, "ne": 3}, so results are
  // flattened into the shared list.
  auto append = [&](std::vector<Value> more) {
    for (Value& c : more) clauses.push_back(std::move(c));
  };
  for (std::size_t i = 0; i < leaves.keys.size(); ++i) {
    const std::string& key = leaves.keys[i];
    const Value& value = leaves.items[i];
    // Inside a "metadata" map the keys are field names, not operators. If its value is not a map,
    // the key is handled like any other field and targets metadata.metadata.
    if (key == "metadata" && value.is_map()) {
      for (std::size_t j = 0; j < value.keys.size(); ++j)
        append(field_query("metadata." + value.keys[j], value.keys[j], value.items[j]));
      continue;
    }
    append(field_query("metadata." + key, key, value));
  }
  if (clauses.empty()) return std::nullopt;
  return bool_of("must", std::move(clauses));
}

// The shape of the value picks the query: a map holds operators, a list means "one of these
// values", and anything else is an exact match. The bare key travels beside the full path because
// contains_query compares it with a reserved name.
std::vector<Value> FilterTranslator::field_query(const std::string& target_field,
                                                 const std::string& key,
                                                 const Value& value) const {
  if (value.is_map()) return field_query_from_operators(target_field, key, value);
  if (value.is_list()) return {terms_clause(target_field, value)};
  return {term_clause(target_field, value)};
}

// The returned clauses are ANDed by the caller. For {"gte": 1, "lt": 5, "ne": 3} they are a
// must_not for 3 followed by one range holding both bounds. Apart from the range, which is emitted
// last, clauses follow the order of the operators.
std::vector<Value> FilterTranslator::field_query_from_operators(const std::string& target_field,
                                                                const std::string& key,
                                                                const Value& ops) const {
  std::vector<Value> clauses;
  Value range = Value::map();
  for (std::size_t i = 0; i < ops.keys.size(); ++i) {
    const std::string& op = ops.keys[i];
    const Value& operand = ops.items[i];
    if (op == "gte" || op == "gt" || op == "lte" || op == "lt") {
      // Bounds are gathered instead of emitted at once, so both ends of an interval land in a
      // single range clause.
      range.set(op, operand.ref());
    } else if (op == "eq") {
      clauses.push_back(term_or_terms_clause(target_field, operand));
    } else if (op == "ne") {
      // A must_not also matches documents that lack the field, so "ne" and "nin" keep documents
      // where the value was not set.
      clauses.push_back(must_not_one(term_or_terms_clause(target_field, operand)));
    } else if (op == "in") {
      // Here the terms query looks at the field itself, whereas a list given to "eq" goes through
      // terms_clause and also tries the ".keyword" sub-field. "nin" below mirrors this form.
      clauses.push_back(Value::map("terms", Value::map(target_field, operand.ref())));
    } else if (op == "nin") {
      clauses.push_back(must_not_one(Value::map("terms", Value::map(target_field, operand.ref()))));
    } else if (op == "contains" || op == "icontains") {
      for (Value& c : contains_query(target_field, key, operand, op == "icontains"))
        clauses.push_back(std::move(c));
    } else {
      // Dropping the condition would widen the query (up to every memory of every user), so an
      // operator we cannot translate refuses the whole filter.
      if (warn_) warn_(op);
      // Throwing discards the clauses gathered so far. On the Python side build_es_filter turns
      // this kind of error into a ValueError.
      throw FilterError(FilterError::Kind::UnknownOperator,
                        "Unknown Elasticsearch filter operator: " + op);
    }
  }
  if (!range.keys.empty()) clauses.push_back(Value::map("range", Value::map(target_field, range)));
  return clauses;
}

// A list operand gives one clause per item, and the caller ANDs them: {"contains": ["red",
// "blue"]} asks for texts holding both words, unlike a plain list value, which means any of them.
std::vector<Value> FilterTranslator::contains_query(const std::string& target_field,
                                                    const std::string& key, const Value& value,
                                                    bool case_insensitive) const {
  // Pointers avoid copying the items; they refer into value, which outlives this call.
  std::vector<const Value*> items;
  if (value.is_list()) {
    for (const Value& item : value.items) items.push_back(&item);
  } else {
    items.push_back(&value);
  }
  // One reserved metadata key is redirected: its substring search runs against the stored data
  // field instead of a field named after the key. The comparison uses the bare key, not the path
  // with its "metadata." prefix.
  const std::string field = key == cfg::KEYWORDS_METADATA_KEY
                                ? std::string(cfg::METADATA_DATA_FIELD)
                                : target_field;
  std::vector<Value> clauses;
  for (const Value* item : items) {
    if (item->is_map() || item->is_list())
      throw FilterError(FilterError::Kind::Shape,
                        "Elasticsearch substring filters take text values");
    // Wildcard queries match a whole term, so the stars on both sides are what make this a
    // substring test: "red" becomes "*red*".
    std::string pattern = "*" + item->text + "*";
    auto wildcard = [&](const std::string& f) {
      // The short form {field: "*red*"} cannot carry options, so icontains switches to the long
      // form {field: {"value": "*red*", "case_insensitive": true}}.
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

// Tries the field and its ".keyword" sub-field because the mapping is not known here. An analysed
// text field is compared by its tokens, so a phrase needs the sub-field, while a keyword field
// matches directly. A sub-field that is not mapped simply matches nothing.
Value FilterTranslator::term_clause(const std::string& field, const Value& value) {
  return should_one_of({Value::map("term", Value::map(field, value.ref())),
                        Value::map("term", Value::map(field + ".keyword", value.ref()))});
}

// Same two targets as term_clause, with a list of accepted values; a document matches when it
// holds at least one of them.
Value FilterTranslator::terms_clause(const std::string& field, const Value& values) {
  return should_one_of({Value::map("terms", Value::map(field, values.ref())),
                        Value::map("terms", Value::map(field + ".keyword", values.ref()))});
}

// Lets "eq" and "ne" take a list: "eq" then means one of the values and "ne" means none of them.
Value FilterTranslator::term_or_terms_clause(const std::string& field, const Value& value) {
  return value.is_list() ? terms_clause(field, value) : term_clause(field, value);
}

// ---- index bodies -----------------------------------------------------------------------------------

Value primary_index_body(long long embedding_model_dims) {
  // The data mapping is set on top of the default metadata properties, so it decides how
  // metadata.data is indexed whatever the defaults hold.
  Value metadata_props = cfg::DEFAULT_METADATA_MAPPING_PROPERTIES();
  metadata_props.set("data", cfg::METADATA_DATA_MAPPING());
  Value vector = Value::map("type", text("dense_vector"))
                     .with("dims", Value::integer(embedding_model_dims))
                     .with("index", Value::boolean(cfg::DEFAULT_VECTOR_INDEX_ENABLED))
                     .with("similarity", text(std::string(cfg::DEFAULT_VECTOR_SIMILARITY)));
  Value props = Value::map("text", Value::map("type", text("text")))
                    .with("vector", std::move(vector))
                    .with("metadata", Value::map("type", text("object"))
                                          .with("properties", std::move(metadata_props)));
  // Settings and mappings are siblings at the top level of the create request. deep_merge_dict
  // later overlays the user's settings on this tree, so the nesting here must match what users
  // write there.
  return Value::map("settings", cfg::DEFAULT_INDEX_SETTINGS_BLOCK())
      .with("mappings", Value::map("properties", std::move(props)));
}

// Differs from the primary body in its fields (payload and id instead of text and metadata), in
// carrying no settings block, and in taking the similarity from the caller.
Value secondary_index_body(long long vector_size, const std::string& distance) {
  Value vector = Value::map("type", text("dense_vector"))
                     .with("dims", Value::integer(vector_size))
                     .with("index", Value::boolean(true))
                     .with("similarity", text(distance));
  return Value::map(
      "mappings",
      Value::map("properties", Value::map("vector", std::move(vector))
                                   .with("payload", Value::map("type", text("object")))
                                   .with("id", Value::map("type", text("keyword")))));
}

// Turns a requested row count into k and num_candidates with 1 <= k <= num_candidates <= the cap.
// With a cap of 100, count 5 and multiplier 10 give 5 and 50; count 40 and multiplier 10 give 40
// and 100. A count of zero or less gives no result, which search answers with an empty list.
std::optional<KnnCounts> knn_counts(long long count, long long multiplier) {
  if (count <= 0) return std::nullopt;
  const long long k = std::min(count, cfg::MAX_KNN_NUM_CANDIDATES);
  // Dividing first avoids overflow in k * multiplier. With a cap of 100 and multiplier 30 the
  // quotient is 3, so k = 4 goes straight to the cap and k = 3 is multiplied to 90.
  long long candidates = multiplier > 0 && k > cfg::MAX_KNN_NUM_CANDIDATES / multiplier
                             ? cfg::MAX_KNN_NUM_CANDIDATES
                             : k * multiplier;
  // A zero or negative multiplier leaves a product below k, and the clamp lifts it back to k.
  // std::clamp needs its low bound not above the high one, which holds because k was capped first.
  candidates = std::clamp(candidates, k, cfg::MAX_KNN_NUM_CANDIDATES);
  return KnnCounts{k, candidates};
}

// ---- host side ------------------------------------------------------------------------------------

namespace {

constexpr long long kBulkDeleteSuccessStatus = 200;
constexpr long long kBulkUpdateNotFoundStatus = 404;
// A scripted update reads, changes and writes back a document, so a concurrent write can cause a
// version conflict. Elasticsearch then reruns the script on the fresh document, up to this many
// times.
constexpr long long kUpdateRetryOnConflict = 3;
// Handed to both scripts as params.key, so the field name is set in one place.
constexpr const char* kRetrievedAtKey = "retrieved_at";

// The retrieval time only moves forward; a stored value that does not parse is replaced.
constexpr const char* kRetrievedAtScript = R"(if (ctx._source.metadata == null) {
  ctx._source.metadata = new HashMap();
}
def stored = ctx._source.metadata[params.key];
boolean keepStored = false;
if (stored != null) {
  try {
    Instant storedAt = ZonedDateTime.parse(stored.toString()).toInstant();
    Instant incomingAt = ZonedDateTime.parse(params.value.toString()).toInstant();
    keepStored = storedAt.isAfter(incomingAt);
  } catch (Exception e) {
    keepStored = false;
  }
}
if (keepStored) {
  ctx.op = 'noop';
} else {
  ctx._source.metadata[params.key] = params.value;
})";

// Replaces vector and/or metadata; a stored retrieval time survives unless the payload brings a
// later one, so a payload read before a retrieval-time write cannot undo it.
constexpr const char* kMetadataUpdateScript = R"(if (params.has_vector) {
  ctx._source.vector = params.vector;
}
if (params.has_payload) {
  def previous = null;
  if (ctx._source.metadata != null && ctx._source.metadata.containsKey(params.key)) {
    previous = ctx._source.metadata[params.key];
  }
  Map next = new HashMap(params.payload);
  if (previous != null) {
    def incoming = next.get(params.key);
    boolean keepPrevious = true;
    if (incoming != null) {
      try {
        Instant previousAt = ZonedDateTime.parse(previous.toString()).toInstant();
        Instant incomingAt = ZonedDateTime.parse(incoming.toString()).toInstant();
        keepPrevious = previousAt.isAfter(incomingAt);
      } catch (Exception e) {
        keepPrevious = true;
      }
    }
    if (keepPrevious) {
      next.put(params.key, previous);
    }
  }
  ctx._source.metadata = next;
})";

nb::object builtin(const char* name) { return host::import_attr("builtins", name); }

// Calls Python's list(), so any iterable is accepted and the result is a new list that can be
// measured and indexed without touching the caller's object.
nb::list to_list(nb::handle o) { return nb::borrow<nb::list>(builtin("list")(o)); }

[[noreturn]] void raise_value_error(const std::string& message) {
  host::raise(nb::handle(PyExc_ValueError)(message));
}

// Looks the logger up on the module for each use, so build_module must have set it, and replacing
// the module attribute redirects later messages.
host::Logger store_logger() { return host::Logger(host::import_attr(kModule, "logger")); }

// Tests against the abstract Mapping type, so mapping types other than dict are accepted as well.
bool is_mapping(nb::handle o) {
  return host::isinstance(o, host::import_attr("collections.abc", "Mapping"));
}


nb::object output_data(nb::handle id, nb::handle score, nb::handle payload) {
  return host::import_attr(kModule, "OutputData")(nb::arg("id") = id, nb::arg("score") = score,
                                                  nb::arg("payload") = payload);
}

// The fallback applies to a missing key only; a key that is present with None still gives None.
nb::object mapping_get(nb::handle mapping, const char* key, nb::handle fallback = nb::none()) {
  return mapping.attr("get")(key, fallback);
}

// ---- module-level helpers ----

nb::object resolve_result_limit(nb::handle limit, nb::handle top_k, nb::handle default_limit) {
  // Tests for None and not for truth, so an explicit zero wins: limit 10 with top_k 0 gives 0, and
  // search then returns no rows.
  if (!top_k.is_none()) return nb::borrow(top_k);
  if (!limit.is_none()) return nb::borrow(limit);
  return nb::borrow(default_limit);
}

// Returns a new dict with override laid over base. Base {"a": {"x": 1, "y": 2}} and override {"a":
// {"y": 3}} give {"a": {"x": 1, "y": 3}}. Neither input is changed, but nested values that needed
// no merge are shared with them, not copied.
nb::dict deep_merge_dict(nb::handle base, nb::handle override) {
  nb::dict result;
  for (nb::handle pair : base.attr("items")()) result[pair[0]] = pair[1];
  for (nb::handle pair : override.attr("items")()) {
    nb::handle key = pair[0];
    nb::handle value = pair[1];
    // Recursion needs a mapping on both sides. In all other cases, lists included, the override
    // value replaces the base value whole.
    if (result.contains(key) && is_mapping(result[key]) && is_mapping(value)) {
      result[key] = deep_merge_dict(result[key], value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

// Moves the store's own options out of kwargs, changing it in place, so that what remains can be
// passed to ElasticsearchConfig. Options that were not given are absent from the result.
nb::dict pop_vorn_elasticsearch_kwargs(nb::handle kwargs) {
  nb::dict out;
  for (std::string_view key : cfg::VORN_ES_KWARGS_KEYS) {
    // A string_view need not end in a null byte, so the length is passed along.
    nb::str k(key.data(), key.size());
    if (PySequence_Contains(kwargs.ptr(), k.ptr()) == 1) out[k] = kwargs.attr("pop")(k);
  }
  return out;
}

// Gives something that can be read like a dict, whatever comes in: a mapping is returned as the
// same object, other values go through dict(), and a failed conversion yields an empty dict.
// Callers can therefore walk nested structures without testing each level for None.
nb::object as_dict(nb::handle value) {
  if (is_mapping(value)) return nb::borrow(value);
  try {
    return builtin("dict")(value);
  } catch (nb::python_error& e) {
    // Exceptions outside Python's Exception, such as KeyboardInterrupt, still propagate.
    if (!e.matches(PyExc_Exception)) throw;
    return nb::dict();
  }
}

// Keeps the first occurrence of each id in its original order and drops falsy ones: ["a", "", "b",
// "a"] becomes ["a", "b"]. The bulk checks compare responses with this list by position, so the
// order matters.
nb::list unique_vector_ids(nb::handle vector_ids) {
  nb::list out;
  nb::set seen;
  for (nb::handle id : vector_ids) {
    if (!host::truthy(id) || seen.contains(id)) continue;
    seen.add(id);
    out.append(id);
  }
  return out;
}

// A delete action has no source line after it, so operations and ids correspond one to one.
nb::list bulk_delete_operations(nb::handle collection_name, nb::handle vector_ids) {
  nb::list ops;
  for (nb::handle id : vector_ids)
    ops.append(make_dict({{"delete", make_dict({{"_index", collection_name}, {"_id", id}})}}));
  return ops;
}

// Unwraps a client response object through its body attribute and also accepts a plain dict or
// something dict() can convert. The retrieval touch uses it too.
nb::object bulk_delete_response_body(nb::handle response) {
  nb::object body = nb::hasattr(response, "body") ? response.attr("body") : nb::borrow(response);
  if (nb::isinstance<nb::dict>(body)) return body;
  try {
    return builtin("dict")(body);
  } catch (nb::python_error& e) {
    // Only conversion failures are turned into the ValueError below, with the original kept as its
    // cause; other errors pass through unchanged.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    nb::object cause = nb::borrow(e.value());
    host::raise_from(
        nb::handle(PyExc_ValueError)("Elasticsearch bulk delete returned an invalid response body"),
        cause);
  }
}

// An exact type test shuts out bool, which is a subclass of int in Python and would otherwise let
// True pass as a status.
bool exact_int(nb::handle o) { return PyLong_CheckExact(o.ptr()); }

// Checks the whole response before any result is used: item count, item shape, id order and status
// type. One mismatch raises ValueError and no partial list is returned, since ids could otherwise
// be matched with the wrong outcome.
nb::list validated_bulk_delete_items(nb::handle response, nb::handle vector_ids) {
  nb::object body = bulk_delete_response_body(response);
  nb::object items = mapping_get(body, "items");
  nb::list ids = to_list(vector_ids);
  // Equal lengths are also what makes items[i] valid in the loop below.
  if (!nb::isinstance<nb::list>(items) || nb::len(items) != nb::len(ids))
    raise_value_error("Elasticsearch bulk delete response item count does not match the request");
  nb::list out;
  for (size_t i = 0; i < nb::len(ids); ++i) {
    nb::handle item = items[i];
    nb::object action = nb::isinstance<nb::dict>(item) ? mapping_get(item, "delete") : nb::none();
    if (!nb::isinstance<nb::dict>(action))
      raise_value_error("Elasticsearch bulk delete response contains an invalid action item");
    // The bulk API answers in request order, so item i has to carry id i.
    if (!mapping_get(action, "_id").equal(ids[i]))
      raise_value_error("Elasticsearch bulk delete response IDs do not match request order");
    if (!exact_int(mapping_get(action, "status")))
      raise_value_error("Elasticsearch bulk delete response item is missing a valid status");
    out.append(action);
  }
  return out;
}

// Extracts just the error type for log messages, leaving out the rest of the error body; gives
// None when the item has no error mapping.
nb::object error_type_of(nb::handle result) {
  nb::object error = mapping_get(result, "error");
  if (!is_mapping(error)) return nb::none();
  return mapping_get(as_dict(error), "type");
}

// Returns the ids whose deletion is confirmed. vector_ids is read twice, here and in the
// validation, so it must be a collection and not a one-shot iterator.
nb::set successful_bulk_delete_ids(nb::handle response, nb::handle vector_ids) {
  nb::list items = validated_bulk_delete_items(response, vector_ids);
  nb::list ids = to_list(vector_ids);
  nb::set acknowledged;
  for (size_t i = 0; i < nb::len(ids); ++i) {
    nb::handle result = items[i];
    nb::object status = mapping_get(result, "status");
    nb::object outcome = mapping_get(result, "result");
    // Both the status and the result text must agree. An id that was already gone comes back as
    // 404 with "not_found", so it is logged and left out.
    if (status.equal(nb::int_(kBulkDeleteSuccessStatus)) && outcome.equal(nb::str("deleted"))) {
      acknowledged.add(ids[i]);
      continue;
    }
    store_logger().warning(
        "Elasticsearch bulk delete item failed: vector_id=%s status=%s result=%s error_type=%s",
        ids[i], status, outcome, error_type_of(result));
  }
  return acknowledged;
}

// Finds the properties mapped under metadata in a get_mapping response. as_dict turns a missing
// level into an empty dict, so an index without such a mapping gives an empty result instead of an
// error.
nb::object metadata_mapping_properties(nb::handle mapping, nb::handle collection_name) {
  nb::object response = as_dict(mapping);
  nb::object entry = as_dict(response.attr("get")(collection_name));
  // Keyed by the concrete index, which is not the collection name when that is an alias.
  if (nb::len(entry) == 0 && nb::len(response) > 0) {
    // Takes the first index in the response; if an alias covers several, the others are not looked
    // at.
    nb::object first = builtin("next")(builtin("iter")(response));
    entry = as_dict(response[first]);
  }
  nb::object node = entry;
  for (const char* step : {"mappings", "properties", "metadata", "properties"})
    node = as_dict(mapping_get(node, step));
  return node;
}

// ---- store ----

nb::object client_of(nb::handle self) { return self.attr("client"); }
nb::object index_of(nb::handle self) { return self.attr("collection_name"); }

// Shared by search and list. A hit without _source, or a source without metadata, gets an empty
// payload.
nb::object rows_from_hits(nb::handle response) {
  nb::list rows;
  for (nb::handle hit : response["hits"]["hits"]) {
    nb::object score = mapping_get(hit, "_score");
    nb::object source = mapping_get(hit, "_source");
    nb::object payload =
        source.is_none() ? nb::object(nb::dict()) : mapping_get(source, "metadata", nb::dict());
    // Elasticsearch returns a null _score when sorting without track_scores, and a row needs a
    // float. Any falsy score, 0.0 included, becomes 1.0.
    rows.append(output_data(hit["_id"], host::truthy(score) ? score : nb::float_(1.0), payload));
  }
  return rows;
}

// Makes sure body["mappings"]["properties"]["vector"] exists and sets its dims.
void set_vector_dims(nb::handle body, nb::handle dims) {
  nb::object node = nb::borrow(body);
  for (const char* step : {"mappings", "properties", "vector"}) {
    // A missing level is created in place, so this works even on a body that has no mappings yet.
    if (PySequence_Contains(node.ptr(), nb::str(step).ptr()) != 1) node[step] = nb::dict();
    node = node[step];
  }
  node["dims"] = dims;
}

// Sets up the attributes the other methods read. The order matters: the store's options are
// removed before the configuration is built from the remaining kwargs, and the index is created
// last.
void init_store(nb::handle self, nb::handle kwargs_in) {
  // Works on a copy, because the next step pops keys from it.
  nb::dict kwargs = nb::borrow<nb::dict>(builtin("dict")(kwargs_in));
  nb::dict options = pop_vorn_elasticsearch_kwargs(kwargs);
  auto option = [&](const char* key) { return mapping_get(options, key); };

  nb::object index_settings = option("vorn_index_settings");
  // A missing option becomes an empty dict, since deep_merge_dict calls items() on it later.
  self.attr("_vorn_index_settings") = host::truthy(index_settings) ? index_settings : nb::dict();
  nb::object secondary = option("vorn_secondary_index_settings");
  self.attr("_vorn_secondary_index_settings") = host::truthy(secondary) ? secondary : nb::dict();
  nb::object knn = option("vorn_knn_search_defaults");
  // User values are laid over the built-in search defaults, so a partial setting changes just the
  // keys it names.
  self.attr("_knn_search_defaults") = deep_merge_dict(
      es_value::to_host(cfg::DEFAULT_KNN_SEARCH_DEFAULTS()), host::truthy(knn) ? knn : nb::dict());
  nb::object list_sort = option("vorn_list_sort");
  // A sort that is not a real list is ignored in favour of the default.
  self.attr("_memories_sort") = nb::isinstance<nb::list>(list_sort)
                                    ? list_sort
                                    : es_value::to_host(cfg::DEFAULT_MEMORIES_SORT());

  nb::object config_cls =
      host::import_attr("mem0.configs.vector_stores.elasticsearch", "ElasticsearchConfig");
  nb::object config = config_cls(**kwargs);

  nb::object es_cls = host::import_attr("elasticsearch", "Elasticsearch");
  nb::object headers = config.attr("headers");
  nb::object headers_arg = host::truthy(headers) ? headers : nb::dict();
  nb::object client;
  // A cloud id takes precedence: the client is then built from it and the API key, and host, port,
  // user and password are not read.
  if (host::truthy(config.attr("cloud_id"))) {
    client = es_cls(nb::arg("cloud_id") = config.attr("cloud_id"),
                    nb::arg("api_key") = config.attr("api_key"),
                    nb::arg("verify_certs") = config.attr("verify_certs"),
                    nb::arg("headers") = headers_arg);
  } else {
    // The host text goes to the client as written; no scheme is added.
    nb::object port = config.attr("port");
    std::string entry = host::str(config.attr("host"));
    if (!port.is_none()) entry += ":" + host::str(port);
    nb::object user = config.attr("user");
    nb::object password = config.attr("password");
    // Basic authentication needs both parts; with just one of them set, None is passed.
    nb::object auth = host::truthy(user) && host::truthy(password)
                          ? nb::object(nb::make_tuple(user, password))
                          : nb::object(nb::none());
    nb::list hosts;
    hosts.append(entry);
    client = es_cls(nb::arg("hosts") = hosts, nb::arg("basic_auth") = auth,
                    nb::arg("verify_certs") = config.attr("verify_certs"),
                    nb::arg("headers") = headers_arg);
  }
  self.attr("client") = client;
  self.attr("collection_name") = config.attr("collection_name");
  self.attr("embedding_model_dims") = config.attr("embedding_model_dims");
  nb::object custom = config.attr("custom_search_query");
  self.attr("custom_search_query") = host::truthy(custom) ? custom : nb::none();
  // Must stay at the end, because create_index reads the client, collection name, dimensions and
  // index settings stored above.
  if (host::truthy(config.attr("auto_create_index"))) self.attr("create_index")();
}

// Bridges Python filters to FilterTranslator: Python object to Value tree, tree to fragment,
// fragment back to Python. None means there is nothing to filter on.
nb::object build_es_filter(nb::handle filters) {
  if (filters.is_none()) return nb::none();
  if (is_mapping(filters) && nb::len(filters) == 0) return nb::none();
  // The same table is given to from_host and to_host, so it has to live until the fragment has
  // been converted back.
  es_value::HostTable table;
  Value tree = es_value::from_host(filters, table);
  FilterTranslator translator([](const std::string& op) {
    store_logger().warning("Unknown Elasticsearch filter operator: %s", op);
  });
  try {
    std::optional<Value> fragment = translator.build_es_filter(&tree);
    return fragment ? es_value::to_host(*fragment, table) : nb::none();
  } catch (const FilterError& e) {
    // Wrongly shaped input becomes a TypeError; excessive nesting and unknown operators become a
    // ValueError.
    host::raise_bare(nb::handle(e.kind == FilterError::Kind::Shape ? PyExc_TypeError
                                                                   : PyExc_ValueError)(e.what()));
  }
}

nb::object merged_primary_index_body(nb::handle self) {
  nb::object body = self.attr("_primary_index_body")();
  nb::dict merged = deep_merge_dict(body, self.attr("_vorn_index_settings"));
  // Runs after the merge, so the store's own dimension count wins over a dims value in the user's
  // index settings.
  set_vector_dims(merged, self.attr("embedding_model_dims"));
  return merged;
}

// Creates the index with the full merged body, or, if it exists, adds the date fields its metadata
// mapping lacks. Other differences between an existing index and the body are left alone.
void create_index(nb::handle self) {
  nb::object body = self.attr("_merged_primary_index_body")();
  nb::object indices = client_of(self).attr("indices");
  nb::object name = index_of(self);
  if (!host::truthy(indices.attr("exists")(nb::arg("index") = name))) {
    indices.attr("create")(nb::arg("index") = name, nb::arg("body") = body);
    return;
  }
  // Adding date fields is best effort: the errors listed below are logged and the store stays
  // usable. The existence check and the creation above are outside the try, so their failures
  // reach the caller.
  try {
    nb::object mapping = indices.attr("get_mapping")(nb::arg("index") = name);
    nb::object props = metadata_mapping_properties(mapping, name);
    nb::dict missing;
    // Only absent fields are sent, because Elasticsearch refuses to change the type of a mapped
    // field. If created_at and updated_at are present, the request holds retrieved_at alone.
    for (const char* key : {"created_at", "updated_at", "retrieved_at"})
      if (PySequence_Contains(props.ptr(), nb::str(key).ptr()) != 1)
        missing[key] = make_dict({{"type", "date"}, {"format", std::string(cfg::ES_DATE_FORMAT)}});
    if (nb::len(missing) > 0) {
      nb::dict put =
          make_dict({{"properties", make_dict({{"metadata", make_dict({{"properties", missing}})}})}});
      indices.attr("put_mapping")(nb::arg("index") = name, nb::arg("body") = put);
    }
  } catch (nb::python_error& e) {
    nb::tuple absorbed = nb::make_tuple(host::import_attr("elasticsearch", "ApiError"),
                                        host::import_attr("elasticsearch", "TransportError"),
                                        nb::handle(PyExc_OSError), nb::handle(PyExc_ValueError),
                                        nb::handle(PyExc_TypeError),
                                        nb::handle(PyExc_AttributeError), nb::handle(PyExc_KeyError));
    if (!e.matches(absorbed)) throw;
    store_logger().warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s",
                           client_support::type_name(e.value()));
  }
}

// Creates an index under the given name, which need not be the store's own collection. The
// requested size overrides dims from the user's settings, and an index that already exists is left
// untouched.
void create_col(nb::handle self, nb::handle name, nb::handle vector_size, nb::handle distance) {
  nb::object body = self.attr("_secondary_index_body")(vector_size, distance);
  nb::dict merged = deep_merge_dict(body, self.attr("_vorn_secondary_index_settings"));
  set_vector_dims(merged, vector_size);
  nb::object indices = client_of(self).attr("indices");
  if (!host::truthy(indices.attr("exists")(nb::arg("index") = name)))
    indices.attr("create")(nb::arg("index") = name, nb::arg("body") = merged);
}

nb::object insert(nb::handle self, nb::handle vectors, nb::handle payloads_in, nb::handle ids_in) {
  nb::list vecs = to_list(vectors);
  const size_t n = nb::len(vecs);
  nb::list ids;
  if (ids_in.is_none() || nb::len(ids_in) == 0) {
    // Default ids are positions: three vectors get "0", "1" and "2". A later call without ids
    // starts at "0" again and replaces those documents, so pass real ids to keep earlier ones.
    for (size_t i = 0; i < n; ++i) ids.append(nb::str(std::to_string(i).c_str()));
  } else {
    ids = to_list(ids_in);
  }
  nb::list payloads;
  if (payloads_in.is_none()) {
    for (size_t i = 0; i < n; ++i) payloads.append(nb::dict());
  } else {
    payloads = to_list(payloads_in);
  }
  // Both length checks come before the write, so a mismatch stores nothing. Surplus payloads are
  // tolerated and ignored; surplus ids are not.
  if (nb::len(ids) != n) raise_value_error("insert needs exactly one id per vector");
  if (nb::len(payloads) < n)
    host::raise(nb::handle(PyExc_IndexError)("insert needs a payload for every vector"));
  nb::object name = index_of(self);
  nb::list actions;
  // No operation type is named, so the bulk helper uses its default, "index", which creates a
  // document or replaces the one with that id.
  for (size_t i = 0; i < n; ++i)
    actions.append(make_dict({{"_index", name},
                              {"_id", ids[i]},
                              {"_source", make_dict({{"vector", vecs[i]},
                                                     {"metadata", payloads[i]}})}}));
  // By default the helper raises if an item fails, in which case no rows are returned although
  // other documents may have been written.
  host::import_attr("elasticsearch.helpers", "bulk")(client_of(self), actions);
  // Makes the new documents visible to searches before the call returns.
  self.attr("_refresh_collection")();
  nb::list rows;
  // Rows are built from the input, not read back, with a fixed score of 1.0.
  for (size_t i = 0; i < n; ++i) rows.append(output_data(ids[i], nb::float_(1.0), payloads[i]));
  return rows;
}

nb::object get_document(nb::handle self, nb::handle vector_id) {
  nb::object response;
  try {
    response = client_of(self).attr("get")(nb::arg("index") = index_of(self),
                                           nb::arg("id") = vector_id);
  } catch (nb::python_error& e) {
    nb::tuple handled = nb::make_tuple(host::import_attr("elasticsearch", "ApiError"),
                                       host::import_attr("elasticsearch", "TransportError"),
                                       nb::handle(PyExc_OSError));
    // ApiError covers "not found" as well, so a missing document and a failed connection both give
    // None plus a warning. None therefore means "could not be read", not "does not exist".
    if (!e.matches(handled)) throw;
    store_logger().warning("mem0_sdk_elasticsearch_document_read_failed document_id=%s error_type=%s",
                           vector_id, client_support::type_name(e.value()));
    return nb::none();
  }
  nb::object source = response["_source"];
  return output_data(response["_id"], nb::float_(1.0), mapping_get(source, "metadata", nb::dict()));
}

// Replaces the vector, the metadata or both, inside one script. Metadata is replaced, not merged,
// except for the retrieval time: stored {"a": 1, "retrieved_at": T} with payload {"b": 2} becomes
// {"b": 2, "retrieved_at": T}.
void update_document(nb::handle self, nb::handle vector_id, nb::handle vector, nb::handle payload) {
  nb::object payload_param =
      is_mapping(payload) && nb::len(payload) > 0 ? nb::borrow(payload) : nb::object(nb::dict());
  // The has_ flags tell the script which parts were given. An empty payload is thus different from
  // None: it clears the metadata apart from the retrieval time, while None leaves it as it was.
  nb::dict params = make_dict({{"has_vector", !vector.is_none()},
                               {"vector", vector},
                               {"has_payload", !payload.is_none()},
                               {"payload", payload_param},
                               {"key", kRetrievedAtKey}});
  nb::dict body = make_dict({{"script", make_dict({{"lang", "painless"},
                                                   {"source", kMetadataUpdateScript},
                                                   {"params", params}})}});
  client_of(self).attr("update")(
      nb::arg("index") = index_of(self), nb::arg("id") = vector_id, nb::arg("body") = body,
      nb::arg("refresh") = std::string(cfg::DEFAULT_WRITE_REFRESH_POLICY),
      nb::arg("retry_on_conflict") = kUpdateRetryOnConflict);
}

nb::object search(nb::handle self, nb::handle vectors, nb::handle limit, nb::handle filters,
                  nb::handle top_k) {
  nb::object count = resolve_result_limit(limit, top_k, nb::int_(5));
  nb::object body;
  nb::object custom = self.attr("custom_search_query");
  // A custom query builds the whole request body itself. It receives the raw filters and count, so
  // neither the filter translation nor the k-NN limits below apply to it.
  if (host::truthy(custom)) {
    body = custom(vectors, count, filters);
  } else {
    nb::object knn_defaults = self.attr("_knn_search_defaults");
    nb::object defaults = es_value::to_host(cfg::DEFAULT_KNN_SEARCH_DEFAULTS());
    // int() also accepts numeric strings from the settings, and a missing key falls back to the
    // built-in default.
    nb::object multiplier = builtin("int")(mapping_get(
        knn_defaults, "num_candidates_multiplier", defaults["num_candidates_multiplier"]));
    std::optional<KnnCounts> counts = knn_counts(nb::cast<long long>(builtin("int")(count)),
                                                 nb::cast<long long>(multiplier));
    // A node refuses k < 1; asking for no rows has an empty answer.
    if (!counts) return nb::list();
    // A sort list in the k-NN defaults takes precedence over the store-wide one.
    nb::object sort = mapping_get(knn_defaults, "sort");
    if (!nb::isinstance<nb::list>(sort)) sort = self.attr("_memories_sort");
    nb::dict knn = make_dict({{"field", "vector"},
                              {"query_vector", vectors},
                              {"k", counts->k},
                              {"num_candidates", counts->num_candidates}});
    if (host::truthy(filters)) {
      nb::object query = self.attr("_build_es_filter")(filters);
      if (host::truthy(query)) {
        host::Logger log = store_logger();
        // Level 10 is DEBUG in Python's logging. Testing it first avoids serialising the query
        // when the message would be dropped; str as the fallback converter lets values such as
        // datetimes be printed.
        if (log.enabled_for(10)) {
          nb::dict options = make_dict({{"ensure_ascii", false}});
          options["default"] = builtin("str");
          log.debug("Elasticsearch KNN filter: %s", host::json_dumps(query, options));
        }
        // Placed inside knn, the filter applies during the vector search, so the k neighbours come
        // from matching documents. As a filter on the results it could leave fewer than k.
        knn["filter"] = query;
      }
    }
    // track_scores matters because results are sorted explicitly: without it Elasticsearch may
    // leave _score null, and the rows would all show 1.0.
    body = make_dict({{"knn", knn},
                      {"sort", builtin("list")(sort)},
                      {"track_scores", host::truthy(mapping_get(knn_defaults, "track_scores",
                                                                defaults["track_scores"]))}});
  }
  nb::object response = client_of(self).attr("search")(nb::arg("index") = index_of(self),
                                                       nb::arg("body") = body);
  return rows_from_hits(response);
}

nb::object list_documents(nb::handle self, nb::handle filters, nb::handle limit,
                          nb::handle offset, nb::handle top_k) {
  nb::object query = self.attr("_build_es_filter")(filters);
  nb::dict body;
  // Without a usable filter the listing covers the whole index.
  body["query"] = host::truthy(query) ? query : nb::object(make_dict({{"match_all", nb::dict()}}));
  nb::object count = top_k.is_none() ? nb::borrow(limit) : nb::borrow(top_k);
  // With neither top_k nor limit, size is left out and the server's default page size applies.
  if (!count.is_none()) body["size"] = count;
  if (!offset.equal(nb::int_(0))) body["from"] = offset;
  body["sort"] = builtin("list")(self.attr("_memories_sort"));
  nb::object response = client_of(self).attr("search")(nb::arg("index") = index_of(self),
                                                       nb::arg("body") = body);
  // The rows are wrapped in an outer list, so callers find them at result[0].
  nb::list page;
  page.append(rows_from_hits(response));
  return page;
}

// Deletes in batches, one after another, and returns the confirmed ids. An item that fails inside
// a valid response is just missing from the result; a failed request or invalid response stops the
// run, and later batches are not sent.
nb::object delete_many(nb::handle self, nb::handle vector_ids) {
  nb::list unique = unique_vector_ids(vector_ids);
  nb::set acknowledged;
  const size_t total = nb::len(unique);
  const size_t batch_size = static_cast<size_t>(cfg::DEFAULT_BULK_DELETE_BATCH_SIZE);
  for (size_t start = 0; start < total; start += batch_size) {
    // With 250 ids and a batch size of 100 the slices would be 0-100, 100-200 and 200-250; the min
    // keeps the last one within the list.
    nb::list batch = nb::steal<nb::list>(PyList_GetSlice(
        unique.ptr(), static_cast<Py_ssize_t>(start),
        static_cast<Py_ssize_t>(std::min(total, start + batch_size))));
    try {
      nb::list ops = bulk_delete_operations(index_of(self), batch);
      nb::object response = client_of(self).attr("bulk")(
          nb::arg("operations") = ops,
          nb::arg("refresh") = std::string(cfg::DEFAULT_WRITE_REFRESH_POLICY));
      nb::set done = successful_bulk_delete_ids(response, batch);
      // Reached after the whole batch has been validated, so a batch with an invalid response adds
      // nothing to the confirmed ids.
      for (nb::handle id : done) acknowledged.add(id);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      nb::object cause = nb::borrow(e.value());
      // Batches are numbered from 1 in the message.
      const std::string message = "Elasticsearch bulk delete batch " +
                                  std::to_string(start / batch_size + 1) +
                                  " did not return a trustworthy response";
      nb::object error_cls =
          host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete",
                            "PartialBulkDeleteError");
      // Separates what is known from what is not: earlier confirmed ids are successful, while the
      // current batch is ambiguous because the server may have deleted some or all of it before
      // the failure.
      host::raise_from(error_cls(message, nb::arg("successful_ids") = acknowledged,
                                 nb::arg("ambiguous_ids") = nb::tuple(batch)),
                       cause);
    }
  }
  return acknowledged;
}

// Records a retrieval time on many documents in one bulk request and returns the ids Elasticsearch
// accepted. The script decides per document whether the new time is stored.
nb::object touch_retrieved_at_many(nb::handle self, nb::handle vector_ids,
                                   nb::handle retrieved_at) {
  nb::list unique = unique_vector_ids(vector_ids);
  nb::set acknowledged;
  // Elasticsearch rejects a bulk request with no operations, so this returns before building one.
  if (nb::len(unique) == 0) return acknowledged;
  nb::object name = index_of(self);
  nb::list ops;
  for (nb::handle id : unique) {
    // An update takes two entries, this action and the script body after it, but the response has
    // one item per id. That is why the check below compares with the number of ids, not of
    // operations.
    ops.append(make_dict({{"update", make_dict({{"_index", name},
                                                {"_id", id},
                                                {"retry_on_conflict", kUpdateRetryOnConflict}})}}));
    // Key and time are passed as params, so the script source is the same for all documents and a
    // compiled copy can be reused.
    ops.append(make_dict(
        {{"script", make_dict({{"lang", "painless"},
                               {"source", kRetrievedAtScript},
                               {"params", make_dict({{"key", kRetrievedAtKey},
                                                     {"value", retrieved_at}})}})}}));
  }
  // No refresh is requested, so new times may not show up in searches until the index next
  // refreshes.
  nb::object response =
      client_of(self).attr("bulk")(nb::arg("operations") = ops, nb::arg("refresh") = false);
  nb::object body = bulk_delete_response_body(response);
  nb::object items = mapping_get(body, "items");
  if (!nb::isinstance<nb::list>(items) || nb::len(items) != nb::len(unique))
    raise_value_error("Elasticsearch retrieval touch returned an invalid bulk response");
  for (size_t i = 0; i < nb::len(unique); ++i) {
    nb::handle item = items[i];
    nb::object result = nb::isinstance<nb::dict>(item) ? mapping_get(item, "update") : nb::none();
    // Items must match the ids by position. A mismatch raises even if earlier items were fine, so
    // no partial result is returned.
    if (!nb::isinstance<nb::dict>(result) || !mapping_get(result, "_id").equal(unique[i]))
      raise_value_error("Elasticsearch retrieval touch response does not match request identifiers");
    nb::object status = mapping_get(result, "status");
    // An update turned into a no-op also reports 200, so an id whose stored time was already later
    // still counts as acknowledged.
    if (status.equal(nb::int_(200)) || status.equal(nb::int_(201))) {
      acknowledged.add(unique[i]);
    } else if (status.equal(nb::int_(kBulkUpdateNotFoundStatus))) {
      // A document deleted in the meantime is expected: it is skipped without a warning and is not
      // acknowledged.
      continue;
    } else {
      store_logger().warning("Elasticsearch retrieval touch failed: vector_id=%s status=%s error=%s",
                             unique[i], status, error_type_of(result));
    }
  }
  return acknowledged;
}

// ---- binding ----

nb::object make_output_data() {
  // Builds the row class at run time as a pydantic model, with annotations and a validator
  // supplied as dicts, as a Python class body would define them.
  nb::object pydantic = host::import("pydantic");
  nb::object typing = host::import("typing");
  nb::dict ann;
  ann["id"] = builtin("str");
  ann["score"] = builtin("float");
  ann["payload"] = typing.attr("Dict")[nb::make_tuple(builtin("str"), typing.attr("Any"))];
  nb::dict ns;
  // Rows hand the engine the payload objects the store read or wrote, not validated copies.
  nb::object check_payload = host::make_function(
      detail::spec(kModule, "_check_payload", "", {arg("cls"), arg("value")},
                   "OutputData._check_payload"),
      [](host::Args& a) -> nb::object {
        // A dict is handed back as the same object, so changes made through a row are seen by
        // other holders of it. Other mappings are copied into a dict first.
        if (nb::isinstance<nb::dict>(a[1])) return a[1];
        if (is_mapping(a[1])) return builtin("dict")(a[1]);
        host::raise(nb::handle(PyExc_ValueError)("payload must be a mapping"));
      });
  // In "plain" mode the validator replaces pydantic's own handling of the annotation, which would
  // otherwise build a new dict.
  ns["_check_payload"] = host::field_validator(check_payload, {"payload"}, "plain");
  ns["__doc__"] = "One row of the store: a document id, a score and the document's metadata.";
  return host::make_model("OutputData", nb::make_tuple(pydantic.attr("BaseModel")), ann, ns,
                          kModule);
}

// Defines the store class method by method. The lambdas receive their arguments by position in the
// declared order, with self at index 0, so changing a parameter list means changing the indices
// too.
nb::object make_store_class() {
  detail::ClassBuilder c("ElasticsearchDB", kModule);
  c.method("__init__", {arg("self"), varkw("kwargs")}, [](host::Args& a) -> nb::object {
    init_store(a[0], a[1]);
    return nb::none();
  });
  c.method("_primary_index_body", {arg("self")}, [](host::Args& a) -> nb::object {
    // The dimension count may be another numeric type on the Python side; int() normalises it
    // before the C++ cast.
    return es_value::to_host(
        primary_index_body(nb::cast<long long>(builtin("int")(a[0].attr("embedding_model_dims")))));
  });
  c.method("_merged_primary_index_body", {arg("self")},
           [](host::Args& a) -> nb::object { return merged_primary_index_body(a[0]); });
  c.method("_secondary_index_body", {arg("self"), arg("vector_size"), arg("distance")},
           [](host::Args& a) -> nb::object {
             // The 0 and "cosine" are overwritten just below, so the caller's own size and
             // distance objects reach the body without a C++ conversion.
             nb::object body = es_value::to_host(secondary_index_body(0, "cosine"));
             nb::object vector = body["mappings"]["properties"]["vector"];
             vector["dims"] = a[1];
             vector["similarity"] = a[2];
             return body;
           });
  c.method("_refresh_collection", {arg("self")}, [](host::Args& a) -> nb::object {
    client_of(a[0]).attr("indices").attr("refresh")(nb::arg("index") = index_of(a[0]));
    return nb::none();
  });
  c.method("_build_es_filter", {arg("self"), arg("filters")},
           [](host::Args& a) -> nb::object { return build_es_filter(a[1]); });
  c.method("create_index", {arg("self")}, [](host::Args& a) -> nb::object {
    create_index(a[0]);
    return nb::none();
  });
  c.method("create_col",
           {arg("self"), arg("name"), arg("vector_size"), opt("distance", nb::str("cosine"))},
           [](host::Args& a) -> nb::object {
             create_col(a[0], a[1], a[2], a[3]);
             return nb::none();
           });
  c.method("insert", {arg("self"), arg("vectors"), opt("payloads"), opt("ids")},
           [](host::Args& a) -> nb::object { return insert(a[0], a[1], a[2], a[3]); });
  // The indices jump from 0 to 2 because the query text at index 1 is not passed on: the search
  // works from the vectors.
  c.method("search",
           {arg("self"), arg("query"), arg("vectors"), opt("limit", nb::int_(5)), opt("filters"),
            opt("top_k"), varkw("kwargs")},
           [](host::Args& a) -> nb::object { return search(a[0], a[2], a[3], a[4], a[5]); });
  // Deletes one document and lets client errors through, including the one for a missing id,
  // unlike delete_many, which logs such items.
  c.method("delete", {arg("self"), arg("vector_id")}, [](host::Args& a) -> nb::object {
    client_of(a[0]).attr("delete")(
        nb::arg("index") = index_of(a[0]), nb::arg("id") = a[1],
        nb::arg("refresh") = std::string(cfg::DEFAULT_WRITE_REFRESH_POLICY));
    return nb::none();
  });
  c.method("delete_many", {arg("self"), arg("vector_ids")},
           [](host::Args& a) -> nb::object { return delete_many(a[0], a[1]); });
  c.method("update", {arg("self"), arg("vector_id"), opt("vector"), opt("payload")},
           [](host::Args& a) -> nb::object {
             update_document(a[0], a[1], a[2], a[3]);
             return nb::none();
           });
  c.method("touch_retrieved_at_many", {arg("self"), arg("vector_ids"), arg("retrieved_at")},
           [](host::Args& a) -> nb::object { return touch_retrieved_at_many(a[0], a[1], a[2]); });
  c.method("get", {arg("self"), arg("vector_id")},
           [](host::Args& a) -> nb::object { return get_document(a[0], a[1]); });
  // The alias response is keyed by index name, so listing its keys gives the indices of the
  // cluster, not just this store's.
  c.method("list_cols", {arg("self")}, [](host::Args& a) -> nb::object {
    nb::object response = client_of(a[0]).attr("indices").attr("get_alias")();
    nb::object body =
        nb::hasattr(response, "body") ? response.attr("body") : nb::object(response);
    return builtin("list")(body);
  });
  c.method("delete_col", {arg("self")}, [](host::Args& a) -> nb::object {
    client_of(a[0]).attr("indices").attr("delete")(nb::arg("index") = index_of(a[0]));
    return nb::none();
  });
  c.method("col_info", {arg("self"), arg("name")}, [](host::Args& a) -> nb::object {
    return client_of(a[0]).attr("indices").attr("get")(nb::arg("index") = a[1]);
  });
  c.method("list",
           {arg("self"), opt("filters"), opt("limit"), opt("offset", nb::int_(0)), opt("top_k"),
            varkw("kwargs")},
           [](host::Args& a) -> nb::object {
             return list_documents(a[0], a[1], a[2], a[3], a[4]);
           });
  // Drops the index with all its documents and builds it again from the current settings. If the
  // deletion raises, the creation is not attempted.
  c.method("reset", {arg("self")}, [](host::Args& a) -> nb::object {
    a[0].attr("delete_col")();
    a[0].attr("create_index")();
    return nb::none();
  });
  // The base class is imported while the class is being built, so mem0 must be importable when
  // this module loads.
  nb::object base = host::import_attr("mem0.vector_stores.base", "VectorStoreBase");
  return c.build("The memory engine's vector store on one Elasticsearch index.",
                 nb::make_tuple(base));
}

// Publishes a helper under the same name on the module and in its function spec. Wrapping in
// std::function gives lambdas with different return types one common signature.
template <typename F>
void module_function(nb::module_& m, const char* name, std::vector<host::Param> params, F impl) {
  m.attr(name) = host::make_function(detail::spec(kModule, name, "", std::move(params)),
                                     std::function<nb::object(host::Args&)>(std::move(impl)));
}

void build_module(nb::module_& m) {
  try {
    // Fails at load time with an installation hint when the client library is absent, instead of
    // at the first store call. Errors other than ImportError pass through.
    host::import("elasticsearch");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    host::raise_bare(nb::handle(PyExc_ImportError)(
        "The 'elasticsearch' library is required. Please install it using 'pip install "
        "elasticsearch'."));
  }
  m.attr("logger") = host::get_logger(kModule).handle();
  // These constants and scripts are copies for Python readers. The C++ code uses its own values,
  // so reassigning them on the module changes nothing here, unlike logger and OutputData, which
  // are looked up at call time.
  m.attr("_BULK_DELETE_SUCCESS_STATUS") = nb::int_(kBulkDeleteSuccessStatus);
  m.attr("_BULK_UPDATE_NOT_FOUND_STATUS") = nb::int_(kBulkUpdateNotFoundStatus);
  // touch_retrieved_at_many tests for 200 and 201 with its own literals, so a change here has to
  // be made there as well.
  m.attr("_BULK_UPDATE_SUCCESS_STATUSES") = builtin("frozenset")(nb::make_tuple(200, 201));
  m.attr("_UPDATE_RETRY_ON_CONFLICT") = nb::int_(kUpdateRetryOnConflict);
  m.attr("_RETRIEVED_AT_METADATA_KEY") = kRetrievedAtKey;
  m.attr("_RETRIEVED_AT_SCRIPT") = kRetrievedAtScript;
  m.attr("_METADATA_UPDATE_SCRIPT") = kMetadataUpdateScript;

  m.attr("OutputData") = make_output_data();

  module_function(m, "_resolve_result_limit", {arg("limit"), arg("top_k"), arg("default_limit")},
                  [](host::Args& a) { return resolve_result_limit(a[0], a[1], a[2]); });
  module_function(m, "_deep_merge_dict", {arg("base"), arg("override")},
                  [](host::Args& a) -> nb::object { return deep_merge_dict(a[0], a[1]); });
  module_function(m, "_pop_vorn_elasticsearch_kwargs", {arg("kwargs")},
                  [](host::Args& a) -> nb::object { return pop_vorn_elasticsearch_kwargs(a[0]); });
  module_function(m, "_as_dict", {arg("value")},
                  [](host::Args& a) { return as_dict(a[0]); });
  module_function(m, "_unique_vector_ids", {arg("vector_ids")},
                  [](host::Args& a) -> nb::object { return unique_vector_ids(a[0]); });
  module_function(m, "_bulk_delete_operations", {arg("collection_name"), arg("vector_ids")},
                  [](host::Args& a) -> nb::object { return bulk_delete_operations(a[0], a[1]); });
  module_function(m, "_bulk_delete_response_body", {arg("response")},
                  [](host::Args& a) { return bulk_delete_response_body(a[0]); });
  module_function(
      m, "_validated_bulk_delete_items", {arg("response"), arg("vector_ids")},
      [](host::Args& a) -> nb::object { return validated_bulk_delete_items(a[0], a[1]); });
  module_function(
      m, "_successful_bulk_delete_ids", {arg("response"), arg("vector_ids")},
      [](host::Args& a) -> nb::object { return successful_bulk_delete_ids(a[0], a[1]); });
  module_function(m, "_metadata_mapping_properties", {arg("mapping"), arg("collection_name")},
                  [](host::Args& a) { return metadata_mapping_properties(a[0], a[1]); });

  m.attr("ElasticsearchDB") = make_store_class();
}

}  // namespace

void bind(nb::module_& m) { build_module(m); }

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
