#include "vorn_memory/knowledge/stores/graph_queries.hpp"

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

// Owner lists are read and written under the record's write lock (taken by the SET before any
// read) and computed in the database, so two clients, or two processes, writing one record never
// lose each other's owners. The fallbacks stand for records written before owner lists existed,
// which name a primary owner; a record without one was made anew since the caller read it (its
// predecessor deleted with its last owner), and the owners read from the predecessor are gone.
#define KG_LOCKED_OWNERS(v, ids, keys, apps)                                     \
  "SET " v ".kg_owner_lock = true\nREMOVE " v ".kg_owner_lock\n"                 \
  "WITH " v ",\n"                                                               \
  "     " ids ",\n"                                                             \
  "     " keys ",\n"                                                            \
  "     " apps "\n"
#define KG_STORED(v, list, fallback) \
  "coalesce(" v "." list ", CASE WHEN " v ".kg_source_id IS NULL THEN [] ELSE $" fallback " END)"
// What each owner wrote is kept beside its entry, so that when an owner leaves, the record shows
// what an owner that remains wrote, never the text of the one that left.
#define KG_OTHER_OWNER_PROPERTIES(v)                  \
  "[x IN coalesce(" v ".kg_owner_properties, [])" \
  " WHERE NOT x STARTS WITH $owner_properties_prefix]"
// The primary's own properties once the removal is done; nothing to restore for an owner the
// caller did not read (an owner that arrived since wrote its own properties last). Stale: the
// primary is one the caller did not read, or none is left because the owner the caller proposed
// left meanwhile (another owner's removal landed after this caller's read); the caller reads the
// record again and retries.
#define KG_RESTORE_AFTER_REMOVAL(v)                                                        \
  "SET " v ".kg_owner_properties = " KG_OTHER_OWNER_PROPERTIES(v) ",\n"                    \
  "    " v " += CASE WHEN size(ids) = 0 THEN $ownerless_properties\n"                     \
  "        WHEN " v ".kg_source_id IN keys($restored_properties)\n"                        \
  "        THEN $restored_properties[" v ".kg_source_id] ELSE {} END\n"                    \
  "WITH " v ", ids, size(ids) > 0 AND CASE WHEN " v ".kg_source_id IS NULL\n"           \
  "     THEN $primary_source_id IS NOT NULL\n"                                          \
  "     ELSE NOT " v ".kg_source_id IN keys($restored_properties) END AS stale\n"
// A source's application entries are replaced as a whole on every write: a memory that moved to
// another application keeps no entry with the one it left.
#define KG_OTHER_SOURCE_APPS(apps) "[x IN " apps " WHERE NOT x ENDS WITH $owner_app_suffix]"
// Likewise its identity: a key written before it recorded the collection gives way to the new one.
#define KG_OTHER_SOURCE_KEYS(keys) "[x IN " keys " WHERE NOT x CONTAINS $owner_identity_marker]"
#define KG_MERGE_OWNERS(v)                                                                      \
  KG_LOCKED_OWNERS(v, KG_STORED(v, "kg_owner_source_ids", "fallback_owner_source_ids") " AS ids",  \
                   KG_STORED(v, "kg_owner_identity_keys", "fallback_owner_identity_keys")        \
                   " AS keys",                                                                  \
                   "coalesce(" KG_STORED(v, "kg_owner_app_keys", "fallback_owner_app_keys")     \
                   ", []) AS apps")                                                             \
  "SET " v ".kg_owner_source_ids =\n"                                                           \
  "        CASE WHEN $owner_source_id IN ids THEN ids ELSE ids + $owner_source_id END,\n"       \
  "    " v ".kg_owner_identity_keys = CASE WHEN $owner_identity_key IN keys THEN keys\n"        \
  "        ELSE " KG_OTHER_SOURCE_KEYS("keys") " + $owner_identity_key END,\n"                   \
  "    " v ".kg_owner_app_keys = CASE WHEN size(apps) = 0 AND $owner_app_key IS NULL THEN null\n" \
  "        ELSE " KG_OTHER_SOURCE_APPS("apps") " +\n"                                          \
  "             CASE WHEN $owner_app_key IS NULL THEN [] ELSE [$owner_app_key] END END,\n"      \
  "    " v ".kg_source_id = $primary_source_id,\n"                                              \
  "    " v ".kg_user_id = $primary_user_id,\n"                                                  \
  "    " v ".kg_agent_id = $primary_agent_id,\n"                                                \
  "    " v ".kg_owner_properties =\n"                                                          \
  "        " KG_OTHER_OWNER_PROPERTIES(v) " + $owner_properties,\n"                             \
  "    " v " += $properties\n"                                                                 \
  "RETURN count(" v ") AS updated\n"
// The primary owner after a removal: the first remaining owner the caller read, while it still
// owns the record; else the current primary while it does; nobody when nobody is left.
#define KG_PRIMARY_AFTER_REMOVAL(v, field, proposed)                                  \
  "    " v "." field " = CASE WHEN size(ids) = 0 THEN null\n"                         \
  "        WHEN $primary_source_id IN ids THEN $" proposed "\n"                       \
  "        WHEN " v ".kg_source_id IN ids THEN " v "." field "\n"                     \
  "        ELSE null END"
#define KG_DETACH_OWNER(v)                                                                      \
  KG_LOCKED_OWNERS(                                                                             \
      v,                                                                                        \
      "[x IN " KG_STORED(v, "kg_owner_source_ids", "fallback_owner_source_ids")                  \
      " WHERE x <> $owner_source_id] AS ids",                                                   \
      "[x IN " KG_STORED(v, "kg_owner_identity_keys", "fallback_owner_identity_keys")            \
      " WHERE NOT x IN $removed_identity_keys] AS keys",                                        \
      "[x IN coalesce(" KG_STORED(v, "kg_owner_app_keys", "fallback_owner_app_keys")             \
      ", []) WHERE NOT x IN $removed_app_keys AND NOT x ENDS WITH $owner_app_suffix] AS apps")  \
  "SET " v ".kg_owner_source_ids = ids,\n"                                                      \
  "    " v ".kg_owner_identity_keys = keys,\n"                                                  \
  "    " v ".kg_owner_app_keys = apps,\n"                                                       \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_user_id", "primary_user_id") ",\n"                            \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_agent_id", "primary_agent_id") ",\n"                          \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_source_id", "primary_source_id") "\n"                       \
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
      return {"\nMATCH (n)\nWHERE ($source_id IN coalesce(n.kg_owner_source_ids, [])\n"
              "   OR n.kg_source_id = $source_id)\n"
              "  AND n.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT n.id AS id, properties(n) AS properties\n", false, true,
              "_FETCH_CONTRIBUTION_NODES"};
    case Query::FetchContributionRelationships:
      return {"\nMATCH (a)-[r]->(b)\nWHERE ($source_id IN coalesce(r.kg_owner_source_ids, [])\n"
              "   OR r.kg_source_id = $source_id)\n"
              "  AND r.graph_namespace = $graph_namespace\n",
              "\nRETURN DISTINCT\n    a.id AS source_id,\n    type(r) AS type,\n"
              "    b.id AS target_id,\n    properties(r) AS properties\n",
              true, true, "_FETCH_CONTRIBUTION_RELATIONSHIPS"};
    case Query::MergeNodeOwners:
      return {kNodeById, "\n" KG_MERGE_OWNERS("n"), false, false, "_MERGE_NODE_OWNERS"};
    case Query::MergeRelationshipOwners:
      return {kRelationshipByKey, "\n" KG_MERGE_OWNERS("r"), true, false,
              "_MERGE_RELATIONSHIP_OWNERS"};
    case Query::DetachNodeOwner:
      // A node nobody owns any more is deleted, unless a relationship still holds it.
      return {kNodeById,
              "\n" KG_DETACH_OWNER("n")
              "WITH n, stale, size(ids) = 0 AND NOT (n)--() AS orphan\n"
              "FOREACH (ignored IN CASE WHEN orphan THEN [1] ELSE [] END | DELETE n)\n"
              "RETURN count(*) AS updated, sum(CASE WHEN orphan THEN 1 ELSE 0 END) AS deleted,\n"
              "       sum(CASE WHEN stale THEN 1 ELSE 0 END) AS stale\n",
              false, false, "_DETACH_NODE_OWNER"};
    case Query::DetachRelationshipOwner:
      return {kRelationshipByKey,
              "\n" KG_DETACH_OWNER("r")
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
              "  AND all(key IN coalesce(n.kg_owner_identity_keys, [])\n"
              "          WHERE any(suffix IN $identity_key_suffixes WHERE key ENDS WITH suffix))\n"
              "  AND NOT EXISTS { MATCH (taken {id: rename.id}) }\n"
              "SET n.id = rename.id\n"
              "RETURN count(n) AS renamed\n",
              false, false, "_ADOPT_LEGACY_NODES"};
  }
  return {"", "", false, false, ""};
}

#undef KG_LOCKED_OWNERS
#undef KG_STORED
#undef KG_MERGE_OWNERS
#undef KG_OTHER_SOURCE_APPS
#undef KG_OTHER_SOURCE_KEYS
#undef KG_PRIMARY_AFTER_REMOVAL
#undef KG_DETACH_OWNER
#undef KG_OTHER_OWNER_PROPERTIES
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
