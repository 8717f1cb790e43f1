/*
 * Turns the node and relationship records of a graph traversal into KnowledgeFact objects, and
 * separately narrows a list of facts to what a given user, agent, application and collection may
 * read. Conversion starts in traversal_result_to_facts, which indexes the nodes by id and builds
 * facts through make_fact; that copies the record's properties into the fact's metadata.
 * filter_facts later judges ownership from that same metadata, so the owner fields must survive
 * the copy under their stored names. Facts that carry owner data are served as trimmed copies, not
 * as the objects passed in.
 */
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/traversal.hpp"

#include <initializer_list>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/ownership.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

namespace {

using namespace nb::literals;
namespace k = constants;

constexpr const char* kDefaultRelationType = "RELATED_TO";

// Python's own equality, so 1 matches 1.0 but not "1". A comparison that raises returns -1 with
// the Python error already set, and python_error carries it on instead of letting it pass as "not
// equal".
bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object fold(nb::handle text) { return host::casefold(host::strip(text)); }

nb::list list_of(std::initializer_list<nb::handle> values) {
  nb::list out;
  for (nb::handle v : values) out.append(v);
  return out;
}

nb::object make_fact(nb::handle record, nb::handle seed, nb::object fact_id, nb::object text,
                     nb::list entities, nb::list relations, nb::list path) {
  // The record's properties go in first, so a property that shares a name with one of the keys
  // written below is overwritten by the value set here.
  nb::dict metadata = properties_copy(get(record, "properties"));
  // A deep copy, so later changes to the traversal's record do not reach the fact.
  metadata[k::KG_RAW_RECORD_METADATA_KEY] = host::deepcopy(record);
  metadata[k::KG_SOURCE_KIND_METADATA_KEY] = k::KG_SOURCE_KIND_VALUE;
  metadata[k::KG_FACT_ID_METADATA_KEY] = fact_id;
  metadata[k::KG_ENTITIES_METADATA_KEY] = nb::list(entities);
  metadata[k::KG_RELATIONS_METADATA_KEY] = nb::list(relations);
  metadata[k::KG_PATH_METADATA_KEY] = nb::list(path);
  metadata[k::KG_SEED_TEXT_METADATA_KEY] = seed.attr("seed_text");
  metadata[k::KG_SEED_SOURCE_METADATA_KEY] = seed.attr("source");
  return host::import_attr("vorn_memory.knowledge.models.schema", "KnowledgeFact")(
      "fact_id"_a = fact_id, "text"_a = text, "score"_a = k::DEFAULT_KNOWLEDGE_SCORE,
      "entities"_a = entities, "relations"_a = relations, "path"_a = path,
      "metadata"_a = metadata);
}

// `member` indexes the parsed identity tuple: 0 is the source id, 1 the user, 2 the agent. One
// matching owner is enough.
bool fact_matches_owner_scope(nb::handle fact_metadata, nb::handle wanted, size_t member,
                              const char* primary_key) {
  nb::list keys = extract_owner_identity_keys(fact_metadata);
  // The single primary field counts only when the record lists no identity keys. Once keys exist
  // they decide alone, even if none of them can be parsed, in which case the result is false.
  if (nb::len(keys) == 0) {
    nb::object primary =
        host::is_mapping(fact_metadata) ? get(fact_metadata, primary_key) : nb::none();
    return equal(primary, wanted);
  }
  for (nb::handle key : keys) {
    nb::object parsed = safe_parse_identity_key(key);
    if (parsed.is_none()) continue;
    if (equal(nb::borrow<nb::tuple>(parsed)[member], wanted)) return true;
  }
  return false;
}

}  // namespace

// Hashes only text, entities, relations and path, each stripped and casefolded, so facts that
// differ just in id, score, metadata, letter case or outer spaces share a signature. The lists are
// passed on in their given order.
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

nb::dict build_traversal_node_lookup(nb::handle nodes) {
  nb::dict lookup;
  for (nb::handle record : nodes) {
    nb::object id = get(record, "id");
    // Other ids, such as None or an unhashable list, get no entry, so they cannot raise here. When
    // two records share an id, the later one replaces the earlier.
    if (PyLong_Check(id.ptr()) || host::is_text(id)) lookup[id] = record;
  }
  return lookup;
}

// Tries the name property, then the id property, then the record's own id. The first two must be
// truthy, so an empty name or a property id of 0 falls through to the next choice.
nb::object resolve_traversal_node_display_name(nb::handle record) {
  nb::object properties = get(record, "properties");
  if (host::truthy(properties)) {
    nb::object name = get(properties, k::KG_NODE_NAME_METADATA_KEY);
    if (host::truthy(name)) return host::to_text(name);
    nb::object id = get(properties, "id");
    if (host::truthy(id)) return host::to_text(id);
  }
  return host::to_text(get(record, "id"));
}

nb::object relationship_record_to_fact(nb::handle relationship, nb::handle node_lookup,
                                       nb::handle seed) {
  auto endpoint = [&](const char* key) -> nb::object {
    nb::object found = get(node_lookup, get(relationship, key));
    // An endpoint absent from the node records becomes an empty dict, so name resolution runs to
    // its last step instead of working on None.
    return found.is_none() ? nb::object(nb::dict()) : found;
  };
  nb::object start = resolve_traversal_node_display_name(endpoint("start_node"));
  nb::object end = resolve_traversal_node_display_name(endpoint("end_node"));
  nb::object type_value = get(relationship, "type");
  nb::object relation =
      host::truthy(type_value) ? host::to_text(type_value) : nb::str(kDefaultRelationType);
  nb::object id = get(relationship, "id");
  // A missing, empty or zero id is replaced by a hash of the whole relationship record.
  nb::object fact_id =
      host::truthy(id) ? host::to_text(id) : nb::str(hash_record(relationship).c_str());
  // Concatenated as host text: names may hold any code point.
  nb::object text = start + nb::str(" -[") + relation + nb::str("]-> ") + end;
  return make_fact(relationship, seed, fact_id, text, list_of({start, end}), list_of({relation}),
                   list_of({start, relation, end}));
}

nb::object node_record_to_fact(nb::handle record, nb::handle seed) {
  nb::object name = resolve_traversal_node_display_name(record);
  nb::object id = get(record, "id");
  nb::object id_text = host::truthy(id) ? nb::object(host::to_text(id))
                                        : nb::object(nb::str(hash_record(record).c_str()));
  // The prefix keeps node and relationship ids apart: id 7 gives "node:7" here but "7" for a
  // relationship.
  nb::object fact_id = nb::str("node:") + id_text;
  return make_fact(record, seed, fact_id, name, list_of({name}), nb::list(), list_of({name}));
}

nb::list traversal_result_to_facts(nb::handle seed, nb::handle traversal_result) {
  // Building a list accepts any iterable, such as a tuple, and lets the length be checked before
  // indexing.
  nb::list items(traversal_result);
  if (nb::len(items) != 2) {
    host::raise_value_error(
        "traversal_result must hold exactly two items: node records and relationship records");
  }
  nb::object nodes = items[0], relationships = items[1];
  nb::dict lookup = build_traversal_node_lookup(nodes);
  nb::list facts;
  // Nodes become facts of their own only when there are no relationships. With even one
  // relationship, a node that no relationship touches yields no fact.
  if (host::truthy(relationships)) {
    for (nb::handle r : relationships) facts.append(relationship_record_to_fact(r, lookup, seed));
  } else {
    for (nb::handle n : nodes) facts.append(node_record_to_fact(n, seed));
  }
  return facts;
}

bool fact_matches_user_scope(nb::handle fact_metadata, nb::handle user_id) {
  return fact_matches_owner_scope(fact_metadata, user_id, 1, k::KG_USER_ID_METADATA_KEY);
}

bool fact_matches_agent_scope(nb::handle fact_metadata, nb::handle agent_id) {
  return fact_matches_owner_scope(fact_metadata, agent_id, 2, k::KG_AGENT_ID_METADATA_KEY);
}

namespace {

bool is_app_key(nb::handle key) { return host::text_equals(key, k::KG_APP_ID_METADATA_KEY); }

// Whether an owner entry names the application (through `source`, when one is given). A record
// shared by applications is read by each through its own entries, never through the app_id of
// whoever wrote it last.
bool app_owns(nb::handle fact_metadata, nb::handle app_id, nb::handle source) {
  for (nb::handle key : extract_owner_app_keys(fact_metadata)) {
    nb::object decoded = decoded_entry(key);
    if (decoded.is_none() || !equal(get(decoded, "app_id"), app_id)) continue;
    // An invalid handle means "any source"; it differs from Python's None, which would be compared
    // like a normal value.
    if (!source.is_valid() || equal(get(decoded, "source_id"), source)) return true;
  }
  return false;
}

bool pair_matches(nb::handle fact_metadata, nb::handle key, nb::handle value) {
  // The plain stored app_id is compared only when the record has no application entries at all.
  if (is_app_key(key) && nb::len(extract_owner_app_keys(fact_metadata)) > 0) {
    return app_owns(fact_metadata, value, nb::handle());
  }
  return equal(get(fact_metadata, key), value);
}

// The first owner of the record within the caller's user, agent, application and metadata, each
// owner judged by what it wrote itself; None when there is none.
nb::object owner_in_scope(nb::handle fact_metadata, nb::handle written, nb::handle user_id,
                          nb::handle agent_id, nb::handle metadata, nb::handle collection) {
  for (nb::handle key : extract_owner_identity_keys(fact_metadata)) {
    if (!identity_key_in_collection(key, collection)) continue;
    nb::object parsed = safe_parse_identity_key(key);
    if (parsed.is_none()) continue;
    nb::tuple owner = nb::borrow<nb::tuple>(parsed);
    if (!user_id.is_none() && !equal(owner[1], user_id)) continue;
    if (!agent_id.is_none() && !equal(owner[2], agent_id)) continue;
    nb::object own = get(written, owner[0]);
    // An owner with an identity key but no entry of its own is judged by the record's shared
    // properties.
    nb::handle properties = own.is_none() ? fact_metadata : nb::handle(own);
    bool in_scope = true;
    if (!metadata.is_none()) {
      for (nb::handle item : metadata.attr("items")()) {
        nb::tuple pair = nb::borrow<nb::tuple>(item);
        // Passing the owner's source id ties the application to this same owner. If s1 belongs to
        // user u1 in app a, and s2 to user u2 in app b, a search for u1 in app b fails: s1 has no
        // entry for b, and s2 has the wrong user.
        in_scope = is_app_key(pair[0]) ? app_owns(fact_metadata, pair[1], owner[0])
                                       : equal(get(properties, pair[0]), pair[1]);
        if (!in_scope) break;
      }
    }
    if (in_scope) return owner[0];
  }
  return nb::none();
}

// What other owners wrote, and who they are, stays in the graph: a fact shows its owners' source
// ids beside what its owner in scope wrote.
nb::dict served_properties(nb::handle stored, nb::handle own) {
  nb::dict out = properties_copy(stored);
  nb::str owners(k::KG_OWNERS_METADATA_KEY);
  if (out.contains(owners)) {
    out[k::KG_OWNER_SOURCE_IDS_METADATA_KEY] = extract_owner_source_ids(stored);
    if (PyDict_DelItem(out.ptr(), owners.ptr()) < 0) throw nb::python_error();
  }
  // This literal must match the property name that the owner queries in graph_queries.cpp write.
  nb::str entries("kg_owner_properties");
  if (out.contains(entries) && PyDict_DelItem(out.ptr(), entries.ptr()) < 0) {
    throw nb::python_error();
  }
  // Applied last, so the chosen owner's values win over the shared ones of the same name.
  if (!own.is_none()) out.update(own);
  return out;
}

// The fact as the owner in scope wrote it: its memory, application and facts, and none of what
// the other owners wrote.
nb::object served_fact(nb::handle fact, nb::handle own) {
  nb::object stored = fact.attr("metadata");
  nb::dict metadata = served_properties(stored, own);
  nb::object raw = get(stored, k::KG_RAW_RECORD_METADATA_KEY);
  // The raw record holds a second set of the properties, so it needs the same trimming, or the
  // owner lists would still be visible through it.
  if (PyDict_Check(raw.ptr())) {
    nb::dict raw_copy = properties_copy(raw);
    raw_copy["properties"] = served_properties(get(raw, "properties"), own);
    metadata[k::KG_RAW_RECORD_METADATA_KEY] = raw_copy;
  }
  nb::dict update;
  update["metadata"] = metadata;
  // model_copy returns a new fact, so the one passed in keeps its full metadata.
  return fact.attr("model_copy")("update"_a = update);
}

}  // namespace

// Every pair must match, so an empty mapping matches any fact. Each pair is tested against the
// record as a whole, not against one chosen owner.
bool metadata_matches(nb::handle fact_metadata, nb::handle metadata) {
  for (nb::handle item : metadata.attr("items")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    if (!pair_matches(fact_metadata, pair[0], pair[1])) return false;
  }
  return true;
}

namespace {

// Whether a record without per-owner entries has an owner the collection may read.
bool any_owner_in_collection(nb::handle fact_metadata, nb::handle collection) {
  nb::list keys = extract_owner_identity_keys(fact_metadata);
  // A record without identity keys cannot be tied to a collection, so it passes here and is left
  // to the user and agent checks on its primary fields.
  if (nb::len(keys) == 0) return true;
  for (nb::handle key : keys) {
    if (identity_key_in_collection(key, collection)) return true;
  }
  return false;
}

}  // namespace

nb::list filter_facts(nb::handle facts, nb::handle user_id, nb::handle agent_id,
                      nb::handle metadata, nb::handle collection) {
  nb::list out;
  // An empty metadata mapping counts as no filter, just like None.
  const bool match_metadata = !metadata.is_none() && host::truthy(metadata);
  for (nb::handle fact : facts) {
    nb::object fact_metadata = fact.attr("metadata");
    nb::dict written = extract_owner_properties(fact_metadata);
    // With per-owner entries, one single owner must meet all the conditions. For owners (u1, a1)
    // and (u2, a2), asking for u1 and a2 finds nobody, and the fact is dropped without trying the
    // record-wide checks below.
    if (nb::len(written) > 0) {
      nb::object owner = owner_in_scope(fact_metadata, written, user_id, agent_id,
                                        match_metadata ? metadata : nb::none(), collection);
      if (!owner.is_none()) out.append(served_fact(fact, get(written, owner)));
      continue;
    }
    if (!any_owner_in_collection(fact_metadata, collection)) continue;
    if (!user_id.is_none() && !fact_matches_user_scope(fact_metadata, user_id)) continue;
    if (!agent_id.is_none() && !fact_matches_agent_scope(fact_metadata, agent_id)) continue;
    if (match_metadata && !metadata_matches(fact_metadata, metadata)) continue;
    // A record can list owners without holding what each one wrote. It is still trimmed, with no
    // owner values laid over it; a fact without the owner list is returned as the same object.
    const bool has_entries = host::is_mapping(fact_metadata) &&
                             host::contains(fact_metadata, k::KG_OWNERS_METADATA_KEY);
    out.append(has_entries ? served_fact(fact, nb::none()) : nb::object(nb::borrow(fact)));
  }
  return out;
}

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
