/*
 * Fills the Python module for Elasticsearch maintenance. Module attributes are set first, from the
 * constants and word lists that the C++ code defines. One function registrar and one class builder
 * then pass through the bind steps, each adding its part of the interface. The scanner class is
 * built from that shared builder at the end, so a new bind step that adds methods belongs before
 * the build.
 */
#include "vorn_memory/memory_maintenance/store/elasticsearch/elasticsearch.hpp"

#include "host/context_vars.hpp"
#include "vorn_memory/detail/setting_text.hpp"
#include "vorn_memory/memory_maintenance/store/elasticsearch/host.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

void bind(nb::module_& m) {
  m.doc() = "Scheduled maintenance over the Elasticsearch memory index.";
  m.attr("logger") = logger().handle();
  // Set by the scheduler while it tries a run again whose credentials were refused earlier in the
  // same window: the refusal was named then, and is told again at DEBUG only.
  m.attr("_REFUSAL_NAMED_THIS_WINDOW") = host::context_var("vorn_memory_maintenance_refusal_named", Py_False);

  m.attr("_URL_SCHEME_SEPARATOR") = "://";
  // Python's frozenset takes a single iterable, so the words are gathered in lists first. Both
  // sets are immutable copies of the C++ arrays.
  nb::list truthy_texts, falsy_texts;
  for (const char* t : detail::kTrueWords) truthy_texts.append(t);
  for (const char* f : detail::kFalseWords) falsy_texts.append(f);
  nb::handle frozenset = host::cached_attr("builtins", "frozenset");
  m.attr("_TRUE_BOOLEAN_VALUES") = frozenset(truthy_texts);
  m.attr("_FALSE_BOOLEAN_VALUES") = frozenset(falsy_texts);
  // These attributes are copies: assigning a new value to one in Python leaves the constexpr
  // constant in the header unchanged.
  m.attr("_HTTP_BAD_REQUEST") = HTTP_BAD_REQUEST;
  m.attr("_HTTP_NOT_FOUND") = HTTP_NOT_FOUND;
  m.attr("_HTTP_VERSION_CONFLICT") = HTTP_VERSION_CONFLICT;
  m.attr("_BULK_DELETE_SUCCESS_STATUS") = BULK_DELETE_SUCCESS_STATUS;
  m.attr("_HTTP_SUCCESS_STATUS_UPPER_BOUND") = HTTP_SUCCESS_STATUS_UPPER_BOUND;
  m.attr("_ELASTICSEARCH_SCAN_KEEP_ALIVE") = SCAN_KEEP_ALIVE;
  // The sort is a C++ Value, which has to become a host object before Python can hold it.
  m.attr("_DEFAULT_LIST_SORT") = host_body(default_list_sort());
  m.attr("_ELASTICSEARCH_PARTITION_COUNT_PAGE_SIZE") = PARTITION_COUNT_PAGE_SIZE;
  m.attr("_ELASTICSEARCH_MAX_PARTITION_COUNT_PAGES") = MAX_PARTITION_COUNT_PAGES;
  m.attr("_MAINTENANCE_LEASE_DURATION_SEC") = LEASE_DURATION_SEC;
  m.attr("_MAINTENANCE_LEASE_RENEWAL_MARGIN_SEC") = LEASE_RENEWAL_MARGIN_SEC;
  m.attr("_MAINTENANCE_LOCK_INDEX_SUFFIX") = LOCK_INDEX_SUFFIX;
  m.attr("_MAINTENANCE_LEASE_DOCUMENT_ID") = LEASE_DOCUMENT_ID;
  m.attr("_MAINTENANCE_COMPLETION_DOCUMENT_ID") = COMPLETION_DOCUMENT_ID;
  m.attr("_MAINTENANCE_LEASE_EXIT_RELEASE_TIMEOUT_SEC") = LEASE_EXIT_RELEASE_TIMEOUT_SEC;
  m.attr("_MAINTENANCE_RETRY_INDEX_SUFFIX") = RETRY_INDEX_SUFFIX;
  m.attr("_MAINTENANCE_RETRY_UPDATE_CONFLICT_RETRIES") = RETRY_UPDATE_CONFLICT_RETRIES;

  detail::ModuleFunctions fn(m, kModule);
  detail::ClassBuilder scanner(kScannerClass, kModule);
  bind_client(fn, scanner);
  bind_scan(fn, scanner);
  bind_retention(fn, scanner);
  // Takes the module itself instead of the function registrar that the other steps receive.
  bind_lease(m, scanner);
  bind_retry(fn, scanner);
  m.attr(kScannerClass) =
      scanner.build("Maintenance access to the Elasticsearch memory index, with a client of its "
                    "own.");
}
}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
