#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/queries.hpp"

#include <string>

#include "vorn_memory/knowledge/constants.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

namespace {

struct TemplateText {
  const char* head;
  const char* tail;
  bool relationship;
  bool app_filter;
  const char* name;
};

// A record's owners are one entry per source (kg_owners), read and written under the record's
// write lock (taken by the SET before any read) and computed in the database, so two clients, or
// two processes, writing one record never lose each other's owners; a write replaces its source's
// entry as a whole, a removal drops it in one step. A record from before the entries (parallel
// owner lists) takes the entries the caller built from what it read, and loses the old lists; a
// record with neither lists nor a primary owner was made anew since the caller read it (its
// predecessor deleted with its last owner), and the owners read from the predecessor are gone.
// A record another transaction deleted while this one waited for its lock still takes the writes
// (Neo4j reports them done), so the record is looked up again once locked: gone, the statement
// changes nothing and reports nothing updated, and the caller writes the record anew.
#define KG_LOCKED_OWNERS(v, alive, owners)                                                   \
  "SET " v ".kg_owner_lock = true\nREMOVE " v ".kg_owner_lock\n"                             \
  "WITH " v " WHERE EXISTS { MATCH " alive " WHERE elementId(alive) = elementId(" v ") }\n" \
  "WITH " v ",\n     " owners "\n"
#define KG_STORED_OWNERS(v)                                                          \
  "coalesce(" v ".kg_owners, CASE WHEN " v ".kg_source_id IS NULL AND "              \
  v ".kg_owner_source_ids IS NULL THEN [] ELSE $adopted_owners END)"
#define KG_OTHER_OWNERS(v) "[x IN " KG_STORED_OWNERS(v) " WHERE NOT x STARTS WITH $owner_prefix]"
#define KG_DROP_OLD_OWNER_LISTS(v)                                                    \
  "REMOVE " v ".kg_owner_source_ids, " v ".kg_owner_identity_keys, " v ".kg_owner_app_keys,\n" \
  "       " v ".kg_owner_properties\n"
// The primary's own properties once the removal is done (each entry keeps what its owner wrote,
// so the record never shows the text of the one that left); nothing to restore for an owner the
// caller did not read (an owner that arrived since wrote its own properties last). Stale: the
// primary is one the caller did not read, or none is left although owners are, because the owner
// the caller proposed left meanwhile (another removal landed after this caller's read); the
// caller reads the record again and retries.
#define KG_RESTORE_AFTER_REMOVAL(v)                                                        \
  "SET " v " += CASE WHEN size(ids) = 0 THEN $ownerless_properties\n"                     \
  "        WHEN " v ".kg_source_id IN keys($restored_properties)\n"                        \
  "        THEN $restored_properties[" v ".kg_source_id] ELSE {} END\n"                    \
  "WITH " v ", ids, size(ids) > 0 AND CASE WHEN " v ".kg_source_id IS NULL\n"           \
  "     THEN $primary_source_id IS NOT NULL\n"                                          \
  "     ELSE NOT " v ".kg_source_id IN keys($restored_properties) END AS stale\n"
#define KG_MERGE_OWNERS(v, alive)                                                               \
  KG_LOCKED_OWNERS(v, alive, KG_OTHER_OWNERS(v) " AS others")                                  \
  "SET " v ".kg_owners = others + $owner_entry,\n"                                              \
  "    " v ".kg_source_id = $primary_source_id,\n"                                              \
  "    " v ".kg_user_id = $primary_user_id,\n"                                                  \
  "    " v ".kg_agent_id = $primary_agent_id,\n"                                                \
  "    " v " += $properties\n"                                                                 \
  KG_DROP_OLD_OWNER_LISTS(v)                                                                    \
  "RETURN count(" v ") AS updated\n"
// The primary owner after a removal: the first remaining owner the caller read, while it still
// owns the record; else the current primary while it still owns it (an owner the caller read and
// that left meanwhile does not), or when it arrived after the caller's read; nobody when nobody
// is left.
#define KG_PRIMARY_AFTER_REMOVAL(v, field, proposed)                                        \
  "    " v "." field " = CASE WHEN size(ids) = 0 THEN null\n"                               \
  "        WHEN any(x IN ids WHERE x STARTS WITH $primary_prefix) THEN $" proposed "\n"       \
  "        WHEN " v ".kg_source_id IN keys($owner_prefixes)\n"                               \
  "             AND any(x IN ids WHERE x STARTS WITH $owner_prefixes[" v ".kg_source_id])\n" \
  "        THEN " v "." field "\n"                                                          \
  "        WHEN " v ".kg_source_id <> $owner_source_id\n"                                   \
  "             AND NOT " v ".kg_source_id IN keys($owner_prefixes) THEN " v "." field "\n"  \
  "        ELSE null END"
#define KG_NODE_ALIVE "(alive)"
#define KG_RELATIONSHIP_ALIVE "()-[alive]->()"
#define KG_DETACH_OWNER(v, alive)                                                               \
  KG_LOCKED_OWNERS(v, alive, KG_OTHER_OWNERS(v) " AS ids")                                     \
  "SET " v ".kg_owners = ids,\n"                                                                \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_user_id", "primary_user_id") ",\n"                            \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_agent_id", "primary_agent_id") ",\n"                          \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_source_id", "primary_source_id") "\n"                       \
  KG_DROP_OLD_OWNER_LISTS(v)                                                                    \
  KG_RESTORE_AFTER_REMOVAL(v)

constexpr const char* kNodeById =
    "\nMATCH (n {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n";
constexpr const char* kRelationshipByKey =
    "\nMATCH (a {id: $source_id})-[r]->(b {id: $target_id})\n"
    "WHERE type(r) = $relation_type\n  AND r.graph_namespace = $graph_namespace\n";

TemplateText template_parts(Query q) {
  switch (q) {
    case Query::FetchExistingNodes:
      return {"\nUNWIND $node_ids AS node_id\nMATCH (n {id: node_id})\n"
              "WHERE n.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT n.id AS id, properties(n) AS properties\n", false, false,
              "_FETCH_EXISTING_NODES"};
    case Query::FetchExistingRelationships:
      return {"\nUNWIND $relationships AS relationship\n"
              "MATCH (a {id: relationship.source_id})-[r]->(b {id: relationship.target_id})\n"
              "WHERE type(r) = relationship.type\n"
              "  AND r.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT\n    a.id AS source_id,\n    type(r) AS type,\n"
              "    b.id AS target_id,\n    properties(r) AS properties\n",
              true, false, "_FETCH_EXISTING_RELATIONSHIPS"};
    case Query::FetchContributionNodes:
      return {"\nMATCH (n)\n"
              "WHERE (any(x IN coalesce(n.kg_owners, []) WHERE x STARTS WITH $owner_prefix)\n"
              "   OR $source_id IN coalesce(n.kg_owner_source_ids, [])\n"
              "   OR n.kg_source_id = $source_id)\n"
              "  AND n.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT n.id AS id, properties(n) AS properties\n", false, true,
              "_FETCH_CONTRIBUTION_NODES"};
    case Query::FetchContributionRelationships:
      return {"\nMATCH (a)-[r]->(b)\n"
              "WHERE (any(x IN coalesce(r.kg_owners, []) WHERE x STARTS WITH $owner_prefix)\n"
              "   OR $source_id IN coalesce(r.kg_owner_source_ids, [])\n"
              "   OR r.kg_source_id = $source_id)\n"
              "  AND r.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT\n    a.id AS source_id,\n    type(r) AS type,\n"
              "    b.id AS target_id,\n    properties(r) AS properties\n",
              true, true, "_FETCH_CONTRIBUTION_RELATIONSHIPS"};
    case Query::MergeNodeOwners:
      return {kNodeById, "\n" KG_MERGE_OWNERS("n", KG_NODE_ALIVE), false, false,
              "_MERGE_NODE_OWNERS"};
    case Query::MergeRelationshipOwners:
      return {kRelationshipByKey, "\n" KG_MERGE_OWNERS("r", KG_RELATIONSHIP_ALIVE), true, false,
              "_MERGE_RELATIONSHIP_OWNERS"};
    case Query::DetachNodeOwner:
      // A node nobody owns any more is deleted, unless a relationship still holds it.
      return {kNodeById,
              "\n" KG_DETACH_OWNER("n", KG_NODE_ALIVE)
              "WITH n, stale, size(ids) = 0 AND NOT (n)--() AS orphan\n"
              "FOREACH (ignored IN CASE WHEN orphan THEN [1] ELSE [] END | DELETE n)\n"
              "RETURN count(*) AS updated, sum(CASE WHEN orphan THEN 1 ELSE 0 END) AS deleted,\n"
              "       sum(CASE WHEN stale THEN 1 ELSE 0 END) AS stale\n",
              false, false, "_DETACH_NODE_OWNER"};
    case Query::DetachRelationshipOwner:
      return {kRelationshipByKey,
              "\n" KG_DETACH_OWNER("r", KG_RELATIONSHIP_ALIVE)
              "WITH r, stale, size(ids) = 0 AS ownerless\n"
              "FOREACH (ignored IN CASE WHEN ownerless THEN [1] ELSE [] END | DELETE r)\n"
              "RETURN count(*) AS updated, sum(CASE WHEN ownerless THEN 1 ELSE 0 END) AS deleted,\n"
              "       sum(CASE WHEN stale THEN 1 ELSE 0 END) AS stale\n",
              true, false, "_DETACH_RELATIONSHIP_OWNER"};
    case Query::AdoptLegacyNodes:
      // A node written under the bare-hash form of its user's, its type's or its name's fragment
      // takes its current id, once, when nothing holds that id yet and only that user owns it (the
      // bare hash was also the exact id of another user); under a bare name hash, only when it
      // shows the same name (it was also the id of the entity named by the hash); under a bare
      // type hash, only when it carries the type (it was also the id of the type spelling it).
      return {"\nUNWIND $renames AS rename\nMATCH (n {id: rename.legacy_id})\n"
              "WHERE n.graph_namespace = $graph_namespace\n",
              "\n  AND (rename.name IS NULL OR n.name = rename.name)\n"
              "  AND (rename.label IS NULL OR rename.label IN labels(n))\n"
              "  AND coalesce(n.kg_user_id, '') IN $user_ids\n"
              "  AND all(key IN coalesce(n.kg_owner_identity_keys, []) +\n"
              "                 coalesce(n.kg_owners, [])\n"
              "          WHERE any(suffix IN $identity_key_suffixes WHERE key ENDS WITH suffix))\n"
              "  AND NOT EXISTS { MATCH (taken {id: rename.id}) }\n"
              "SET n.id = rename.id\n"
              "RETURN count(n) AS renamed\n",
              false, false, "_ADOPT_LEGACY_NODES"};
  }
  return {"", "", false, false, ""};
}

#undef KG_LOCKED_OWNERS
#undef KG_STORED_OWNERS
#undef KG_OTHER_OWNERS
#undef KG_DROP_OLD_OWNER_LISTS
#undef KG_MERGE_OWNERS
#undef KG_PRIMARY_AFTER_REMOVAL
#undef KG_DETACH_OWNER
#undef KG_NODE_ALIVE
#undef KG_RELATIONSHIP_ALIVE
#undef KG_RESTORE_AFTER_REMOVAL

}  // namespace

std::string query_template(Query q) {
  TemplateText t = template_parts(q);
  return std::string(t.head) + kAppIdFilterPlaceholder + t.tail;
}

bool query_matches_relationship(Query q) { return template_parts(q).relationship; }

bool query_takes_app_filter(Query q) { return template_parts(q).app_filter; }

const char* query_constant_name(Query q) { return template_parts(q).name; }

std::string query_text(Query q, bool with_app_id) {
  TemplateText t = template_parts(q);
  const char* clause = !(with_app_id && t.app_filter)
                           ? ""
                           : (t.relationship ? kRelationshipAppIdFilterClause
                                             : kNodeAppIdFilterClause);
  return std::string(t.head) + clause + t.tail;
}

std::string collapse_storage_fragment(std::string_view folded) {
  std::string out;
  bool pending_separator = false;
  for (char c : folded) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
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

bool fragment_spells_exactly(std::string_view fragment, std::string_view exact_id) {
  return !fragment.empty() && fragment == exact_id;
}

std::string disambiguated_fragment(std::string_view collapsed, std::string_view hash_prefix) {
  std::string out(collapsed);
  out += '_';
  out += hash_prefix;
  return out;
}

std::string entity_name_fragment(std::string_view collapsed, std::string_view hash_prefix) {
  if (!collapsed.empty()) return std::string(collapsed);
  return disambiguated_fragment("", hash_prefix);
}

namespace {

// "_" and a hash: the only marked fragment with nothing spellable.
bool bare_hash_marked(std::string_view fragment) {
  if (fragment.size() < 2 || fragment[0] != '_') return false;
  for (char c : fragment.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::vector<LegacyStorageId> legacy_storage_ids(std::string_view storage_id) {
  const std::string_view delimiter = constants::KG_STORAGE_ID_DELIMITER;
  std::string prefix = std::string(constants::KG_STORAGE_ID_PREFIX) + std::string(delimiter);
  if (!storage_id.starts_with(prefix)) return {};
  std::string_view rest = storage_id.substr(prefix.size());
  const size_t user_end = rest.find(delimiter);
  if (user_end == std::string_view::npos) return {};
  const size_t type_start = user_end + delimiter.size();
  const size_t type_end = rest.find(delimiter, type_start);
  if (type_end == std::string_view::npos) return {};
  std::string_view user = rest.substr(0, user_end);
  std::string_view type = rest.substr(type_start, type_end - type_start);
  std::string_view name = rest.substr(type_end + delimiter.size());
  const bool user_marked = bare_hash_marked(user);
  const bool type_marked = bare_hash_marked(type);
  const bool name_marked = bare_hash_marked(name);
  std::vector<LegacyStorageId> out;
  for (int drop_user = 0; drop_user <= (user_marked ? 1 : 0); ++drop_user) {
    for (int drop_type = 0; drop_type <= (type_marked ? 1 : 0); ++drop_type) {
      for (int drop_name = 0; drop_name <= (name_marked ? 1 : 0); ++drop_name) {
        if (!drop_user && !drop_type && !drop_name) continue;
        std::string id = prefix;
        id += drop_user ? user.substr(1) : user;
        id += delimiter;
        id += drop_type ? type.substr(1) : type;
        id += delimiter;
        id += drop_name ? name.substr(1) : name;
        out.push_back({std::move(id), drop_name == 1, drop_type == 1});
      }
    }
  }
  return out;
}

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

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
