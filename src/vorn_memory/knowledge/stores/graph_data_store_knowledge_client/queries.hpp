// The Cypher the knowledge client runs through a graph store's raw query operation, and the plain
// rules of storage identifiers. Values always travel as parameters; no query text comes from data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

enum class Query {
  FetchExistingNodes,
  FetchExistingRelationships,
  FetchContributionNodes,
  FetchContributionRelationships,
  MergeNodeOwners,
  MergeRelationshipOwners,
  DetachNodeOwner,
  DetachRelationshipOwner,
  AdoptLegacyNodes,
};
inline constexpr Query kAllQueries[] = {
    Query::FetchExistingNodes,     Query::FetchExistingRelationships,
    Query::FetchContributionNodes, Query::FetchContributionRelationships,
    Query::MergeNodeOwners,        Query::MergeRelationshipOwners,
    Query::DetachNodeOwner,        Query::DetachRelationshipOwner,
    Query::AdoptLegacyNodes};

inline constexpr const char* kAppIdFilterPlaceholder = "__APP_ID_FILTER_CLAUSE__";
// A record shared by several applications keeps one owner entry per source, naming its
// application, so a delete scoped to one application finds exactly the records that
// application's row owns. Records written before the entries keep per-application owner keys, or,
// older still, only the last writer's app_id.
inline constexpr const char* kNodeAppIdFilterClause =
    "  AND (any(x IN coalesce(n.kg_owners, []) WHERE x STARTS WITH $owner_app_prefix)\n"
    "       OR $app_owner_key IN coalesce(n.kg_owner_app_keys, [])\n"
    "       OR (n.kg_owners IS NULL AND n.kg_owner_app_keys IS NULL AND n.app_id = $app_id))";
inline constexpr const char* kRelationshipAppIdFilterClause =
    "  AND (any(x IN coalesce(r.kg_owners, []) WHERE x STARTS WITH $owner_app_prefix)\n"
    "       OR $app_owner_key IN coalesce(r.kg_owner_app_keys, [])\n"
    "       OR (r.kg_owners IS NULL AND r.kg_owner_app_keys IS NULL AND r.app_id = $app_id))";

std::string query_template(Query q);
bool query_matches_relationship(Query q);
// Only the reads of what one source owns can be narrowed to an application.
bool query_takes_app_filter(Query q);
// The template with its placeholder replaced by the empty text or by its application filter.
std::string query_text(Query q, bool with_app_id);
// The host name of the query's constants, e.g. "_MERGE_NODE_OWNERS".
const char* query_constant_name(Query q);

// A case-folded fragment reduced to [a-z0-9] runs joined by "-" (empty when nothing is left).
std::string collapse_storage_fragment(std::string_view folded);
// Whether a user fragment can stand for the user id alone: the collapsed text spells the exact id.
// Otherwise two ids (a.b@x and a_b@x, Zoë and Zoé) could share one user scope.
bool fragment_spells_exactly(std::string_view fragment, std::string_view exact_id);
// The user fragment of an id whose collapsed text lost something: collapsed text, "_" and a short
// hash of the exact id ("_" and the hash alone when nothing was left, or no id was given). "_"
// never occurs in a collapsed fragment, so no exact id spells it.
std::string disambiguated_fragment(std::string_view collapsed, std::string_view hash_prefix);
// The fragment of an entity name or a node type: its collapsed text (one entity or type written in
// another case or with other separators is one), or, when nothing is spellable, "_" and the hash,
// marked like a lossy user id since a bare hash is also the collapsed text of the text spelling it.
std::string entity_name_fragment(std::string_view collapsed, std::string_view hash_prefix);
// An id a node may have had before fragments with nothing spellable were marked: the mark dropped
// from any of the user, node-type and entity-name fragments. `name_unmarked` says the name's mark
// was dropped (that old id was also the id of the entity whose name is the hash), `type_unmarked`
// the type's (it was also the id of the same name under the type that spells the hash).
struct LegacyStorageId {
  std::string id;
  bool name_unmarked;
  bool type_unmarked = false;
};
std::vector<LegacyStorageId> legacy_storage_ids(std::string_view storage_id);
// "memory:<user fragment>:<type fragment>:" — what an already scoped storage id starts with.
std::string storage_id_scope_prefix(std::string_view user_fragment,
                                    std::string_view type_fragment);

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
