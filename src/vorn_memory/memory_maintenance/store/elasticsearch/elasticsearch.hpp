// The maintenance side of the Elasticsearch memory index: a scanner with its own client that
// pages through stored memories by point in time, counts partitions, deletes expired rows under
// version conditions, hands out the distributed maintenance lease and keeps the durable retry
// queue of failed graph mirrors. Request bodies and decisions over plain values live here as
// typed C++; the operations work on the client's host objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/elasticsearch/value.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

inline constexpr const char* kModule = "vorn_memory.memory_maintenance.store.elasticsearch";

using detail::elasticsearch::Value;

inline constexpr const char* SCAN_KEEP_ALIVE = "1h";
inline constexpr const char* LOCK_INDEX_SUFFIX = "-vorn-memory-maintenance-lock";
inline constexpr const char* RETRY_INDEX_SUFFIX = "-vorn-memory-maintenance-retry";
inline constexpr int PARTITION_COUNT_PAGE_SIZE = 1000;
inline constexpr int MAX_PARTITION_COUNT_PAGES = 10000;
inline constexpr int LEASE_DURATION_SEC = 300;
inline constexpr int LEASE_RENEWAL_MARGIN_SEC = 60;
// The lock and the week's completion record, inside the store's lock index.
inline constexpr const char* LEASE_DOCUMENT_ID = "memory-maintenance-lease";
inline constexpr const char* COMPLETION_DOCUMENT_ID = "memory-maintenance-completed";
// Per request a cancelled run makes at exit with a client of its own (lease release, closing the
// scan's point in time).
inline constexpr double LEASE_EXIT_RELEASE_TIMEOUT_SEC = 0.5;
inline constexpr int RETRY_UPDATE_CONFLICT_RETRIES = 3;
inline constexpr int HTTP_BAD_REQUEST = 400;
inline constexpr int HTTP_NOT_FOUND = 404;
inline constexpr int HTTP_VERSION_CONFLICT = 409;
inline constexpr int BULK_DELETE_SUCCESS_STATUS = 200;
inline constexpr int HTTP_SUCCESS_STATUS_UPPER_BOUND = 300;

// ---- plain data -------------------------------------------------------------------------------

struct UtcFields {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};
// "2025-03-01T08:30:15.500000Z"; the fraction only when the microseconds are not zero.
std::string format_store_timestamp(const UtcFields& t);

// The accepted forms of a boolean option that is given as text (trimmed, any case).
std::optional<bool> boolean_from_text(std::string_view text);
// The store's one host rule, shared with every other client of the store.
using detail::elasticsearch::normalize_host;

// Partition order, newest first inside a partition, point-in-time tie-breaker last.
Value default_list_sort();
// match_all, or either stored timestamp at or after `bound` (store timestamp text).
Value scan_query(const std::optional<std::string>& bound);
// One page request; `search_after` is a held host list when the scan has a cursor.
Value scan_page_body(const std::optional<std::string>& bound, long long page_size,
                     const Value& pit_id, const std::optional<Value>& search_after);
// Rows none of whose times (created, updated, retrieved) lies after `fresh_after` (store timestamp
// text): the rows a retention pass may judge. A row with a later time stays on the node.
Value retention_scan_query(const std::string& fresh_after);
// The stored values a retention pass judges a row by.
inline constexpr const char* RETENTION_JUDGED_FIELDS[] = {
    "metadata.role",       "metadata.source",     "metadata.target",      "metadata.is_important",
    "metadata.created_at", "metadata.updated_at", "metadata.retrieved_at"};
// A retention page in the point in time's own order, each hit with its version: the rows that
// `retention_scan_query` leaves (all rows without `fresh_after`), with their whole metadata or
// only the judged values.
Value retention_scan_page_body(const std::optional<std::string>& fresh_after, bool whole_rows,
                               long long page_size, const Value& pit_id,
                               const std::optional<Value>& search_after);
// One composite-aggregation page; `after_key` is a held host mapping on every page but the first.
Value partition_count_body(const std::optional<std::string>& bound,
                           const std::optional<Value>& after_key);
Value lock_index_body();
Value retry_index_body();
Value retry_index_upgrade_body();
Value retry_search_body(long long limit);

// Retry-queue bulk items: accepted statuses ("delete" also accepts 404, a record already gone).
bool retry_bulk_status_accepted(std::string_view action, std::optional<long long> status);

// ---- host boundary ----------------------------------------------------------------------------
nb::object response_as_dict(nb::handle response);
std::optional<long long> elasticsearch_status_code(nb::handle error);
bool is_resource_already_exists_error(nb::handle error);
std::string format_elasticsearch_utc_timestamp(nb::handle value);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
