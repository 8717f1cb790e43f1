// The knowledge layer's shared names: metadata keys, graph property names, storage-identifier
// pieces, scores and boosts. Their values are written into memory rows, graph records and result
// chunks that outlive a process, and the graph queries spell several of them literally.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::knowledge::constants {

inline constexpr const char* KG_SOURCE_ID_METADATA_KEY = "kg_source_id";
inline constexpr const char* KG_MEMORY_ROW_SOURCE_PREFIX = "kg-memory-row";
inline constexpr const char* KG_OWNER_SOURCE_IDS_METADATA_KEY = "kg_owner_source_ids";
inline constexpr const char* KG_OWNER_IDENTITY_KEYS_METADATA_KEY = "kg_owner_identity_keys";
// One entry per owner source: its identity, application and what it wrote, as JSON text.
inline constexpr const char* KG_OWNERS_METADATA_KEY = "kg_owners";
inline constexpr const char* KG_SOURCE_KIND_METADATA_KEY = "kg_source_kind";
inline constexpr const char* KG_SOURCE_KIND_VALUE = "kg";
inline constexpr const char* MEMORY_SOURCE_KIND_VALUE = "mem0";
inline constexpr const char* KG_USER_ID_METADATA_KEY = "kg_user_id";
inline constexpr const char* KG_AGENT_ID_METADATA_KEY = "kg_agent_id";
inline constexpr const char* KG_GRAPH_NAMESPACE_METADATA_KEY = "graph_namespace";
inline constexpr const char* KG_APP_ID_METADATA_KEY = "app_id";
inline constexpr const char* KG_NODE_NAME_METADATA_KEY = "name";
inline constexpr const char* KG_EDGE_SOURCE_TYPE_METADATA_KEY = "source_type";
inline constexpr const char* KG_EDGE_TARGET_TYPE_METADATA_KEY = "target_type";
inline constexpr const char* KG_DEFAULT_GRAPH_NAMESPACE = "memory";
inline constexpr const char* KG_STORAGE_ID_DELIMITER = ":";
// Storage identifiers always start with the one namespace the system writes.
inline constexpr const char* KG_STORAGE_ID_PREFIX = KG_DEFAULT_GRAPH_NAMESPACE;
inline constexpr const char* KG_STORAGE_GENERIC_NODE_TYPE = "entity";
inline constexpr const char* KG_FACT_ID_METADATA_KEY = "kg_fact_id";
inline constexpr const char* KG_ENTITIES_METADATA_KEY = "kg_entities";
inline constexpr const char* KG_RELATIONS_METADATA_KEY = "kg_relations";
inline constexpr const char* KG_PATH_METADATA_KEY = "kg_path";
inline constexpr const char* KG_RAW_RECORD_METADATA_KEY = "kg_raw_record";
inline constexpr const char* KG_SEED_TEXT_METADATA_KEY = "kg_seed_text";
inline constexpr const char* KG_SEED_SOURCE_METADATA_KEY = "kg_seed_source";
inline constexpr const char* KG_FACTS_METADATA_KEY = "kg_facts";
inline constexpr const char* KG_IMPORTANCE_METADATA_KEY = "is_important";
inline constexpr const char* MEMORY_ID_METADATA_KEY = "memory_id";
inline constexpr double DEFAULT_MEMORY_SCORE = 0.0;
inline constexpr double DEFAULT_KNOWLEDGE_SCORE = 0.0;
inline constexpr double IMPORTANT_MEMORY_BOOST = 0.25;
inline constexpr double RELATIONAL_QUERY_BOOST = 0.15;
inline constexpr const char* RELATIONAL_QUERY_TERMS[] = {
    "between", "connected", "connection", "graph", "how", "path", "related", "relationship", "why"};

void bind(nb::module_& m);

}  // namespace vorn_memory::knowledge::constants
