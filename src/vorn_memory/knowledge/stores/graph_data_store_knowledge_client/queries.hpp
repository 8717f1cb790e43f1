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
  WriteContribution,
  FetchOwnerLedger,
  FetchLedgerRecords,
  ReleaseLedgerRecords,
  DetachNodeOwner,
  DetachRelationshipOwner,
  AdoptLegacyNodes,
  LedgerState,
  CountGraphNodes,
  ScanNodesForLedger,
  WriteLedgers,
  MarkLedgerComplete,
};
inline constexpr Query kAllQueries[] = {
    Query::FetchExistingNodes,   Query::FetchExistingRelationships, Query::WriteContribution,
    Query::FetchOwnerLedger,     Query::FetchLedgerRecords,         Query::ReleaseLedgerRecords,
    Query::DetachNodeOwner,      Query::DetachRelationshipOwner,    Query::AdoptLegacyNodes,
    Query::LedgerState,          Query::CountGraphNodes,            Query::ScanNodesForLedger,
    Query::WriteLedgers,         Query::MarkLedgerComplete};

// The label every graph node carries (its "id" is unique under it), and the label of the one
// ledger node per owner source that lists the records the source wrote, so a delete finds them
// without reading the graph.
inline constexpr const char* kNodeKeyLabel = "GraphNode";
inline constexpr const char* kOwnerLedgerLabel = "GraphOwner";

std::string query_text(Query q);
// Whether the query reads or writes relationships addressed by their key.
bool query_matches_relationship(Query q);
// The host name of the query's constant, e.g. "_WRITE_CONTRIBUTION".
const char* query_constant_name(Query q);
// The idempotent schema statements run before a client's first graph statement: the keys and
// indexes its statements find records by.
const std::vector<std::string>& schema_statements();
// Property names the client's statements read; registered up front, so a fresh database knows
// them before the first record holds them.
const std::vector<std::string>& read_property_names();
// The one-statement traversal from every seed at once, `depth` relationships out (checked by the
// caller: a path length cannot be a parameter).
std::string traversal_query(long depth);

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
