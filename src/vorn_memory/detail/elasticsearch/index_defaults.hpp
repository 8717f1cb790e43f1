// Editable defaults of the engine's Elasticsearch store: index layout, write refresh, bulk batch
// size, kNN search and listing order. Constants only; the store reads them, overrides arrive
// through the store's configuration; the engine store's config module publishes them.
#pragma once

#include <array>
#include <string_view>

#include "vorn_memory/detail/elasticsearch/value.hpp"

namespace vorn_memory::detail::elasticsearch::index_defaults {

inline constexpr std::string_view KEYWORDS_METADATA_KEY = "keywords";
inline constexpr std::string_view METADATA_DATA_FIELD = "metadata.data";
inline constexpr std::string_view ES_DATE_FORMAT = "strict_date_optional_time||epoch_millis";
inline constexpr std::string_view DEFAULT_WRITE_REFRESH_POLICY = "wait_for";
inline constexpr long long DEFAULT_BULK_DELETE_BATCH_SIZE = 500;
inline constexpr std::string_view DEFAULT_VECTOR_SIMILARITY = "cosine";
inline constexpr bool DEFAULT_VECTOR_INDEX_ENABLED = true;
inline constexpr long long DEFAULT_NUM_CANDIDATES_MULTIPLIER = 2;
inline constexpr bool DEFAULT_TRACK_SCORES = true;
// A real node refuses kNN requests with more candidates than this.
inline constexpr long long MAX_KNN_NUM_CANDIDATES = 10000;
// Longest memory text (in characters) kept in the keyword sub-field of "metadata.data" that
// substring filters search: 8191 four-byte characters stay under Lucene's 32766-byte term limit.
inline constexpr long long METADATA_DATA_KEYWORD_IGNORE_ABOVE = 8191;
inline constexpr std::array<std::string_view, 4> VORN_ES_KWARGS_KEYS = {
    "vorn_index_settings", "vorn_secondary_index_settings", "vorn_knn_search_defaults",
    "vorn_list_sort"};

// The metadata keys the index maps as keyword: their values are compared as the texts they are.
inline constexpr std::array<std::string_view, 8> KEYWORD_METADATA_KEYS = {
    "user_id", "agent_id", "run_id", "actor_id", "role", "source", "target", "hash"};

// Fresh values on every call, so a body built from them never shares a mapping with another.
Value DEFAULT_INDEX_SETTINGS_BLOCK();
Value DEFAULT_METADATA_MAPPING_PROPERTIES();
// The memory text: analysed text with an unbounded-enough keyword sub-field for substring filters.
Value METADATA_DATA_MAPPING();
Value DEFAULT_KNN_SEARCH_DEFAULTS();
Value DEFAULT_MEMORIES_SORT();

}  // namespace vorn_memory::detail::elasticsearch::index_defaults
