// The knowledge client over a graph data store: graph contributions written, replaced, detached
// and traversed with per-memory ownership on every node and relationship.
#pragma once

#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

inline constexpr const char* kModule =
    "vorn_memory.knowledge.stores.graph_data_store_knowledge_client";

// ---- plain data ------------------------------------------------------------------------------

// The eight graph queries; each has a variant without and with an application-id filter.
enum class Query {
  FetchExistingNodes,
  FetchExistingRelationships,
  FetchContributionNodes,
  FetchContributionRelationships,
  UpdateNodeOwners,
  UpdateRelationshipOwners,
  DeleteRelationshipByKey,
  DeleteOrphanNodeById,
};
inline constexpr const char* kAppIdFilterPlaceholder = "__APP_ID_FILTER_CLAUSE__";
inline constexpr const char* kNodeAppIdFilterClause = "  AND n.app_id = $app_id";
inline constexpr const char* kRelationshipAppIdFilterClause = "  AND r.app_id = $app_id";

std::string query_template(Query q);
bool query_matches_relationship(Query q);
// The template with its placeholder replaced by the empty text or by its application filter.
std::string query_text(Query q, bool with_app_id);

// A case-folded fragment reduced to [a-z0-9] runs joined by "-" (empty when nothing is left).
std::string collapse_storage_fragment(std::string_view folded);
// "memory:<user fragment>:<type fragment>:" — what an already scoped storage id starts with.
std::string storage_id_scope_prefix(std::string_view user_fragment,
                                    std::string_view type_fragment);

// ---- host helpers shared with the extractor -----------------------------------------------------

// One-line JSON with sorted keys, ASCII only, and the text form of values JSON lacks.
std::string sorted_json_text(nb::handle value);
// SHA-256 hex digest of a record's sorted JSON text.
std::string hash_record(nb::handle record);

void bind(nb::module_& m);
// The package vorn_memory.knowledge.stores.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
