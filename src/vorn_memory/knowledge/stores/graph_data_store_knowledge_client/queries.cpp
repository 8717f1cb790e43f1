#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/queries.hpp"

#include <string>

#include "vorn_memory/knowledge/constants.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

namespace {

struct QueryText {
  std::string text;
  bool relationship;
  const char* name;
};

// A record's owners are one entry per source (kg_owners), read and written under the record's
// write lock (taken by the SET before any read) and computed in the database, so two clients, or
// two processes, writing one record never lose each other's owners; a write replaces its source's
// entry as a whole, a removal drops it in one step. A record from before the entries (parallel
// owner lists, or only a primary owner) takes the entries the caller built from what it read, and
// loses the old lists; a record with neither lists nor a primary owner was made anew since the
// caller read it (its predecessor deleted with its last owner), and the owners read from the
// predecessor are gone. The old lists are recognised by their names among the record's keys and
// dropped through a parameter map of nulls: no statement names a property a store written by
// this version never holds. A record another transaction deleted while this one waited for its
// lock still takes the writes (Neo4j reports them done), so the record is looked up again once
// locked: gone, the statement changes nothing for it, and the caller writes it anew.
#define KG_LOCK(v) "SET " v ".kg_owner_lock = true\nREMOVE " v ".kg_owner_lock\n"
#define KG_HAS_OLD_OWNERS(v) \
  "any(k IN keys(" v ") WHERE k IN ['kg_source_id', 'kg_owner_source_ids'])"
#define KG_STORED_OWNERS(v, adopted) \
  "coalesce(" v ".kg_owners, CASE WHEN " KG_HAS_OLD_OWNERS(v) " THEN " adopted " ELSE [] END)"
#define KG_OTHER_OWNERS(v, adopted) \
  "[x IN " KG_STORED_OWNERS(v, adopted) " WHERE NOT x STARTS WITH $owner_prefix]"
#define KG_DROP_OLD_OWNER_LISTS(v) "SET " v " += $dropped_owner_lists\n"
#define KG_NODE_ALIVE(v, id) \
  "EXISTS { MATCH (alive:GraphNode {id: " id "}) WHERE elementId(alive) = elementId(" v ") }"
#define KG_RELATIONSHIP_ALIVE(v) \
  "EXISTS { MATCH (a)-[alive]->(b) WHERE elementId(alive) = elementId(" v ") }"
// The latest writer is the whole primary owner: every field is written, nulls included.
#define KG_WRITE_OWNERS(v, others)                  \
  "SET " v " += row.properties,\n"                 \
  "    " v ".kg_owners = " others " + row.entry,\n" \
  "    " v ".kg_source_id = $primary_source_id,\n"  \
  "    " v ".kg_user_id = $primary_user_id,\n"      \
  "    " v ".kg_agent_id = $primary_agent_id\n" KG_DROP_OLD_OWNER_LISTS(v)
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
#define KG_DETACH_OWNER(v)                                                          \
  "WITH " v ", " KG_OTHER_OWNERS(v, "$adopted_owners") " AS ids\n"                 \
  "SET " v ".kg_owners = ids,\n"                                                    \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_user_id", "primary_user_id") ",\n"                \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_agent_id", "primary_agent_id") ",\n"              \
  KG_PRIMARY_AFTER_REMOVAL(v, "kg_source_id", "primary_source_id") "\n"           \
  KG_DROP_OLD_OWNER_LISTS(v)                                                        \
  KG_RESTORE_AFTER_REMOVAL(v)

constexpr const char* kNodeById =
    "MATCH (n:GraphNode {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n";
constexpr const char* kRelationshipByKey =
    "MATCH (a:GraphNode {id: $source_id})-[r]->(b:GraphNode {id: $target_id})\n"
    "WHERE type(r) = $relation_type\n  AND r.graph_namespace = $graph_namespace\n";

// One add in one statement, so in one transaction: its nodes (in id order, so two adds lock shared
// nodes in one order), then its relationships, each with the source's owner entry, then the
// source's ledger. A record of the old shape the caller has not read yet makes the statement
// write nothing and return it instead: the caller builds its owners' entries and sends the
// statement again. A record found gone once locked is left out of what is reported written.
constexpr const char* kWriteContribution =
    "CALL () {\n"
    "  UNWIND $nodes AS row\n"
    "  MATCH (n:GraphNode {id: row.id})\n"
    "  WHERE row.adopted IS NULL AND n.kg_owners IS NULL AND " KG_HAS_OLD_OWNERS("n") "\n"
    "  RETURN collect({id: n.id, properties: properties(n)}) AS unread_nodes\n"
    "}\n"
    "CALL () {\n"
    "  UNWIND $relationships AS row\n"
    "  MATCH (a:GraphNode {id: row.source_id})-[r]->(b:GraphNode {id: row.target_id})\n"
    "  WHERE type(r) = row.type AND row.adopted IS NULL AND r.kg_owners IS NULL\n"
    "    AND " KG_HAS_OLD_OWNERS("r") "\n"
    "  RETURN collect({source_id: a.id, type: type(r), target_id: b.id,\n"
    "                  properties: properties(r)}) AS unread_relationships\n"
    "}\n"
    "WITH unread_nodes, unread_relationships,\n"
    "     size(unread_nodes) + size(unread_relationships) = 0 AS writing\n"
    "CALL (writing) {\n"
    "  UNWIND CASE WHEN writing THEN $nodes ELSE [] END AS row\n"
    "  MERGE (n:GraphNode {id: row.id})\n"
    "  " KG_LOCK("n")
    "  WITH n, row WHERE " KG_NODE_ALIVE("n", "row.id") "\n"
    "  WITH n, row, " KG_OTHER_OWNERS("n", "coalesce(row.adopted, [])") " AS others\n"
    "  " KG_WRITE_OWNERS("n", "others")
    "  SET n:$(row.label)\n"
    "  RETURN collect(elementId(n)) AS node_records\n"
    "}\n"
    "CALL (writing) {\n"
    "  UNWIND CASE WHEN writing THEN $relationships ELSE [] END AS row\n"
    "  MATCH (a:GraphNode {id: row.source_id})\n"
    "  MATCH (b:GraphNode {id: row.target_id})\n"
    "  MERGE (a)-[r:$(row.type)]->(b)\n"
    "  " KG_LOCK("r")
    "  WITH a, b, r, row WHERE " KG_RELATIONSHIP_ALIVE("r") "\n"
    "  WITH r, row, " KG_OTHER_OWNERS("r", "coalesce(row.adopted, [])") " AS others\n"
    "  " KG_WRITE_OWNERS("r", "others")
    "  RETURN collect(elementId(r)) AS relationship_records,\n"
    "         collect(row.index) AS relationships_written\n"
    "}\n"
    "CALL (node_records, relationship_records) {\n"
    "  UNWIND CASE WHEN size(node_records) + size(relationship_records) > 0 THEN [1] ELSE [] END\n"
    "    AS ignored\n"
    "  MERGE (o:GraphOwner {source_id: $source_id})\n"
    "  SET o.records = coalesce(o.records, []) +\n"
    "      [x IN node_records + relationship_records WHERE NOT x IN coalesce(o.records, [])]\n"
    "}\n"
    "RETURN unread_nodes, unread_relationships, size(node_records) AS nodes_written,\n"
    "       relationships_written\n";

QueryText query_parts(Query q) {
  switch (q) {
    case Query::FetchExistingNodes:
      return {"UNWIND $node_ids AS node_id\nMATCH (n:GraphNode {id: node_id})\n"
              "WHERE n.graph_namespace = $graph_namespace\n"
              "RETURN DISTINCT n.id AS id, properties(n) AS properties\n",
              false, "_FETCH_EXISTING_NODES"};
    case Query::FetchExistingRelationships:
      return {"UNWIND $relationships AS relationship\n"
              "MATCH (a:GraphNode {id: relationship.source_id})-[r]->"
              "(b:GraphNode {id: relationship.target_id})\n"
              "WHERE type(r) = relationship.type\n"
              "  AND r.graph_namespace = $graph_namespace\n"
              "RETURN DISTINCT\n    a.id AS source_id,\n    type(r) AS type,\n"
              "    b.id AS target_id,\n    properties(r) AS properties\n",
              true, "_FETCH_EXISTING_RELATIONSHIPS"};
    case Query::WriteContribution:
      return {kWriteContribution, true, "_WRITE_CONTRIBUTION"};
    case Query::FetchOwnerLedger:
      return {"MATCH (o:GraphOwner {source_id: $source_id})\nRETURN o.records AS records\n", false,
              "_FETCH_OWNER_LEDGER"};
    case Query::FetchLedgerRecords:
      // By element id: a record keeps it whatever its id or key becomes.
      return {"CALL () {\n"
              "  MATCH (a:GraphNode)-[r]->(b:GraphNode)\n"
              "  WHERE elementId(r) IN $records AND r.graph_namespace = $graph_namespace\n"
              "  RETURN collect({record: elementId(r), source_id: a.id, type: type(r),\n"
              "                  target_id: b.id, properties: properties(r)}) AS relationships\n"
              "}\n"
              "CALL () {\n"
              "  MATCH (n:GraphNode)\n"
              "  WHERE elementId(n) IN $records AND n.graph_namespace = $graph_namespace\n"
              "  RETURN collect({record: elementId(n), id: n.id, properties: properties(n)})\n"
              "    AS nodes\n"
              "}\n"
              "RETURN relationships, nodes\n",
              false, "_FETCH_LEDGER_RECORDS"};
    case Query::ReleaseLedgerRecords:
      // Under the ledger's lock, so an add of the same source waits; a record the source owns
      // again (written meanwhile) stays listed. An empty ledger goes.
      return {"MATCH (o:GraphOwner {source_id: $source_id})\n"
              KG_LOCK("o")
              "WITH o\n"
              "CALL () {\n"
              "  MATCH (n:GraphNode) WHERE elementId(n) IN $released\n"
              "    AND any(x IN coalesce(n.kg_owners, []) WHERE x STARTS WITH $owner_prefix)\n"
              "  RETURN collect(elementId(n)) AS kept_nodes\n"
              "}\n"
              "CALL () {\n"
              "  MATCH ()-[r]->() WHERE elementId(r) IN $released\n"
              "    AND any(x IN coalesce(r.kg_owners, []) WHERE x STARTS WITH $owner_prefix)\n"
              "  RETURN collect(elementId(r)) AS kept_relationships\n"
              "}\n"
              "WITH o, [x IN coalesce(o.records, []) WHERE NOT x IN $released\n"
              "         OR x IN kept_nodes + kept_relationships] AS records\n"
              "SET o.records = records\n"
              "WITH o, records\n"
              "FOREACH (ignored IN CASE WHEN size(records) = 0 THEN [1] ELSE [] END | DELETE o)\n"
              "RETURN size(records) AS listed\n",
              false, "_RELEASE_LEDGER_RECORDS"};
    case Query::DetachNodeOwner:
      // A node nobody owns any more is deleted, unless a relationship still holds it.
      return {std::string(kNodeById) + KG_LOCK("n") "WITH n WHERE " KG_NODE_ALIVE("n", "$node_id")
                  "\n" KG_DETACH_OWNER("n")
                  "WITH n, stale, size(ids) = 0 AND NOT (n)--() AS orphan\n"
                  "FOREACH (ignored IN CASE WHEN orphan THEN [1] ELSE [] END | DELETE n)\n"
                  "RETURN count(*) AS updated,\n"
                  "       sum(CASE WHEN orphan THEN 1 ELSE 0 END) AS deleted,\n"
                  "       sum(CASE WHEN stale THEN 1 ELSE 0 END) AS stale\n",
              false, "_DETACH_NODE_OWNER"};
    case Query::DetachRelationshipOwner:
      return {std::string(kRelationshipByKey) + KG_LOCK("r") "WITH a, r, b WHERE "
                  KG_RELATIONSHIP_ALIVE("r") "\n" KG_DETACH_OWNER("r")
                  "WITH r, stale, size(ids) = 0 AS ownerless\n"
                  "FOREACH (ignored IN CASE WHEN ownerless THEN [1] ELSE [] END | DELETE r)\n"
                  "RETURN count(*) AS updated,\n"
                  "       sum(CASE WHEN ownerless THEN 1 ELSE 0 END) AS deleted,\n"
                  "       sum(CASE WHEN stale THEN 1 ELSE 0 END) AS stale\n",
              true, "_DETACH_RELATIONSHIP_OWNER"};
    case Query::AdoptLegacyNodes:
      // A node written under the bare-hash form of its user's, its type's or its name's fragment
      // takes its current id, once, when nothing holds that id yet and only that user owns it (the
      // bare hash was also the exact id of another user); under a bare name hash, only when it
      // shows the same name (it was also the id of the entity named by the hash); under a bare
      // type hash, only when it carries the type (it was also the id of the type spelling it).
      // The old identity-key list is read from the property map, so a store that never held it
      // is not asked for it by name.
      return {"UNWIND $renames AS rename\nMATCH (n:GraphNode {id: rename.legacy_id})\n"
              "WHERE n.graph_namespace = $graph_namespace\n"
              "  AND (rename.name IS NULL OR n.name = rename.name)\n"
              "  AND (rename.label IS NULL OR rename.label IN labels(n))\n"
              "  AND coalesce(n.kg_user_id, '') IN $user_ids\n"
              "  AND all(key IN coalesce(properties(n)['kg_owner_identity_keys'], []) +\n"
              "                 coalesce(n.kg_owners, [])\n"
              "          WHERE any(suffix IN $identity_key_suffixes WHERE key ENDS WITH suffix))\n"
              "  AND NOT EXISTS { MATCH (taken:GraphNode {id: rename.id}) }\n"
              "SET n.id = rename.id\n"
              "RETURN count(n) AS renamed\n",
              false, "_ADOPT_LEGACY_NODES"};
    case Query::LedgerState:
      return {"OPTIONAL MATCH (m:GraphSchema {name: $name})\nRETURN m.complete AS complete\n",
              false, "_LEDGER_STATE"};
    case Query::CountGraphNodes:
      return {"MATCH (n:GraphNode)\nRETURN count(n) AS nodes\n", false, "_COUNT_GRAPH_NODES"};
    case Query::ScanNodesForLedger:
      // Pages in id order through the id constraint's index, each node with its outgoing
      // relationships: every record once.
      return {"MATCH (n:GraphNode)\nWHERE n.id > $after\nWITH n ORDER BY n.id LIMIT $page\n"
              "RETURN n.id AS id, elementId(n) AS record, properties(n) AS properties,\n"
              "       COLLECT { MATCH (n)-[r]->()\n"
              "                 RETURN {record: elementId(r), properties: properties(r)} }\n"
              "         AS relationships\n",
              false, "_SCAN_NODES_FOR_LEDGER"};
    case Query::WriteLedgers:
      return {"UNWIND $ledgers AS ledger\nMERGE (o:GraphOwner {source_id: ledger.source_id})\n"
              "SET o.records = coalesce(o.records, []) +\n"
              "    [x IN ledger.records WHERE NOT x IN coalesce(o.records, [])]\n",
              false, "_WRITE_LEDGERS"};
    case Query::MarkLedgerComplete:
      return {"MERGE (m:GraphSchema {name: $name})\nSET m.complete = true\n", false,
              "_MARK_LEDGER_COMPLETE"};
  }
  return {"", false, ""};
}

#undef KG_LOCK
#undef KG_HAS_OLD_OWNERS
#undef KG_STORED_OWNERS
#undef KG_OTHER_OWNERS
#undef KG_DROP_OLD_OWNER_LISTS
#undef KG_NODE_ALIVE
#undef KG_RELATIONSHIP_ALIVE
#undef KG_WRITE_OWNERS
#undef KG_RESTORE_AFTER_REMOVAL
#undef KG_PRIMARY_AFTER_REMOVAL
#undef KG_DETACH_OWNER

}  // namespace

std::string query_text(Query q) { return query_parts(q).text; }

bool query_matches_relationship(Query q) { return query_parts(q).relationship; }

const char* query_constant_name(Query q) { return query_parts(q).name; }

const std::vector<std::string>& schema_statements() {
  static const std::vector<std::string> statements = {
      "CREATE CONSTRAINT graph_node_id IF NOT EXISTS FOR (n:GraphNode) REQUIRE n.id IS UNIQUE",
      "CREATE INDEX graph_node_name IF NOT EXISTS FOR (n:GraphNode) ON (n.name)",
      "CREATE CONSTRAINT graph_owner_source_id IF NOT EXISTS "
      "FOR (o:GraphOwner) REQUIRE o.source_id IS UNIQUE",
      "CREATE CONSTRAINT graph_schema_name IF NOT EXISTS "
      "FOR (m:GraphSchema) REQUIRE m.name IS UNIQUE",
  };
  return statements;
}

const std::vector<std::string>& read_property_names() {
  static const std::vector<std::string> names = {
      "id",          "name",       "graph_namespace", "kg_owners", "kg_source_id",
      "kg_user_id",  "kg_agent_id", "records",        "complete",  "source_id"};
  return names;
}

std::string traversal_query(long depth) {
  // Seeds are matched through the name index; every other given property must be equal too.
  std::string text =
      "UNWIND range(0, size($seeds) - 1) AS seed\n"
      "WITH seed, $seeds[seed] AS wanted\n"
      "MATCH (s:GraphNode)\n"
      "WHERE s.name = wanted.name AND all(key IN keys(wanted) WHERE s[key] = wanted[key])\n";
  const std::string start =
      "{id: elementId(s), labels: labels(s), properties: properties(s)} AS start";
  if (depth <= 0) return text + "RETURN seed, " + start + ", [] AS nodes, [] AS relationships\n";
  // One row per seed, each node and relationship of its paths once, in the order met: a node
  // shared by many paths (a company everyone works at) is sent and decoded once, not per path.
  text += "OPTIONAL MATCH p = (s)-[*1.." + std::to_string(depth) +
          "]-()\n"
          "WITH seed, s, collect(p) AS paths\n"
          "CALL (paths) {\n"
          "  UNWIND paths AS p UNWIND nodes(p) AS x RETURN collect(DISTINCT x) AS ns\n"
          "}\n"
          "CALL (paths) {\n"
          "  UNWIND paths AS p UNWIND relationships(p) AS x RETURN collect(DISTINCT x) AS rs\n"
          "}\n"
          "RETURN seed, " +
          start +
          ",\n"
          "       [x IN ns | {id: elementId(x), labels: labels(x), properties: properties(x)}] "
          "AS nodes,\n"
          "       [x IN rs | {id: elementId(x), type: type(x), "
          "start_node: elementId(startNode(x)), end_node: elementId(endNode(x)), "
          "properties: properties(x)}] AS relationships\n";
  return text;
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
