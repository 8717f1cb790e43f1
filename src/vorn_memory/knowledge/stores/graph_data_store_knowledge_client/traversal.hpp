// Traversal records of a graph store turned into knowledge facts, and the owner and metadata scope
// a fact must match to be returned.
#pragma once

#include <string>

#include "host/common.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

std::string build_fact_signature(nb::handle fact);
nb::dict build_traversal_node_lookup(nb::handle nodes);
nb::object resolve_traversal_node_display_name(nb::handle record);
nb::object relationship_record_to_fact(nb::handle relationship, nb::handle node_lookup,
                                       nb::handle seed);
nb::object node_record_to_fact(nb::handle record, nb::handle seed);
nb::list traversal_result_to_facts(nb::handle seed, nb::handle traversal_result);

bool fact_matches_user_scope(nb::handle fact_metadata, nb::handle user_id);
bool fact_matches_agent_scope(nb::handle fact_metadata, nb::handle agent_id);
bool metadata_matches(nb::handle fact_metadata, nb::handle metadata);
nb::list filter_facts(nb::handle facts, nb::handle user_id, nb::handle agent_id,
                      nb::handle metadata, nb::handle collection = nb::none());

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
