/*
 * Turns graph contributions into the ids, metadata and owner records the graph stores, and reads
 * owner records back from stored metadata. Before a write, nodes get storage ids scoped by user
 * and type, and edges are then re-pointed at those ids. Ownership is kept as compact JSON texts
 * whose exact byte order matters, because queries find an owner by the start, a member or the end
 * of a text. Readers accept the current list of owner entries as well as the older separate lists,
 * and the current list decides alone once it is present. Apart from cached Python lookups and the
 * logger, the functions share no state.
 */
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/ownership.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/clients/utils.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/graph_data_store_knowledge_client.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/queries.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

namespace {

using namespace nb::literals;
namespace k = constants;

constexpr const char* kIdentitySkipped = "knowledge_owner_identity_cleanup_skipped error_type=%s";
// Hex characters of the SHA-256 digest kept in a storage id. Changing the length changes the ids
// built from a hash, so nodes already stored under them would no longer be found.
constexpr size_t kStorageIdHashLength = 12;
// This key and the next are read only from records in the older shape; the current shape carries
// the same facts inside its owner entries.
constexpr const char* kAppOwnerKeysKey = "kg_owner_app_keys";
constexpr const char* kOwnerPropertiesKey = "kg_owner_properties";
// What an owner's memory puts on a record: cleared when no remaining owner wrote it.
constexpr const char* kEnrichmentKeys[] = {k::MEMORY_ID_METADATA_KEY, k::KG_APP_ID_METADATA_KEY,
                                           k::KG_FACTS_METADATA_KEY};

bool is_list(nb::handle o) { return PyList_Check(o.ptr()); }
// Python equality, so two distinct string objects with the same text match. A comparison that
// raises is passed on as the Python error instead of counting as unequal.
bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}
nb::object fold(nb::handle text) { return host::casefold(host::strip(text)); }

// Sorted keys and no spaces give one spelling for one set of members. Stored keys are compared and
// searched as text, so a change of separators or order would stop new texts from matching stored
// ones.
nb::object compact_json(nb::handle value) {
  nb::dict options;
  options["sort_keys"] = true;
  options["separators"] = nb::make_tuple(",", ":");
  return nb::str(host::json_dumps(value, options).c_str());
}

// The value is wrapped in a one-member record before hashing, and that wrapping is part of the
// hash: hashing the bare value instead would give different ids.
std::string short_hash_of(nb::handle value) {
  nb::dict record;
  record["value"] = value;
  return hash_record(record).substr(0, kStorageIdHashLength);
}

// Keeps stored order and drops empty or non-text elements, so one damaged element does not stop
// the rest of the list from being read.
nb::list text_entries(nb::handle listed) {
  nb::list out;
  for (nb::handle v : listed) {
    if (host::is_text(v) && nb::len(v) > 0) out.append(host::to_text(v));
  }
  return out;
}

}  // namespace

// Values JSON cannot encode are written as their str() text. Unlike compact_json this keeps the
// default separators, and since hash_record hashes this text, altering the options alters the
// storage ids that contain a hash.
std::string sorted_json_text(nb::handle value) {
  nb::dict options;
  options["sort_keys"] = true;
  options["default"] = host::cached_attr("builtins", "str");
  return host::json_dumps(value, options);
}

std::string hash_record(nb::handle record) {
  return clients::utils::sha256_hex(sorted_json_text(record));
}

nb::object logger() { return host::import_attr(kModule, "_LOGGER"); }

nb::object get(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }
nb::object get(nb::handle mapping, nb::handle key) { return mapping.attr("get")(key); }

// A shallow copy: adding or replacing keys leaves the source alone, but nested values are still
// shared. A null handle, None or an empty mapping gives an empty dict.
nb::dict properties_copy(nb::handle value) {
  nb::dict out;
  if (value.is_valid() && host::truthy(value)) out.update(value);
  return out;
}

// On a shared key the source's value replaces the target's. The source must have items(); None
// raises.
void merge_into(nb::dict& target, nb::handle source) {
  for (nb::handle item : source.attr("items")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    target[pair[0]] = pair[1];
  }
}

// The deep copy lets callers change metadata and ids without altering the record they were handed.
nb::object model_copy(nb::handle record, nb::dict update) {
  return record.attr("model_copy")("update"_a = update, "deep"_a = true);
}

// ---- properties ----------------------------------------------------------------------------

nb::object sanitize_property_value(nb::handle value) {
  // None passes through here so that sanitize_properties can leave the key out altogether.
  if (value.is_none()) return nb::none();
  // Python booleans are a subclass of int, so they count as scalars too.
  auto scalar = [](nb::handle x) {
    return PyUnicode_Check(x.ptr()) || PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr());
  };
  if (scalar(value)) return nb::borrow(value);
  if (is_list(value)) {
    for (nb::handle element : value) {
      // One nested or None element turns the whole list into JSON text: [1, 2] stays a list, while
      // [1, None] becomes the text "[1, null]".
      if (!scalar(element)) return nb::str(sorted_json_text(value).c_str());
    }
    return nb::borrow(value);
  }
  if (host::is_mapping(value)) return nb::str(sorted_json_text(value).c_str());
  // Whatever is left, such as a tuple or a date, is stored as its text form.
  return host::to_text(value);
}

nb::dict sanitize_properties(nb::handle properties) {
  nb::dict out;
  for (nb::handle item : properties.attr("items")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    nb::object value = sanitize_property_value(pair[1]);
    if (!value.is_none()) out[pair[0]] = value;
  }
  return out;
}

// ---- identity keys ---------------------------------------------------------------------------

nb::object build_identity_key(nb::handle source_id, nb::handle user_id, nb::handle agent_id,
                              nb::handle collection) {
  // The members are sorted when written, so user_id closes the key, as in
  // {"agent_id":null,"source_id":"s1","user_id":"u1"}. The suffixes in
  // build_legacy_adoption_parameters rely on that ending.
  nb::dict members;
  members["agent_id"] = agent_id;
  // An empty collection is left out rather than written as null, so a key without one has the same
  // text whether the caller passed None or "".
  if (host::is_text(collection) && nb::len(collection) > 0) members["collection"] = collection;
  members["source_id"] = source_id;
  members["user_id"] = user_id;
  return compact_json(members);
}

// The lenient test: without a named collection every key matches, and a key that records no
// collection matches any named one. A key that cannot be decoded fails once a collection is named.
bool identity_key_in_collection(nb::handle identity_key, nb::handle collection) {
  if (!host::is_text(collection) || nb::len(collection) == 0) return true;
  nb::object decoded = decoded_entry(identity_key);
  if (decoded.is_none()) return false;
  nb::object recorded = get(decoded, "collection");
  return recorded.is_none() || equal(recorded, collection);
}

// The strict test: a key that records no collection, or an empty one, matches only when no
// collection is named. With "docs" asked for, such a key is rejected here but accepted by
// identity_key_in_collection.
bool identity_key_recorded_in(nb::handle identity_key, nb::handle collection) {
  nb::object decoded = decoded_entry(identity_key);
  if (decoded.is_none()) return false;
  nb::object recorded = get(decoded, "collection");
  const bool named = host::is_text(collection) && nb::len(collection) > 0;
  if (recorded.is_none() || (host::is_text(recorded) && nb::len(recorded) == 0)) return !named;
  return named && equal(recorded, collection);
}

// The piece of text a key or owner entry contains when it records this collection, for example
// "collection":"docs". It has to be spelled as compact_json spells it inside the larger text.
nb::object collection_member_text(nb::handle collection) {
  return nb::str("\"collection\":") + compact_json(collection);
}

// Without an application there is no key at all, rather than a key holding null.
nb::object build_app_owner_key(nb::handle app_id, nb::handle source_id) {
  if (app_id.is_none()) return nb::none();
  nb::dict members;
  members["app_id"] = app_id;
  members["source_id"] = source_id;
  return compact_json(members);
}

// Returns the source, user and agent in that order. A missing source becomes empty text, while a
// missing or empty user or agent becomes None, so "" and None read the same afterwards. Text that
// is not JSON raises the decoder's ValueError.
nb::tuple parse_identity_key(nb::handle identity_key) {
  if (!host::is_text(identity_key)) host::raise_type_error("identity key must be a string");
  // json.loads on the host text itself: a lone surrogate is ordinary JSON input.
  nb::object decoded = host::cached_attr("json", "loads")(identity_key);
  if (!PyDict_Check(decoded.ptr())) host::raise_type_error("identity key is not a JSON object");
  nb::object source = get(decoded, "source_id");
  nb::object user = get(decoded, "user_id");
  nb::object agent = get(decoded, "agent_id");
  return nb::make_tuple(host::truthy(source) ? host::to_text(source) : nb::str(""),
                        host::truthy(user) ? user : nb::none(),
                        host::truthy(agent) ? agent : nb::none());
}

nb::object safe_parse_identity_key(nb::handle identity_key) {
  try {
    return parse_identity_key(identity_key);
  } catch (nb::python_error& e) {
    // A malformed key raises one of these three, and the JSON decoder's error is a ValueError.
    // Anything else, such as running out of memory, goes on to the caller.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
        !e.matches(PyExc_AttributeError)) {
      throw;
    }
    // Only the error's type name is logged, so the ids inside the key stay out of the log.
    nb::object type_name = nb::handle(e.type()).attr("__name__");
    host::Logger(logger()).warning(kIdentitySkipped, type_name);
    return nb::none();
  }
}

// The first occurrence keeps its place, so the order of owners survives. Values must be hashable,
// otherwise the set lookup raises.
nb::list unique_strings(nb::handle values) {
  nb::list out;
  nb::object seen = nb::steal(PySet_New(nullptr));
  if (!seen.is_valid()) throw nb::python_error();
  for (nb::handle v : values) {
    int found = PySet_Contains(seen.ptr(), v.ptr());
    if (found < 0) throw nb::python_error();
    if (found) continue;
    if (PySet_Add(seen.ptr(), v.ptr()) < 0) throw nb::python_error();
    out.append(v);
  }
  return out;
}

// ---- storage identifiers ---------------------------------------------------------------------

nb::object normalize_storage_fragment(nb::handle value) {
  if (!host::is_text(value)) host::raise_type_error("storage identifier fragments must be strings");
  std::string collapsed = collapse_storage_fragment(host::utf8(fold(value)));
  // A name that collapses to nothing is told apart by a hash of its original text. The hash is
  // taken before trimming and case folding, so two such names that differ only in spacing get
  // different hashes.
  const std::string hash = collapsed.empty() ? short_hash_of(value) : std::string();
  return nb::str(entity_name_fragment(collapsed, hash).c_str());
}

// None and "" give the same fragment, so a missing user has one scope however it was passed.
nb::object normalize_user_storage_fragment(nb::handle user_id) {
  const bool absent = user_id.is_none() || (host::is_text(user_id) && nb::len(user_id) == 0);
  // Marked like a lossy id: a bare hash is also the exact id of the user it spells.
  if (absent) return nb::str(disambiguated_fragment("", short_hash_of(nb::str(""))).c_str());
  if (!host::is_text(user_id)) host::raise_type_error("storage identifier fragments must be strings");
  std::string collapsed = collapse_storage_fragment(host::utf8(fold(user_id)));
  // The plain form is used only when it spells the given id exactly. If folding or collapsing
  // changed anything, a hash of the original is added, so two users whose ids collapse to the same
  // text do not share a scope.
  if (fragment_spells_exactly(collapsed, host::utf8(user_id))) return nb::str(collapsed.c_str());
  return nb::str(disambiguated_fragment(collapsed, short_hash_of(user_id)).c_str());
}

namespace {

// The user comes first and the type second; both the check and the builder below use this one
// prefix, so they cannot disagree about what a scoped id looks like.
std::string scope_prefix(nb::handle user_id, nb::handle node_type) {
  return storage_id_scope_prefix(host::utf8(normalize_user_storage_fragment(user_id)),
                                 host::utf8(normalize_storage_fragment(node_type)));
}

}  // namespace

bool has_expected_storage_id_scope(nb::handle node_id, nb::handle user_id, nb::handle node_type) {
  std::string prefix = scope_prefix(user_id, node_type);
  if (!host::is_text(node_id)) host::raise_type_error("node ids must be strings");
  return host::utf8(node_id).starts_with(prefix);
}

nb::object build_storage_node_id(nb::handle user_id, nb::handle node_type,
                                 nb::handle raw_node_id) {
  // An id already in this user's and type's scope is returned as it is, so normalising a
  // contribution a second time does not add a second prefix.
  if (has_expected_storage_id_scope(raw_node_id, user_id, node_type)) {
    return nb::borrow(raw_node_id);
  }
  std::string id = scope_prefix(user_id, node_type);
  id += host::utf8(normalize_storage_fragment(raw_node_id));
  return nb::str(id.c_str());
}

// The nodes must already be normalised, because their ids are taken as the new storage ids and the
// older spellings are derived from them. One node may yield several renames, and None means there
// is nothing to rename.
nb::object build_legacy_adoption_parameters(nb::handle nodes, nb::handle user_id) {
  nb::list renames;
  for (nb::handle node : nodes) {
    nb::object id = node.attr("id");
    if (!host::is_text(id)) continue;
    nb::object name = get(node.attr("metadata"), k::KG_NODE_NAME_METADATA_KEY);
    nb::object type = node.attr("type");
    for (const LegacyStorageId& legacy : legacy_storage_ids(host::utf8(id))) {
      // Under a bare name hash the old node is taken only by the name it shows; under a bare type
      // hash only by the type it carries.
      if (legacy.name_unmarked && !host::is_text(name)) continue;
      if (legacy.type_unmarked && !host::is_text(type)) continue;
      nb::dict rename;
      rename["id"] = id;
      rename["legacy_id"] = nb::str(legacy.id.c_str());
      // Name and label are filled in only when the old id needs that extra check; null means the
      // id alone is enough to identify the old node.
      rename["name"] = legacy.name_unmarked ? name : nb::object(nb::none());
      rename["label"] = legacy.type_unmarked ? type : nb::object(nb::none());
      renames.append(rename);
    }
  }
  if (nb::len(renames) == 0) return nb::none();
  const bool absent = user_id.is_none() || (host::is_text(user_id) && nb::len(user_id) == 0);
  nb::list user_ids, suffixes;
  // Identity keys and owner entries both end with the user id, so ownership can be tested by the
  // end of the text: user u1 gives "user_id":"u1"} with the closing brace included.
  auto suffix = [](nb::handle user) {
    return nb::str("\"user_id\":") + compact_json(user) + nb::str("}");
  };
  // Stored texts spell a missing user either as null or as "", so both endings are looked for.
  if (absent) {
    user_ids.append(nb::str(""));
    suffixes.append(suffix(nb::none()));
    suffixes.append(suffix(nb::str("")));
  } else {
    user_ids.append(user_id);
    suffixes.append(suffix(user_id));
  }
  nb::dict params;
  params["renames"] = renames;
  params["user_ids"] = user_ids;
  params["identity_key_suffixes"] = suffixes;
  return params;
}

// The trimmed name in the metadata wins; if it is missing, blank or not text, the trimmed id
// stands in. Called on a node whose id was already replaced, the fallback would show the storage
// id.
nb::object resolve_node_name(nb::handle node) {
  nb::object metadata = nb::getattr(node, "metadata", nb::none());
  if (host::truthy(metadata)) {
    if (auto name = host::stripped_text(get(metadata, k::KG_NODE_NAME_METADATA_KEY))) return *name;
  }
  return host::strip(host::to_text(node.attr("id")));
}

// The type of a node in the same contribution wins over what the edge's metadata claims. None
// means neither gives one, and the caller then falls back to the generic type.
nb::object resolve_edge_endpoint_node_type(nb::handle raw_node_id, nb::handle edge_metadata,
                                           nb::handle key, nb::handle node_type_by_raw_node_id) {
  nb::object known = get(node_type_by_raw_node_id, raw_node_id);
  if (!known.is_none()) return known;
  if (edge_metadata.is_none()) return nb::none();
  auto trimmed = host::stripped_text(get(edge_metadata, key));
  return trimmed ? nb::object(*trimmed) : nb::none();
}

nb::object resolve_storage_node_id_for_edge_endpoint(nb::handle raw_node_id, nb::handle user_id,
                                                     nb::handle storage_id_by_raw_node_id,
                                                     nb::handle node_type_by_raw_node_id,
                                                     nb::handle fallback_node_type) {
  // An endpoint that came with the contribution uses the id its node was given. One that did not
  // is given the id it would get as a node of the resolved type, so the edge reaches a node stored
  // earlier only if that type matches.
  nb::object known = get(storage_id_by_raw_node_id, raw_node_id);
  if (!known.is_none()) return known;
  nb::object node_type = get(node_type_by_raw_node_id, raw_node_id);
  if (!host::truthy(node_type)) {
    node_type = host::truthy(fallback_node_type) ? nb::borrow(fallback_node_type)
                                                 : nb::str(k::KG_STORAGE_GENERIC_NODE_TYPE);
  }
  return build_storage_node_id(user_id, node_type, raw_node_id);
}

// ---- contribution normalisation --------------------------------------------------------------

nb::dict normalize_contribution_metadata(nb::handle metadata) {
  nb::dict out = properties_copy(metadata);
  // The namespace is overwritten even when the caller supplied one.
  out[k::KG_GRAPH_NAMESPACE_METADATA_KEY] = k::KG_DEFAULT_GRAPH_NAMESPACE;
  // The application id is trimmed once here, so what is stored is what deletes look for.
  nb::str app_key(k::KG_APP_ID_METADATA_KEY);
  if (out.contains(app_key) && host::is_text(out[app_key])) {
    nb::object app_id = resolve_app_id_from_metadata(out);
    // An application id of only spaces is removed, so "  " is stored as no application, while "
    // app1 " becomes "app1". A value that is not text is left untouched.
    if (app_id.is_none()) {
      if (PyDict_DelItem(out.ptr(), app_key.ptr()) < 0) throw nb::python_error();
    } else {
      out[app_key] = app_id;
    }
  }
  return out;
}

nb::object normalize_node_for_storage(nb::handle node, nb::handle user_id) {
  nb::dict metadata = properties_copy(node.attr("metadata"));
  // The name is resolved from the incoming node, before its id is replaced, so a node without a
  // name shows its raw id and not the storage id.
  metadata[k::KG_NODE_NAME_METADATA_KEY] = resolve_node_name(node);
  nb::dict update;
  update["id"] = build_storage_node_id(user_id, node.attr("type"), node.attr("id"));
  update["metadata"] = metadata;
  return model_copy(node, update);
}

nb::object normalize_edge_for_storage(nb::handle edge, nb::handle user_id,
                                      nb::handle storage_id_by_raw_node_id,
                                      nb::handle node_type_by_raw_node_id) {
  nb::object metadata = edge.attr("metadata");
  nb::object source = edge.attr("source_id");
  nb::object target = edge.attr("target_id");
  // The types are worked out first because an endpoint outside the contribution needs one to build
  // its storage id.
  nb::object source_type = resolve_edge_endpoint_node_type(
      source, metadata, nb::str(k::KG_EDGE_SOURCE_TYPE_METADATA_KEY), node_type_by_raw_node_id);
  nb::object target_type = resolve_edge_endpoint_node_type(
      target, metadata, nb::str(k::KG_EDGE_TARGET_TYPE_METADATA_KEY), node_type_by_raw_node_id);
  nb::dict update;
  update["source_id"] = resolve_storage_node_id_for_edge_endpoint(
      source, user_id, storage_id_by_raw_node_id, node_type_by_raw_node_id, source_type);
  update["target_id"] = resolve_storage_node_id_for_edge_endpoint(
      target, user_id, storage_id_by_raw_node_id, node_type_by_raw_node_id, target_type);
  return model_copy(edge, update);
}

nb::object normalize_contribution_for_storage(nb::handle contribution) {
  nb::object user_id = contribution.attr("user_id");
  nb::dict storage_ids, node_types;
  nb::list nodes, edges;
  for (nb::handle node : contribution.attr("nodes")) {
    nb::object normalized = normalize_node_for_storage(node, user_id);
    // Both maps are keyed by the raw id, since that is what edges refer to. If two nodes share a
    // raw id but differ in type, both are kept and the edges go to the later one.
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

// Missing, blank or non-text values, and metadata that is not a mapping, give the default
// namespace.
nb::object resolve_graph_namespace_from_metadata(nb::handle metadata) {
  if (host::is_mapping(metadata)) {
    if (auto value = host::stripped_text(get(metadata, k::KG_GRAPH_NAMESPACE_METADATA_KEY))) {
      return *value;
    }
  }
  return nb::str(k::KG_DEFAULT_GRAPH_NAMESPACE);
}

nb::object resolve_app_id_from_metadata(nb::handle metadata) {
  if (!host::is_mapping(metadata)) return nb::none();
  auto value = host::stripped_text(get(metadata, k::KG_APP_ID_METADATA_KEY));
  return value ? nb::object(*value) : nb::none();
}

nb::dict build_query_scope_parameters(nb::handle graph_namespace, nb::handle app_id) {
  nb::dict out;
  out["graph_namespace"] = graph_namespace;
  // Without an application the parameter is absent, not null, so a query that names app_id must be
  // used only when one was given.
  if (!app_id.is_none()) out["app_id"] = app_id;
  return out;
}

// ---- owner entries ---------------------------------------------------------------------------

namespace {

// The presence of the list decides the shape, not its content: an empty list is still the current
// shape, and the older lists are then ignored.
bool has_owner_entries(nb::handle metadata) {
  return host::is_mapping(metadata) && is_list(get(metadata, k::KG_OWNERS_METADATA_KEY));
}

// The readable entries of a record in the current shape, decoded, in stored order.
nb::list decoded_owner_entries(nb::handle metadata) {
  nb::list out;
  for (nb::handle entry : text_entries(get(metadata, k::KG_OWNERS_METADATA_KEY))) {
    nb::object decoded = decoded_entry(entry);
    // An entry that cannot be decoded, or has no text source, is passed over without a log line,
    // and it then counts for no owner.
    if (decoded.is_none() || !host::is_text(get(decoded, "source_id"))) continue;
    out.append(decoded);
  }
  return out;
}

// Owner lists of records written before one entry per source.
nb::list legacy_source_ids(nb::handle metadata) {
  if (!host::is_mapping(metadata)) return nb::list();
  nb::object listed = get(metadata, k::KG_OWNER_SOURCE_IDS_METADATA_KEY);
  // A stored list is final even when empty; the single primary source is used only if the record
  // has no such list.
  if (is_list(listed)) return text_entries(listed);
  nb::list out;
  nb::object primary = get(metadata, k::KG_SOURCE_ID_METADATA_KEY);
  if (host::is_text(primary) && nb::len(primary) > 0) out.append(primary);
  return out;
}

nb::list legacy_identity_keys(nb::handle metadata) {
  if (!host::is_mapping(metadata)) return nb::list();
  nb::object listed = get(metadata, k::KG_OWNER_IDENTITY_KEYS_METADATA_KEY);
  if (is_list(listed)) return text_entries(listed);
  nb::list out;
  nb::object primary = get(metadata, k::KG_SOURCE_ID_METADATA_KEY);
  // A record with no key list had one owner, so its key is rebuilt from the primary source, user
  // and agent fields.
  if (host::is_text(primary) && nb::len(primary) > 0) {
    out.append(build_identity_key(primary, get(metadata, k::KG_USER_ID_METADATA_KEY),
                                  get(metadata, k::KG_AGENT_ID_METADATA_KEY)));
  }
  return out;
}

nb::list legacy_app_keys(nb::handle metadata) {
  if (!host::is_mapping(metadata)) return nb::list();
  nb::object listed = get(metadata, kAppOwnerKeysKey);
  if (is_list(listed)) return text_entries(listed);
  // A record from before per-application entries: its one app_id stands for all its owners.
  nb::list out;
  nb::object app_id = resolve_app_id_from_metadata(metadata);
  if (app_id.is_none()) return out;
  for (nb::handle source_id : legacy_source_ids(metadata)) {
    out.append(build_app_owner_key(app_id, source_id));
  }
  return out;
}

nb::dict legacy_owner_properties(nb::handle metadata) {
  nb::dict out;
  if (!host::is_mapping(metadata)) return out;
  nb::object listed = get(metadata, kOwnerPropertiesKey);
  if (!is_list(listed)) return out;
  for (nb::handle entry : text_entries(listed)) {
    nb::object decoded = decoded_entry(entry);
    if (decoded.is_none()) continue;
    nb::object source = get(decoded, "source_id");
    nb::object properties = get(decoded, "properties");
    if (!host::is_text(source) || !PyDict_Check(properties.ptr())) continue;
    // If a source is listed twice, its later properties replace the earlier ones.
    out[source] = properties;
  }
  return out;
}

nb::dict owner_entry_members(nb::handle source_id, nb::handle app_id, nb::handle user_id,
                             nb::handle agent_id, nb::handle collection, nb::handle properties) {
  nb::dict entry;
  entry["source_id"] = source_id;
  entry["app_id"] = app_id;
  entry["user_id"] = user_id;
  entry["agent_id"] = agent_id;
  if (host::is_text(collection) && nb::len(collection) > 0) entry["collection"] = collection;
  // Properties are written only when they are a dict, so an owner with none recorded stays
  // distinct from one that recorded an empty set. build_restored_properties treats the two
  // differently.
  if (properties.is_valid() && PyDict_Check(properties.ptr())) entry["properties"] = properties;
  return entry;
}

// One entry per source and application of an old-shape record: each owner keeps the identity,
// applications and properties the old lists gave it, so the record reads the same after.
nb::list legacy_owner_entries(nb::handle metadata) {
  nb::list keys = legacy_identity_keys(metadata);
  nb::list apps = legacy_app_keys(metadata);
  nb::dict written = legacy_owner_properties(metadata);
  nb::list out;
  for (nb::handle source : unique_strings(legacy_source_ids(metadata))) {
    nb::object user = nb::none(), agent = nb::none(), collection = nb::none();
    for (nb::handle key : keys) {
      nb::object decoded = decoded_entry(key);
      // The first readable key for the source supplies its user, agent and collection; later keys
      // for the same source are not looked at.
      if (decoded.is_none() || !equal(get(decoded, "source_id"), source)) continue;
      user = get(decoded, "user_id");
      agent = get(decoded, "agent_id");
      collection = get(decoded, "collection");
      break;
    }
    nb::list app_ids;
    for (nb::handle key : apps) {
      nb::object decoded = decoded_entry(key);
      if (decoded.is_none() || !equal(get(decoded, "source_id"), source)) continue;
      if (!host::contains(app_ids, get(decoded, "app_id"))) app_ids.append(get(decoded, "app_id"));
    }
    // A source without an application still needs one pass through the loop below; with an empty
    // list it would get no entry and vanish as an owner.
    if (nb::len(app_ids) == 0) app_ids.append(nb::none());
    nb::object properties = get(written, source);
    // A source s1 with applications a and b yields two entries that differ only in app_id and
    // repeat the same identity and properties.
    for (nb::handle app : app_ids) {
      out.append(owner_entry_members(source, app, user, agent, collection, properties));
    }
  }
  return out;
}

}  // namespace

// The closing quote and comma belong to the prefix: {"source_id":"s1", does not match an entry of
// source s10.
nb::object build_owner_entry_prefix(nb::handle source_id) {
  return nb::str("{\"source_id\":") + compact_json(source_id) + nb::str(",");
}

// A missing application is spelled null, so entries without one can also be found by their start.
nb::object build_owner_app_prefix(nb::handle source_id, nb::handle app_id) {
  return build_owner_entry_prefix(source_id) + nb::str("\"app_id\":") + compact_json(app_id) +
         nb::str(",");
}

nb::object build_owner_entry(nb::handle members) {
  // The source and application lead, so a query finds a source's entries, or its entry with one
  // application, by their start; the rest is sorted, so the user id closes the entry.
  nb::dict rest = properties_copy(members);
  for (const char* lead : {"source_id", "app_id"}) {
    nb::str key(lead);
    if (rest.contains(key) && PyDict_DelItem(rest.ptr(), key.ptr()) < 0) throw nb::python_error();
  }
  // This keeps the remainder from being empty; otherwise the text would end in a comma followed by
  // a brace and could not be decoded.
  if (!rest.contains("user_id")) rest["user_id"] = nb::none();
  // The remainder's opening brace is cut off because the prefix supplies one. For source s1,
  // application a and user u1, {"agent_id":null,"user_id":"u1"} follows the prefix to give
  // {"source_id":"s1","app_id":"a","agent_id":null,"user_id":"u1"}.
  std::string tail = host::utf8(compact_json(rest)).substr(1);
  return build_owner_app_prefix(get(members, "source_id"), get(members, "app_id")) +
         nb::str(tail.c_str());
}

nb::object build_owner_entry_for(nb::handle source_id, nb::handle app_id, nb::handle user_id,
                                 nb::handle agent_id, nb::handle collection,
                                 nb::handle properties) {
  return build_owner_entry(
      owner_entry_members(source_id, app_id, user_id, agent_id, collection, properties));
}

// Gives the entries an older record should carry. A record already in the current shape gives an
// empty list, which means nothing to convert, not that it has no owners.
nb::list build_adopted_owner_entries(nb::handle metadata) {
  nb::list out;
  if (has_owner_entries(metadata)) return out;
  for (nb::handle members : legacy_owner_entries(metadata)) out.append(build_owner_entry(members));
  return out;
}

nb::list extract_owner_source_ids(nb::handle metadata) {
  if (!has_owner_entries(metadata)) return legacy_source_ids(metadata);
  nb::list out;
  for (nb::handle entry : decoded_owner_entries(metadata)) out.append(get(entry, "source_id"));
  // A source has one entry per application, so the same source can come up several times and is
  // reduced to one.
  return unique_strings(out);
}

nb::list extract_owner_identity_keys(nb::handle metadata) {
  if (!has_owner_entries(metadata)) return legacy_identity_keys(metadata);
  nb::list out;
  for (nb::handle entry : decoded_owner_entries(metadata)) {
    // The application is not part of an identity key, so entries of one source that differ only by
    // application become one key.
    out.append(build_identity_key(get(entry, "source_id"), get(entry, "user_id"),
                                  get(entry, "agent_id"), get(entry, "collection")));
  }
  return unique_strings(out);
}

nb::object decoded_entry(nb::handle entry) {
  nb::object decoded;
  try {
    decoded = host::cached_attr("json", "loads")(entry);
  } catch (nb::python_error& e) {
    // Text that is not JSON gives None, as does JSON that is not an object. An entry that is not
    // text raises a TypeError, which is passed on.
    if (!e.matches(PyExc_ValueError)) throw;
    return nb::none();
  }
  return PyDict_Check(decoded.ptr()) ? decoded : nb::none();
}

nb::list extract_owner_app_keys(nb::handle metadata) {
  if (!has_owner_entries(metadata)) return legacy_app_keys(metadata);
  nb::list out;
  for (nb::handle entry : decoded_owner_entries(metadata)) {
    nb::object key = build_app_owner_key(get(entry, "app_id"), get(entry, "source_id"));
    // An entry without an application adds no key, so fewer keys than owners is normal.
    if (!key.is_none()) out.append(key);
  }
  return unique_strings(out);
}

nb::object enrich(nb::handle record, nb::handle contribution) {
  nb::dict metadata = properties_copy(record.attr("metadata"));
  merge_into(metadata, contribution.attr("metadata"));
  // The owner fields are set after the merge, so values under the same keys in the contribution's
  // metadata cannot replace the actual source, user and agent.
  metadata[k::KG_SOURCE_ID_METADATA_KEY] = contribution.attr("source_id");
  metadata[k::KG_USER_ID_METADATA_KEY] = contribution.attr("user_id");
  metadata[k::KG_AGENT_ID_METADATA_KEY] = contribution.attr("agent_id");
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

nb::list remove_identity_key(nb::handle metadata, nb::handle source_id) {
  nb::list out;
  for (nb::handle key : extract_owner_identity_keys(metadata)) {
    nb::object parsed = safe_parse_identity_key(key);
    // A key that cannot be parsed is dropped along with the leaving source's keys, so the result
    // may be shorter than the owner list from remove_source_id.
    if (parsed.is_none()) continue;
    if (equal(nb::borrow<nb::tuple>(parsed)[0], source_id)) continue;
    out.append(key);
  }
  return out;
}

// The first readable key becomes the primary owner. All three parameters are present even when no
// key is readable, in which case they stay None.
nb::dict build_primary_owner_query_parameters(nb::handle owner_identity_keys) {
  nb::dict out;
  out["primary_source_id"] = nb::none();
  out["primary_user_id"] = nb::none();
  out["primary_agent_id"] = nb::none();
  for (nb::handle key : owner_identity_keys) {
    nb::object parsed = safe_parse_identity_key(key);
    if (parsed.is_none()) continue;
    nb::tuple triple = nb::borrow<nb::tuple>(parsed);
    // The parser gives "" for a key without a source; it is turned back into None so that no empty
    // source is recorded as the primary.
    out["primary_source_id"] = host::truthy(triple[0]) ? nb::object(triple[0]) : nb::none();
    out["primary_user_id"] = triple[1];
    out["primary_agent_id"] = triple[2];
    break;
  }
  return out;
}

nb::dict extract_owner_properties(nb::handle metadata) {
  if (!has_owner_entries(metadata)) return legacy_owner_properties(metadata);
  nb::dict out;
  for (nb::handle entry : decoded_owner_entries(metadata)) {
    nb::object properties = get(entry, "properties");
    // Entries of one source are folded into one set of properties, and the last entry that has any
    // wins.
    if (PyDict_Check(properties.ptr())) out[get(entry, "source_id")] = properties;
  }
  return out;
}

// Keys mapped to None mark properties to clear, as opposed to absent keys, which say nothing about
// them.
nb::dict build_ownerless_properties() {
  nb::dict out;
  for (const char* key : kEnrichmentKeys) out[key] = nb::none();
  return out;
}

// Maps each remaining owner to the property changes that apply when source_id leaves. If s1 wrote
// x=1 and leaves while s2 wrote y=2, s2 gets y=2 with x and the enrichment keys set to None.
nb::dict build_restored_properties(nb::handle metadata, nb::handle source_id) {
  nb::dict written = extract_owner_properties(metadata);
  nb::dict cleared = build_ownerless_properties();
  // The keys of every owner are gathered, the leaving one's included, so a value that another
  // source wrote does not linger under the restored owner.
  for (nb::handle properties : written.values()) {
    for (nb::handle key : properties.attr("keys")()) cleared[key] = nb::none();
  }
  nb::object primary = host::is_mapping(metadata) ? get(metadata, k::KG_SOURCE_ID_METADATA_KEY)
                                                  : nb::none();
  const bool leaving_was_primary = equal(primary, source_id);
  nb::dict out;
  for (nb::handle owner : remove_source_id(metadata, source_id)) {
    nb::dict restored;
    if (written.contains(owner)) {
      // Clearing goes first and the owner's own values second; in the other order its values would
      // be wiped.
      restored.update(cleared);
      restored.update(nb::object(written[owner]));
    } else if (leaving_was_primary) {
      // An owner from before these entries: what it wrote is unknown, what the leaving one
      // wrote over it is not kept.
      restored.update(build_ownerless_properties());
    }
    // The result is empty for an owner with no recorded properties when the leaving source was not
    // the primary: nothing on the record needs to change then.
    out[owner] = restored;
  }
  return out;
}

// Covers the bookkeeping keys of both record shapes and the primary owner's fields, which describe
// who owns a record rather than what an owner wrote on it.
bool is_owner_property(nb::handle key) {
  for (const char* name : {k::KG_OWNERS_METADATA_KEY, kOwnerPropertiesKey,
                           k::KG_OWNER_SOURCE_IDS_METADATA_KEY,
                           k::KG_OWNER_IDENTITY_KEYS_METADATA_KEY, kAppOwnerKeysKey,
                           k::KG_SOURCE_ID_METADATA_KEY, k::KG_USER_ID_METADATA_KEY,
                           k::KG_AGENT_ID_METADATA_KEY}) {
    if (host::text_equals(key, name)) return true;
  }
  return false;
}

// Same order as build_relationship_key_from_record: source, type, target. Keys of edges and of
// stored relationships can be compared only while the two agree, and only once the edge carries
// storage ids.
nb::tuple build_edge_key(nb::handle edge) {
  return nb::make_tuple(edge.attr("source_id"), edge.attr("type"), edge.attr("target_id"));
}

// Any falsy value gives empty text, so a missing field in a query record still yields a usable key
// member instead of None.
nb::object text_or_empty(nb::handle value) {
  return host::truthy(value) ? host::to_text(value) : nb::str("");
}

nb::tuple build_relationship_key_from_record(nb::handle record) {
  return nb::make_tuple(text_or_empty(get(record, "source_id")), text_or_empty(get(record, "type")),
                        text_or_empty(get(record, "target_id")));
}

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
