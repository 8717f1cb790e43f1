/*
 * Builds the default Elasticsearch bodies for index settings, metadata mappings, kNN options and
 * listing order as nested Value trees. Public functions assemble them from the header's constants
 * through small local helpers and keep no state.
 */
#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"

#include <string>

namespace vorn_memory::detail::elasticsearch::index_defaults {

namespace {

Value text(std::string_view s) { return Value::str(std::string(s)); }

Value date_mapping() {
  return Value::map("type", text("date")).with("format", text(ES_DATE_FORMAT));
}

// Documents lacking the field go after those that have it, despite the descending order.
Value sort_clause(const char* field) {
  return Value::map(field, Value::map("order", text("desc")).with("missing", text("_last")));
}

}  // namespace

Value DEFAULT_INDEX_SETTINGS_BLOCK() {
  // Shard count is fixed once an index exists; a longer refresh interval also lengthens writes
  // that use "wait_for".
  return Value::map("index", Value::map("number_of_replicas", Value::integer(1))
                                 .with("number_of_shards", Value::integer(5))
                                 .with("refresh_interval", text("1s")));
}

Value DEFAULT_METADATA_MAPPING_PROPERTIES() {
  Value props = Value::map();
  for (std::string_view key : KEYWORD_METADATA_KEYS)
    props.set(std::string(key), Value::map("type", text("keyword")));
  for (const char* key : {"created_at", "updated_at", "retrieved_at"})
    props.set(key, date_mapping());
  return props;
}

Value METADATA_DATA_MAPPING() {
  // Text over the ignore_above limit stays searchable as analysed text but is absent from the
  // keyword sub-field.
  return Value::map("type", text("text"))
      .with("fields", Value::map("keyword", Value::map("type", text("keyword"))
                                                .with("ignore_above", Value::integer(
                                                    METADATA_DATA_KEYWORD_IGNORE_ABOVE))));
}

Value DEFAULT_KNN_SEARCH_DEFAULTS() {
  return Value::map("num_candidates_multiplier", Value::integer(DEFAULT_NUM_CANDIDATES_MULTIPLIER))
      .with("track_scores", Value::boolean(DEFAULT_TRACK_SCORES));
}

Value DEFAULT_MEMORIES_SORT() {
  // Order matters: creation time only breaks ties, including among memories without an update
  // time.
  return Value::list({sort_clause("metadata.updated_at"), sort_clause("metadata.created_at")});
}

}  // namespace vorn_memory::detail::elasticsearch::index_defaults
