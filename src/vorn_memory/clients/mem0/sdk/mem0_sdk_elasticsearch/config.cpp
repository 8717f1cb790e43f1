/*
 * Copies the store's compile-time defaults onto a Python module as attributes, turning text,
 * numbers, flags and nested blocks into Python objects once, when bind runs.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/config.hpp"

#include <string_view>

#include "host/host.hpp"
#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch_config {

using namespace detail::elasticsearch::index_defaults;
using detail::elasticsearch::to_host;

void bind(nb::module_& m) {
  // The length is passed along because a string_view need not end in a null byte.
  auto s = [](std::string_view v) { return nb::str(v.data(), v.size()); };
  m.attr("KEYWORDS_METADATA_KEY") = s(KEYWORDS_METADATA_KEY);
  m.attr("METADATA_DATA_FIELD") = s(METADATA_DATA_FIELD);
  m.attr("ES_DATE_FORMAT") = s(ES_DATE_FORMAT);
  // Built here once, not per read: readers of the attribute share one object, so an edit made in
  // place shows to them all.
  m.attr("DEFAULT_INDEX_SETTINGS_BLOCK") = to_host(DEFAULT_INDEX_SETTINGS_BLOCK());
  m.attr("DEFAULT_WRITE_REFRESH_POLICY") = s(DEFAULT_WRITE_REFRESH_POLICY);
  m.attr("DEFAULT_BULK_DELETE_BATCH_SIZE") = nb::int_(DEFAULT_BULK_DELETE_BATCH_SIZE);
  m.attr("DEFAULT_METADATA_MAPPING_PROPERTIES") =
      to_host(DEFAULT_METADATA_MAPPING_PROPERTIES());
  m.attr("METADATA_DATA_MAPPING") = to_host(METADATA_DATA_MAPPING());
  m.attr("DEFAULT_VECTOR_SIMILARITY") = s(DEFAULT_VECTOR_SIMILARITY);
  m.attr("DEFAULT_VECTOR_INDEX_ENABLED") = nb::bool_(DEFAULT_VECTOR_INDEX_ENABLED);
  m.attr("DEFAULT_KNN_SEARCH_DEFAULTS") = to_host(DEFAULT_KNN_SEARCH_DEFAULTS());
  m.attr("DEFAULT_MEMORIES_SORT") = to_host(DEFAULT_MEMORIES_SORT());
  // Gathered in a list because a tuple cannot grow; the published tuple keeps the array's order
  // and cannot be changed in place.
  nb::list keys;
  for (std::string_view k : VORN_ES_KWARGS_KEYS) keys.append(s(k));
  m.attr("VORN_ES_KWARGS_KEYS") = nb::tuple(keys);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch_config
