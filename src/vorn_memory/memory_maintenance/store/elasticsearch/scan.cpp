// Point-in-time paging through the memory index and the partition counts of deduplication.
#include "vorn_memory/memory_maintenance/store/elasticsearch/host.hpp"

#include "host/saturating_index.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "vorn_memory/detail/elasticsearch/bodies.hpp"
#include "vorn_memory/detail/elasticsearch/mapping.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

using namespace nb::literals;
using detail::arg;
using detail::kwonly;
namespace es_store = detail::elasticsearch;

namespace {

// Ends the current scan and puts the cursor fields back to their starting values. The parameter is
// taken by value, here as in the other coroutines, so that the coroutine frame holds its own
// reference while it is suspended.
host::Coro reset_scan_state(nb::object self) {
  nb::object pit_id = self.attr("_pit_id");
  if (!pit_id.is_none()) {
    // The close comes before the fields are cleared. If it throws, _pit_id still names the open
    // point in time, which close_scanner relies on to close it another way.
    co_await store_thread(self)(self.attr("_client").attr("close_point_in_time"),
                                "id"_a = pit_id);
  }
  self.attr("_page_size") = nb::none();
  self.attr("_next_page") = nb::int_(1);
  self.attr("_pit_id") = nb::none();
  self.attr("_search_after") = nb::none();
  co_return nb::none();
}

// Used on paths that are already reporting an error: an ordinary failure of the reset is logged
// and swallowed, so the caller can still raise the first one. Other exceptions, such as
// cancellation, pass through. After a swallowed failure the scan fields keep their old values
// until the next reset succeeds.
host::Coro best_effort_reset_scan_state(nb::object self) {
  try {
    co_await self.attr("_reset_scan_state")();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    logger().warning("memory_maintenance_scan_reset_failed collection=%s error_type=%s",
                     self.attr("_collection_name"), host::text(host::type_name(e.value())));
  }
  co_return nb::none();
}

host::Coro ensure_point_in_time(nb::object self) {
  nb::object current = self.attr("_pit_id");
  // An open cursor is reused, so all pages of one scan read the same frozen view of the index.
  if (!current.is_none()) co_return current;
  nb::dict open;
  open["index"] = self.attr("_collection_name");
  open["keep_alive"] = SCAN_KEEP_ALIVE;
  nb::object response = co_await store_thread(self)(detail::es_open_point_in_time_job(
      self.attr("_client"), open, "memory-maintenance point in time"));
  nb::object pit_id = get(response_as_dict(response), "id");
  // The id is checked before it is stored, so an unusable one never reaches _pit_id, where later
  // pages would take it for an open cursor.
  if (!host::is_text(pit_id) || host::is_blank(pit_id)) {
    throw nb::value_error(
        "Elasticsearch memory-maintenance scan could not open a point-in-time cursor.");
  }
  self.attr("_pit_id") = pit_id;
  co_return pit_id;
}

// Names of two attributes kept on the Python scanner object. The first holds a dict from row id to
// (sequence number, primary term) for the current retention scan; the second holds the cached
// answer of times_are_dated.
constexpr const char* kVersionsAttr = "_retention_versions";
constexpr const char* kDatedAttr = "_retention_times_dated";

// Whether the index maps the three times of a row as dates: only then does the node compare them
// as times (as text it would compare spellings).
host::Coro times_are_dated(nb::object self) {
  // A cached False is an answer too; only None means the mapping has not been read. A mapping
  // changed later is therefore not noticed by this scanner.
  nb::object known = nb::getattr(self, kDatedAttr, nb::none());
  if (!known.is_none()) co_return known;
  nb::object get_mapping = self.attr("_client").attr("indices").attr("get_mapping");
  nb::object mapping =
      co_await store_thread(self)(get_mapping, "index"_a = self.attr("_collection_name"));
  nb::object properties =
      es_store::metadata_mapping_properties(body_of(mapping), self.attr("_collection_name"));
  // One field that is absent or not a date is enough for False. scan_page then sends no time
  // bound, and the node returns all rows for the caller to judge.
  bool dated = true;
  for (const char* field : {"created_at", "updated_at", "retrieved_at"}) {
    nb::object entry = get(properties, field);
    dated = dated && host::is_mapping(entry) && host::text_equals(get(entry, "type"), "date");
  }
  self.attr(kDatedAttr) = nb::bool_(dated);
  co_return nb::bool_(dated);
}

// What a retention page's answer keeps: the hits' ids, judged values, versions and cursors, and
// what the request path checks (shards, time-out).
nb::list retention_filter_path() {
  // This list must cover everything scan_page reads from the answer, as a value left out here
  // looks as if the node had not sent it. Without "hits.hits.sort", for instance, the first page
  // with rows would fail for lack of sort values.
  nb::list paths;
  for (const char* path : {"pit_id", "timed_out", "_shards", "hits.hits._id", "hits.hits._source",
                           "hits.hits._seq_no", "hits.hits._primary_term", "hits.hits.sort"})
    paths.append(path);
  return paths;
}

// One page of the scan. A retention scan (`retention_cutoff` set) asks the node only for rows
// none of whose times lies after the cutoff (less a day, so that no reading of a stored time
// keeps back a row the pass would judge expired), with the judged values only unless the rows
// are wanted whole, and notes each row's version.
host::Coro scan_page(nb::object self, nb::object page, nb::object page_size,
                     nb::object lookback_since, nb::object retention_cutoff = nb::none(),
                     bool whole_rows = true) {
  if (lt(page, nb::int_(1))) throw nb::value_error("page must be at least 1");
  if (lt(page_size, nb::int_(1))) throw nb::value_error("page_size must be at least 1");
  // Page 1 always starts a new scan and closes any cursor left from an earlier one. The page size
  // is stored after the reset because the reset clears it.
  if (page.equal(nb::int_(1))) {
    co_await self.attr("_reset_scan_state")();
    self.attr("_page_size") = page_size;
  } else {
    // The scanner holds a single cursor, which points just past the last page delivered. After
    // page 1 only page 2 can follow, or page 1 again to start over; page 3 is refused because
    // there is no position to resume from.
    if (page.not_equal(self.attr("_next_page"))) {
      throw nb::value_error(
          "Elasticsearch memory-maintenance scan requires sequential page access.");
    }
    if (page_size.not_equal(self.attr("_page_size"))) {
      throw nb::value_error(
          "page_size must stay stable during one Elasticsearch memory-maintenance scan.");
    }
  }
  const bool retention = !retention_cutoff.is_none();
  // Stays empty when the index does not map the times as dates, and the retention query then
  // matches every row.
  std::optional<std::string> fresh_after;
  if (retention) {
    // The versions are started afresh on page 1 and gathered over the following pages.
    // reset_scan_state leaves them alone, so they are still there for the deletes after the last
    // page has closed the cursor.
    if (page.equal(nb::int_(1))) self.attr(kVersionsAttr) = nb::dict();
    nb::object dated = co_await times_are_dated(self);
    if (host::truthy(dated)) {
      // With a cutoff of 10 March 00:00 the node is given 11 March 00:00. A row updated on 10
      // March at 12:00 therefore still comes back, and the caller's own check against the cutoff
      // has to decide about it.
      nb::object margin = host::import_attr("datetime", "timedelta")("days"_a = 1);
      fresh_after = bound_text(retention_cutoff + margin);
    }
  }
  nb::object pit_id = co_await self.attr("_ensure_point_in_time")();

  // The plain Value tree refers to Python objects through entries of this table, so the table has
  // to live until host_body has turned the tree into the request.
  HostTable table;
  std::optional<Value> cursor;
  nb::object search_after = self.attr("_search_after");
  if (!search_after.is_none()) cursor = Value::held(table.add(list_copy(search_after)));
  // A retention scan does not use lookback_since; its only bound is the one derived from the
  // cutoff.
  Value body = retention ? retention_scan_page_body(fresh_after, whole_rows,
                                                    nb::cast<long long>(page_size),
                                                    Value::held(table.add(pit_id)), cursor)
                         : scan_page_body(bound_text(lookback_since),
                                          nb::cast<long long>(page_size),
                                          Value::held(table.add(pit_id)), cursor);

  nb::object response;
  // C++ does not allow co_await inside a catch handler, so the error is kept here and the reset is
  // awaited after the try block.
  std::exception_ptr failure;
  try {
    nb::dict request;
    request["body"] = host_body(body, table);
    if (retention) request["filter_path"] = retention_filter_path();
    response = co_await store_thread(self)(
        detail::es_search_job(self.attr("_client"), request, "memory-maintenance scan"));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;  // cancellation: no reset
    failure = std::current_exception();
  } catch (nb::builtin_exception&) {
    // Errors raised from the C++ side as binding exceptions are a separate type from python_error
    // and need the same reset.
    failure = std::current_exception();
  }
  if (failure) {
    // The best-effort form is used so that a failing reset does not replace the search error that
    // is rethrown next.
    co_await self.attr("_best_effort_reset_scan_state")();
    std::rethrow_exception(failure);
  }

  nb::object data = response_as_dict(response);
  nb::object next_pit = get(data, "pit_id");
  // The node may answer with a new point-in-time id. The latest one has to be used for the next
  // page and for the close; if the answer has none, the current id stays.
  if (host::is_text(next_pit) && !host::is_blank(next_pit)) self.attr("_pit_id") = next_pit;

  nb::object outer = get(data, "hits");
  nb::object hits = host::is_mapping(outer) ? get(outer, "hits") : nb::none();
  // Absent hits and an empty list both mean the end of the scan. The point in time is closed at
  // once, and the next call has to ask for page 1.
  if (!host::truthy(hits)) {
    co_await self.attr("_reset_scan_state")();
    co_return nb::list();
  }
  if (!is_list(hits)) {
    throw nb::value_error("Elasticsearch memory-maintenance scan returned invalid hits.");
  }
  // The last hit's sort values mark where the next page begins, in the order of the sort keys in
  // the body.
  nb::object cursor_after = extract_search_after_values(hits[nb::len(hits) - 1]);
  if (cursor_after.is_none()) {
    // Without a cursor the next page would start over and the caller would never see the end.
    co_await self.attr("_best_effort_reset_scan_state")();
    throw nb::value_error("Elasticsearch memory-maintenance scan hit carries no sort values.");
  }
  // The cursor and the page number advance together, and only after the answer has passed its
  // checks, so _next_page always describes the position held in _search_after.
  self.attr("_search_after") = cursor_after;
  self.attr("_next_page") = page + nb::int_(1);
  nb::list rows;
  // An ordinary scan gets None here, so the mapping check in the loop keeps it from recording
  // versions.
  nb::object versions = retention ? nb::getattr(self, kVersionsAttr, nb::none()) : nb::none();
  for (nb::handle hit : hits) {
    rows.append(build_chunk_from_hit(hit));
    // A version needs both numbers; a row missing either one is still returned but gets no entry
    // among the versions.
    nb::object seq_no = get(hit, "_seq_no"), primary_term = get(hit, "_primary_term");
    if (host::is_mapping(versions) && is_int(seq_no) && is_int(primary_term))
      versions[get(hit, "_id")] = nb::make_tuple(seq_no, primary_term);
  }
  co_return rows;
}

// A run cancelled at process exit closes its scanner after the worker pool has stopped taking
// jobs ("cannot schedule new futures after interpreter shutdown"): its point in time is then
// closed in this thread by a bounded client of its own (one it cannot close expires), and the
// shared client, whose close waits on no server, is closed in this thread too.
host::Coro close_scanner(nb::object self) {
  bool pool_closed = false;
  try {
    co_await self.attr("_reset_scan_state")();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    // A RuntimeError from the reset is read as the pool refusing the job. Other ordinary errors
    // are only logged, and the client is still closed below.
    pool_closed = e.matches(PyExc_RuntimeError);
    if (!pool_closed) {
      logger().warning("memory_maintenance_scan_reset_failed collection=%s error_type=%s",
                       self.attr("_collection_name"), host::text(host::type_name(e.value())));
    }
  }
  // Read after the reset attempt: it is None if the reset succeeded and still holds the open id if
  // the close failed.
  nb::object pit_id = self.attr("_pit_id");
  nb::object config = nb::getattr(self, "_config", nb::none());
  if (pool_closed && !pit_id.is_none() && host::is_mapping(config)) {
    try {
      with_exit_client(config, [&](nb::handle bounded) {
        bounded.attr("close_point_in_time")("id"_a = pit_id);
      });
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e.value())) throw;
      logger().debug("memory_maintenance_scan_point_in_time_left_to_expire collection=%s",
                     self.attr("_collection_name"));
    }
  }
  // The id is dropped whether or not the bounded client managed to close it, so a second close
  // does not try the same point in time again.
  if (pool_closed) self.attr("_pit_id") = nb::none();
  nb::object close = nb::getattr(self.attr("_client"), "close", nb::none());
  if (close.is_none() || !PyCallable_Check(close.ptr())) co_return nb::none();
  close();
  co_return nb::none();
}

// A scanner that lives on with its owner (the graph's retry store of a manager) gives back its
// connections when the owner is closed: the client goes, and a fresh one, which connects only when
// next asked, takes its place.
host::Coro release_connections(nb::object self) {
  // The old client is closed before its replacement is built. If closing throws, the scanner keeps
  // the client it had.
  co_await close_scanner(self);
  self.attr("_client") = module_attr("_build_elasticsearch_client")(self.attr("_config"));
  co_return nb::none();
}

// Partition counts.

nb::object extract_partition_count_buckets(nb::handle response) {
  nb::object aggs = get(response_as_dict(response), "aggregations");
  nb::object counts = get(aggs, "partition_counts");
  nb::object buckets = get(counts, "buckets");
  // Anything other than a list becomes an empty one, so the merge can loop over the result without
  // a check of its own.
  return is_list(buckets) ? buckets : nb::object(nb::list());
}

nb::object extract_composite_after_key(nb::handle response) {
  nb::object aggs = get(response_as_dict(response), "aggregations");
  nb::object counts = get(aggs, "partition_counts");
  nb::object after = get(counts, "after_key");
  // An empty mapping is treated like a missing key: there is no further page. Elasticsearch sends
  // an after_key with a page that has buckets, so the end usually shows only on one more, empty
  // page.
  if (host::is_mapping(after) && nb::len(after) > 0) return after;
  return nb::none();
}

// Gives equal cursors equal text whatever order their keys arrive in: sorted keys make {"target":
// "b", "role": "a"} and {"role": "a", "target": "b"} the same string. count_partition_sizes uses
// it to notice a cursor it has already followed.
std::string partition_count_cursor_signature(nb::handle after_key) {
  nb::dict options;
  options["sort_keys"] = true;
  options["separators"] = nb::make_tuple(",", ":");
  try {
    return host::json_dumps(after_key, options);
  } catch (nb::python_error& e) {
    // An after_key that cannot be written as JSON becomes a ValueError about the pagination, with
    // the original error attached as its cause.
    if (!is_ordinary_error(e.value())) throw;
    host::raise_from(
        nb::handle(PyExc_ValueError)(
            "Elasticsearch partition-count pagination returned an invalid after_key."),
        e.value());
  }
}

nb::object partition_lookup_key_from_bucket(nb::handle bucket) {
  nb::object key = get(bucket, "key");
  nb::object role = get(key, "role");
  nb::object source = get(key, "source");
  nb::object target = get(key, "target");
  // A null component comes from rows that lack the field. Such rows belong to no partition that
  // can be looked up, and the caller skips the bucket on None.
  if (!host::is_text(role) || !host::is_text(source) || !host::is_text(target)) return nb::none();
  // The key is built by the scanner module's own Python function, so that the counts can be looked
  // up with keys made the same way elsewhere.
  return host::import_attr("vorn_memory.memory_maintenance.store.scanner",
                           "build_memory_partition_lookup_key")(
      "role"_a = role, "source"_a = source, "target"_a = target);
}

void merge_partition_count_buckets(nb::handle sizes, nb::handle buckets) {
  for (nb::handle bucket : buckets) {
    nb::object key = partition_lookup_key_from_bucket(bucket);
    if (key.is_none()) continue;
    nb::object count = get(bucket, "doc_count");
    // The count is stored, not added, because a composite bucket already holds the full count of
    // its key. If a key is met again, the later count stands. A bucket without an integer count
    // leaves the dict as it was.
    if (is_int(count)) sizes[key] = count;
  }
}

// Walks the composite aggregation page by page and merges each page into one dict. The requests
// name the index directly and use no point in time, so rows written meanwhile may or may not be
// counted.
host::Coro count_partition_sizes(nb::object self, nb::object lookback_since) {
  std::optional<std::string> bound = bound_text(lookback_since);
  nb::object after_key = nb::none();
  std::unordered_set<std::string> seen;
  nb::dict sizes;
  for (int page = 0; page < MAX_PARTITION_COUNT_PAGES; ++page) {
    HostTable table;
    std::optional<Value> after;
    if (!after_key.is_none()) after = Value::held(table.add(after_key));
    nb::object body = host_body(partition_count_body(bound, after), table);
    nb::dict request;
    request["index"] = self.attr("_collection_name");
    request["body"] = body;
    nb::object response = co_await store_thread(self)(
        detail::es_search_job(self.attr("_client"), request, "partition count"));
    nb::object data = response_as_dict(response);
    merge_partition_count_buckets(sizes, extract_partition_count_buckets(data));
    nb::object next = extract_composite_after_key(data);
    // Only an answer without a further cursor completes the count; the other ways out of the loop
    // throw.
    if (next.is_none()) co_return sizes;
    // Checking against all earlier cursors, not just the previous one, also catches a cycle: with
    // the sequence A, B, A the third answer is refused instead of going round until the page
    // limit.
    if (!seen.insert(partition_count_cursor_signature(next)).second) {
      throw nb::value_error("Elasticsearch partition-count pagination did not advance after_key.");
    }
    after_key = next;
  }
  // Reached when the last permitted page still names a successor. Partial counts are not returned,
  // since a caller could not tell them from complete ones.
  throw std::runtime_error(
      "Elasticsearch partition-count pagination exceeded the maximum page limit.");
}

// Similarity from stored vectors (deduplication): an anchor's own stored vector is the query, so
// finding its near-copies costs one kNN request and no embedding.

// The most rows one kNN request may ask for.
constexpr long long kMaxKnnRows = 10000;

host::Coro load_stored_vectors(nb::object self, nb::object ids) {
  nb::list wanted;
  // Ids that are blank or not text are dropped silently, so the caller has to look up each id in
  // the result and not rely on its size.
  for (nb::handle id : ids)
    if (host::is_text(id) && !host::is_blank(id)) wanted.append(id);
  nb::dict vectors;
  // With no usable id there is nothing to ask for, and an mget request without ids would be
  // rejected by the node.
  if (nb::len(wanted) == 0) co_return vectors;
  nb::list includes;
  includes.append("vector");
  nb::dict request;
  request["index"] = self.attr("_collection_name");
  request["ids"] = wanted;
  request["source_includes"] = includes;
  nb::object response =
      co_await store_thread(self)(detail::es_mget_job(self.attr("_client"), request));
  nb::object body = body_of(response);
  nb::object docs = host::is_mapping(body) ? get(body, "docs") : nb::none();
  if (!is_list(docs)) {
    throw nb::value_error("Elasticsearch stored-vector read returned an invalid mget response");
  }
  for (nb::handle doc : docs) {
    // Only a literal True counts as found, so a missing row or an error entry among the documents
    // is passed over without failing the batch.
    if (!host::is_mapping(doc) || get(doc, "found").ptr() != Py_True) continue;
    nb::object id = get(doc, "_id");
    nb::object vector = get(get(doc, "_source"), "vector");
    if (host::is_text(id) && is_list(vector) && nb::len(vector) > 0) vectors[id] = vector;
  }
  co_return vectors;
}

// The stored role of a partition's scope.
nb::str partition_role(nb::handle target) {
  nb::object scope = target.attr("scope");
  // An enum member is read through its value; a scope without that attribute is used as it is.
  nb::object value = nb::getattr(scope, "value", scope);
  std::optional<std::string> text = host::utf8_if_text(value);
  if (text == "USER") return nb::str("user");
  if (text == "ASSISTANT") return nb::str("assistant");
  throw nb::value_error("a similarity search needs a USER or ASSISTANT partition");
}

nb::dict term(const char* field, nb::handle value) {
  nb::dict inner, clause;
  inner[field] = value;
  clause["term"] = inner;
  return clause;
}

// How the scanned index reports kNN scores, as (halved cosine, quantised): its mapping decides,
// read once and kept on the scanner.
host::Coro vector_scoring(nb::object self) {
  nb::object similarity = nb::getattr(self, "_vector_similarity", nb::none());
  if (!host::is_text(similarity)) {
    nb::object index = self.attr("_collection_name");
    nb::object mapping = co_await store_thread(self)(
        self.attr("_client").attr("indices").attr("get_mapping"), "index"_a = index);
    nb::object entry = es_store::mapping_entry(mapping, index);
    similarity = es_store::vector_similarity_of(entry);
    // Both facts are stored together because a later call tests only the similarity before
    // trusting the pair. When the mapping names no similarity nothing is kept, and the next search
    // reads the mapping again.
    if (host::is_text(similarity)) {
      self.attr("_vector_similarity") = similarity;
      self.attr("_vector_quantized") = nb::bool_(es_store::vector_is_quantized(entry));
    }
  }
  co_return nb::make_tuple(
      nb::bool_(host::is_text(similarity) &&
                es_store::knn_score_is_halved_cosine(host::utf8(similarity))),
      nb::bool_(host::truthy(nb::getattr(self, "_vector_quantized", nb::none()))));
}

// How far below the threshold the node still returns a candidate: quantised cosines of a near
// copy may fall that much short of the exact one the threshold is checked against.
constexpr double kNodeSimilarityMargin = 0.05;

// -1.0 is both a legal result and Python's error marker, so the pending error decides which one it
// is.
double builtin_float(nb::handle value) {
  const double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return x;
}

// Nothing here excludes the anchor itself: if the vector belongs to a stored row of this
// partition, that row can be among the results and take one of the top_k places.
host::Coro find_similar_memories(nb::object self, nb::object vector, nb::object target,
                                 nb::object threshold, nb::object top_k) {
  long long k = std::min(host::saturating_index(top_k), kMaxKnnRows);
  // Returns before any request is sent, since the node rejects a k below 1.
  if (k < 1) co_return nb::list();
  // The partition is the stored role, source and target, as the scan groups rows.
  nb::list filters;
  filters.append(term("metadata.role", partition_role(target)));
  filters.append(term("metadata.source", target.attr("source")));
  filters.append(term("metadata.target", target.attr("target")));
  nb::dict filter_bool, filter;
  filter_bool["filter"] = filters;
  filter["bool"] = filter_bool;
  nb::dict knn;
  knn["field"] = "vector";
  knn["query_vector"] = vector;
  knn["k"] = k;
  // Looking at twice as many candidates as wanted improves recall: k = 50 considers 100. At k =
  // 6000 the cap applies and gives 10000, which is still no less than k, as the node requires.
  knn["num_candidates"] = std::min(2 * k, kMaxKnnRows);
  // The filter sits inside the kNN clause, so the nearest rows are sought within the partition.
  // Applied after the search, it could discard most of the k hits and return too few.
  knn["filter"] = filter;
  nb::list includes;
  includes.append("metadata");
  nb::dict source;
  source["includes"] = includes;
  nb::dict body;
  // The body refers to this same dict and not to a copy, so the settings added to knn further down
  // still reach the request.
  body["knn"] = knn;
  // Without an explicit size the node would return its default of 10 hits, however large k is.
  body["size"] = k;
  body["_source"] = source;
  nb::object scoring = co_await vector_scoring(self);
  // This decides both whether the node is given a minimum similarity and whether its scores are
  // converted back. With a threshold of 0.92 the node is asked for 0.87 and above, and the exact
  // 0.92 is applied to the hits afterwards.
  const bool halved_cosine = host::truthy(scoring[0]);
  // Merges follow the threshold: the scores must be the exact similarities.
  if (host::truthy(scoring[1]))
    es_store::rescore_from_raw_vectors(knn, k, nb::cast<long long>(knn["num_candidates"]));
  // Only near copies come back: the node drops candidates whose cosine is below the threshold,
  // less a margin for the quantised copies it compares; every score is checked below.
  if (halved_cosine && !threshold.is_none())
    knn["similarity"] = builtin_float(threshold) - kNodeSimilarityMargin;
  nb::dict request;
  request["index"] = self.attr("_collection_name");
  request["body"] = body;
  nb::object response = co_await store_thread(self)(
      detail::es_search_job(self.attr("_client"), request, "similarity search"));
  nb::object outer = get(response_as_dict(response), "hits");
  nb::object hits = host::is_mapping(outer) ? get(outer, "hits") : nb::none();
  nb::list rows;
  if (!is_list(hits)) co_return rows;
  for (nb::handle hit : hits) {
    nb::object score = get(hit, "_score");
    if (!PyFloat_Check(score.ptr()) && !is_int(score)) continue;
    // The threshold is a cosine similarity, as the store's own searches report it.
    if (halved_cosine) {
      // Elasticsearch reports a cosine as (1 + cosine) / 2, so a score of 0.96 stands for a cosine
      // of 0.92. Comparing the raw score with the threshold would let far too distant rows pass.
      // This local knn hides the request dict of the same name.
      const double knn = PyFloat_AsDouble(score.ptr());
      if (knn == -1.0 && PyErr_Occurred()) throw nb::python_error();
      score = nb::float_(es_store::cosine_from_knn_score(knn));
    }
    // A score equal to the threshold is kept, and a threshold of None keeps all scored hits. No
    // margin applies here: at 0.92, a row with 0.90 that the node let through is dropped.
    if (!threshold.is_none() && lt(score, threshold)) continue;
    // Rows without text are no memories to merge, as a search would not return them.
    nb::object data = get(get(get(hit, "_source"), "metadata"), "data");
    if (!host::is_text(data) || host::is_blank(data)) continue;
    // The hit is copied before its score is replaced, so the response stays unchanged and the row
    // is built with the converted cosine.
    nb::object scored = host::cached_attr("builtins", "dict")(hit);
    scored["_score"] = score;
    rows.append(build_chunk_from_hit(scored));
  }
  co_return rows;
}

}  // namespace

// Makes the functions above reachable from Python. The coroutines call one another through scanner
// attributes such as "_reset_scan_state" and "_ensure_point_in_time", so the names registered here
// must match those lookups.
void bind_scan(detail::ModuleFunctions& fn, detail::ClassBuilder& scanner) {
  fn("_build_default_list_sort", "", {},
     [](host::Args&) { return host_body(default_list_sort()); });
  fn("_build_elasticsearch_scan_query", "", {arg("lookback_since")},
     [](host::Args& a) { return host_body(scan_query(bound_text(a[0]))); });
  fn("_format_elasticsearch_utc_timestamp", "", {arg("value")}, [](host::Args& a) -> nb::object {
    return host::text(format_elasticsearch_utc_timestamp(a[0]));
  });
  fn("_extract_search_after_values", "", {arg("hit")},
     [](host::Args& a) { return extract_search_after_values(a[0]); });
  fn("_chunk_from_elasticsearch_hit", "", {arg("hit")},
     [](host::Args& a) { return build_chunk_from_hit(a[0]); });

  // Partition counts.
  fn("_build_elasticsearch_partition_count_body", "",
     {kwonly("lookback_since"), kwonly("after_key")}, [](host::Args& a) {
       HostTable table;
       std::optional<Value> after;
       // None and an empty mapping both ask for the first page, in line with
       // extract_composite_after_key, which treats an empty key as no key.
       if (host::is_mapping(a[1]) && nb::len(a[1]) > 0) after = Value::held(table.add(a[1]));
       return host_body(partition_count_body(bound_text(a[0]), after), table);
     });
  fn("_extract_partition_count_buckets", "", {arg("response")},
     [](host::Args& a) { return extract_partition_count_buckets(a[0]); });
  fn("_extract_composite_after_key", "", {arg("response")},
     [](host::Args& a) { return extract_composite_after_key(a[0]); });
  fn("_build_partition_count_cursor_signature", "", {arg("after_key")},
     [](host::Args& a) -> nb::object { return host::text(partition_count_cursor_signature(a[0])); });
  // The caller's partition_sizes is updated in place and the function returns None.
  fn("_merge_partition_count_buckets", "", {arg("partition_sizes"), arg("bucket_items")},
     [](host::Args& a) -> nb::object {
       merge_partition_count_buckets(a[0], a[1]);
       return nb::none();
     });
  fn("_build_partition_lookup_key_from_bucket", "", {arg("bucket")},
     [](host::Args& a) { return partition_lookup_key_from_bucket(a[0]); });

  scanner.async_method(
      "scan_page",
      {arg("self"), kwonly("page"), kwonly("page_size"), kwonly("lookback_since", nb::none())},
      [](host::Args& a) { return scan_page(a[0], a[1], a[2], a[3]); },
      "One page of stored memories in partition order, newest first; an empty page ends the "
      "scan.");
  scanner.async_method(
      "scan_retention_page",
      {arg("self"), kwonly("page"), kwonly("page_size"), kwonly("cutoff"),
       kwonly("whole_rows", nb::bool_(true))},
      [](host::Args& a) {
        // The lookback is passed as None because the cutoff alone selects rows here; a cutoff of
        // None would turn the call into an ordinary full scan.
        return scan_page(a[0], a[1], a[2], nb::none(), a[3], host::truthy(a[4]));
      },
      "One page of the rows a retention pass with this cutoff may judge; rows changed or "
      "retrieved after it stay on the node. Each row's version is kept for its conditional "
      "delete. Without whole_rows a row's metadata holds only the values retention judges.");
  scanner.async_method("_ensure_point_in_time", {arg("self")},
                       [](host::Args& a) { return ensure_point_in_time(a[0]); });
  scanner.async_method("_reset_scan_state", {arg("self")},
                       [](host::Args& a) { return reset_scan_state(a[0]); });
  scanner.async_method("_best_effort_reset_scan_state", {arg("self")},
                       [](host::Args& a) { return best_effort_reset_scan_state(a[0]); });
  scanner.async_method(
      "close", {arg("self")}, [](host::Args& a) { return close_scanner(a[0]); },
      "End any scan in progress and release the client.");
  scanner.async_method(
      "release_connections", {arg("self")},
      [](host::Args& a) { return release_connections(a[0]); },
      "Close the client's connections; the scanner connects again when next used.");
  scanner.async_method(
      "load_stored_vectors", {arg("self"), arg("ids")},
      [](host::Args& a) { return load_stored_vectors(a[0], a[1]); },
      "The stored vectors of the given memory ids, by id; rows gone or without one are left out.");
  // threshold has to be passed, but it may be None, which turns off both the node's minimum
  // similarity and the check on each hit.
  scanner.async_method(
      "find_similar_memories",
      {arg("self"), kwonly("vector"), kwonly("target"), kwonly("threshold"), kwonly("top_k")},
      [](host::Args& a) { return find_similar_memories(a[0], a[1], a[2], a[3], a[4]); },
      "The target partition's rows nearest to a stored vector, scored at least threshold, at "
      "most top_k, nearest first: one kNN request.");
  scanner.async_method(
      "count_partition_sizes", {arg("self"), kwonly("lookback_since", nb::none())},
      [](host::Args& a) { return count_partition_sizes(a[0], a[1]); },
      "Stored memories per partition lookup key, counted by Elasticsearch.");
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
