// Request bodies and decisions of the maintenance store over plain values.
#include "vorn_memory/memory_maintenance/store/elasticsearch/elasticsearch.hpp"

#include <cstdio>
#include <utility>

#include "host/text.hpp"
#include "vorn_memory/detail/setting_text.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

namespace {

Value text(std::string s) { return Value::str(std::move(s)); }

// Rows that lack the field sort to the end in both directions, so a missing role or time cannot
// push a row ahead of complete ones.
Value keyword_sort(const char* field, const char* order) {
  return Value::map(field, Value::map("order", text(order)).with("missing", text("_last")));
}

// The bound is inclusive: a row stamped exactly at it matches. A row without the field does not
// match at all.
Value range_since(const char* field, const std::string& bound) {
  return Value::map("range", Value::map(field, Value::map("gte", text(bound))));
}

Value typed(const char* type) { return Value::map("type", text(type)); }

// With missing_bucket, rows that lack the field are grouped under a null key instead of being
// dropped from the aggregation. partition_lookup_key_from_bucket later returns None for such a
// bucket, so it gets no entry in the sizes.
Value count_source(const char* name, const char* field) {
  return Value::map(name, Value::map("terms", Value::map("field", text(field))
                                                  .with("missing_bucket", Value::boolean(true))));
}

}  // namespace

// The fields must already be in UTC, since 'Z' is appended without any conversion. A whole second
// carries no fraction: 5 March 2024, 07:08:09 gives "2024-03-05T07:08:09Z", and with 1500
// microseconds it gives "2024-03-05T07:08:09.001500Z".
std::string format_store_timestamp(const UtcFields& t) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.microsecond != 0) {
    // The zero padding carries the value: 1500 microseconds must read ".001500", because ".1500"
    // would mean 150 milliseconds.
    n = std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

std::optional<bool> boolean_from_text(std::string_view raw) {
  return detail::bool_word(host::strip_utf8(raw));
}

// Role, source and target come first so that the rows of one partition are adjacent, and within it
// the latest update leads. "_shard_doc" settles the remaining ties: it gives each row a distinct
// place within the point in time, so search_after neither skips nor repeats rows whose other keys
// are equal.
Value default_list_sort() {
  return Value::list({keyword_sort("metadata.role", "asc"), keyword_sort("metadata.source", "asc"),
                      keyword_sort("metadata.target", "asc"),
                      keyword_sort("metadata.updated_at", "desc"),
                      keyword_sort("metadata.created_at", "desc"),
                      Value::map("_shard_doc", text("desc"))});
}

Value scan_query(const std::optional<std::string>& bound) {
  if (!bound) return Value::map("match_all", Value::map());
  // One matching time is enough. With a bound of 10 March, a row created on 1 January and updated
  // on 12 March is scanned, while one created and last updated in January is not.
  return Value::map(
      "bool", Value::map("should", Value::list({range_since("metadata.created_at", *bound),
                                                range_since("metadata.updated_at", *bound)}))
                  .with("minimum_should_match", Value::integer(1)));
}

// The body names no index, because the point in time already fixes it. Each page sends keep_alive
// again, which extends the cursor's life while the scan goes on. The sort must stay the same from
// page to page, since search_after values are matched to the sort keys by position.
Value scan_page_body(const std::optional<std::string>& bound, long long page_size,
                     const Value& pit_id, const std::optional<Value>& search_after) {
  Value body = Value::map("query", scan_query(bound))
                   .with("sort", default_list_sort())
                   .with("size", Value::integer(page_size))
                   .with("pit", Value::map("id", pit_id).with("keep_alive", text(SCAN_KEEP_ALIVE)))
                   .with("_source", Value::map("includes", Value::list({text("metadata")})));
  if (search_after) body = std::move(body).with("search_after", *search_after);
  return body;
}

// A row is returned only if none of its three times lies after the bound. With a bound of 11
// March, a row created in January but retrieved on 12 March is left out. The comparison is strict,
// so a time equal to the bound does not exclude a row, and neither does a missing time, as a range
// clause cannot match an absent field.
Value retention_scan_query(const std::string& fresh_after) {
  Value fresh = Value::list({});
  for (const char* field : {"metadata.created_at", "metadata.updated_at", "metadata.retrieved_at"})
    fresh.items.push_back(Value::map("range", Value::map(field, Value::map("gt", text(fresh_after)))));
  return Value::map("bool", Value::map("must_not", std::move(fresh)));
}

Value retention_scan_page_body(const std::optional<std::string>& fresh_after, bool whole_rows,
                               long long page_size, const Value& pit_id,
                               const std::optional<Value>& search_after) {
  // Rows are judged one by one: no order is needed beyond the point in time's own, which the
  // node walks without sorting.
  Value fields = Value::list({});
  // Fetching only the judged fields keeps the pages small; a caller that needs the rest of the
  // metadata has to ask for whole rows.
  if (whole_rows) {
    fields.items.push_back(text("metadata"));
  } else {
    for (const char* field : RETENTION_JUDGED_FIELDS) fields.items.push_back(text(field));
  }
  // Without a bound the query matches every row, and the selection is left entirely to the caller.
  Value query = fresh_after ? retention_scan_query(*fresh_after) : scan_query(std::nullopt);
  // seq_no_primary_term makes each hit carry its sequence number and primary term, which scan_page
  // records as the row's version.
  Value body =
      Value::map("query", std::move(query))
          .with("sort", Value::list({Value::map("_shard_doc", text("asc"))}))
          .with("size", Value::integer(page_size))
          .with("pit", Value::map("id", pit_id).with("keep_alive", text(SCAN_KEEP_ALIVE)))
          .with("_source", Value::map("includes", std::move(fields)))
          .with("seq_no_primary_term", Value::boolean(true));
  if (search_after) body = std::move(body).with("search_after", *search_after);
  return body;
}

Value partition_count_body(const std::optional<std::string>& bound,
                           const std::optional<Value>& after_key) {
  // The source names "role", "source" and "target" become the keys of each bucket, and
  // partition_lookup_key_from_bucket reads them by these names, so both places must change
  // together.
  Value composite =
      Value::map("size", Value::integer(PARTITION_COUNT_PAGE_SIZE))
          .with("sources", Value::list({count_source("role", "metadata.role"),
                                        count_source("source", "metadata.source"),
                                        count_source("target", "metadata.target")}));
  if (after_key) composite = std::move(composite).with("after", *after_key);
  // Size 0 and a disabled _source leave only the aggregation in the answer. The query is the one
  // the row scan uses, so counts and scanned rows cover the same lookback window.
  return Value::map("size", Value::integer(0))
      .with("query", scan_query(bound))
      .with("aggs", Value::map("partition_counts", Value::map("composite", std::move(composite))))
      .with("_source", Value::boolean(false));
}

Value lock_index_body() {
  return Value::map("mappings",
                    Value::map("properties", Value::map("owner_token", typed("keyword"))
                                                 .with("expires_at", typed("date"))
                                                 .with("run_token", typed("keyword"))
                                                 .with("completed_at", typed("date"))
                                                 // Read back whole, never searched.
                                                 .with("covered", typed("object").with(
                                                     "enabled", Value::boolean(false)))));
}

// memory_id has to be a keyword and retry_order_at a date because retry_search_body sorts on both.
// Disabling metadata also keeps its arbitrary keys from adding fields to the mapping.
Value retry_index_body() {
  Value properties = Value::map("action", typed("keyword"))
                         .with("memory_id", typed("keyword"))
                         // Kept for the replay, never searched: no memory text is indexed here.
                         .with("content", typed("text").with("index", Value::boolean(false)))
                         .with("metadata", typed("object").with("enabled", Value::boolean(false)))
                         .with("retry_order_at", typed("date"));
  return Value::map("mappings", Value::map("properties", std::move(properties)));
}

// This is the body of a mapping update, which takes "properties" at the top level, without the
// "mappings" wrapper used when an index is created. Rows stored earlier do not gain a value from
// it; retry_search_body sorts them first.
Value retry_index_upgrade_body() {
  return Value::map("properties", Value::map("retry_order_at", typed("date")));
}

// The queue is read oldest first, with rows that have no retry_order_at ahead of the dated ones.
// unmapped_type keeps the search from failing on an index whose mapping does not have that field
// yet.
Value retry_search_body(long long limit) {
  // Ties are broken on the memory identifier, the keyword copy of the document identifier: an 8.x
  // node refuses to sort on "_id" (its field data is disabled).
  Value queue = Value::map("retry_order_at", Value::map("order", text("asc"))
                                                 .with("missing", text("_first"))
                                                 .with("unmapped_type", text("date")));
  return Value::map("query", Value::map("match_all", Value::map()))
      .with("sort", Value::list({std::move(queue), Value::map("memory_id", text("asc"))}))
      .with("size", Value::integer(limit))
      .with("_source",
            Value::map("includes", Value::list({text("action"), text("memory_id"),
                                                text("content"), text("metadata")})));
}

bool retry_bulk_status_accepted(std::string_view action, std::optional<long long> status) {
  // A delete that finds no row has already reached its goal, so not found counts as done for this
  // action alone. An absent status does not equal HTTP_NOT_FOUND and is refused by the next check.
  if (action == "delete" && status == HTTP_NOT_FOUND) return true;
  if (!status) return false;
  // The range includes its lower end and excludes its upper one, and it applies to whatever action
  // was sent.
  return *status >= BULK_DELETE_SUCCESS_STATUS && *status < HTTP_SUCCESS_STATUS_UPPER_BOUND;
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
