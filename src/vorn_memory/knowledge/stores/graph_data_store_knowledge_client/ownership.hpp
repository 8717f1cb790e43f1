// Storage identifiers, owner identity keys, owner lists and property sanitising of the knowledge
// client: pure rules over host records, shared by its write, delete and traversal paths.
#pragma once

#include <string>

#include "host/common.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

// One-line JSON with sorted keys, ASCII only, and the text form of values JSON lacks.
std::string sorted_json_text(nb::handle value);
// SHA-256 hex digest of a record's sorted JSON text.
std::string hash_record(nb::handle record);
nb::object logger();

// -- properties --
nb::object sanitize_property_value(nb::handle value);
nb::dict sanitize_properties(nb::handle properties);
nb::dict properties_copy(nb::handle value);

// -- identity keys --
// The owner's identity: its source, user and agent, and the memory collection it belongs to when
// known (keys written before collections were recorded have none).
nb::object build_identity_key(nb::handle source_id, nb::handle user_id, nb::handle agent_id,
                              nb::handle collection = nb::none());
// Whether an owner identity key belongs to `collection`: always without a wanted collection, and
// for a key that records none (its collection is unknown, so it stays readable as before).
bool identity_key_in_collection(nb::handle identity_key, nb::handle collection);
// Whether an owner identity key was recorded under exactly `collection`; without a collection (None
// or empty), whether it records none.
bool identity_key_recorded_in(nb::handle identity_key, nb::handle collection);
// The text an owner key or entry holds when it names `collection` at its top level
// (`"collection":"name"`), for a query that narrows owner keys to one collection on the server.
nb::object collection_member_text(nb::handle collection);
nb::tuple parse_identity_key(nb::handle identity_key);
nb::object safe_parse_identity_key(nb::handle identity_key);
nb::list unique_strings(nb::handle values);
// The entry naming one application's ownership through one source; None without an application.
nb::object build_app_owner_key(nb::handle app_id, nb::handle source_id);

// -- storage identifiers --
// A node type's or an entity name's fragment: collapsed, or marked when nothing is spellable.
nb::object normalize_storage_fragment(nb::handle value);
nb::object normalize_user_storage_fragment(nb::handle user_id);
bool has_expected_storage_id_scope(nb::handle node_id, nb::handle user_id, nb::handle node_type);
nb::object build_storage_node_id(nb::handle user_id, nb::handle node_type, nb::handle raw_node_id);
nb::object resolve_node_name(nb::handle node);
// The parameters that let the user's nodes stored under a bare-hash user or entity-name fragment
// take their current ids; None when no node of the contribution has such a fragment.
nb::object build_legacy_adoption_parameters(nb::handle nodes, nb::handle user_id);
nb::object resolve_edge_endpoint_node_type(nb::handle raw_node_id, nb::handle edge_metadata,
                                           nb::handle key, nb::handle node_type_by_raw_node_id);
nb::object resolve_storage_node_id_for_edge_endpoint(nb::handle raw_node_id, nb::handle user_id,
                                                     nb::handle storage_id_by_raw_node_id,
                                                     nb::handle node_type_by_raw_node_id,
                                                     nb::handle fallback_node_type);

// -- contribution normalisation --
nb::dict normalize_contribution_metadata(nb::handle metadata);
nb::object normalize_node_for_storage(nb::handle node, nb::handle user_id);
nb::object normalize_edge_for_storage(nb::handle edge, nb::handle user_id,
                                      nb::handle storage_id_by_raw_node_id,
                                      nb::handle node_type_by_raw_node_id);
nb::object normalize_contribution_for_storage(nb::handle contribution);
nb::object resolve_graph_namespace_from_metadata(nb::handle metadata);
nb::object resolve_app_id_from_metadata(nb::handle metadata);
nb::dict build_query_scope_parameters(nb::handle graph_namespace, nb::handle app_id);

// -- owner entries --
// A record keeps one entry per owner source (kg_owners): JSON text starting with the source and
// its application, then its user, agent, collection and the properties it wrote. Records written
// before keep parallel lists; the readers below take either shape.
nb::object build_owner_entry_prefix(nb::handle source_id);
// What the entry of `source_id` under `app_id` starts with (None stands for no application).
nb::object build_owner_app_prefix(nb::handle source_id, nb::handle app_id);
nb::object build_owner_entry_for(nb::handle source_id, nb::handle app_id, nb::handle user_id,
                                 nb::handle agent_id, nb::handle collection,
                                 nb::handle properties);
// The entries an old-shape record's owners take when it is next written; none for a record
// that has entries already.
nb::list build_adopted_owner_entries(nb::handle metadata);
nb::list extract_owner_source_ids(nb::handle metadata);
nb::list extract_owner_identity_keys(nb::handle metadata);
nb::list extract_owner_app_keys(nb::handle metadata);
// An owner entry's JSON object, or None for an entry that is not one.
nb::object decoded_entry(nb::handle entry);
// A copy of the record with the contribution's metadata and provenance (source, user, agent);
// owners are kept apart, in the entries the locked owner write sets.
nb::object enrich(nb::handle record, nb::handle contribution);
nb::list remove_source_id(nb::handle metadata, nb::handle source_id);
nb::list remove_identity_key(nb::handle metadata, nb::handle source_id);
nb::dict build_primary_owner_query_parameters(nb::handle owner_identity_keys);

// -- what each owner wrote --
// The readable entries of a record, as {source id: properties}.
nb::dict extract_owner_properties(nb::handle metadata);
// For each owner left once `source_id` leaves: the properties the record takes when that owner
// becomes its primary (its own, with what only others wrote cleared).
nb::dict build_restored_properties(nb::handle metadata, nb::handle source_id);
// What a record nobody owns any more keeps of its enrichment: nothing.
nb::dict build_ownerless_properties();
// The owner fields a write carries; the client writes them only under the record's lock.
bool is_owner_property(nb::handle key);

nb::tuple build_edge_key(nb::handle edge);
nb::object text_or_empty(nb::handle value);
nb::tuple build_relationship_key_from_record(nb::handle record);

nb::object get(nb::handle mapping, const char* key);
nb::object get(nb::handle mapping, nb::handle key);
nb::object model_copy(nb::handle record, nb::dict update);
void merge_into(nb::dict& target, nb::handle source);

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
