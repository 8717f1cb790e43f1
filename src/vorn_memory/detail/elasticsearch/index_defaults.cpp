#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"

#include <string>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch_config {

namespace {

Value text(std::string_view s) { return Value::str(std::string(s)); }

Value date_mapping() {
  return Value::map("type", text("date")).with("format", text(ES_DATE_FORMAT));
}

Value sort_clause(const char* field) {
  return Value::map(field, Value::map("order", text("desc")).with("missing", text("_last")));
}

}  // namespace

Value DEFAULT_INDEX_SETTINGS_BLOCK() {
  return Value::map("index", Value::map("number_of_replicas", Value::integer(1))
                                 .with("number_of_shards", Value::integer(5))
                                 .with("refresh_interval", text("1s")));
}

Value DEFAULT_METADATA_MAPPING_PROPERTIES() {
  Value props = Value::map();
  for (const char* key :
       {"user_id", "agent_id", "run_id", "actor_id", "role", "source", "target", "hash"})
    props.set(key, Value::map("type", text("keyword")));
  for (const char* key : {"created_at", "updated_at", "retrieved_at"})
    props.set(key, date_mapping());
  return props;
}

Value METADATA_DATA_MAPPING() {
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
  return Value::list({sort_clause("metadata.updated_at"), sort_clause("metadata.created_at")});
}

void bind(nb::module_& m) {
  auto s = [](std::string_view v) { return nb::str(v.data(), v.size()); };
  m.attr("KEYWORDS_METADATA_KEY") = s(KEYWORDS_METADATA_KEY);
  m.attr("METADATA_DATA_FIELD") = s(METADATA_DATA_FIELD);
  m.attr("ES_DATE_FORMAT") = s(ES_DATE_FORMAT);
  m.attr("DEFAULT_INDEX_SETTINGS_BLOCK") = es_value::to_host(DEFAULT_INDEX_SETTINGS_BLOCK());
  m.attr("DEFAULT_WRITE_REFRESH_POLICY") = s(DEFAULT_WRITE_REFRESH_POLICY);
  m.attr("DEFAULT_BULK_DELETE_BATCH_SIZE") = nb::int_(DEFAULT_BULK_DELETE_BATCH_SIZE);
  m.attr("DEFAULT_METADATA_MAPPING_PROPERTIES") =
      es_value::to_host(DEFAULT_METADATA_MAPPING_PROPERTIES());
  m.attr("METADATA_DATA_MAPPING") = es_value::to_host(METADATA_DATA_MAPPING());
  m.attr("DEFAULT_VECTOR_SIMILARITY") = s(DEFAULT_VECTOR_SIMILARITY);
  m.attr("DEFAULT_VECTOR_INDEX_ENABLED") = nb::bool_(DEFAULT_VECTOR_INDEX_ENABLED);
  m.attr("DEFAULT_KNN_SEARCH_DEFAULTS") = es_value::to_host(DEFAULT_KNN_SEARCH_DEFAULTS());
  m.attr("DEFAULT_MEMORIES_SORT") = es_value::to_host(DEFAULT_MEMORIES_SORT());
  nb::list keys;
  for (std::string_view k : VORN_ES_KWARGS_KEYS) keys.append(s(k));
  m.attr("VORN_ES_KWARGS_KEYS") = nb::tuple(keys);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch_config
