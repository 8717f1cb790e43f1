/*
 * Keeps knowledge contributions in a graph store and turns traversals of that store into facts,
 * exposed to Python as one client class plus helper functions. A write first rewrites raw node ids
 * into storage ids scoped by user and type, then takes a lock shared by the writes of one client
 * on one event loop, reads the owners already stored, merges its own in and hands the records to
 * the store. Replacing or deleting detaches a source from the records it owns, relationships
 * before nodes, and removes what no source owns any longer where the graph allows it. Reading runs
 * one traversal per seed, then removes duplicates, filters by scope and cuts to the limit.
 */
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"

#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/utils.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/constants.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

// ---- plain data ------------------------------------------------------------------------------

namespace {

// One Cypher query cut in two at the spot where the application filter goes. The relationship flag
// tells which filter clause fits, the one for a node or the one for a relationship. The pointers
// refer to string literals, so a copy may outlive the call that returned it.
struct TemplateText {
  const char* head;
  const char* tail;
  bool relationship;
};

// Each head ends inside an open WHERE clause and with a line break, so a filter placed after it
// joins the conditions already there. Keep that shape when adding a query: a head that ended after
// RETURN or SET would leave the filter in a place where Cypher cannot parse it.
TemplateText template_parts(Query q) {
  switch (q) {
    // UNWIND makes one row per requested id, and an id with no node in the namespace yields no
    // result row. The caller therefore learns which nodes are new from their absence.
    case Query::FetchExistingNodes:
      return {"\nUNWIND $node_ids AS node_id\nMATCH (n {id: node_id})\n"
              "WHERE n.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT n.id AS id, properties(n) AS properties\n", false};
    // The relationship type arrives as data, so it is compared through type(r) and not written
    // into the pattern. The arrow is directed: a relationship stored from b to a does not match a
    // request from a to b.
    case Query::FetchExistingRelationships:
      return {"\nUNWIND $relationships AS relationship\n"
              "MATCH (a {id: relationship.source_id})-[r]->(b {id: relationship.target_id})\n"
              "WHERE type(r) = relationship.type\n"
              "  AND r.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT\n    a.id AS source_id,\n    type(r) AS type,\n"
              "    b.id AS target_id,\n    properties(r) AS properties\n",
              true};
    // A source owns a node when it stands in the owner list or in the primary field. The coalesce
    // makes a node without a list count as having an empty one, and the parentheses matter because
    // AND binds tighter than OR: without them the namespace test would apply to the primary field
    // alone.
    case Query::FetchContributionNodes:
      return {"\nMATCH (n)\nWHERE ($source_id IN coalesce(n.kg_owner_source_ids, [])\n"
              "   OR n.kg_source_id = $source_id)\n"
              "  AND n.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT n.id AS id, properties(n) AS properties\n", false};
    // The same ownership test as for nodes, put to the relationship's own properties. Both
    // endpoint ids and the type are returned because those three together are the key by which a
    // relationship is later updated or deleted.
    case Query::FetchContributionRelationships:
      return {"\nMATCH (a)-[r]->(b)\nWHERE ($source_id IN coalesce(r.kg_owner_source_ids, [])\n"
              "   OR r.kg_source_id = $source_id)\n"
              "  AND r.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT\n    a.id AS source_id,\n    type(r) AS type,\n"
              "    b.id AS target_id,\n    properties(r) AS properties\n",
              true};
    // The primary fields are rewritten along with the lists, since the ownership lookup also
    // matches kg_source_id: a source left there would still be found as an owner. Setting a
    // property to null removes it in Cypher, which is how a null primary owner clears the three
    // fields.
    case Query::UpdateNodeOwners:
      return {"\nMATCH (n {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n",
              "\nSET n.kg_owner_source_ids = $owner_source_ids,\n"
              "    n.kg_owner_identity_keys = $owner_identity_keys,\n"
              "    n.kg_source_id = $primary_source_id,\n"
              "    n.kg_user_id = $primary_user_id,\n"
              "    n.kg_agent_id = $primary_agent_id\n"
              "RETURN count(n) AS updated\n",
              false};
    // Here $source_id is the id of the node the relationship starts from, not the source that owns
    // a contribution. The contribution's owners travel in $owner_source_ids and
    // $primary_source_id.
    case Query::UpdateRelationshipOwners:
      return {"\nMATCH (a {id: $source_id})-[r]->(b {id: $target_id})\n"
              "WHERE type(r) = $relation_type\n  AND r.graph_namespace = $graph_namespace\n",
              "\nSET r.kg_owner_source_ids = $owner_source_ids,\n"
              "    r.kg_owner_identity_keys = $owner_identity_keys,\n"
              "    r.kg_source_id = $primary_source_id,\n"
              "    r.kg_user_id = $primary_user_id,\n"
              "    r.kg_agent_id = $primary_agent_id\n"
              "RETURN count(r) AS updated\n",
              true};
    // As in the owner update, $source_id names the start node. The three key values and the
    // namespace pick the relationship, and both endpoint nodes stay in place.
    case Query::DeleteRelationshipByKey:
      return {"\nMATCH (a {id: $source_id})-[r]->(b {id: $target_id})\n"
              "WHERE type(r) = $relation_type\n  AND r.graph_namespace = $graph_namespace\n",
              "\nDELETE r\n", true};
    // The tail goes on with the WHERE clause of the head, so the filter lands between two
    // conditions. The pattern (n)--() matches a relationship in either direction, which limits the
    // deletion to unlinked nodes; Cypher refuses a plain DELETE of a linked one. The returned
    // count tells the caller whether the node went.
    case Query::DeleteOrphanNodeById:
      return {"\nMATCH (n {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n",
              "\n  AND NOT (n)--()\nDELETE n\nRETURN count(n) AS deleted\n", false};
  }
  // Covers a value that matches no case above and yields an empty query text.
  return {"", "", false};
}

}  // namespace

// Leaves the placeholder where the filter would go. This form is only published on the module; the
// text that is run comes from query_text.
std::string query_template(Query q) {
  TemplateText t = template_parts(q);
  return std::string(t.head) + kAppIdFilterPlaceholder + t.tail;
}

bool query_matches_relationship(Query q) { return template_parts(q).relationship; }

// Picks the filter clause by the kind of record the query matches, or puts nothing between the two
// halves. The choice of with_app_id has to agree with the parameters sent along, because
// build_query_scope_parameters adds app_id only when there is one.
std::string query_text(Query q, bool with_app_id) {
  TemplateText t = template_parts(q);
  const char* clause =
      !with_app_id ? "" : (t.relationship ? kRelationshipAppIdFilterClause : kNodeAppIdFilterClause);
  return std::string(t.head) + clause + t.tail;
}

// Expects text that is already trimmed and casefolded, since an upper-case letter counts as a
// separator here. It works byte by byte, so each byte of a non-ASCII character is dropped as well:
// "acme corp / eu" gives "acme-corp-eu" and "café 9" gives "caf-9". Text with no ASCII letter or
// digit gives an empty result, which normalize_storage_fragment replaces.
std::string collapse_storage_fragment(std::string_view folded) {
  std::string out;
  bool pending_separator = false;
  for (char c : folded) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      // A run of dropped characters only sets the flag again, so the whole run becomes a single
      // dash, written when the next kept character arrives.
      pending_separator = true;
      continue;
    }
    // Separators at either end are dropped, so one is written only between kept characters.
    if (pending_separator && !out.empty()) out += '-';
    pending_separator = false;
    out += c;
  }
  return out;
}

// Joins prefix, user and type, with a delimiter after each of them. The last delimiter is what
// makes a prefix test exact: without it, the scope of type "person" would also match ids of type
// "personal". Both fragments must already be normalised.
std::string storage_id_scope_prefix(std::string_view user_fragment,
                                    std::string_view type_fragment) {
  std::string out(constants::KG_STORAGE_ID_PREFIX);
  out += constants::KG_STORAGE_ID_DELIMITER;
  out += user_fragment;
  out += constants::KG_STORAGE_ID_DELIMITER;
  out += type_fragment;
  out += constants::KG_STORAGE_ID_DELIMITER;
  return out;
}

// ---- host helpers ------------------------------------------------------------------------------

std::string sorted_json_text(nb::handle value) {
  // Sorting the keys makes the text independent of insertion order, so equal records give equal
  // text and equal digests. Values that JSON cannot encode are passed to str instead of raising an
  // error.
  nb::dict options;
  options["sort_keys"] = true;
  options["default"] = host::import_attr("builtins", "str");
  return host::json_dumps(value, options);
}

// The digest also ends up in storage ids, through normalize_storage_fragment, and in fact ids.
// Changing the JSON options above would therefore give the same node a different id on its next
// write.
std::string hash_record(nb::handle record) {
  return clients::utils::sha256_hex(sorted_json_text(record));
}

namespace {

using namespace nb::literals;
namespace k = constants;
using detail::arg;
using detail::kwonly;
using detail::opt;

constexpr const char* kClass = "GraphDataStoreKnowledgeClient";
constexpr const char* kLoggerName = "GraphDataStoreKnowledgeClient";
constexpr const char* kQueryMethodMissing = "graph_data_store must expose a callable query method";
// Receives the name of the exception type and not the key itself, so the content of a malformed
// owner key stays out of the log.
constexpr const char* kIdentitySkipped = "knowledge_owner_identity_cleanup_skipped error_type=%s";
// Stands in for the relation name when a traversed relationship carries no type.
constexpr const char* kDefaultRelationType = "RELATED_TO";
constexpr int kDefaultTraversalDepth = 2;
// Number of hex digits kept from a digest, 12 times 4 or 48 bits. It is part of the storage id
// format: another length would change the ids built from such fragments.
constexpr size_t kStorageIdHashLength = 12;

// -- small host idioms --

bool is_str(nb::handle o) { return PyUnicode_Check(o.ptr()); }
// Accepts list and its subclasses only. A tuple is not a list here, which matters for owner lists
// and for property values.
bool is_list(nb::handle o) { return PyList_Check(o.ptr()); }
// Tests against the abstract Mapping, so mapping types that do not derive from dict are accepted
// too.
bool is_mapping(nb::handle o) {
  return host::isinstance(o, host::import_attr("collections.abc", "Mapping"));
}
bool is_callable(nb::handle o) { return o.is_valid() && PyCallable_Check(o.ptr()); }
// Python equality, in which an object always equals itself. A comparison that raises is passed on
// as an exception and not read as unequal.
bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}
// For a set this is a hash lookup, so an unhashable key raises an error instead of answering no.
bool contains(nb::handle container, nb::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}
// Goes through the mapping's own get method, so a missing key gives None. A stored None looks the
// same as a missing key, and the callers treat the two alike.
nb::object get(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }
nb::object get(nb::handle mapping, nb::handle key) { return mapping.attr("get")(key); }
nb::object text_of(nb::handle o) { return nb::str(o); }
nb::object strip(nb::handle text) { return text.attr("strip")(); }
bool is_blank_text(nb::handle text) { return nb::len(strip(text)) == 0; }
// PySequence_GetItem returns a new reference, hence the steal. An empty sequence raises, so
// callers check for content first.
nb::object first_item(nb::handle sequence) {
  nb::object out = nb::steal(PySequence_GetItem(sequence.ptr(), 0));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}
// A copy of a properties mapping; absent, none or empty gives a new empty dict.
nb::dict properties_copy(nb::handle value) {
  // The copy is one level deep: keys can be added or replaced freely, but nested values are still
  // shared with the source.
  nb::dict out;
  if (value.is_valid() && host::truthy(value)) out.update(value);
  return out;
}
// Changes the target in place, and the source wins where both hold a key. The order of successive
// merges thus decides which value stays.
void merge_into(nb::dict& target, nb::handle source) {
  for (nb::handle item : source.attr("items")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    target[pair[0]] = pair[1];
  }
}
// The copy is deep, so the record handed in by the caller keeps its fields and metadata while the
// storage form is built from the copy.
nb::object model_copy(nb::handle record, nb::dict update) {
  return record.attr("model_copy")("update"_a = update, "deep"_a = true);
}
// Looked up on the module at each call, so a logger put in place of _LOGGER later on is the one
// used.
nb::object logger() { return host::import_attr(kModule, "_LOGGER"); }
[[noreturn]] void raise_type_error(const char* message) {
  host::raise(nb::handle(PyExc_TypeError)(message));
}
nb::object record_class(const char* name) {
  return host::import_attr("vorn_memory.knowledge.models.schema", name);
}

// -- module functions --

nb::object sanitize_property_value(nb::handle value) {
  // Scalars pass unchanged, and so does a list made up of scalars only. One other element, None
  // included, turns the entire list into JSON text: [1, "a"] stays a list while [1, {"b": 2}]
  // becomes a string. Mappings also become JSON text and other objects their str form. None comes
  // back as None, which sanitize_properties takes as a sign to drop the key.
  if (value.is_none()) return nb::none();
  nb::handle v = value;
  // Booleans need no test of their own, as bool is a subclass of int in Python.
  auto scalar = [](nb::handle x) {
    return PyUnicode_Check(x.ptr()) || PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr());
  };
  if (scalar(v)) return nb::borrow(v);
  if (is_list(v)) {
    for (nb::handle element : v) {
      if (!scalar(element)) return nb::str(sorted_json_text(v).c_str());
    }
    return nb::borrow(v);
  }
  if (is_mapping(v)) return nb::str(sorted_json_text(v).c_str());
  return text_of(v);
}

// Builds a new dict and leaves out the keys whose value is None: {"a": None, "b": 3} becomes {"b":
// 3}. An owner without a user or agent id is therefore written without those properties.
nb::dict sanitize_properties(nb::handle properties) {
  nb::dict out;
  for (nb::handle item : properties.attr("items")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    nb::object value = sanitize_property_value(pair[1]);
    if (!value.is_none()) out[pair[0]] = value;
  }
  return out;
}

// Casefolding goes further than lower-casing, turning "Straße" into "strasse", so spellings that
// differ only in case compare equal.
nb::object fold(nb::handle text) { return strip(text).attr("casefold")(); }

// Two facts count as the same when text, entities, relations and path agree after trimming and
// casefolding. The order inside each list matters, while fact id, score and metadata take no part,
// so one fact reached from two seeds gets one signature.
std::string build_fact_signature(nb::handle fact) {
  auto folded_list = [](nb::handle values) {
    nb::list out;
    for (nb::handle v : values) out.append(fold(v));
    return out;
  };
  nb::dict payload;
  payload["text"] = fold(fact.attr("text"));
  payload["entities"] = folded_list(fact.attr("entities"));
  payload["relations"] = folded_list(fact.attr("relations"));
  payload["path"] = folded_list(fact.attr("path"));
  return hash_record(payload);
}

// Sorted keys and separators without spaces give one owner exactly one text, so keys can be
// compared and de-duplicated as plain strings. Source "m1" with user "u1" and no agent gives
// {"agent_id":null,"source_id":"m1","user_id":"u1"}.
nb::object build_identity_key(nb::handle source_id, nb::handle user_id, nb::handle agent_id) {
  nb::dict members;
  members["agent_id"] = agent_id;
  members["source_id"] = source_id;
  members["user_id"] = user_id;
  nb::dict options;
  options["sort_keys"] = true;
  options["separators"] = nb::make_tuple(",", ":");
  return nb::str(host::json_dumps(members, options).c_str());
}

// Reverses build_identity_key. The order of the tuple is fixed as source, user, agent, and the
// scope filters pick members by position. An empty or missing source becomes an empty string,
// whereas an empty or missing user or agent becomes None.
nb::tuple parse_identity_key(nb::handle identity_key) {
  if (!is_str(identity_key)) raise_type_error("identity key must be a string");
  nb::object decoded = host::json_loads(nb::cast<std::string>(identity_key));
  if (!PyDict_Check(decoded.ptr())) raise_type_error("identity key is not a JSON object");
  nb::object source = get(decoded, "source_id");
  nb::object user = get(decoded, "user_id");
  nb::object agent = get(decoded, "agent_id");
  return nb::make_tuple(host::truthy(source) ? text_of(source) : nb::str(""),
                        host::truthy(user) ? user : nb::none(),
                        host::truthy(agent) ? agent : nb::none());
}

// Lets one malformed owner key be passed over without failing the whole operation. Callers must
// test for None before they index into the result.
nb::object safe_parse_identity_key(nb::handle identity_key) {
  try {
    return parse_identity_key(identity_key);
  } catch (nb::python_error& e) {
    // Only the errors that stand for bad key content are absorbed; a JSON decoding error is a
    // ValueError in Python. Anything else, such as a cancellation or an interrupt, goes on to the
    // caller.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
        !e.matches(PyExc_AttributeError)) {
      throw;
    }
    nb::object type_name = nb::handle(e.type()).attr("__name__");
    host::Logger(logger()).warning(kIdentitySkipped, type_name);
    return nb::none();
  }
}

// The set answers whether a value was seen and the list keeps the order, so ["a", "b", "a"] gives
// ["a", "b"]. Order counts for owner keys, because the first readable one becomes the primary
// owner.
nb::list unique_strings(nb::handle values) {
  nb::list out;
  nb::object seen = nb::steal(PySet_New(nullptr));
  for (nb::handle v : values) {
    int found = PySet_Contains(seen.ptr(), v.ptr());
    if (found < 0) throw nb::python_error();
    if (found) continue;
    if (PySet_Add(seen.ptr(), v.ptr()) < 0) throw nb::python_error();
    out.append(v);
  }
  return out;
}

// Text with no usable character gets the first 12 hex digits of its digest, so a name written
// wholly in a non-Latin script still has a stable, non-empty fragment. The digest is taken from
// the value as given, before trimming and folding. Otherwise case and punctuation do not count: "A
// B" and "a-b" both give "a-b".
nb::object normalize_storage_fragment(nb::handle value) {
  if (!is_str(value)) raise_type_error("storage identifier fragments must be strings");
  std::string fragment = collapse_storage_fragment(nb::cast<std::string>(fold(value)));
  if (!fragment.empty()) return nb::str(fragment.c_str());
  nb::dict record;
  record["value"] = value;
  return nb::str(hash_record(record).substr(0, kStorageIdHashLength).c_str());
}

// Makes None and empty text one and the same user, so records without a user share a single scope.
// Other values pass through, and one that is not a string is then rejected by
// normalize_storage_fragment.
nb::object user_fragment_source(nb::handle user_id) {
  return (user_id.is_none() || (is_str(user_id) && nb::len(user_id) == 0)) ? nb::str("")
                                                                          : nb::borrow(user_id);
}

// Both building an id and recognising one start from this function, so the two cannot disagree
// about the scope.
std::string scope_prefix(nb::handle user_id, nb::handle node_type) {
  return storage_id_scope_prefix(
      nb::cast<std::string>(normalize_storage_fragment(user_fragment_source(user_id))),
      nb::cast<std::string>(normalize_storage_fragment(node_type)));
}

// A plain, case-sensitive prefix test. It shows that the id has the scope of this user and type,
// and says nothing about whether such a node is stored.
bool has_expected_storage_id_scope(nb::handle node_id, nb::handle user_id, nb::handle node_type) {
  std::string prefix = scope_prefix(user_id, node_type);
  if (!is_str(node_id)) raise_type_error("node ids must be strings");
  return nb::cast<std::string>(node_id).starts_with(prefix);
}

// -- static operations of the client --

nb::object build_storage_node_id(nb::handle user_id, nb::handle node_type,
                                 nb::handle raw_node_id) {
  // An id that already carries this scope is returned as it is, which makes normalising
  // repeatable. Writing P for the prefix and a colon for the delimiter, user "U1", type "Person"
  // and id "Alice Smith" give P:u1:person:alice-smith, and passing that id in again returns it
  // without a second prefix.
  if (has_expected_storage_id_scope(raw_node_id, user_id, node_type)) {
    return nb::borrow(raw_node_id);
  }
  std::string id = scope_prefix(user_id, node_type);
  id += nb::cast<std::string>(normalize_storage_fragment(raw_node_id));
  return nb::str(id.c_str());
}

// Takes a non-blank name from the metadata and otherwise the node's id. It has to see the node
// before its id is replaced, or the fallback name would be the scoped storage id.
nb::object resolve_node_name(nb::handle node) {
  nb::object metadata = nb::getattr(node, "metadata", nb::none());
  if (host::truthy(metadata)) {
    nb::object name = get(metadata, k::KG_NODE_NAME_METADATA_KEY);
    if (is_str(name) && !is_blank_text(name)) return strip(name);
  }
  return strip(text_of(node.attr("id")));
}

// The type of a node in the same contribution wins over the one noted in the edge's metadata. The
// metadata matters for an endpoint the contribution only refers to. None means that neither source
// names a type.
nb::object resolve_edge_endpoint_node_type(nb::handle raw_node_id, nb::handle edge_metadata,
                                           nb::handle key, nb::handle node_type_by_raw_node_id) {
  nb::object known = get(node_type_by_raw_node_id, raw_node_id);
  if (!known.is_none()) return known;
  if (edge_metadata.is_none()) return nb::none();
  nb::object value = get(edge_metadata, key);
  if (!is_str(value)) return nb::none();
  nb::object trimmed = strip(value);
  return nb::len(trimmed) == 0 ? nb::none() : trimmed;
}

// An endpoint listed in the contribution takes the id already computed for it. Any other endpoint
// gets an id built from the best type available: the mapped one, then the fallback, then the
// generic type. An edge can thus point at a node written by another contribution, provided user
// and type lead to the same scope.
nb::object resolve_storage_node_id_for_edge_endpoint(nb::handle raw_node_id, nb::handle user_id,
                                                     nb::handle storage_id_by_raw_node_id,
                                                     nb::handle node_type_by_raw_node_id,
                                                     nb::handle fallback_node_type) {
  nb::object known = get(storage_id_by_raw_node_id, raw_node_id);
  if (!known.is_none()) return known;
  nb::object node_type = get(node_type_by_raw_node_id, raw_node_id);
  if (!host::truthy(node_type)) {
    node_type = host::truthy(fallback_node_type) ? nb::borrow(fallback_node_type)
                                                 : nb::str(k::KG_STORAGE_GENERIC_NODE_TYPE);
  }
  return build_storage_node_id(user_id, node_type, raw_node_id);
}

// The namespace is overwritten whatever the caller put there, so normalised contributions share
// the default one. The rest of the metadata is kept in a copy.
nb::dict normalize_contribution_metadata(nb::handle metadata) {
  nb::dict out = properties_copy(metadata);
  out[k::KG_GRAPH_NAMESPACE_METADATA_KEY] = k::KG_DEFAULT_GRAPH_NAMESPACE;
  return out;
}

// The display name goes into the metadata because the storage id loses the case and punctuation of
// the original. Name and id are both derived from the node as it came in, before the copy is made.
nb::object normalize_node_for_storage(nb::handle node, nb::handle user_id) {
  nb::dict metadata = properties_copy(node.attr("metadata"));
  metadata[k::KG_NODE_NAME_METADATA_KEY] = resolve_node_name(node);
  nb::dict update;
  update["id"] = build_storage_node_id(user_id, node.attr("type"), node.attr("id"));
  update["metadata"] = metadata;
  return model_copy(node, update);
}

// Endpoint types are resolved first, because they serve as the fallback when an endpoint has no
// known storage id. Only the two endpoint ids change; type and metadata stay as they were.
nb::object normalize_edge_for_storage(nb::handle edge, nb::handle user_id,
                                      nb::handle storage_id_by_raw_node_id,
                                      nb::handle node_type_by_raw_node_id) {
  nb::object metadata = edge.attr("metadata");
  nb::object source = edge.attr("source_id");
  nb::object target = edge.attr("target_id");
  nb::object source_type =
      resolve_edge_endpoint_node_type(source, metadata, nb::str(k::KG_EDGE_SOURCE_TYPE_METADATA_KEY),
                                      node_type_by_raw_node_id);
  nb::object target_type =
      resolve_edge_endpoint_node_type(target, metadata, nb::str(k::KG_EDGE_TARGET_TYPE_METADATA_KEY),
                                      node_type_by_raw_node_id);
  nb::dict update;
  update["source_id"] = resolve_storage_node_id_for_edge_endpoint(
      source, user_id, storage_id_by_raw_node_id, node_type_by_raw_node_id, source_type);
  update["target_id"] = resolve_storage_node_id_for_edge_endpoint(
      target, user_id, storage_id_by_raw_node_id, node_type_by_raw_node_id, target_type);
  return model_copy(edge, update);
}

// Turns a whole contribution into its storage form and makes no store call, so a malformed id or
// type raises before anything is written. The result is a copy with its own nodes, edges and
// metadata.
nb::object normalize_contribution_for_storage(nb::handle contribution) {
  nb::object user_id = contribution.attr("user_id");
  // Both maps are keyed by the raw id, as that is what the edges refer to. If two nodes share a
  // raw id, the later one decides which storage id and type the edges get.
  nb::dict storage_ids, node_types;
  nb::list nodes, edges;
  for (nb::handle node : contribution.attr("nodes")) {
    nb::object normalized = normalize_node_for_storage(node, user_id);
    storage_ids[node.attr("id")] = normalized.attr("id");
    node_types[node.attr("id")] = node.attr("type");
    nodes.append(normalized);
  }
  // Edges only after every node: an edge may name a node listed after it.
  for (nb::handle edge : contribution.attr("edges")) {
    edges.append(normalize_edge_for_storage(edge, user_id, storage_ids, node_types));
  }
  nb::dict update;
  update["metadata"] = normalize_contribution_metadata(contribution.attr("metadata"));
  update["nodes"] = nodes;
  update["edges"] = edges;
  return model_copy(contribution, update);
}

// Falls back to the default namespace when the metadata is not a mapping or the value is not a
// string or is blank. Callers can put the result straight into a query, as it is never empty text
// taken from the metadata.
nb::object resolve_graph_namespace_from_metadata(nb::handle metadata) {
  if (is_mapping(metadata)) {
    nb::object value = get(metadata, k::KG_GRAPH_NAMESPACE_METADATA_KEY);
    if (is_str(value) && !is_blank_text(value)) return strip(value);
  }
  return nb::str(k::KG_DEFAULT_GRAPH_NAMESPACE);
}

// None means that no application filter applies: the queries then match records of whichever
// application. It does not mean records that lack an application id.
nb::object resolve_app_id_from_metadata(nb::handle metadata) {
  if (!is_mapping(metadata)) return nb::none();
  nb::object value = get(metadata, k::KG_APP_ID_METADATA_KEY);
  if (!is_str(value)) return nb::none();
  nb::object trimmed = strip(value);
  return nb::len(trimmed) == 0 ? nb::none() : trimmed;
}

// The app_id key is left out, and not sent as null, when there is none. This is the same test by
// which select_query chooses the query text without the filter, so text and parameters stay in
// step.
nb::dict build_query_scope_parameters(nb::handle graph_namespace, nb::handle app_id) {
  nb::dict out;
  out["graph_namespace"] = graph_namespace;
  if (!app_id.is_none()) out["app_id"] = app_id;
  return out;
}

// A list, even an empty one, is taken as the full answer; the primary source is used only when
// there is no list. That way a record whose owners were cleared does not regain one through its
// primary field. Entries that are empty or not strings are skipped, and absent metadata means no
// owners.
nb::list extract_owner_source_ids(nb::handle metadata) {
  nb::list out;
  if (!is_mapping(metadata)) return out;
  nb::object listed = get(metadata, k::KG_OWNER_SOURCE_IDS_METADATA_KEY);
  if (is_list(listed)) {
    for (nb::handle v : listed) {
      if (is_str(v) && nb::len(v) > 0) out.append(text_of(v));
    }
    return out;
  }
  nb::object primary = get(metadata, k::KG_SOURCE_ID_METADATA_KEY);
  if (is_str(primary) && nb::len(primary) > 0) out.append(primary);
  return out;
}

// Follows the same precedence as the source ids. Without a list, one key is built from the three
// primary fields, so a record holding only those still has a comparable owner. Listed keys are not
// parsed here, so callers must be ready for malformed ones.
nb::list extract_owner_identity_keys(nb::handle metadata) {
  nb::list out;
  if (!is_mapping(metadata)) return out;
  nb::object listed = get(metadata, k::KG_OWNER_IDENTITY_KEYS_METADATA_KEY);
  if (is_list(listed)) {
    for (nb::handle v : listed) {
      if (is_str(v) && nb::len(v) > 0) out.append(text_of(v));
    }
    return out;
  }
  nb::object primary = get(metadata, k::KG_SOURCE_ID_METADATA_KEY);
  if (is_str(primary) && nb::len(primary) > 0) {
    out.append(build_identity_key(primary, get(metadata, k::KG_USER_ID_METADATA_KEY),
                                  get(metadata, k::KG_AGENT_ID_METADATA_KEY)));
  }
  return out;
}

// Changes the given metadata in place. Stored owners keep their positions and the contribution
// goes last: ["s1"] plus "s2" gives ["s1", "s2"], and writing "s2" once more changes nothing.
// Existing metadata of None, for a new record, leaves the contribution as the only owner.
void merge_ownership_metadata(nb::handle metadata, nb::handle contribution,
                              nb::handle existing_metadata) {
  nb::object source_id = contribution.attr("source_id");
  nb::list ids = extract_owner_source_ids(existing_metadata);
  ids.append(source_id);
  nb::list keys = extract_owner_identity_keys(existing_metadata);
  keys.append(build_identity_key(source_id, contribution.attr("user_id"),
                                 contribution.attr("agent_id")));
  metadata[k::KG_OWNER_SOURCE_IDS_METADATA_KEY] = unique_strings(ids);
  metadata[k::KG_OWNER_IDENTITY_KEYS_METADATA_KEY] = unique_strings(keys);
}

// Layers are applied from weakest to strongest: the record's metadata, the contribution's
// metadata, the provenance fields, then the owner lists. General metadata therefore cannot replace
// the source, user or agent. The primary fields name the contribution being written, while the
// lists also keep the owners read from the store.
nb::object enrich(nb::handle record, nb::handle contribution, nb::handle existing_metadata) {
  nb::dict metadata = properties_copy(record.attr("metadata"));
  merge_into(metadata, contribution.attr("metadata"));
  metadata[k::KG_SOURCE_ID_METADATA_KEY] = contribution.attr("source_id");
  metadata[k::KG_USER_ID_METADATA_KEY] = contribution.attr("user_id");
  metadata[k::KG_AGENT_ID_METADATA_KEY] = contribution.attr("agent_id");
  merge_ownership_metadata(metadata, contribution, existing_metadata);
  nb::dict update;
  update["metadata"] = metadata;
  return model_copy(record, update);
}

nb::list remove_source_id(nb::handle metadata, nb::handle source_id) {
  nb::list out;
  for (nb::handle v : extract_owner_source_ids(metadata)) {
    if (!equal(v, source_id)) out.append(v);
  }
  return out;
}

// Compares only the source member, so the identities of that source go whatever their user or
// agent. Unreadable keys are dropped as well, since it cannot be told whose they are.
nb::list remove_identity_key(nb::handle metadata, nb::handle source_id) {
  nb::list out;
  for (nb::handle key : extract_owner_identity_keys(metadata)) {
    nb::object parsed = safe_parse_identity_key(key);
    if (parsed.is_none()) continue;
    if (equal(nb::borrow<nb::tuple>(parsed)[0], source_id)) continue;
    out.append(key);
  }
  return out;
}

// The first readable key becomes the primary owner. If "s1" leaves a record owned by "s1" and
// "s2", the primary fields move to "s2". With no readable key the three values stay None, and the
// owner update then removes the properties.
nb::dict build_primary_owner_query_parameters(nb::handle owner_identity_keys) {
  nb::dict out;
  out["primary_source_id"] = nb::none();
  out["primary_user_id"] = nb::none();
  out["primary_agent_id"] = nb::none();
  for (nb::handle key : owner_identity_keys) {
    nb::object parsed = safe_parse_identity_key(key);
    if (parsed.is_none()) continue;
    nb::tuple triple = nb::borrow<nb::tuple>(parsed);
    out["primary_source_id"] = host::truthy(triple[0]) ? nb::object(triple[0]) : nb::none();
    out["primary_user_id"] = triple[1];
    out["primary_agent_id"] = triple[2];
    // One owner is enough; the remaining keys stay in the owner list only.
    break;
  }
  return out;
}

// Must keep the same member order as build_relationship_key_from_record. Edges of a contribution
// are matched against stored rows by tuple equality, so a different order would make each lookup
// miss.
nb::tuple build_edge_key(nb::handle edge) {
  return nb::make_tuple(edge.attr("source_id"), edge.attr("type"), edge.attr("target_id"));
}

nb::object text_or_empty(nb::handle value) {
  return host::truthy(value) ? text_of(value) : nb::str("");
}

// A missing member becomes an empty string and not the text "None". All three are texts, so the
// tuple equals the key of an edge whose ids and type are strings.
nb::tuple build_relationship_key_from_record(nb::handle record) {
  return nb::make_tuple(text_or_empty(get(record, "source_id")), text_or_empty(get(record, "type")),
                        text_or_empty(get(record, "target_id")));
}

// -- traversal records to facts --

nb::dict build_traversal_node_lookup(nb::handle nodes) {
  // Keyed by the record's own identifier, to which the start_node and end_node of a relationship
  // refer. Records whose id is neither an integer nor a string are left out, and a repeated id
  // keeps the last record.
  nb::dict lookup;
  for (nb::handle record : nodes) {
    nb::object id = get(record, "id");
    if (PyLong_Check(id.ptr()) || is_str(id)) lookup[id] = record;
  }
  return lookup;
}

// Prefers the stored display name, then the id among the properties, and last the identifier of
// the record itself.
nb::object resolve_traversal_node_display_name(nb::handle record) {
  nb::object properties = get(record, "properties");
  if (host::truthy(properties)) {
    nb::object name = get(properties, k::KG_NODE_NAME_METADATA_KEY);
    if (host::truthy(name)) return text_of(name);
    nb::object id = get(properties, "id");
    if (host::truthy(id)) return text_of(id);
  }
  return text_of(get(record, "id"));
}

nb::list list_of(std::initializer_list<nb::handle> values) {
  nb::list out;
  for (nb::handle v : values) out.append(v);
  return out;
}

// Shared by both kinds of fact. The stored properties go into the metadata first and the derived
// fields after them, so a property of the same name cannot hide a derived one. The owner fields
// among the properties are what filter_facts reads later.
nb::object make_fact(nb::handle record, nb::handle seed, nb::object fact_id, nb::object text,
                     nb::list entities, nb::list relations, nb::list path) {
  nb::dict metadata = properties_copy(get(record, "properties"));
  // A deep copy, so that changing the traversal record afterwards does not alter the raw record
  // kept in the fact.
  metadata[k::KG_RAW_RECORD_METADATA_KEY] = host::deepcopy(record);
  metadata[k::KG_SOURCE_KIND_METADATA_KEY] = k::KG_SOURCE_KIND_VALUE;
  metadata[k::KG_FACT_ID_METADATA_KEY] = fact_id;
  metadata[k::KG_ENTITIES_METADATA_KEY] = nb::list(entities);
  metadata[k::KG_RELATIONS_METADATA_KEY] = nb::list(relations);
  metadata[k::KG_PATH_METADATA_KEY] = nb::list(path);
  metadata[k::KG_SEED_TEXT_METADATA_KEY] = seed.attr("seed_text");
  metadata[k::KG_SEED_SOURCE_METADATA_KEY] = seed.attr("source");
  return record_class("KnowledgeFact")(
      "fact_id"_a = fact_id, "text"_a = text, "score"_a = k::DEFAULT_KNOWLEDGE_SCORE,
      "entities"_a = entities, "relations"_a = relations, "path"_a = path,
      "metadata"_a = metadata);
}

// Takes the endpoint names from the lookup and joins them with the relation. "Ann", WORKS_AT and
// "Acme" give the text "Ann -[WORKS_AT]-> Acme", the entities Ann and Acme, the relation WORKS_AT,
// and a path of the three in that order. Without an id, the digest of the record serves as one, so
// an equal record gets the same fact id again.
nb::object relationship_record_to_fact(nb::handle relationship, nb::handle node_lookup,
                                       nb::handle seed) {
  // An endpoint absent from the node records is replaced by an empty dict, so the name lookup has
  // a mapping to read instead of None.
  auto endpoint = [&](const char* key) -> nb::object {
    nb::object found = get(node_lookup, get(relationship, key));
    return found.is_none() ? nb::object(nb::dict()) : found;
  };
  nb::object start = resolve_traversal_node_display_name(endpoint("start_node"));
  nb::object end = resolve_traversal_node_display_name(endpoint("end_node"));
  nb::object type_value = get(relationship, "type");
  nb::object relation =
      host::truthy(type_value) ? text_of(type_value) : nb::str(kDefaultRelationType);
  nb::object id = get(relationship, "id");
  nb::object fact_id =
      host::truthy(id) ? text_of(id) : nb::str(hash_record(relationship).c_str());
  std::string text = nb::cast<std::string>(start) + " -[" + nb::cast<std::string>(relation) +
                     "]-> " + nb::cast<std::string>(end);
  return make_fact(relationship, seed, fact_id, nb::str(text.c_str()), list_of({start, end}),
                   list_of({relation}), list_of({start, relation, end}));
}

// The "node:" prefix keeps fact ids of nodes apart from those of relationships whose identifier
// may be the same number. A node fact has no relations, and its path is just the name.
nb::object node_record_to_fact(nb::handle record, nb::handle seed) {
  nb::object name = resolve_traversal_node_display_name(record);
  nb::object id = get(record, "id");
  std::string fact_id =
      "node:" + (host::truthy(id) ? nb::cast<std::string>(text_of(id)) : hash_record(record));
  return make_fact(record, seed, nb::str(fact_id.c_str()), name, list_of({name}), nb::list(),
                   list_of({name}));
}

// With relationships present, each of them becomes a fact and the nodes only lend their names.
// Without them each node becomes a fact, so a seed that matches an unlinked node still yields
// something.
nb::list traversal_result_to_facts(nb::handle seed, nb::handle traversal_result) {
  // Copying into a list lets the result be a tuple or another iterable while its length can still
  // be checked.
  nb::list items(traversal_result);
  if (nb::len(items) != 2) {
    host::raise(nb::handle(PyExc_ValueError)(
        "traversal_result must hold exactly two items: node records and relationship records"));
  }
  nb::object nodes = items[0], relationships = items[1];
  nb::dict lookup = build_traversal_node_lookup(nodes);
  nb::list facts;
  if (host::truthy(relationships)) {
    for (nb::handle r : relationships) facts.append(relationship_record_to_fact(r, lookup, seed));
  } else {
    for (nb::handle n : nodes) facts.append(node_record_to_fact(n, seed));
  }
  return facts;
}

// -- scope filters --

bool fact_matches_owner_scope(nb::handle fact_metadata, nb::handle wanted, size_t member,
                              const char* primary_key) {
  // The member index selects from the parsed tuple, 1 for the user and 2 for the agent. One
  // matching owner is enough, which lets a record shared by several users be found by each of
  // them. The primary field is compared only when there are no keys at all; keys that are all
  // malformed give no match.
  nb::list keys = extract_owner_identity_keys(fact_metadata);
  if (nb::len(keys) == 0) {
    nb::object primary = is_mapping(fact_metadata) ? get(fact_metadata, primary_key) : nb::none();
    return equal(primary, wanted);
  }
  for (nb::handle key : keys) {
    nb::object parsed = safe_parse_identity_key(key);
    if (parsed.is_none()) continue;
    if (equal(nb::borrow<nb::tuple>(parsed)[member], wanted)) return true;
  }
  return false;
}

bool fact_matches_user_scope(nb::handle fact_metadata, nb::handle user_id) {
  return fact_matches_owner_scope(fact_metadata, user_id, 1, k::KG_USER_ID_METADATA_KEY);
}

bool fact_matches_agent_scope(nb::handle fact_metadata, nb::handle agent_id) {
  return fact_matches_owner_scope(fact_metadata, agent_id, 2, k::KG_AGENT_ID_METADATA_KEY);
}

// Each wanted pair must be equal, so this is no partial or text search. A key the fact lacks reads
// as None, and thus satisfies a wanted value of None.
bool metadata_matches(nb::handle fact_metadata, nb::handle metadata) {
  for (nb::handle item : metadata.attr("items")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    if (!equal(get(fact_metadata, pair[0]), pair[1])) return false;
  }
  return true;
}

// The conditions add up, and a fact must pass each one that is given. None switches a condition
// off, as does an empty metadata mapping. The order of the facts is kept, so the later cut takes
// the earliest ones.
nb::list filter_facts(nb::handle facts, nb::handle user_id, nb::handle agent_id,
                      nb::handle metadata) {
  nb::list out;
  const bool match_metadata = !metadata.is_none() && host::truthy(metadata);
  for (nb::handle fact : facts) {
    nb::object fact_metadata = fact.attr("metadata");
    if (!user_id.is_none() && !fact_matches_user_scope(fact_metadata, user_id)) continue;
    if (!agent_id.is_none() && !fact_matches_agent_scope(fact_metadata, agent_id)) continue;
    if (match_metadata && !metadata_matches(fact_metadata, metadata)) continue;
    out.append(fact);
  }
  return out;
}

// -- instance operations --

nb::object select_query(Query q, nb::handle app_id) {
  return nb::str(query_text(q, !app_id.is_none()).c_str());
}

// Ties the store's close to the event loop running at the first successful registration. It needs
// a running loop, since get_running_loop raises an error without one, and so it is called from the
// coroutines and not from the constructor. A store without a callable close is left alone.
void register_runtime_cleanup(nb::handle self) {
  if (host::truthy(nb::getattr(self, "_cleanup_registered", nb::bool_(false)))) return;
  nb::object close = nb::getattr(self.attr("_graph_data_store"), "close", nb::none());
  if (!is_callable(close)) return;
  nb::object loop = host::import_attr("asyncio", "get_running_loop")();
  host::import_attr("vorn_memory.knowledge.runtime_cleanup", "register_loop_cleanup_callback")(
      loop, close, "logger"_a = logger());
  // Set only once the registration has gone through, so a failure above leaves the next call free
  // to try again.
  nb::setattr(self, "_cleanup_registered", nb::bool_(true));
}

// One lock per client and event loop: contribution writes read owner lists before they write
// them back, so two writes of one client touching the same record must not interleave.
nb::object contribution_lock(nb::handle self) {
  // Both levels use weak keys, so the registry itself does not keep a client or a loop alive. No
  // await stands between looking up a lock and storing a new one, so two coroutines on one loop
  // cannot end up with different locks.
  nb::object registry = host::import_attr(kModule, "_CONTRIBUTION_LOCKS");
  nb::object per_loop = get(registry, self);
  if (per_loop.is_none()) {
    per_loop = host::import_attr("weakref", "WeakKeyDictionary")();
    registry[self] = per_loop;
  }
  // The lock is kept per loop because an asyncio lock can only be waited on from one event loop.
  // It therefore orders writes within a loop, not across loops.
  nb::object loop = host::import_attr("asyncio", "get_running_loop")();
  nb::object lock = get(per_loop, loop);
  if (lock.is_none()) {
    lock = host::import_attr("asyncio", "Lock")();
    per_loop[loop] = lock;
  }
  return lock;
}

// Releases the lock on each way out of a coroutine, whether by return or by exception. It may be
// created only after the acquire has completed. The destructor swallows errors because an
// exception leaving it would end the process.
struct LockRelease {
  nb::object lock;
  ~LockRelease() {
    try {
      lock.attr("release")();
    } catch (...) {
    }
  }
};

// Calls the query method that was fetched from the store at construction. Parameters that are None
// or empty become a new dict, so the store is always handed a mapping.
host::Coro run_query(nb::object self, nb::object query, nb::object parameters) {
  nb::object params = host::truthy(parameters) ? parameters : nb::dict();
  nb::object call1 = self.attr("_query_method")(query, params);
  nb::object rows = co_await std::move(call1);
  co_return rows;
}

// Returns a dict from node id to stored properties. Nodes not yet stored have no entry, and a
// later lookup then gives None, which the owner merge takes as no earlier owners.
host::Coro fetch_existing_node_metadata(nb::object self, nb::object nodes,
                                        nb::object graph_namespace, nb::object app_id) {
  nb::list ids;
  for (nb::handle node : nodes) {
    nb::object id = node.attr("id");
    if (host::truthy(id)) ids.append(id);
  }
  nb::dict out;
  // With no usable id there is nothing to ask, so the store is not called.
  if (nb::len(ids) == 0) co_return out;
  nb::dict params;
  params["node_ids"] = ids;
  // Names and scope travel as parameters and are not pasted into the query text. The application
  // id is present exactly when the selected text filters by it.
  merge_into(params, build_query_scope_parameters(graph_namespace, app_id));
  nb::object call2 = self.attr("_run_query")(select_query(Query::FetchExistingNodes, app_id), params);
  nb::object rows = co_await std::move(call2);
  for (nb::handle row : rows) {
    nb::object id = get(row, "id");
    if (!is_str(id)) continue;
    out[id] = properties_copy(get(row, "properties"));
  }
  co_return out;
}

// The counterpart for relationships, keyed by the tuple of source id, type and target id. An edge
// that lacks one of these has no key to look up and is left out of the request.
host::Coro fetch_existing_relationship_metadata(nb::object self, nb::object edges,
                                                nb::object graph_namespace, nb::object app_id) {
  nb::list payloads;
  for (nb::handle edge : edges) {
    nb::object source = edge.attr("source_id"), type = edge.attr("type"),
               target = edge.attr("target_id");
    if (!host::truthy(source) || !host::truthy(type) || !host::truthy(target)) continue;
    nb::dict payload;
    payload["source_id"] = source;
    payload["type"] = type;
    payload["target_id"] = target;
    payloads.append(payload);
  }
  nb::dict out;
  if (nb::len(payloads) == 0) co_return out;
  nb::dict params;
  params["relationships"] = payloads;
  merge_into(params, build_query_scope_parameters(graph_namespace, app_id));
  nb::object call3 = self.attr("_run_query")(
      select_query(Query::FetchExistingRelationships, app_id), params);
  nb::object rows = co_await std::move(call3);
  for (nb::handle row : rows) {
    // A row with an incomplete key is skipped, because its empty members would otherwise form a
    // key that stands for no relationship.
    if (!host::truthy(get(row, "source_id")) || !host::truthy(get(row, "type")) ||
        !host::truthy(get(row, "target_id"))) {
      continue;
    }
    out[build_relationship_key_from_record(row)] = properties_copy(get(row, "properties"));
  }
  co_return out;
}

// Serves both ownership queries, which take the same parameters and differ only in the kind of
// record they match. Here $source_id is the contribution's source.
host::Coro fetch_owned(nb::object self, Query q, nb::object source_id, nb::object graph_namespace,
                       nb::object app_id) {
  nb::dict params;
  params["source_id"] = source_id;
  merge_into(params, build_query_scope_parameters(graph_namespace, app_id));
  nb::object call4 = self.attr("_run_query")(select_query(q, app_id), params);
  nb::object rows = co_await std::move(call4);
  co_return rows;
}

// Gathers what the two owner updates have in common; only the key entries that address the record
// differ. The key holds borrowed handles, so the caller must keep those objects alive until the
// call returns.
nb::dict owner_update_parameters(std::initializer_list<std::pair<const char*, nb::handle>> key,
                                 nb::handle owner_source_ids, nb::handle owner_identity_keys,
                                 nb::handle graph_namespace, nb::handle app_id,
                                 nb::dict primary) {
  nb::dict params;
  for (const auto& [name, value] : key) params[name] = value;
  params["owner_source_ids"] = owner_source_ids;
  params["owner_identity_keys"] = owner_identity_keys;
  merge_into(params, build_query_scope_parameters(graph_namespace, app_id));
  merge_into(params, primary);
  return params;
}

// The remaining source ids decide the outcome: if one is left the owner fields are rewritten,
// otherwise the relationship is deleted. The identity keys follow along and supply the new primary
// owner. For owners "s1" and "s2", detaching "s1" updates the record and detaching "s2" afterwards
// deletes it.
host::Coro detach_source_from_relationship(nb::object self, nb::object record,
                                           nb::object source_id, nb::object graph_namespace,
                                           nb::object app_id) {
  nb::dict properties = properties_copy(get(record, "properties"));
  nb::list remaining_ids = remove_source_id(properties, source_id);
  nb::list remaining_keys = remove_identity_key(properties, source_id);
  nb::tuple key = build_relationship_key_from_record(record);
  if (nb::len(remaining_ids) > 0) {
    nb::dict params = owner_update_parameters(
        {{"source_id", key[0]}, {"relation_type", key[1]}, {"target_id", key[2]}},
        remaining_ids, remaining_keys, graph_namespace, app_id,
        build_primary_owner_query_parameters(remaining_keys));
    nb::object call5 = self.attr("_run_query")(select_query(Query::UpdateRelationshipOwners, app_id),
                                     params);
    co_await std::move(call5);
    co_return nb::none();
  }
  // No owner is left. In these parameters source_id is the start node taken from the record's key,
  // not the source being detached.
  nb::dict params;
  params["source_id"] = key[0];
  params["relation_type"] = key[1];
  params["target_id"] = key[2];
  merge_into(params, build_query_scope_parameters(graph_namespace, app_id));
  nb::object call6 = self.attr("_run_query")(select_query(Query::DeleteRelationshipByKey, app_id), params);
  co_await std::move(call6);
  co_return nb::none();
}

// Works like the relationship case while owners remain. An unowned node can be deleted only when
// nothing links to it, so the deletion is tried first and its count decides whether the owner
// fields must be cleared instead.
host::Coro detach_source_from_node(nb::object self, nb::object record, nb::object source_id,
                                   nb::object graph_namespace, nb::object app_id) {
  nb::object node_id = text_or_empty(get(record, "id"));
  if (nb::len(node_id) == 0) co_return nb::none();
  nb::dict properties = properties_copy(get(record, "properties"));
  nb::list remaining_ids = remove_source_id(properties, source_id);
  nb::list remaining_keys = remove_identity_key(properties, source_id);
  nb::object update_query = select_query(Query::UpdateNodeOwners, app_id);
  if (nb::len(remaining_ids) > 0) {
    nb::dict params = owner_update_parameters(
        {{"node_id", node_id}}, remaining_ids, remaining_keys, graph_namespace, app_id,
        build_primary_owner_query_parameters(remaining_keys));
    nb::object call7 = self.attr("_run_query")(update_query, params);
    co_await std::move(call7);
    co_return nb::none();
  }
  nb::dict params;
  params["node_id"] = node_id;
  merge_into(params, build_query_scope_parameters(graph_namespace, app_id));
  nb::object call8 = self.attr("_run_query")(select_query(Query::DeleteOrphanNodeById, app_id), params);
  nb::object rows = co_await std::move(call8);
  // Starts at zero so that an empty answer, or one of an unexpected shape, counts as nothing
  // deleted. The code then goes on to clear the owners.
  nb::object deleted = nb::int_(0);
  if (host::truthy(rows)) {
    nb::object first = first_item(rows);
    if (is_mapping(first)) {
      nb::object value = get(first, "deleted");
      if (host::truthy(value)) deleted = nb::int_(value);
    }
  }
  // A row of {"deleted": 1} ends the work here, while {"deleted": 0} leads on to the clearing
  // update.
  if (PyObject_RichCompareBool(deleted.ptr(), nb::int_(0).ptr(), Py_GT) == 1) {
    co_return nb::none();
  }
  // Still linked: the node stays, owned by nobody.
  nb::dict clearing = owner_update_parameters({{"node_id", node_id}}, nb::list(), nb::list(),
                                              graph_namespace, app_id,
                                              build_primary_owner_query_parameters(nb::list()));
  // Sends empty lists and a None primary, so neither half of the ownership test matches this
  // source again. Leaving the old values would make the next clean-up of the source fetch the node
  // once more.
  nb::object call9 = self.attr("_run_query")(update_query, clearing);
  co_await std::move(call9);
  co_return nb::none();
}

// Must run under the contribution lock, since it decides on owner lists it has read before.
// Records the source owns are fetched with the namespace and application taken from the metadata,
// and those not retained are detached one by one.
host::Coro cleanup_contribution_records(nb::object self, nb::object source_id,
                                        nb::object metadata, nb::object retained_edge_keys,
                                        nb::object retained_node_ids) {
  nb::object graph_namespace = resolve_graph_namespace_from_metadata(metadata);
  nb::object app_id = resolve_app_id_from_metadata(metadata);
  nb::object call10 = self.attr("_fetch_contribution_relationships")(
      source_id, "graph_namespace"_a = graph_namespace, "app_id"_a = app_id);
  nb::object relationships = co_await std::move(call10);
  nb::object call11 = self.attr("_fetch_contribution_nodes")(
      source_id, "graph_namespace"_a = graph_namespace, "app_id"_a = app_id);
  nb::object nodes = co_await std::move(call11);
  // An empty set counts like None: nothing is retained, and each owned record is detached. That is
  // also how a replacement holding no nodes or edges empties the source.
  const bool keep_edges = host::truthy(retained_edge_keys);
  const bool keep_nodes = host::truthy(retained_node_ids);
  // Relationships go first because a node can be deleted only once it is unlinked. In the reverse
  // order a node whose last link is about to vanish would be kept without an owner.
  for (nb::handle row : relationships) {
    if (keep_edges && contains(retained_edge_keys, build_relationship_key_from_record(row))) {
      continue;
    }
    nb::object call12 = self.attr("_detach_source_from_relationship")(
        row, source_id, "graph_namespace"_a = graph_namespace, "app_id"_a = app_id);
    co_await std::move(call12);
  }
  for (nb::handle row : nodes) {
    nb::object node_id = text_or_empty(get(row, "id"));
    if (nb::len(node_id) == 0) continue;
    // Retained nodes are passed over with their owners unchanged; the upsert that follows in a
    // replacement merges the source into them again.
    if (keep_nodes && contains(retained_node_ids, node_id)) continue;
    nb::object call13 = self.attr("_detach_source_from_node")(
        row, source_id, "graph_namespace"_a = graph_namespace, "app_id"_a = app_id);
    co_await std::move(call13);
  }
  co_return nb::none();
}

// Expects a contribution already in storage form and a caller that holds the lock, because the
// owners read here are written back further down. Each record is a store call of its own, so an
// error stops the loop after the earlier records have been handed over.
host::Coro upsert_normalized(nb::object self, nb::object contribution) {
  nb::object metadata = contribution.attr("metadata");
  nb::object graph_namespace = resolve_graph_namespace_from_metadata(metadata);
  nb::object nodes = contribution.attr("nodes");
  nb::object edges = contribution.attr("edges");
  // The store writes a node by its id (a relationship by its key) whatever app wrote it first,
  // so the owners merged into the write are read without the app filter: another app's owners
  // of the same record must survive this write.
  nb::object call14 = self.attr("_fetch_existing_relationship_metadata")(
      edges, "graph_namespace"_a = graph_namespace, "app_id"_a = nb::none());
  nb::object existing_edges = co_await std::move(call14);
  nb::object call15 = self.attr("_fetch_existing_node_metadata")(
      nodes, "graph_namespace"_a = graph_namespace, "app_id"_a = nb::none());
  nb::object existing_nodes = co_await std::move(call15);
  nb::object store = self.attr("_graph_data_store");
  // Runs after the enrichment, so that the added provenance and contribution metadata are
  // converted too. Before it, the metadata may still hold nested values or None.
  auto sanitized = [](nb::handle enriched) {
    nb::dict update;
    update["metadata"] = sanitize_properties(properties_copy(enriched.attr("metadata")));
    return model_copy(enriched, update);
  };
  // Nodes come before relationships, so the endpoints this contribution supplies have been sent to
  // the store by the time an edge refers to them.
  for (nb::handle node : nodes) {
    // The stored owners are found by the storage id. A new node has no entry, gets None, and ends
    // up with this contribution as its only owner.
    nb::object enriched = enrich(node, contribution, get(existing_nodes, node.attr("id")));
    nb::object call16 = store.attr("upsert_node")("node"_a = sanitized(enriched));
    co_await std::move(call16);
  }
  for (nb::handle edge : edges) {
    // The edge's tuple has to equal the one built from the stored row, so type and endpoint ids
    // must match exactly, letter case included.
    nb::object enriched = enrich(edge, contribution, get(existing_edges, build_edge_key(edge)));
    nb::object call17 = store.attr("upsert_relationship")("edge"_a = sanitized(enriched));
    co_await std::move(call17);
  }
  co_return nb::none();
}

host::Coro upsert_contribution(nb::object self, nb::object contribution) {
  register_runtime_cleanup(self);
  // Normalising before taking the lock keeps the locked part short, and input that cannot be
  // normalised fails without making other writes wait.
  nb::object normalized = normalize_contribution_for_storage(contribution);
  nb::object lock = contribution_lock(self);
  nb::object call18 = lock.attr("acquire")();
  co_await std::move(call18);
  // Created only now because a failed or cancelled acquire throws at the await above, and a lock
  // that was not obtained must not be released.
  LockRelease release{lock};
  co_await upsert_normalized(self, normalized);
  co_return nb::none();
}

// Clean-up and write share one hold of the lock, so no other write of this client on the loop
// comes in between. If the source held A and B and now brings B and C, A is detached, B is kept
// through the clean-up and C is written.
host::Coro replace_contribution(nb::object self, nb::object contribution) {
  register_runtime_cleanup(self);
  nb::object normalized = normalize_contribution_for_storage(contribution);
  // The retained keys come from the normalised records, because the stored rows they are compared
  // with carry storage ids and not raw ones.
  nb::object edge_keys = nb::steal(PySet_New(nullptr));
  for (nb::handle edge : normalized.attr("edges")) {
    if (PySet_Add(edge_keys.ptr(), build_edge_key(edge).ptr()) < 0) throw nb::python_error();
  }
  nb::object node_ids = nb::steal(PySet_New(nullptr));
  for (nb::handle node : normalized.attr("nodes")) {
    if (PySet_Add(node_ids.ptr(), node.attr("id").ptr()) < 0) throw nb::python_error();
  }
  nb::object lock = contribution_lock(self);
  nb::object call19 = lock.attr("acquire")();
  co_await std::move(call19);
  LockRelease release{lock};
  nb::object call20 = self.attr("_cleanup_contribution_records")(
      "source_id"_a = normalized.attr("source_id"), "metadata"_a = normalized.attr("metadata"),
      "retained_edge_keys"_a = edge_keys, "retained_node_ids"_a = node_ids);
  co_await std::move(call20);
  // The upsert runs under the lock already held, so it goes to the write itself.
  co_await upsert_normalized(self, normalized);
  co_return nb::none();
}

// Reads only the source id and metadata of the target, so it needs no nodes or edges. Passing no
// retained sets means that each record found for the source is detached.
host::Coro delete_contribution(nb::object self, nb::object target) {
  register_runtime_cleanup(self);
  nb::object lock = contribution_lock(self);
  nb::object call21 = lock.attr("acquire")();
  co_await std::move(call21);
  LockRelease release{lock};
  nb::object call22 = self.attr("_cleanup_contribution_records")("source_id"_a = target.attr("source_id"),
                                                      "metadata"_a = target.attr("metadata"));
  co_await std::move(call22);
  co_return nb::none();
}

// Results keep the order of the seeds, and within a seed the order of its facts, since no step
// sorts them. Scope filters are applied to the facts here and are not passed to the store.
host::Coro traverse(nb::object self, nb::object seeds, nb::object user_id, nb::object agent_id,
                    nb::object metadata, nb::object top_k, nb::object depth) {
  register_runtime_cleanup(self);
  // Without seeds, or with a limit of zero or less, the answer is empty and the store is not
  // called. It also keeps a negative limit away from the slice at the end.
  if (!host::truthy(seeds) ||
      PyObject_RichCompareBool(top_k.ptr(), nb::int_(0).ptr(), Py_LE) == 1) {
    co_return nb::list();
  }
  nb::list seed_list(seeds);
  nb::object store = self.attr("_graph_data_store");
  nb::list calls;
  for (nb::handle seed : seed_list) {
    // Each call gets its own dict, so a store that adds or removes keys does not change the seed.
    nb::dict node_properties;
    node_properties.update(seed.attr("node_properties"));
    calls.append(store.attr("traverse_graph")("node_properties"_a = node_properties,
                                              "depth"_a = depth));
  }
  // Gather returns results in the order of its arguments, not in the order of completion. The
  // index below relies on this to pair each result with its seed. If one traversal fails, its
  // exception reaches the caller and no partial list is returned.
  nb::object gather = host::import_attr("asyncio", "gather");
  nb::object awaitable = nb::steal(PyObject_CallObject(gather.ptr(), nb::tuple(calls).ptr()));
  if (!awaitable.is_valid()) throw nb::python_error();
  nb::object results = co_await std::move(awaitable);
  nb::list collected;
  nb::object seen = nb::steal(PySet_New(nullptr));
  size_t i = 0;
  for (nb::handle result : results) {
    nb::list facts = traversal_result_to_facts(seed_list[i++], result);
    for (nb::handle fact : facts) {
      // One set covers all seeds, so a fact reached from several is collected once. The first
      // occurrence stays, and with it the seed text and seed source of the earlier seed.
      nb::str signature(build_fact_signature(fact).c_str());
      if (PySet_Contains(seen.ptr(), signature.ptr()) == 1) continue;
      PySet_Add(seen.ptr(), signature.ptr());
      collected.append(fact);
    }
  }
  // Filtering comes before the cut, so the limit counts only facts within scope. With 12 facts, 5
  // of them in scope and a limit of 10, the caller gets those 5.
  nb::list filtered = filter_facts(collected, user_id, agent_id, metadata);
  // A limit beyond the end is harmless: slicing stops at the last fact.
  nb::object cut = nb::steal(PySequence_GetSlice(filtered.ptr(), 0, nb::cast<Py_ssize_t>(top_k)));
  if (!cut.is_valid()) throw nb::python_error();
  co_return cut;
}

// -- binding --

nb::object init(host::Args& a) {
  // Fetches the query method once and keeps it, so replacing it on the store later has no effect
  // on this client. A store without a callable one is rejected here with an AttributeError and not
  // at the first query.
  nb::handle self = a[0], store = a[1];
  nb::setattr(self, "_graph_data_store", store);
  nb::object query = nb::getattr(store, "query", nb::none());
  if (!is_callable(query)) host::raise(nb::handle(PyExc_AttributeError)(kQueryMethodMissing));
  nb::setattr(self, "_query_method", query);
  nb::setattr(self, "_cleanup_registered", nb::bool_(false));
  return nb::none();
}

// Arguments reach each lambda by position, in the order of the specification and with keyword-only
// ones included, so the two must be changed together. The underscored methods called above through
// self are looked up by name at run time: renaming one here breaks its callers, and a subclass can
// override it.
nb::object build_client_class(nb::module_& m) {
  nb::object none = nb::none();
  detail::ClassBuilder cls(kClass, kModule);
  cls.method("__init__", {arg("self"), arg("graph_data_store")}, init,
             "Wrap one graph data store, which must expose a callable query method.");

  cls.async_method(
      "upsert_contribution", {arg("self"), arg("contribution")},
      [](host::Args& a) { return upsert_contribution(a[0], a[1]); },
      "Write the contribution's nodes, then its relationships, owned by its source.");
  cls.async_method(
      "replace_contribution", {arg("self"), arg("contribution")},
      [](host::Args& a) { return replace_contribution(a[0], a[1]); },
      "Detach the source from records the new contribution no longer holds, then upsert it.");
  cls.async_method(
      "delete_contribution", {arg("self"), arg("target")},
      [](host::Args& a) { return delete_contribution(a[0], a[1]); },
      "Detach the target's source from every record it owns.");
  // The indexes follow the list of arguments: a[5] is top_k with a default of 10, and a[6] is
  // depth with a default of 2.
  cls.async_method(
      "traverse",
      {arg("self"), kwonly("seeds"), kwonly("user_id", none), kwonly("agent_id", none),
       kwonly("metadata", none), kwonly("top_k", nb::int_(10)),
       kwonly("depth", nb::int_(kDefaultTraversalDepth))},
      [](host::Args& a) { return traverse(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); },
      "Traverse from every seed at once and return the scoped, de-duplicated facts.");

  cls.method(
      "_register_runtime_cleanup", {arg("self")},
      [](host::Args& a) {
        register_runtime_cleanup(a[0]);
        return nb::none();
      },
      "Register the store's close with the running loop's clean-up, once per client.");
  cls.async_method(
      "_fetch_existing_node_metadata",
      {arg("self"), arg("nodes"), kwonly("graph_namespace"), kwonly("app_id")},
      [](host::Args& a) { return fetch_existing_node_metadata(a[0], a[1], a[2], a[3]); },
      "Stored properties of the given nodes, by node id.");
  cls.async_method(
      "_fetch_existing_relationship_metadata",
      {arg("self"), arg("edges"), kwonly("graph_namespace"), kwonly("app_id")},
      [](host::Args& a) { return fetch_existing_relationship_metadata(a[0], a[1], a[2], a[3]); },
      "Stored properties of the given relationships, by relationship key.");
  cls.async_method(
      "_fetch_contribution_nodes",
      {arg("self"), arg("source_id"), kwonly("graph_namespace"), kwonly("app_id")},
      [](host::Args& a) {
        // Differs from the relationship variant below only in the query it selects; both go
        // through fetch_owned.
        return fetch_owned(a[0], Query::FetchContributionNodes, a[1], a[2], a[3]);
      },
      "Rows of every node the source owns.");
  cls.async_method(
      "_fetch_contribution_relationships",
      {arg("self"), arg("source_id"), kwonly("graph_namespace"), kwonly("app_id")},
      [](host::Args& a) {
        return fetch_owned(a[0], Query::FetchContributionRelationships, a[1], a[2], a[3]);
      },
      "Rows of every relationship the source owns.");
  cls.async_method(
      "_cleanup_contribution_records",
      {arg("self"), kwonly("source_id"), kwonly("metadata"), kwonly("retained_edge_keys", none),
       kwonly("retained_node_ids", none)},
      [](host::Args& a) { return cleanup_contribution_records(a[0], a[1], a[2], a[3], a[4]); },
      "Detach the source from every owned relationship, then node, that is not retained.");
  cls.async_method(
      "_detach_source_from_relationship",
      {arg("self"), arg("relationship_record"), arg("source_id"), kwonly("graph_namespace"),
       kwonly("app_id")},
      [](host::Args& a) { return detach_source_from_relationship(a[0], a[1], a[2], a[3], a[4]); },
      "Remove the source from one relationship's owners, deleting it when none remain.");
  cls.async_method(
      "_detach_source_from_node",
      {arg("self"), arg("node_record"), arg("source_id"), kwonly("graph_namespace"),
       kwonly("app_id")},
      [](host::Args& a) { return detach_source_from_node(a[0], a[1], a[2], a[3], a[4]); },
      "Remove the source from one node's owners; an unowned node is deleted when unlinked.");
  cls.async_method(
      "_run_query", {arg("self"), arg("query"), opt("parameters", none)},
      [](host::Args& a) { return run_query(a[0], a[1], a[2]); },
      "Run one raw query through the store's query operation.");

  // Gives the static operations one common function type, so lambdas returning different Python
  // wrapper types can be passed on in the same way.
  auto fn = [](auto f) { return std::function<nb::object(host::Args&)>(f); };
  // Picks between two texts given by the caller. The coroutines above do not come through here, as
  // they build their text with select_query.
  cls.static_method(
      "_resolve_query_by_app_scope",
      {kwonly("query_without_app_id"), kwonly("query_with_app_id"), kwonly("app_id")},
      fn([](host::Args& a) { return a[2].is_none() ? a[0] : a[1]; }),
      "The application-filtered query when an application id is given.");
  cls.static_method("_normalize_contribution_for_storage", {arg("contribution")},
                    fn([](host::Args& a) { return normalize_contribution_for_storage(a[0]); }),
                    "The contribution in storage shape.");
  cls.static_method(
      "_normalize_contribution_metadata", {arg("metadata")},
      fn([](host::Args& a) -> nb::object { return normalize_contribution_metadata(a[0]); }),
      "The metadata pinned to the one graph namespace.");
  cls.static_method("_normalize_node_for_storage", {arg("node"), arg("user_id")},
                    fn([](host::Args& a) { return normalize_node_for_storage(a[0], a[1]); }),
                    "The node with its storage id and display name.");
  cls.static_method(
      "_normalize_edge_for_storage",
      {arg("edge"), kwonly("user_id"), kwonly("storage_id_by_raw_node_id"),
       kwonly("node_type_by_raw_node_id")},
      fn([](host::Args& a) { return normalize_edge_for_storage(a[0], a[1], a[2], a[3]); }),
      "The edge with storage ids as endpoints.");
  cls.static_method(
      "_resolve_storage_node_id_for_edge_endpoint",
      {arg("raw_node_id"), arg("user_id"), arg("storage_id_by_raw_node_id"),
       arg("node_type_by_raw_node_id"), opt("fallback_node_type", none)},
      fn([](host::Args& a) {
        return resolve_storage_node_id_for_edge_endpoint(a[0], a[1], a[2], a[3], a[4]);
      }),
      "The storage id of one edge endpoint.");
  cls.static_method(
      "_resolve_edge_endpoint_node_type",
      {arg("raw_node_id"), arg("edge_metadata"), arg("edge_node_type_metadata_key"),
       arg("node_type_by_raw_node_id")},
      fn([](host::Args& a) { return resolve_edge_endpoint_node_type(a[0], a[1], a[2], a[3]); }),
      "The type of one edge endpoint, or None.");
  cls.static_method("_build_storage_node_id",
                    {arg("user_id"), arg("node_type"), arg("raw_node_id")},
                    fn([](host::Args& a) { return build_storage_node_id(a[0], a[1], a[2]); }),
                    "The user- and type-scoped storage id of a node.");
  cls.static_method("_resolve_node_name", {arg("node")},
                    fn([](host::Args& a) { return resolve_node_name(a[0]); }),
                    "The node's display name.");
  cls.static_method(
      "_resolve_contribution_graph_namespace", {arg("contribution")},
      fn([](host::Args& a) {
        return resolve_graph_namespace_from_metadata(a[0].attr("metadata"));
      }),
      "The contribution's graph namespace.");
  cls.static_method(
      "_resolve_contribution_app_id", {arg("contribution")},
      fn([](host::Args& a) { return resolve_app_id_from_metadata(a[0].attr("metadata")); }),
      "The contribution's application id, or None.");
  cls.static_method("_resolve_graph_namespace_from_metadata", {arg("metadata")},
                    fn([](host::Args& a) { return resolve_graph_namespace_from_metadata(a[0]); }),
                    "The trimmed graph namespace, \"memory\" when missing or blank.");
  cls.static_method("_resolve_app_id_from_metadata", {arg("metadata")},
                    fn([](host::Args& a) { return resolve_app_id_from_metadata(a[0]); }),
                    "The trimmed application id, None when missing or blank.");
  cls.static_method(
      "_build_query_scope_parameters", {kwonly("graph_namespace"), kwonly("app_id")},
      fn([](host::Args& a) -> nb::object { return build_query_scope_parameters(a[0], a[1]); }),
      "The namespace and, when given, application id of a query.");
  // Nodes and edges share one implementation, because only the metadata field is read and replaced
  // on either of them.
  cls.static_method(
      "_enrich_node", {arg("node"), arg("contribution"), opt("existing_metadata", none)},
      fn([](host::Args& a) { return enrich(a[0], a[1], a[2]); }),
      "A copy of the node with the contribution's metadata, provenance and merged owners.");
  cls.static_method(
      "_enrich_edge", {arg("edge"), arg("contribution"), opt("existing_metadata", none)},
      fn([](host::Args& a) { return enrich(a[0], a[1], a[2]); }),
      "A copy of the edge with the contribution's metadata, provenance and merged owners.");
  cls.static_method(
      "_merge_ownership_metadata",
      {kwonly("metadata"), kwonly("contribution"), kwonly("existing_metadata")},
      fn([](host::Args& a) {
        // The result is written into the mapping that was passed in, which is why the call itself
        // returns None.
        merge_ownership_metadata(a[0], a[1], a[2]);
        return nb::none();
      }),
      "Fill the metadata's owner lists: the existing owners, then the contribution.");
  cls.static_method(
      "_extract_owner_source_ids", {arg("metadata")},
      fn([](host::Args& a) -> nb::object { return extract_owner_source_ids(a[0]); }),
      "The record's owner source ids.");
  cls.static_method(
      "_extract_owner_identity_keys", {arg("metadata")},
      fn([](host::Args& a) -> nb::object { return extract_owner_identity_keys(a[0]); }),
      "The record's owner identity keys.");
  cls.static_method(
      "_remove_source_id", {arg("metadata"), arg("source_id")},
      fn([](host::Args& a) -> nb::object { return remove_source_id(a[0], a[1]); }),
      "The owner source ids without the given source.");
  cls.static_method(
      "_remove_identity_key", {arg("metadata"), arg("source_id")},
      fn([](host::Args& a) -> nb::object { return remove_identity_key(a[0], a[1]); }),
      "The readable owner identity keys of other sources.");
  cls.static_method(
      "_build_primary_owner_query_parameters", {arg("owner_identity_keys")},
      fn([](host::Args& a) -> nb::object { return build_primary_owner_query_parameters(a[0]); }),
      "The primary owner fields from the first readable identity key.");
  cls.static_method("_build_edge_key", {arg("edge")},
                    fn([](host::Args& a) -> nb::object { return build_edge_key(a[0]); }),
                    "The edge's (source id, type, target id).");
  cls.static_method(
      "_build_relationship_key_from_record", {arg("relationship_record")},
      fn([](host::Args& a) -> nb::object { return build_relationship_key_from_record(a[0]); }),
      "A relationship row's (source id, type, target id) as texts.");
  cls.static_method(
      "_traversal_result_to_facts", {kwonly("seed"), kwonly("traversal_result")},
      fn([](host::Args& a) -> nb::object { return traversal_result_to_facts(a[0], a[1]); }),
      "Facts of one seed's traversal result.");
  cls.static_method(
      "_build_traversal_node_lookup", {arg("nodes")},
      fn([](host::Args& a) -> nb::object { return build_traversal_node_lookup(a[0]); }),
      "Node records by their graph identifier.");
  cls.static_method(
      "_relationship_record_to_fact", {arg("relationship"), arg("node_lookup"), arg("seed")},
      fn([](host::Args& a) { return relationship_record_to_fact(a[0], a[1], a[2]); }),
      "The fact of one relationship record.");
  cls.static_method("_node_record_to_fact", {arg("node_record"), arg("seed")},
                    fn([](host::Args& a) { return node_record_to_fact(a[0], a[1]); }),
                    "The fact of one node record.");
  cls.static_method("_resolve_traversal_node_display_name", {arg("node_record")},
                    fn([](host::Args& a) { return resolve_traversal_node_display_name(a[0]); }),
                    "A traversal node's display name.");
  cls.static_method(
      "_filter_facts",
      {kwonly("facts"), kwonly("user_id"), kwonly("agent_id"), kwonly("metadata")},
      fn([](host::Args& a) -> nb::object { return filter_facts(a[0], a[1], a[2], a[3]); }),
      "The facts within the user, agent and metadata scope, in order.");
  cls.static_method(
      "_fact_matches_user_scope", {arg("fact_metadata"), arg("user_id")},
      fn([](host::Args& a) -> nb::object {
        return nb::bool_(fact_matches_user_scope(a[0], a[1]));
      }),
      "Whether an owner of the fact's record is the user.");
  cls.static_method(
      "_fact_matches_agent_scope", {arg("fact_metadata"), arg("agent_id")},
      fn([](host::Args& a) -> nb::object {
        return nb::bool_(fact_matches_agent_scope(a[0], a[1]));
      }),
      "Whether an owner of the fact's record is the agent.");
  cls.static_method(
      "_metadata_matches", {arg("fact_metadata"), arg("metadata")},
      fn([](host::Args& a) -> nb::object { return nb::bool_(metadata_matches(a[0], a[1])); }),
      "Whether every required pair is held by the fact's metadata.");

  // Imported while the class is being built, so the contracts module must be importable at the
  // time this one is loaded.
  nb::object base = host::import_attr("vorn_memory.knowledge.contracts.base", "BaseKnowledgeClient");
  (void)m;
  return cls.build("Wrap one injected graph data store as a knowledge client.",
                   nb::make_tuple(base));
}

}  // namespace

// Fills the Python module. Two of its attributes are read back by the code at run time, _LOGGER
// and _CONTRIBUTION_LOCKS, so these names must match the lookups above. The other constants are
// published for Python code, and changing them there does not alter what the C++ code does.
void bind(nb::module_& m) {
  m.doc() = "Knowledge client over a graph data store, with per-memory ownership.";
  m.attr("_GRAPH_IDENTIFIER_KEY") = "id";
  m.attr("_DEFAULT_TRAVERSAL_DEPTH") = kDefaultTraversalDepth;
  m.attr("_DEFAULT_RELATION_TYPE") = kDefaultRelationType;
  // Describes in pattern form what collapse_storage_fragment does by hand. The function does not
  // read this attribute, so a change to the rule has to be made in both places.
  m.attr("_STORAGE_ID_NORMALIZATION_PATTERN") = host::import_attr("re", "compile")("[^a-z0-9]+");
  m.attr("_STORAGE_ID_REPLACEMENT_SEPARATOR") = "-";
  m.attr("_STORAGE_ID_HASH_LENGTH") = kStorageIdHashLength;
  host::Logger log = host::get_logger(kLoggerName);
  // Falls back to None when there is no valid logger handle, so the attribute exists in either
  // case.
  m.attr("_LOGGER") = log.handle().is_valid() ? nb::borrow(log.handle()) : nb::object(nb::none());
  m.attr("_NO_APP_ID_FILTER_CLAUSE") = "";
  m.attr("_NODE_APP_ID_FILTER_CLAUSE") = kNodeAppIdFilterClause;
  m.attr("_RELATIONSHIP_APP_ID_FILTER_CLAUSE") = kRelationshipAppIdFilterClause;
  m.attr("_APP_ID_FILTER_PLACEHOLDER") = kAppIdFilterPlaceholder;
  struct Named {
    Query q;
    const char* name;
  };
  // Each query yields three attributes from one base name. "_FETCH_EXISTING_NODES" becomes the
  // form with the placeholder, the plain query and the one filtered by application. A new Query
  // value needs a line here to be visible from Python.
  for (const Named& n : {Named{Query::FetchExistingNodes, "_FETCH_EXISTING_NODES"},
                         Named{Query::FetchExistingRelationships, "_FETCH_EXISTING_RELATIONSHIPS"},
                         Named{Query::FetchContributionNodes, "_FETCH_CONTRIBUTION_NODES"},
                         Named{Query::FetchContributionRelationships,
                               "_FETCH_CONTRIBUTION_RELATIONSHIPS"},
                         Named{Query::UpdateNodeOwners, "_UPDATE_NODE_OWNERS"},
                         Named{Query::UpdateRelationshipOwners, "_UPDATE_RELATIONSHIP_OWNERS"},
                         Named{Query::DeleteRelationshipByKey, "_DELETE_RELATIONSHIP_BY_KEY"},
                         Named{Query::DeleteOrphanNodeById, "_DELETE_ORPHAN_NODE_BY_ID"}}) {
    std::string base(n.name);
    m.attr((base + "_QUERY_TEMPLATE").c_str()) = query_template(n.q);
    m.attr((base + "_QUERY").c_str()) = query_text(n.q, false);
    m.attr((base + "_WITH_APP_ID_QUERY").c_str()) = query_text(n.q, true);
  }
  // Has to exist before the first write, since contribution_lock looks it up by name. It maps a
  // client to its locks by event loop.
  m.attr("_CONTRIBUTION_LOCKS") = host::import_attr("weakref", "WeakKeyDictionary")();

  using host::Args;
  // Publishes the helpers to Python. The code above calls its own C++ functions directly, so
  // replacing one of these names on the module does not affect the client, unlike overriding a
  // method reached through self.
  detail::ModuleFunctions def(m, kModule);
  def("_sanitize_property_value", "A property value the graph store accepts, or None.",
      {arg("value")}, [](Args& a) { return sanitize_property_value(a[0]); });
  def("_sanitize_properties", "A new mapping of graph-store-safe property values.",
      {arg("properties")}, [](Args& a) -> nb::object { return sanitize_properties(a[0]); });
  def("_hash_record", "SHA-256 hex digest of the record's key-sorted JSON text.", {arg("record")},
      [](Args& a) -> nb::object { return nb::str(hash_record(a[0]).c_str()); });
  def("_build_fact_signature", "Digest of a fact's folded text, entities, relations and path.",
      {arg("fact")},
      [](Args& a) -> nb::object { return nb::str(build_fact_signature(a[0]).c_str()); });
  def("_build_identity_key", "The compact JSON identity of one owner.",
      {arg("source_id"), arg("user_id"), arg("agent_id")},
      [](Args& a) { return build_identity_key(a[0], a[1], a[2]); });
  def("_parse_identity_key", "The (source id, user id, agent id) of an owner identity key.",
      {arg("identity_key")}, [](Args& a) -> nb::object { return parse_identity_key(a[0]); });
  def("_safe_parse_identity_key", "The parsed identity key, or None (logged) when malformed.",
      {arg("identity_key")}, [](Args& a) { return safe_parse_identity_key(a[0]); });
  def("_unique_strings", "The values in order, each at its first occurrence only.", {arg("values")},
      [](Args& a) -> nb::object { return unique_strings(a[0]); });
  def("_normalize_storage_fragment", "One storage-identifier fragment of a text.", {arg("value")},
      [](Args& a) { return normalize_storage_fragment(a[0]); });
  def("_has_expected_storage_id_scope",
      "Whether the node id already carries the user's and type's storage scope.",
      {arg("node_id"), arg("user_id"), arg("node_type")}, [](Args& a) -> nb::object {
        return nb::bool_(has_expected_storage_id_scope(a[0], a[1], a[2]));
      });

  m.attr(kClass) = build_client_class(m);
}

// Imports the client module and offers its class under the package as well, so both paths lead to
// the same class object.
void bind_package(nb::module_& m) {
  m.doc() = "Store adapters for knowledge-graph integration.";
  host::reexport(m, host::import(kModule), {kClass}, /*set_all=*/true);
}

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
