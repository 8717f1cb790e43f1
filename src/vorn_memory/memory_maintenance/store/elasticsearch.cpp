/*
 * Runs scheduled maintenance against an Elasticsearch memory index through the synchronous Python
 * client, which the coroutines call on worker threads. A scan keeps its point-in-time id, cursor
 * and page counter as attributes of the scanner, so pages have to be read one after another
 * starting at 1. Expiry re-reads the candidates and deletes them under the sequence number just
 * read, and the lease guards its lock document by the same conditional writes. Mutations that
 * failed elsewhere are queued in a separate retry index, handed out oldest first and removed once
 * resolved.
 */
#include "vorn_memory/memory_maintenance/store/elasticsearch.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/setting_text.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

// ---- plain data -------------------------------------------------------------------------------

namespace {

// Returns a view into `s`, so the text behind it has to outlive the result. Both ends are
// inclusive, hence the `+ 1`: in " a b " the first kept index is 1 and the last is 3, which gives
// three characters, "a b". Blank input gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Value text(std::string s) { return Value::str(std::move(s)); }

// `_last` puts documents without the field at the end in both directions; it does not flip with
// `desc`.
Value keyword_sort(const char* field, const char* order) {
  return Value::map(field, Value::map("order", text(order)).with("missing", text("_last")));
}

// The bound is inclusive: a document stamped exactly at `bound` still matches.
Value range_since(const char* field, const std::string& bound) {
  return Value::map("range", Value::map(field, Value::map("gte", text(bound))));
}

Value typed(const char* type) { return Value::map("type", text(type)); }

// By default a composite source drops documents that lack the field. `missing_bucket` keeps them
// as buckets with a null key, which `partition_lookup_key_from_bucket` then recognises and leaves
// out.
Value count_source(const char* name, const char* field) {
  return Value::map(name, Value::map("terms", Value::map("field", text(field))
                                                  .with("missing_bucket", Value::boolean(true))));
}

}  // namespace

// The fraction is written only when it is not zero, so the width varies: 2024-03-05T07:08:09Z, but
// 2024-03-05T07:08:09.001500Z for 1500 microseconds. Such strings do not sort as text in time
// order, so compare them as parsed dates, the way the lease code does. The fields must already be
// UTC, because the 'Z' is added without any conversion.
std::string format_store_timestamp(const UtcFields& t) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.microsecond != 0) {
    // Padding to six digits carries the value: 1500 microseconds is .001500, and without the zeros
    // it would read as .15 of a second.
    n = std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

// An empty result means the text is no known boolean word, which is different from false;
// `resolve_boolean_config` turns it into an error.
std::optional<bool> boolean_from_text(std::string_view raw) {
  return detail::bool_word(trim_ascii(raw));
}

std::optional<std::string> normalize_host(std::string_view host, bool use_ssl) {
  std::string_view trimmed = trim_ascii(host);
  if (trimmed.empty()) return std::nullopt;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string out(trimmed);
  // A scheme written in the configuration wins, whatever `use_ssl` says.
  if (out.find("://") != std::string::npos) return out;
  return std::string(use_ssl ? "https" : "http") + "://" + out;
}

// Sorting by role, source and target first brings the memories of one partition together, and the
// two dates then put the newest first. `_shard_doc` breaks the remaining ties: it differs for each
// document of a point in time, so a `search_after` cursor neither repeats nor skips documents with
// equal keys. It needs an open point in time, which `scan_page_body` supplies.
Value default_list_sort() {
  return Value::list({keyword_sort("metadata.role", "asc"), keyword_sort("metadata.source", "asc"),
                      keyword_sort("metadata.target", "asc"),
                      keyword_sort("metadata.updated_at", "desc"),
                      keyword_sort("metadata.created_at", "desc"),
                      Value::map("_shard_doc", text("desc"))});
}

// Without a bound the query matches everything. With one, either date is enough: for a bound in
// February, a memory created in January and updated in March is still found. Asking for both dates
// would lose old memories that were changed recently.
Value scan_query(const std::optional<std::string>& bound) {
  if (!bound) return Value::map("match_all", Value::map());
  return Value::map(
      "bool", Value::map("should", Value::list({range_since("metadata.created_at", *bound),
                                                range_since("metadata.updated_at", *bound)}))
                  .with("minimum_should_match", Value::integer(1)));
}

// The body names no index, because the point in time already fixes it. Sending `keep_alive` along
// extends the cursor's life with each page. Only `metadata` is fetched, which is enough since
// `build_chunk_from_hit` takes the content from there as well. `search_after` is left out on the
// first page.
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

// Two different sizes are at work: the outer 0 suppresses the hits, since only the aggregation
// matters, and the inner one is the number of buckets per page. `after_key` has to be the key the
// previous response returned; without it the aggregation starts at the first bucket.
Value partition_count_body(const std::optional<std::string>& bound,
                           const std::optional<Value>& after_key) {
  Value composite =
      Value::map("size", Value::integer(PARTITION_COUNT_PAGE_SIZE))
          .with("sources", Value::list({count_source("role", "metadata.role"),
                                        count_source("source", "metadata.source"),
                                        count_source("target", "metadata.target")}));
  if (after_key) composite = std::move(composite).with("after", *after_key);
  return Value::map("size", Value::integer(0))
      .with("query", scan_query(bound))
      .with("aggs", Value::map("partition_counts", Value::map("composite", std::move(composite))))
      .with("_source", Value::boolean(false));
}

// The two fields are those `build_lock_payload` writes. As a keyword the token is kept whole and
// not split into words.
Value lock_index_body() {
  return Value::map("mappings",
                    Value::map("properties", Value::map("owner_token", typed("keyword"))
                                                 .with("expires_at", typed("date"))));
}

// `enabled: false` keeps the metadata in `_source` without indexing it. Metadata of arbitrary
// shape therefore can't clash with an earlier mapping or swell it, and it still comes back whole
// when a retry is loaded. `memory_id` is a keyword because `retry_search_body` sorts on it.
Value retry_index_body() {
  Value properties = Value::map("action", typed("keyword"))
                         .with("memory_id", typed("keyword"))
                         .with("content", typed("text"))
                         .with("metadata", typed("object").with("enabled", Value::boolean(false)))
                         .with("retry_order_at", typed("date"));
  return Value::map("mappings", Value::map("properties", std::move(properties)));
}

// A mapping update takes the properties directly, without the `mappings` wrapper used when an
// index is created. It names just the field being added and leaves the rest as mapped.
Value retry_index_upgrade_body() {
  return Value::map("properties", Value::map("retry_order_at", typed("date")));
}

// Yields the queue from the front, lowest `retry_order_at` first. Records without the field come
// before the stamped ones, so older entries are not stranded, and `unmapped_type` keeps the sort
// from failing on an index whose mapping lacks the field.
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

// Deleting a record that is already gone counts as done, since the wanted end is reached; the same
// "not found" for another action is a failure. Otherwise the status has to lie in a range whose
// lower end is included and whose upper end is not. A missing status is refused.
bool retry_bulk_status_accepted(std::string_view action, std::optional<long long> status) {
  if (action == "delete" && status == HTTP_NOT_FOUND) return true;
  if (!status) return false;
  return *status >= BULK_DELETE_SUCCESS_STATUS && *status < HTTP_SUCCESS_STATUS_UPPER_BOUND;
}

// ---- host side --------------------------------------------------------------------------------

namespace {

using namespace nb::literals;
namespace shared = builder::memory_manager::shared;
using clients::mem0::sdk::es_value::HostTable;
using clients::mem0::sdk::es_value::to_host;

constexpr const char* kScannerClass = "ElasticsearchMemoryMaintenanceScanner";
constexpr const char* kLeaseClass = "ElasticsearchMaintenanceLease";

nb::str str_of(const std::string& s) { return nb::str(s.data(), s.size()); }
nb::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }
bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()); }
// Python's bool is a subclass of int, so it is excluded by hand. Otherwise `True` would pass as a
// count, a status or a sequence number of 1.
bool is_int(nb::handle h) { return PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr()); }
bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }
bool is_mapping(nb::handle h) { return host::is_mapping(h); }
// Makes a list of its own, so a later change to the source object doesn't reach the copy. A null
// result means a Python error is pending, and it has to be thrown on.
nb::object list_copy(nb::handle h) {
  nb::object out = nb::steal(PySequence_List(h.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}
// Expects a str and is called after `is_text`, because Python's `str.strip` raises for other
// types. It strips Unicode white space too, not just ASCII.
bool is_blank_text(nb::handle h) {
  return PyUnicode_GetLength(str_type().attr("strip")(h).ptr()) == 0;
}
bool text_equals(nb::handle h, const char* s) {
  return is_text(h) && PyUnicode_CompareWithASCIIString(h.ptr(), s) == 0;
}
std::optional<long long> int_value(nb::handle h) {
  if (!is_int(h)) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  // On overflow the call returns -1 with no exception set, so the flag has to be checked or a huge
  // number would pass for -1.
  if (overflow) return std::nullopt;
  return v;
}

// mapping.get(key) for any mapping; None for anything else.
nb::object get(nb::handle mapping, const char* key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
    // `PyDict_GetItemString` returns a borrowed reference, so one is taken here before the dict
    // can change.
    return v ? nb::borrow(v) : nb::none();
  }
  // Giving None for anything that isn't a mapping lets callers chain lookups through a malformed
  // response and check once at the end.
  if (!mapping.is_valid() || mapping.is_none() || !is_mapping(mapping)) return nb::none();
  return mapping.attr("get")(key);
}

std::string class_name(nb::handle o) {
  return nb::cast<std::string>(nb::getattr(o.type(), "__name__"));
}

// A comparison can itself raise, for instance between a naive and an aware datetime. That shows as
// -1 and is thrown on, not read as false.
bool compare(nb::handle a, nb::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw nb::python_error();
  return r == 1;
}
bool lt(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
bool le(nb::handle a, nb::handle b) { return compare(a, b, Py_LE); }

// False for asyncio's `CancelledError`, `KeyboardInterrupt` and the like, which derive from
// `BaseException`. Catch blocks use it to let those pass and handle just real failures.
bool is_ordinary_error(nb::handle error) { return host::isinstance(error, PyExc_Exception); }

host::Logger logger() { return host::get_logger(kModule); }

// The client's calls block, so coroutines run them through `asyncio.to_thread` and leave the event
// loop free meanwhile.
nb::object to_thread() { return host::import_attr("asyncio", "to_thread"); }

// Looks the name up in the Python module at call time, so a function replaced there takes effect
// here too. A direct C++ call would bypass the replacement.
nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

nb::object utc() { return host::import_attr("datetime", "timezone").attr("utc"); }
nb::object utc_now() { return host::import_attr("datetime", "datetime").attr("now")(utc()); }
nb::object seconds(int n) { return host::import_attr("datetime", "timedelta")("seconds"_a = n); }

nb::object make_chunk(nb::handle id, nb::handle content, nb::handle metadata, nb::handle score) {
  nb::object cls = host::import_attr("vorn_core", "Chunk");
  if (!is_text(id)) {
    // The chunk model requires a text id; a row without one is built unvalidated, as it stands.
    return cls.attr("model_construct")("id"_a = nb::none(), "content"_a = content,
                                       "metadata"_a = metadata, "score"_a = score);
  }
  return cls("id"_a = id, "content"_a = content, "metadata"_a = metadata, "score"_a = score);
}

// None means no lower bound and ends up as `match_all` in `scan_query`.
std::optional<std::string> bound_text(nb::handle lookback_since) {
  if (lookback_since.is_none()) return std::nullopt;
  return format_elasticsearch_utc_timestamp(lookback_since);
}

// A `Value` made with `held` refers to an entry of a `HostTable`, so a body containing one must be
// converted with the very table it was built on. The empty default suits bodies without held
// objects.
nb::object host_body(const Value& body, const HostTable& table = HostTable{}) {
  return to_host(body, table);
}

// The memory's text is the `data` entry of its metadata; if that isn't a str, the content is
// empty. A hit without usable metadata still gives a chunk. Documents returned by `mget` have the
// same `_id` and `_source` layout, so the retention recheck uses this as well.
nb::object build_chunk_from_hit(nb::handle hit) {
  nb::object id = get(hit, "_id");
  nb::object score = get(hit, "_score");
  nb::object source = get(hit, "_source");
  nb::object raw = get(source, "metadata");
  nb::dict metadata = is_mapping(raw) ? shared::dict_of(raw) : nb::dict();
  nb::object data = get(metadata, "data");
  return make_chunk(id, is_text(data) ? data : nb::str(""), metadata, score);
}

// The sort values of a page's last hit are the cursor for the following page. A missing or empty
// list gives None, which `scan_page` treats as an error.
nb::object extract_search_after_values(nb::handle hit) {
  nb::object sort = get(hit, "sort");
  if (is_list(sort) && nb::len(sort) > 0) return list_copy(sort);
  return nb::none();
}

// ---- construction -----------------------------------------------------------------------------

bool resolve_boolean_config(nb::handle value, bool default_value, const std::string& option) {
  if (value.is_none()) return default_value;
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (is_int(value)) {
    // Just 0 and 1 count among the integers. A 2 falls through to the error below and is not taken
    // for true.
    if (value.equal(nb::int_(0))) return false;
    if (value.equal(nb::int_(1))) return true;
  } else if (is_text(value)) {
    // Stripped and lower-cased before the lookup, so " TRUE " is read like "true". An unknown word
    // falls through to the error.
    nb::object normalized = str_type().attr("lower")(str_type().attr("strip")(value));
    if (std::optional<bool> b = boolean_from_text(nb::cast<std::string>(normalized))) return *b;
  }
  throw nb::value_error((option + " must be a boolean value").c_str());
}

// A value that isn't text and a blank one end in the same error, so the caller always gets a
// usable string or an exception.
std::string normalize_host_text(nb::handle host_value, bool use_ssl) {
  std::optional<std::string> url;
  if (is_text(host_value)) {
    url = normalize_host(host::strip(nb::cast<std::string>(host_value)), use_ssl);
  }
  if (!url) {
    throw nb::value_error("Elasticsearch memory-maintenance scan requires a non-empty host.");
  }
  return *url;
}

// Read from the Python defaults on each call, so a change there reaches the next client that is
// built.
bool default_use_ssl() {
  return host::truthy(host::import_attr("vorn_memory.builder.memory_manager.shared", "DEFAULTS")
                          .attr("elasticsearch_use_ssl"));
}

// A non-blank `cloud_id` decides the route: host, port, user and password are then not looked at.
// The boolean settings are resolved before that choice, so an invalid `use_ssl` raises even for a
// cloud client that has no use for it.
nb::object build_elasticsearch_client(nb::handle config) {
  nb::object cloud_id = get(config, "cloud_id");
  nb::object api_key = get(config, "api_key");
  bool use_ssl = resolve_boolean_config(get(config, "use_ssl"), default_use_ssl(), "use_ssl");
  bool verify_certs = resolve_boolean_config(get(config, "verify_certs"), true, "verify_certs");
  nb::object raw_headers = get(config, "headers");
  nb::dict headers = is_mapping(raw_headers) ? shared::dict_of(raw_headers) : nb::dict();
  nb::object client_cls = host::import_attr("elasticsearch", "Elasticsearch");
  if (is_text(cloud_id) && !is_blank_text(cloud_id)) {
    return client_cls("cloud_id"_a = cloud_id, "api_key"_a = api_key,
                      "verify_certs"_a = verify_certs, "headers"_a = headers);
  }
  nb::object user = get(config, "user");
  nb::object password = get(config, "password");
  nb::object basic_auth = nb::none();
  // Both parts are needed; a user without a password, or the reverse, leaves basic authentication
  // off.
  if (is_text(user) && is_text(password)) basic_auth = nb::make_tuple(user, password);
  std::string url = normalize_host_text(get(config, "host"), use_ssl);
  nb::object port = get(config, "port");
  if (!port.is_none()) url += ":" + host::str(port);
  nb::list hosts;
  hosts.append(str_of(url));
  return client_cls("hosts"_a = hosts, "basic_auth"_a = basic_auth,
                    "verify_certs"_a = verify_certs, "headers"_a = headers);
}

// Checks the configuration and builds the client before setting any attribute, so a bad
// configuration leaves no half-filled scanner. It works on a clone of the config and keeps that
// clone, not the caller's mapping.
void scanner_init(nb::handle self, nb::handle vector_store) {
  nb::object config = get(vector_store, "config");
  if (!is_mapping(config)) {
    throw nb::value_error("Elasticsearch memory-maintenance scan requires a config mapping.");
  }
  nb::dict own = shared::clone_memory_config_payload(config);
  nb::object collection = get(own, "collection_name");
  if (!is_text(collection) || is_blank_text(collection)) {
    throw nb::value_error("Elasticsearch memory-maintenance scan requires collection_name.");
  }
  nb::object client = module_attr("_build_elasticsearch_client")(own);
  self.attr("_config") = own;
  self.attr("_collection_name") = collection;
  self.attr("_client") = client;
  // These four attributes carry a scan from one page to the next. They start with the values that
  // `reset_scan_state` restores, so the two places have to change together.
  self.attr("_page_size") = nb::none();
  self.attr("_next_page") = nb::int_(1);
  self.attr("_pit_id") = nb::none();
  self.attr("_search_after") = nb::none();
}

// ---- point-in-time scan -----------------------------------------------------------------------

host::Coro reset_scan_state(nb::object self) {
  nb::object pit_id = self.attr("_pit_id");
  // An open point in time holds resources on the server until it is closed or its keep-alive runs
  // out, so it is closed while its id is still known, before the fields are cleared.
  if (!pit_id.is_none()) {
    co_await to_thread()(self.attr("_client").attr("close_point_in_time"), "id"_a = pit_id);
  }
  self.attr("_page_size") = nb::none();
  self.attr("_next_page") = nb::int_(1);
  self.attr("_pit_id") = nb::none();
  self.attr("_search_after") = nb::none();
  co_return nb::none();
}

// Used where a failing clean-up must not hide something more important, such as the error that
// ended the scan or the closing of the client. Ordinary errors become a warning that names their
// class; cancellation still passes through.
host::Coro best_effort_reset_scan_state(nb::object self) {
  try {
    co_await self.attr("_reset_scan_state")();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    logger().warning("memory_maintenance_scan_reset_failed collection=%s error_type=%s",
                     self.attr("_collection_name"), str_of(class_name(e.value())));
  }
  co_return nb::none();
}

// Opens the point in time on the first page and returns the stored id on later ones. It gives the
// scan a fixed view of the index, so memories written or deleted meanwhile don't shift the
// remaining pages.
host::Coro ensure_point_in_time(nb::object self) {
  nb::object current = self.attr("_pit_id");
  if (!current.is_none()) co_return current;
  nb::object response =
      co_await to_thread()(self.attr("_client").attr("open_point_in_time"),
                           "index"_a = self.attr("_collection_name"),
                           "keep_alive"_a = SCAN_KEEP_ALIVE);
  nb::object pit_id = get(response_as_dict(response), "id");
  // A missing or blank id is refused here, before it can be stored and sent along with a search.
  if (!is_text(pit_id) || is_blank_text(pit_id)) {
    throw nb::value_error(
        "Elasticsearch memory-maintenance scan could not open a point-in-time cursor.");
  }
  self.attr("_pit_id") = pit_id;
  co_return pit_id;
}

// Page 1 starts a new scan, and each later page must be the successor of the last one, with the
// same size. After page 1, `_next_page` is 2, so asking for page 3 raises. An empty list marks the
// end, after which the scan state is back at its start.
host::Coro scan_page(nb::object self, nb::object page, nb::object page_size,
                     nb::object lookback_since) {
  if (lt(page, nb::int_(1))) throw nb::value_error("page must be at least 1");
  if (lt(page_size, nb::int_(1))) throw nb::value_error("page_size must be at least 1");
  if (page.equal(nb::int_(1))) {
    // Drops a scan left unfinished. The size has to be stored after this call, since the reset
    // clears it.
    co_await self.attr("_reset_scan_state")();
    self.attr("_page_size") = page_size;
  } else {
    // The stored cursor points just behind the page read last, so skipping ahead or going back is
    // impossible.
    if (page.not_equal(self.attr("_next_page"))) {
      throw nb::value_error(
          "Elasticsearch memory-maintenance scan requires sequential page access.");
    }
    if (page_size.not_equal(self.attr("_page_size"))) {
      throw nb::value_error(
          "page_size must stay stable during one Elasticsearch memory-maintenance scan.");
    }
  }
  nb::object pit_id = co_await self.attr("_ensure_point_in_time")();

  // Cursor and point-in-time id are kept as the Python objects they are, so sort values go back to
  // the server as they came. The table has to live until `host_body` has converted the body.
  HostTable table;
  std::optional<Value> cursor;
  nb::object search_after = self.attr("_search_after");
  if (!search_after.is_none()) cursor = Value::held(table.add(list_copy(search_after)));
  Value body = scan_page_body(bound_text(lookback_since), nb::cast<long long>(page_size),
                              Value::held(table.add(pit_id)), cursor);

  nb::object response;
  // C++ doesn't allow `co_await` inside a catch handler. The error is therefore kept here, and the
  // reset runs after the block.
  std::exception_ptr failure;
  try {
    response = co_await to_thread()(self.attr("_client").attr("search"),
                                    "body"_a = host_body(body, table));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;  // cancellation: no reset
    failure = std::current_exception();
  }
  if (failure) {
    // The best-effort variant is used so that a failing close cannot replace the search error
    // rethrown next.
    co_await self.attr("_best_effort_reset_scan_state")();
    std::rethrow_exception(failure);
  }

  nb::object data = response_as_dict(response);
  nb::object next_pit = get(data, "pit_id");
  // Elasticsearch may answer with a new point-in-time id, and the latest one has to be used for
  // the next request and for closing. Without a usable id in the response the current one stays.
  if (is_text(next_pit) && !is_blank_text(next_pit)) self.attr("_pit_id") = next_pit;

  nb::object outer = get(data, "hits");
  nb::object hits = is_mapping(outer) ? get(outer, "hits") : nb::none();
  // Missing and empty hits both mean the scan is over. The point in time is closed at once and
  // does not wait for its keep-alive to run out.
  if (!host::truthy(hits)) {
    co_await self.attr("_reset_scan_state")();
    co_return nb::list();
  }
  if (!is_list(hits)) {
    throw nb::value_error("Elasticsearch memory-maintenance scan returned invalid hits.");
  }
  nb::object cursor_after = extract_search_after_values(hits[nb::len(hits) - 1]);
  if (cursor_after.is_none()) {
    // Without a cursor the next page would start over and the caller would never see the end.
    co_await self.attr("_best_effort_reset_scan_state")();
    throw nb::value_error("Elasticsearch memory-maintenance scan hit carries no sort values.");
  }
  // Moved forward after the hits and the cursor have been checked, so a malformed page doesn't
  // count as read.
  self.attr("_search_after") = cursor_after;
  self.attr("_next_page") = page + nb::int_(1);
  nb::list rows;
  for (nb::handle hit : hits) rows.append(build_chunk_from_hit(hit));
  co_return rows;
}

// The reset comes first because closing the point in time needs a client that still works. A
// client without a callable `close` is left as it is.
host::Coro close_scanner(nb::object self) {
  co_await self.attr("_best_effort_reset_scan_state")();
  nb::object close = nb::getattr(self.attr("_client"), "close", nb::none());
  if (close.is_none() || !PyCallable_Check(close.ptr())) co_return nb::none();
  co_await to_thread()(close);
  co_return nb::none();
}

// ---- partition counts -------------------------------------------------------------------------

nb::object extract_partition_count_buckets(nb::handle response) {
  // Lookups on missing levels give None, so a response without this aggregation ends as an empty
  // list and adds no counts.
  nb::object aggs = get(response_as_dict(response), "aggregations");
  nb::object counts = get(aggs, "partition_counts");
  nb::object buckets = get(counts, "buckets");
  return is_list(buckets) ? buckets : nb::object(nb::list());
}

nb::object extract_composite_after_key(nb::handle response) {
  nb::object aggs = get(response_as_dict(response), "aggregations");
  nb::object counts = get(aggs, "partition_counts");
  nb::object after = get(counts, "after_key");
  // Elasticsearch leaves `after_key` out when no buckets remain; together with an empty key that
  // is the signal to stop paging.
  if (is_mapping(after) && nb::len(after) > 0) return after;
  return nb::none();
}

// Turns a cursor into text that is the same for equal keys whatever their order:
// {"source":"b","role":"a"} and its reverse both give {"role":"a","source":"b"}.
// `count_partition_sizes` uses it to notice a repeated cursor. A key that JSON can't express
// becomes a `ValueError` with the original error as its cause.
std::string partition_count_cursor_signature(nb::handle after_key) {
  nb::dict options;
  options["sort_keys"] = true;
  options["separators"] = nb::make_tuple(",", ":");
  try {
    return host::json_dumps(after_key, options);
  } catch (nb::python_error& e) {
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
  // The null parts that `missing_bucket` produces end here, so memories without a complete
  // partition are not counted under any key.
  if (!is_text(role) || !is_text(source) || !is_text(target)) return nb::none();
  return host::import_attr("vorn_memory.memory_maintenance.store.scanner",
                           "build_memory_partition_lookup_key")(
      "role"_a = role, "source"_a = source, "target"_a = target);
}

// Fills the caller's dict in place. A count is stored, not added, so a key met again replaces the
// earlier number. Buckets without a complete key or an integer count are passed over.
void merge_partition_count_buckets(nb::handle sizes, nb::handle buckets) {
  for (nb::handle bucket : buckets) {
    nb::object key = partition_lookup_key_from_bucket(bucket);
    if (key.is_none()) continue;
    nb::object count = get(bucket, "doc_count");
    if (is_int(count)) sizes[key] = count;
  }
}

// Pages through the composite aggregation, feeding each response's `after_key` into the next
// request until none comes back. Unlike the scan it opens no point in time, so writes between two
// pages can show in the numbers. On an error the partial counts are dropped.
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
    nb::object response = co_await to_thread()(self.attr("_client").attr("search"),
                                               "index"_a = self.attr("_collection_name"),
                                               "body"_a = body);
    nb::object data = response_as_dict(response);
    merge_partition_count_buckets(sizes, extract_partition_count_buckets(data));
    nb::object next = extract_composite_after_key(data);
    if (next.is_none()) co_return sizes;
    // A cursor seen before would fetch the same buckets over again, so it is treated as an error,
    // even when the repeat lies several pages back.
    if (!seen.insert(partition_count_cursor_signature(next)).second) {
      throw nb::value_error("Elasticsearch partition-count pagination did not advance after_key.");
    }
    after_key = next;
  }
  // Reached when the server keeps sending new cursors up to the page limit. Raising here prevents
  // an incomplete table from being taken for the full count.
  throw std::runtime_error(
      "Elasticsearch partition-count pagination exceeded the maximum page limit.");
}

// ---- conditional retention deletes -----------------------------------------------------------

nb::object body_of(nb::handle response) {
  // Client response objects carry their payload in `body`; a plain dict has no such attribute and
  // is returned itself. The failed lookup leaves a Python error pending, which has to be cleared
  // or it would surface in a later, unrelated call.
  PyObject* body = PyObject_GetAttrString(response.ptr(), "body");
  if (body) return nb::steal(body);
  PyErr_Clear();
  return nb::borrow(response);
}

// (still a delete candidate, has a malformed "retrieved_at")
std::pair<bool, bool> is_current_retention_candidate(nb::handle document, nb::handle cutoff) {
  if (!is_mapping(document)) return {false, false};
  nb::object found = get(document, "found");
  // Tests for the `False` object itself, so a document without a `found` entry goes on to the
  // checks below.
  if (found.ptr() == Py_False) return {false, false};
  nb::object metadata = build_chunk_from_hit(document).attr("metadata");
  nb::object partition =
      host::import_attr("vorn_memory.utils.memory_partition", "resolve_memory_partition")(metadata);
  // Memories that belong to no partition, and those marked important further down, are kept
  // however old they are.
  if (partition.is_none()) return {false, false};
  if (host::truthy(host::import_attr("vorn_memory.utils.memory_partition",
                                     "is_important_memory")(metadata))) {
    return {false, false};
  }
  nb::object resolution = host::import_attr("vorn_memory.memory_maintenance.retention_utils",
                                            "resolve_retention_timestamp")(metadata);
  // An unreadable `retrieved_at` keeps the memory, since its last use is unknown. The second flag
  // lets the caller count such cases in one warning.
  if (host::truthy(resolution.attr("has_invalid_retrieved_at"))) return {false, true};
  nb::object reference = resolution.attr("reference_timestamp");
  // The cutoff is inclusive: a memory whose reference time equals it is still deleted. One without
  // a reference time is kept.
  return {!reference.is_none() && le(reference, cutoff), false};
}

nb::object validated_retention_bulk_delete_item(nb::handle item) {
  nb::object outcome = get(item, "delete");
  // `get` accepts a non-mapping, so the lookup before this check does no harm, and a wrong item
  // type is reported here along with a missing outcome or id.
  if (!is_mapping(item) || !is_mapping(outcome) || !is_text(get(outcome, "_id"))) {
    throw nb::value_error("Elasticsearch retention delete returned an invalid bulk item");
  }
  return outcome;
}

// Makes sure the response answers exactly the deletes that were sent before a result is drawn from
// it. For attempted ids a and b, a lone a fails on the count, a and a on the repeat, and a and c
// on the comparison of the sets.
nb::list validated_retention_bulk_delete_items(nb::handle response, nb::handle attempted_ids) {
  nb::object body = body_of(response);
  nb::object items = is_mapping(body) ? get(body, "items") : nb::none();
  if (!is_list(items)) {
    throw nb::value_error("Elasticsearch retention delete returned an invalid bulk response");
  }
  if (nb::len(items) != nb::len(attempted_ids)) {
    throw nb::value_error("Elasticsearch retention delete returned an incomplete bulk response");
  }
  nb::list outcomes;
  for (nb::handle item : items) outcomes.append(validated_retention_bulk_delete_item(item));
  nb::set returned;
  bool repeated = false;
  for (nb::handle outcome : outcomes) {
    nb::object id = get(outcome, "_id");
    if (returned.contains(id)) repeated = true;
    returned.add(id);
  }
  // The count alone isn't enough, since a repeated or foreign id could stand in for a missing one.
  if (repeated || !returned.equal(host::import_attr("builtins", "set")(attempted_ids))) {
    throw nb::value_error(
        "Elasticsearch retention delete response identifiers do not match the request");
  }
  return outcomes;
}

// Sorts outcomes by status. A conflict means the document changed after it was re-read. Whatever
// is neither success nor conflict, a missing status included, counts as failed, so no id drops
// out.
nb::tuple split_retention_bulk_delete_ids(nb::handle outcomes) {
  nb::set deleted, conflicted, failed;
  for (nb::handle outcome : outcomes) {
    nb::object id = get(outcome, "_id");
    std::optional<long long> status = int_value(get(outcome, "status"));
    if (status == BULK_DELETE_SUCCESS_STATUS) {
      deleted.add(id);
    } else if (status == HTTP_VERSION_CONFLICT) {
      conflicted.add(id);
    } else {
      failed.add(id);
    }
  }
  return nb::make_tuple(deleted, conflicted, failed);
}

nb::object retention_delete_result(nb::handle deleted, nb::handle skipped, nb::handle conflict,
                                   nb::handle failed) {
  return host::import_attr("vorn_memory.memory_maintenance.store.scanner",
                           "RetentionDeleteResult")(
      "deleted_ids"_a = deleted, "skipped_recheck_ids"_a = skipped, "conflict_ids"_a = conflict,
      "failed_ids"_a = failed);
}

nb::object classify_retention_bulk_deletes(nb::handle response, nb::handle attempted_ids,
                                           nb::handle skipped_recheck_ids) {
  // Validation comes first: a response that doesn't fit the request raises before a log line or a
  // result is made from it.
  nb::list outcomes = validated_retention_bulk_delete_items(response, attempted_ids);
  nb::tuple split = split_retention_bulk_delete_ids(outcomes);
  nb::object deleted = split[0], conflicted = split[1], failed = split[2];
  if (nb::len(conflicted) > 0) {
    logger().info("memory_retention_delete_conflicted count=%s", nb::int_(nb::len(conflicted)));
  }
  if (nb::len(failed) > 0) {
    logger().warning("memory_retention_delete_failed count=%s", nb::int_(nb::len(failed)));
  }
  return retention_delete_result(deleted, skipped_recheck_ids, conflicted, failed);
}

// Re-reads the candidates, deletes those still expired and reports each distinct id in one of four
// sets. Take a, b and c: b was used again since the scan, and c changes between the re-read and
// the delete. The result is a deleted, b skipped and c in conflict. Nothing is retried here.
host::Coro delete_retention_candidates(nb::object self, nb::object candidates, nb::object cutoff) {
  nb::list ids;
  nb::set collected;
  for (nb::handle candidate : candidates) {
    nb::object id = nb::getattr(candidate, "id", nb::none());
    // A repeated id would lead to two deletes of one document, and the response check would then
    // reject the whole answer for its repeated id.
    if (!host::truthy(id) || collected.contains(id)) continue;
    collected.add(id);
    ids.append(id);
  }
  if (nb::len(ids) == 0) {
    co_return retention_delete_result(nb::set(), nb::set(), nb::set(), nb::set());
  }

  nb::object collection = self.attr("_collection_name");
  nb::list includes;
  includes.append("metadata");
  // `mget` reads by id in real time, so it sees changes that a search would miss until the next
  // refresh. Just the metadata is requested, since the recheck looks at nothing else in the
  // source.
  nb::object response = co_await to_thread()(self.attr("_client").attr("mget"),
                                             "index"_a = collection, "ids"_a = ids,
                                             "source_includes"_a = includes);
  nb::object body = body_of(response);
  nb::object docs = is_mapping(body) ? get(body, "docs") : nb::none();
  if (!is_list(docs)) {
    throw nb::value_error("Elasticsearch retention recheck returned an invalid mget response");
  }
  nb::list operations;
  nb::set attempted;
  long invalid_markers = 0;
  for (nb::handle document : docs) {
    auto [candidate, invalid] = is_current_retention_candidate(document, cutoff);
    if (invalid) ++invalid_markers;
    if (!candidate) continue;
    nb::object id = get(document, "_id");
    nb::object seq_no = get(document, "_seq_no");
    nb::object primary_term = get(document, "_primary_term");
    // Without both numbers the delete could not be made conditional. Such a document is left alone
    // and ends up among the skipped ids.
    if (!is_text(id) || !is_int(seq_no) || !is_int(primary_term)) continue;
    nb::dict action;
    action["_index"] = collection;
    action["_id"] = id;
    // Together these numbers name the state that was just checked. If the document has changed
    // since, Elasticsearch answers with a version conflict and a freshly used memory is not
    // deleted.
    action["if_seq_no"] = seq_no;
    action["if_primary_term"] = primary_term;
    nb::dict line;
    line["delete"] = action;
    operations.append(line);
    attempted.add(id);
  }
  // What was asked for but not attempted: documents that are gone, no longer expired, malformed or
  // without version numbers.
  nb::set skipped;
  for (nb::handle id : ids)
    if (!attempted.contains(id)) skipped.add(id);
  if (invalid_markers > 0) {
    logger().warning("memory_retention_recheck_skipped_invalid_retrieved_at count=%s",
                     nb::int_(invalid_markers));
  }
  if (nb::len(skipped) > 0) {
    logger().info("memory_retention_delete_recheck_skipped count=%s", nb::int_(nb::len(skipped)));
  }
  // Elasticsearch rejects an empty bulk request, so the call ends here when no candidate passed.
  if (nb::len(operations) == 0) {
    co_return retention_delete_result(nb::set(), skipped, nb::set(), nb::set());
  }
  // `wait_for` delays the answer until the deletes are visible to searches, so a scan started
  // afterwards doesn't meet these memories again.
  nb::object bulk = co_await to_thread()(self.attr("_client").attr("bulk"),
                                         "operations"_a = operations, "refresh"_a = "wait_for");
  co_return classify_retention_bulk_deletes(bulk, attempted, skipped);
}

// ---- distributed lease ------------------------------------------------------------------------

std::optional<long long> status_of(const nb::python_error& e) {
  return elasticsearch_status_code(e.value());
}

void lease_init(nb::handle self, nb::handle client, nb::handle lock_index, nb::handle key) {
  self.attr("_client") = client;
  self.attr("_lock_index") = lock_index;
  self.attr("_lock_id") = key;
  // Drawn anew for each instance, so two contenders in one process are still told apart. The 24
  // random bytes give 32 characters of URL-safe text.
  self.attr("_owner_token") = host::import_attr("secrets", "token_urlsafe")(24);
}

// Creates without asking first whether the index exists, because another process could create it
// between question and answer. "Already exists" is the one failure that counts as success.
void ensure_lock_index(nb::handle self) {
  try {
    self.attr("_client").attr("indices").attr("create")("index"_a = self.attr("_lock_index"),
                                                        "body"_a = host_body(lock_index_body()));
  } catch (nb::python_error& e) {
    if (!is_resource_already_exists_error(e.value())) throw;
  }
}

// Returns the lock's fields together with the sequence numbers under which they were read, which
// later conditional writes and deletes need. A missing document and one without usable source or
// numbers both give None, and callers then leave the lock alone.
nb::object get_lock_document(nb::handle self) {
  nb::object response;
  try {
    response = self.attr("_client").attr("get")("index"_a = self.attr("_lock_index"),
                                                "id"_a = self.attr("_lock_id"));
  } catch (nb::python_error& e) {
    if (status_of(e) == HTTP_NOT_FOUND) return nb::none();
    throw;
  }
  nb::object body = response_as_dict(response);
  nb::object source = get(body, "_source");
  if (!is_mapping(source)) return nb::none();
  nb::object seq_no = get(body, "_seq_no");
  nb::object primary_term = get(body, "_primary_term");
  if (!is_int(seq_no) || !is_int(primary_term)) return nb::none();
  nb::dict lock = shared::dict_of(source);
  lock["_seq_no"] = seq_no;
  lock["_primary_term"] = primary_term;
  return lock;
}

// `now` comes from the caller, so `acquire_sync` judges an old lease and dates the new one by the
// same instant.
nb::dict build_lock_payload(nb::handle self, nb::handle now) {
  nb::dict payload;
  payload["owner_token"] = self.attr("_owner_token");
  nb::object expiry = now + seconds(LEASE_DURATION_SEC);
  payload["expires_at"] = str_of(format_elasticsearch_utc_timestamp(expiry));
  return payload;
}

nb::object extract_lease_expiry(nb::handle lock) {
  nb::object expires_at = get(lock, "expires_at");
  if (!is_text(expires_at)) return nb::none();
  // Before Python 3.11 `fromisoformat` refuses the 'Z' suffix that our own timestamps carry, so
  // 07:08:09Z is rewritten to 07:08:09+00:00.
  nb::object normalized = str_type().attr("replace")(expires_at, "Z", "+00:00");
  nb::object parsed;
  try {
    parsed = host::import_attr("datetime", "datetime").attr("fromisoformat")(normalized);
  } catch (nb::python_error& e) {
    if (!host::isinstance(e.value(), PyExc_ValueError)) throw;
    return nb::none();
  }
  // A time without an offset cannot be compared with the aware `now`, so it counts as unreadable.
  if (parsed.attr("utcoffset")().is_none()) return nb::none();
  return parsed.attr("astimezone")(utc());
}

// A lock whose expiry can't be read counts as expired; otherwise one damaged document would block
// maintenance for good. The comparison uses this machine's clock, so contenders need clocks that
// roughly agree.
bool lease_is_expired(nb::handle self, nb::handle lock, nb::handle now) {
  nb::object expiry = self.attr("_extract_lease_expiry")(lock);
  return expiry.is_none() || le(expiry, now);
}

// Overwrites the lock under the version of `lock`; false when another writer got there first.
bool conditional_lock_write(nb::handle self, nb::handle lock, nb::handle payload) {
  try {
    self.attr("_client").attr("index")(
        "index"_a = self.attr("_lock_index"), "id"_a = self.attr("_lock_id"),
        "document"_a = payload, "if_seq_no"_a = get(lock, "_seq_no"),
        "if_primary_term"_a = get(lock, "_primary_term"), "refresh"_a = "wait_for");
  } catch (nb::python_error& e) {
    // A conflict is the expected way to lose the race and gives false. Other failures are passed
    // on, since they say nothing about who holds the lock.
    if (status_of(e) == HTTP_VERSION_CONFLICT) return false;
    throw;
  }
  return true;
}

// Tries to create the lock document first and takes over an expired one only if that fails. An
// instance that already holds a live lease gets false as well, because its own document blocks the
// creation; `renew_sync` is the way to keep it.
bool acquire_sync(nb::handle self) {
  self.attr("_ensure_lock_index")();
  nb::object now = utc_now();
  nb::object payload = self.attr("_build_lock_payload")(now);
  try {
    // `create` fails with a version conflict when the document exists, so of several contenders
    // just one can succeed here.
    self.attr("_client").attr("index")("index"_a = self.attr("_lock_index"),
                                       "id"_a = self.attr("_lock_id"), "document"_a = payload,
                                       "op_type"_a = "create", "refresh"_a = "wait_for");
    return true;
  } catch (nb::python_error& e) {
    if (status_of(e) != HTTP_VERSION_CONFLICT) throw;
  }
  nb::object lock = self.attr("_get_lock_document")();
  // The holder may have released the lock between the failed creation and this read. That counts
  // as not acquired and is left to a later attempt.
  if (lock.is_none()) return false;
  if (!host::truthy(self.attr("_lease_is_expired")(lock, "now"_a = now))) return false;
  // Two contenders can both find the lease expired. The first write changes the sequence number,
  // so the second is refused and returns false.
  return conditional_lock_write(self, lock, payload);
}

bool owned_by(nb::handle self, nb::handle lock) {
  nb::object token = get(lock, "owner_token");
  return !token.is_none() && token.equal(self.attr("_owner_token"));
}

// Confirms ownership by reading the lock and writes only when the end is near. With an expiry at
// 12:10 and a margin of one minute, a call at 12:08 returns true without a write, while one at
// 12:09 extends the lease. A lease that has run out can still be renewed as long as no other
// contender has taken it.
bool renew_sync(nb::handle self) {
  nb::object now = utc_now();
  nb::object lock = self.attr("_get_lock_document")();
  if (lock.is_none() || !owned_by(self, lock)) return false;
  nb::object expiry = self.attr("_extract_lease_expiry")(lock);
  if (!expiry.is_none() && lt(now, expiry - seconds(LEASE_RENEWAL_MARGIN_SEC))) return true;
  return conditional_lock_write(self, lock, self.attr("_build_lock_payload")(now));
}

// Deletes the lock under the version just read, so a lease that another contender took over in
// between is left standing. The resulting conflict is ignored, because the lock is then no longer
// ours to release.
void release_sync(nb::handle self) {
  nb::object lock = self.attr("_get_lock_document")();
  if (lock.is_none() || !owned_by(self, lock)) return;
  try {
    self.attr("_client").attr("delete")("index"_a = self.attr("_lock_index"),
                                        "id"_a = self.attr("_lock_id"),
                                        "if_seq_no"_a = get(lock, "_seq_no"),
                                        "if_primary_term"_a = get(lock, "_primary_term"),
                                        "refresh"_a = "wait_for");
  } catch (nb::python_error& e) {
    if (status_of(e) != HTTP_VERSION_CONFLICT) throw;
  }
}

// Finds the blocking method by name on the instance, so an overridden one is respected, and runs
// it on a worker thread. The pointer is kept across suspension, so `body` has to be a string
// literal or live equally long.
host::Coro run_lease_body(nb::object self, const char* body) {
  nb::object result = co_await to_thread()(self.attr(body));
  co_return result;
}

// ---- durable retry store ----------------------------------------------------------------------

nb::str retry_index_name(nb::handle self) {
  return nb::str(self.attr("_collection_name") + nb::str(RETRY_INDEX_SUFFIX));
}

nb::object retry_record_type() {
  return host::import_attr("vorn_memory.memory_maintenance.mutation",
                           "MemoryMaintenanceMutationRetry");
}

// Turns the failed mirrors of a result into one record per memory id. Deletes are walked last and
// win: with failed updates a and b and a failed delete of a, the list is a as delete, then b as
// replace. Entries that aren't chunks or have no id are skipped, as the id becomes the record's
// document id.
nb::list build_maintenance_mutation_retries(nb::handle result) {
  nb::object chunk_cls = host::import_attr("vorn_core", "Chunk");
  nb::object record_cls = retry_record_type();
  nb::dict table;  // insertion-ordered: a repeated id keeps its first place
  auto walk = [&](const char* field, const char* action) {
    for (nb::handle memory : result.attr(field)) {
      if (!host::isinstance(memory, chunk_cls)) continue;
      nb::object id = memory.attr("id");
      if (!host::truthy(id)) continue;
      table[id] = record_cls("record_id"_a = id, "action"_a = action, "memory"_a = memory);
    }
  };
  walk("failed_updated_memories", "replace");
  walk("failed_deleted_memories", "delete");
  return nb::steal<nb::list>(PySequence_List(table.values().ptr()));
}

// Raises unless there is one accepted outcome for each record, looked up under the name of the
// action that was sent. A bulk request isn't atomic: when this raises for one item, the others may
// have been applied.
void validate_maintenance_retry_bulk_response(nb::handle response, nb::handle expected_count,
                                              nb::handle action) {
  nb::object items = get(response_as_dict(response), "items");
  if (!is_list(items) || !nb::int_(nb::len(items)).equal(expected_count)) {
    throw nb::value_error("Elasticsearch maintenance retry bulk response was incomplete");
  }
  std::string action_name = nb::cast<std::string>(action);
  for (nb::handle item : items) {
    nb::object outcome = is_mapping(item) ? get(item, action_name.c_str()) : nb::none();
    std::optional<long long> status =
        is_mapping(outcome) ? int_value(get(outcome, "status")) : std::nullopt;
    if (!retry_bulk_status_accepted(action_name, status)) {
      throw nb::value_error(
          "Elasticsearch maintenance retry bulk response contained a failed item");
    }
  }
}

// Missing hits mean an empty queue, but a wrong type raises. One unusable record rejects the whole
// page, so a caller gets either complete records or an error.
nb::list maintenance_mutation_retries_from_search_response(nb::handle response) {
  nb::object body = response_as_dict(response);
  nb::object outer = get(body, "hits");
  if (!host::truthy(outer)) outer = nb::dict();
  if (!is_mapping(outer)) {
    throw nb::value_error("Elasticsearch maintenance retry search returned invalid hits");
  }
  nb::object hits = get(outer, "hits");
  if (!host::truthy(hits)) hits = nb::list();
  if (!is_list(hits)) {
    throw nb::value_error("Elasticsearch maintenance retry search returned invalid hits");
  }
  const char* invalid = "Elasticsearch maintenance retry search returned an invalid retry record";
  nb::object record_cls = retry_record_type();
  nb::list records;
  for (nb::handle hit : hits) {
    nb::object id = get(hit, "_id");
    nb::object source = get(hit, "_source");
    if (!is_text(id) || !is_mapping(source)) throw nb::value_error(invalid);
    nb::object action = get(source, "action");
    nb::object memory_id = get(source, "memory_id");
    nb::object content = get(source, "content");
    nb::object metadata = get(source, "metadata");
    bool known_action = text_equals(action, "replace") || text_equals(action, "delete");
    if (!known_action || !is_text(memory_id) || !is_text(content) || !is_mapping(metadata)) {
      throw nb::value_error(invalid);
    }
    // The document id becomes the record id, which `resolve_retries` needs later for the removal;
    // the memory's own id is read from the source.
    records.append(record_cls("record_id"_a = id, "action"_a = action,
                              "memory"_a = make_chunk(memory_id, content, metadata, nb::none())));
  }
  return records;
}

void ensure_maintenance_retry_index(nb::handle self) {
  nb::object indices = self.attr("_client").attr("indices");
  nb::str index = retry_index_name(self);
  // Creating comes first, and a new index already has the full mapping. Just the "already exists"
  // case goes on to the mapping update below.
  try {
    indices.attr("create")("index"_a = index, "body"_a = host_body(retry_index_body()));
    return;
  } catch (nb::python_error& e) {
    if (!is_resource_already_exists_error(e.value())) throw;
  }
  // An index made before the queue field existed gains it; harmless when it is mapped already.
  indices.attr("put_mapping")("index"_a = index, "body"_a = host_body(retry_index_upgrade_body()));
}

// Builds the action line of a bulk request. For "index" and "update" the caller has to add a
// document line after it; "delete" stands alone. `retry_on_conflict` is set for updates, where the
// server can fetch the document again and reapply the change.
nb::dict bulk_action(const char* action, nb::handle index, nb::handle id) {
  nb::dict meta;
  meta["_index"] = index;
  meta["_id"] = id;
  if (std::string_view(action) == "update") {
    meta["retry_on_conflict"] = RETRY_UPDATE_CONFLICT_RETRIES;
  }
  nb::dict line;
  line[action] = meta;
  return line;
}

// Adds two entries per record, the action and the document, so two retries make four operations
// but two response items, which is why the expected count is that of the retries. The record id
// serves as document id: a memory that fails again overwrites its pending entry. The batch shares
// one time stamp, and ties are broken by `memory_id` on loading.
void persist_retries_sync(nb::handle self, nb::handle retries) {
  self.attr("_ensure_maintenance_retry_index")();
  nb::str stamp = str_of(format_elasticsearch_utc_timestamp(utc_now()));
  nb::str index = retry_index_name(self);
  nb::list operations;
  for (nb::handle record : retries) {
    nb::object memory = record.attr("memory");
    operations.append(bulk_action("index", index, record.attr("record_id")));
    nb::object metadata = memory.attr("metadata");
    nb::dict document;
    document["action"] = record.attr("action");
    document["memory_id"] = memory.attr("id");
    document["content"] = memory.attr("content");
    document["metadata"] = host::truthy(metadata) ? shared::dict_of(metadata) : nb::dict();
    document["retry_order_at"] = stamp;
    operations.append(document);
  }
  // Without a refresh the new records may stay invisible to `load_retries` until the index
  // refreshes by itself.
  nb::object response =
      self.attr("_client").attr("bulk")("operations"_a = operations, "refresh"_a = false);
  module_attr("_validate_maintenance_retry_bulk_response")(
      response, "expected_count"_a = nb::len(retries), "action"_a = "index");
}

// Restamps the records with the current time, which moves them behind those still waiting. One
// `partial` dict is appended for all of them, which works because the update is the same and isn't
// changed afterwards.
void advance_retry_order_sync(nb::handle self, nb::handle retries) {
  nb::dict doc;
  doc["retry_order_at"] = str_of(format_elasticsearch_utc_timestamp(utc_now()));
  nb::dict partial;
  partial["doc"] = doc;
  nb::str index = retry_index_name(self);
  nb::list operations;
  for (nb::handle record : retries) {
    operations.append(bulk_action("update", index, record.attr("record_id")));
    operations.append(partial);
  }
  nb::object response =
      self.attr("_client").attr("bulk")("operations"_a = operations, "refresh"_a = false);
  module_attr("_validate_maintenance_retry_bulk_response")(
      response, "expected_count"_a = nb::len(retries), "action"_a = "update");
}

host::Coro persist_failures(nb::object self, nb::object result) {
  nb::list records =
      nb::borrow<nb::list>(module_attr("_build_maintenance_mutation_retries")(result));
  // A result without failures ends here, so neither the index nor a request is made for it.
  if (nb::len(records) == 0) co_return nb::none();
  co_await to_thread()(self.attr("_persist_maintenance_mutation_retries_sync"), records);
  co_return nb::none();
}

// Hands out up to `limit` records from the front of the queue and moves them to the back before
// returning. With a, b and c waiting and a limit of 2, a and b are returned and c is first in line
// next. The records stay stored until `resolve_retries` removes them, so a crash loses nothing and
// a retry that keeps failing doesn't block the others.
host::Coro load_retries(nb::object self, nb::object limit) {
  if (lt(limit, nb::int_(1))) throw nb::value_error("limit must be at least 1");
  co_await to_thread()(self.attr("_ensure_maintenance_retry_index"));
  nb::object response;
  bool missing = false;
  try {
    response = co_await to_thread()(
        self.attr("_client").attr("search"), "index"_a = retry_index_name(self),
        "body"_a = host_body(retry_search_body(nb::cast<long long>(limit))));
  } catch (nb::python_error& e) {
    // The index was ensured just above, so "not found" means it vanished in between; that is
    // treated as an empty queue.
    if (status_of(e) != HTTP_NOT_FOUND) throw;
    missing = true;
  }
  if (missing) co_return nb::list();
  nb::object records = module_attr("_maintenance_mutation_retries_from_search_response")(response);
  if (nb::len(records) > 0) {
    co_await to_thread()(self.attr("_advance_maintenance_mutation_retry_order_sync"), records);
  }
  co_return records;
}

host::Coro resolve_retries(nb::object self, nb::object record_ids) {
  nb::list kept;
  nb::set seen;
  for (nb::handle id : record_ids) {
    // Repeats are dropped here so that one delete is sent per record, and the length of `kept` is
    // the item count expected back.
    if (id.is_none() || !host::truthy(id) || seen.contains(id)) continue;
    seen.add(id);
    kept.append(id);
  }
  if (nb::len(kept) == 0) co_return nb::none();
  nb::str index = retry_index_name(self);
  nb::list operations;
  for (nb::handle id : kept) operations.append(bulk_action("delete", index, id));
  nb::object response = co_await to_thread()(self.attr("_client").attr("bulk"),
                                             "operations"_a = operations, "refresh"_a = false);
  // A record that is already gone passes this check, so resolving the same ids a second time
  // succeeds.
  module_attr("_validate_maintenance_retry_bulk_response")(
      response, "expected_count"_a = nb::len(kept), "action"_a = "delete");
  co_return nb::none();
}

}  // namespace

// ---- host boundary ----------------------------------------------------------------------------

nb::object response_as_dict(nb::handle response) {
  // Unwraps client responses and gives an empty dict for anything that isn't a mapping, so readers
  // find missing entries and not a type error.
  nb::object taken = body_of(response);
  if (is_mapping(taken)) return taken;
  return nb::dict();
}

// Looks in `meta.status` first, where the client's API errors keep it, and then in `status_code`.
// Errors without either, such as a lost connection, give an empty optional, which equals no status
// constant.
std::optional<long long> elasticsearch_status_code(nb::handle error) {
  nb::object meta = nb::getattr(error, "meta", nb::none());
  nb::object status = meta.is_none() ? nb::none() : nb::getattr(meta, "status", nb::none());
  if (std::optional<long long> s = int_value(status)) return s;
  return int_value(nb::getattr(error, "status_code", nb::none()));
}

// A bad request can have many causes, so the status alone isn't enough; the error type in the body
// decides.
bool is_resource_already_exists_error(nb::handle error) {
  if (elasticsearch_status_code(error) != HTTP_BAD_REQUEST) return false;
  nb::object body = response_as_dict(nb::getattr(error, "body", nb::none()));
  nb::object data = response_as_dict(get(body, "error"));
  return text_equals(get(data, "type"), "resource_already_exists_exception");
}

// An aware time is converted to UTC, so 14:00 at +02:00 is written as 12:00:00Z. A naive one is
// taken to be UTC already. A value that isn't a datetime, a plain date included, raises a type
// error.
std::string format_elasticsearch_utc_timestamp(nb::handle value) {
  if (!host::isinstance(value, host::import_attr("datetime", "datetime"))) {
    throw nb::type_error("an Elasticsearch timestamp needs a datetime");
  }
  nb::object t = nb::borrow(value);
  if (!value.attr("utcoffset")().is_none()) t = value.attr("astimezone")(utc());
  UtcFields f;
  f.year = nb::cast<int>(t.attr("year"));
  f.month = nb::cast<int>(t.attr("month"));
  f.day = nb::cast<int>(t.attr("day"));
  f.hour = nb::cast<int>(t.attr("hour"));
  f.minute = nb::cast<int>(t.attr("minute"));
  f.second = nb::cast<int>(t.attr("second"));
  f.microsecond = nb::cast<int>(t.attr("microsecond"));
  return format_store_timestamp(f);
}

// Publishes the functions above under Python names. Much of the code calls its own helpers through
// these names, on the module or on `self`, so renaming a method here means changing the strings
// that look it up as well.
void bind(nb::module_& m) {
  using detail::arg;
  using detail::kwonly;
  m.doc() = "Scheduled maintenance over the Elasticsearch memory index.";
  m.attr("logger") = host::get_logger(kModule).handle();

  m.attr("_URL_SCHEME_SEPARATOR") = "://";
  nb::list truthy_texts, falsy_texts;
  for (const char* t : detail::kTrueWords) truthy_texts.append(t);
  for (const char* f : detail::kFalseWords) falsy_texts.append(f);
  m.attr("_TRUE_BOOLEAN_VALUES") = nb::steal(PyFrozenSet_New(truthy_texts.ptr()));
  m.attr("_FALSE_BOOLEAN_VALUES") = nb::steal(PyFrozenSet_New(falsy_texts.ptr()));
  m.attr("_HTTP_BAD_REQUEST") = HTTP_BAD_REQUEST;
  m.attr("_HTTP_NOT_FOUND") = HTTP_NOT_FOUND;
  m.attr("_HTTP_VERSION_CONFLICT") = HTTP_VERSION_CONFLICT;
  m.attr("_BULK_DELETE_SUCCESS_STATUS") = BULK_DELETE_SUCCESS_STATUS;
  m.attr("_HTTP_SUCCESS_STATUS_UPPER_BOUND") = HTTP_SUCCESS_STATUS_UPPER_BOUND;
  m.attr("_ELASTICSEARCH_SCAN_KEEP_ALIVE") = SCAN_KEEP_ALIVE;
  // Built once and shared by whoever reads the attribute, while `_build_default_list_sort` returns
  // a new list per call.
  m.attr("_DEFAULT_LIST_SORT") = host_body(default_list_sort());
  m.attr("_ELASTICSEARCH_PARTITION_COUNT_PAGE_SIZE") = PARTITION_COUNT_PAGE_SIZE;
  m.attr("_ELASTICSEARCH_MAX_PARTITION_COUNT_PAGES") = MAX_PARTITION_COUNT_PAGES;
  m.attr("_MAINTENANCE_LEASE_DURATION_SEC") = LEASE_DURATION_SEC;
  m.attr("_MAINTENANCE_LEASE_RENEWAL_MARGIN_SEC") = LEASE_RENEWAL_MARGIN_SEC;
  m.attr("_MAINTENANCE_LOCK_INDEX_SUFFIX") = LOCK_INDEX_SUFFIX;
  m.attr("_MAINTENANCE_RETRY_INDEX_SUFFIX") = RETRY_INDEX_SUFFIX;
  m.attr("_MAINTENANCE_RETRY_UPDATE_CONFLICT_RETRIES") = RETRY_UPDATE_CONFLICT_RETRIES;

  detail::ModuleFunctions fn(m, kModule);
  auto text_result = [](const std::string& s) -> nb::object { return str_of(s); };
  // Turns an empty optional into None, so host code can tell "no status" from a number.
  auto status_result = [](std::optional<long long> s) -> nb::object {
    return s ? nb::object(nb::int_(*s)) : nb::none();
  };

  // Construction and response readers.
  fn("_build_elasticsearch_client", "", {arg("config")},
     [](host::Args& a) { return build_elasticsearch_client(a[0]); });
  fn("_normalize_elasticsearch_host", "",
     {arg("host"), kwonly("use_ssl", nb::bool_(default_use_ssl()))}, [text_result](host::Args& a) {
       return text_result(normalize_host_text(a[0], host::truthy(a[1])));
     });
  fn("_resolve_elasticsearch_boolean_config", "",
     {arg("value"), kwonly("default"), kwonly("option_name")}, [](host::Args& a) -> nb::object {
       return nb::bool_(resolve_boolean_config(a[0], host::truthy(a[1]), host::str(a[2])));
     });
  fn("_response_as_dict", "", {arg("response")},
     [](host::Args& a) { return response_as_dict(a[0]); });
  fn("_elasticsearch_status_code", "", {arg("error")},
     [status_result](host::Args& a) { return status_result(elasticsearch_status_code(a[0])); });
  fn("_is_resource_already_exists_error", "", {arg("error")},
     [](host::Args& a) -> nb::object { return nb::bool_(is_resource_already_exists_error(a[0])); });

  // Scan.
  fn("_build_default_list_sort", "", {},
     [](host::Args&) { return host_body(default_list_sort()); });
  fn("_build_elasticsearch_scan_query", "", {arg("lookback_since")},
     [](host::Args& a) { return host_body(scan_query(bound_text(a[0]))); });
  fn("_format_elasticsearch_utc_timestamp", "", {arg("value")}, [text_result](host::Args& a) {
    return text_result(format_elasticsearch_utc_timestamp(a[0]));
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
       // None, an empty mapping or another type asks for the first page, so the output of
       // `_extract_composite_after_key` can be passed straight in.
       if (is_mapping(a[1]) && nb::len(a[1]) > 0) after = Value::held(table.add(a[1]));
       return host_body(partition_count_body(bound_text(a[0]), after), table);
     });
  fn("_extract_partition_count_buckets", "", {arg("response")},
     [](host::Args& a) { return extract_partition_count_buckets(a[0]); });
  fn("_extract_composite_after_key", "", {arg("response")},
     [](host::Args& a) { return extract_composite_after_key(a[0]); });
  fn("_build_partition_count_cursor_signature", "", {arg("after_key")},
     [text_result](host::Args& a) { return text_result(partition_count_cursor_signature(a[0])); });
  fn("_merge_partition_count_buckets", "", {arg("partition_sizes"), arg("bucket_items")},
     [](host::Args& a) -> nb::object {
       merge_partition_count_buckets(a[0], a[1]);
       return nb::none();
     });
  fn("_build_partition_lookup_key_from_bucket", "", {arg("bucket")},
     [](host::Args& a) { return partition_lookup_key_from_bucket(a[0]); });

  // Retention deletes.
  fn("_is_current_retention_candidate", "", {arg("document"), kwonly("cutoff")},
     [](host::Args& a) -> nb::object {
       auto [candidate, invalid] = is_current_retention_candidate(a[0], a[1]);
       return nb::make_tuple(nb::bool_(candidate), nb::bool_(invalid));
     });
  fn("_classify_retention_bulk_deletes", "",
     {arg("response"), kwonly("attempted_ids"), kwonly("skipped_recheck_ids")},
     [](host::Args& a) { return classify_retention_bulk_deletes(a[0], a[1], a[2]); });
  fn("_validated_retention_bulk_delete_items", "", {kwonly("response"), kwonly("attempted_ids")},
     [](host::Args& a) -> nb::object { return validated_retention_bulk_delete_items(a[0], a[1]); });
  fn("_validated_retention_bulk_delete_item", "", {arg("item")},
     [](host::Args& a) { return validated_retention_bulk_delete_item(a[0]); });
  fn("_split_retention_bulk_delete_ids", "", {arg("delete_items")},
     [](host::Args& a) -> nb::object { return split_retention_bulk_delete_ids(a[0]); });

  // Retry store.
  fn("_build_maintenance_mutation_retries", "", {arg("result")},
     [](host::Args& a) -> nb::object { return build_maintenance_mutation_retries(a[0]); });
  fn("_maintenance_mutation_retries_from_search_response", "", {arg("response")},
     [](host::Args& a) -> nb::object {
       return maintenance_mutation_retries_from_search_response(a[0]);
     });
  fn("_validate_maintenance_retry_bulk_response", "",
     {arg("response"), kwonly("expected_count"), kwonly("action")},
     [](host::Args& a) -> nb::object {
       validate_maintenance_retry_bulk_response(a[0], a[1], a[2]);
       return nb::none();
     });

  // Wraps a body that returns nothing so that Python receives None. The body is captured by value,
  // because the wrapper lives on after `bind` has returned.
  auto none_after = [](auto body) {
    return [body](host::Args& a) -> nb::object {
      body(a);
      return nb::none();
    };
  };

  // The lease.
  detail::ClassBuilder lease(kLeaseClass, kModule);
  lease.method("__init__",
               {arg("self"), kwonly("client"), kwonly("lock_index"), kwonly("scheduler_key")},
               none_after([](host::Args& a) { lease_init(a[0], a[1], a[2], a[3]); }));
  lease.async_method(
      "acquire", {arg("self")},
      [](host::Args& a) { return run_lease_body(a[0], "_acquire_sync"); },
      "Take the lease when it is free or expired; true only when this instance holds it now.");
  lease.async_method(
      "renew", {arg("self")}, [](host::Args& a) { return run_lease_body(a[0], "_renew_sync"); },
      "Confirm the lease, pushing its expiry forward in its last minute; false once it is lost.");
  lease.async_method(
      "release", {arg("self")},
      [](host::Args& a) { return run_lease_body(a[0], "_release_sync"); },
      "Delete the lock when this instance still holds it.");
  // The blocking steps are methods of their own, since `run_lease_body` and `acquire_sync` look
  // them up on the instance by these names.
  lease.method("_acquire_sync", {arg("self")},
               [](host::Args& a) -> nb::object { return nb::bool_(acquire_sync(a[0])); });
  lease.method("_renew_sync", {arg("self")},
               [](host::Args& a) -> nb::object { return nb::bool_(renew_sync(a[0])); });
  lease.method("_release_sync", {arg("self")},
               none_after([](host::Args& a) { release_sync(a[0]); }));
  lease.method("_ensure_lock_index", {arg("self")},
               none_after([](host::Args& a) { ensure_lock_index(a[0]); }));
  lease.method("_get_lock_document", {arg("self")},
               [](host::Args& a) { return get_lock_document(a[0]); });
  lease.method("_build_lock_payload", {arg("self"), arg("now")},
               [](host::Args& a) -> nb::object { return build_lock_payload(a[0], a[1]); });
  lease.method("_extract_lease_expiry", {arg("self"), arg("lock")},
               [](host::Args& a) { return extract_lease_expiry(a[1]); });
  // `now` is keyword-only here, and `acquire_sync` passes it by that name.
  lease.method("_lease_is_expired", {arg("self"), arg("lock"), kwonly("now")},
               [](host::Args& a) -> nb::object {
                 return nb::bool_(lease_is_expired(a[0], a[1], a[2]));
               });
  lease.method("_lease_duration", {arg("self")},
               [](host::Args&) { return seconds(LEASE_DURATION_SEC); });
  lease.method("_lease_renewal_margin", {arg("self")},
               [](host::Args&) { return seconds(LEASE_RENEWAL_MARGIN_SEC); });
  m.attr(kLeaseClass) =
      lease.build("Distributed Elasticsearch lease for one vector-store maintenance run.");

  // The scanner.
  detail::ClassBuilder scanner(kScannerClass, kModule);
  scanner.method("__init__", {arg("self"), kwonly("vector_store")},
                 none_after([](host::Args& a) { scanner_init(a[0], a[1]); }));
  scanner.async_method(
      "scan_page",
      {arg("self"), kwonly("page"), kwonly("page_size"), kwonly("lookback_since", nb::none())},
      [](host::Args& a) { return scan_page(a[0], a[1], a[2], a[3]); },
      "One page of stored memories in partition order, newest first; an empty page ends the "
      "scan.");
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
      "count_partition_sizes", {arg("self"), kwonly("lookback_since", nb::none())},
      [](host::Args& a) { return count_partition_sizes(a[0], a[1]); },
      "Stored memories per partition lookup key, counted by Elasticsearch.");
  scanner.async_method(
      "delete_retention_candidates", {arg("self"), arg("candidates"), arg("cutoff")},
      [](host::Args& a) { return delete_retention_candidates(a[0], a[1], a[2]); },
      "Delete the candidates that a real-time re-read still shows expired, each under the "
      "version it was read at.");
  scanner.method(
      "create_maintenance_lease", {arg("self"), arg("scheduler_key")},
      [](host::Args& a) -> nb::object {
        // The lock index belongs to the collection, and the scheduler key becomes the id of the
        // lock document in it. Contenders with the same key therefore compete, while different
        // keys don't affect each other. The lease uses the scanner's client, so release it before
        // closing the scanner.
        nb::str lock_index(a[0].attr("_collection_name") + nb::str(LOCK_INDEX_SUFFIX));
        return module_attr(kLeaseClass)("client"_a = a[0].attr("_client"),
                                        "lock_index"_a = lock_index, "scheduler_key"_a = a[1]);
      },
      "A new lease contender for this store's lock document.");
  scanner.async_method(
      "persist_maintenance_mutation_failures", {arg("self"), arg("result")},
      [](host::Args& a) { return persist_failures(a[0], a[1]); },
      "Store every failed mirror of the result as a pending retry.");
  scanner.async_method(
      "load_maintenance_mutation_retries", {arg("self"), arg("limit")},
      [](host::Args& a) { return load_retries(a[0], a[1]); },
      "The oldest pending retries; they move to the back of the queue.");
  scanner.async_method(
      "resolve_maintenance_mutation_retries", {arg("self"), arg("record_ids")},
      [](host::Args& a) { return resolve_retries(a[0], a[1]); },
      "Remove the retries with these record ids.");
  // The next three are the blocking halves of the retry coroutines, which look them up by name and
  // run them on a worker thread.
  scanner.method("_ensure_maintenance_retry_index", {arg("self")},
                 none_after([](host::Args& a) { ensure_maintenance_retry_index(a[0]); }));
  scanner.method("_persist_maintenance_mutation_retries_sync", {arg("self"), arg("retries")},
                 none_after([](host::Args& a) { persist_retries_sync(a[0], a[1]); }));
  scanner.method("_advance_maintenance_mutation_retry_order_sync", {arg("self"), arg("retries")},
                 none_after([](host::Args& a) { advance_retry_order_sync(a[0], a[1]); }));
  // Wrapped in Python's `property` so that it reads like an attribute. The code above calls
  // `retry_index_name` directly, so overriding the property in a subclass doesn't redirect the
  // requests.
  scanner.attr("_maintenance_retry_index",
               host::import_attr("builtins", "property")(host::make_function(
                   host::FunctionSpec{"_maintenance_retry_index",
                                      std::string(kScannerClass) + "._maintenance_retry_index",
                                      kModule, "Name of the retry index.", {arg("self")}},
                   [](host::Args& a) -> nb::object { return retry_index_name(a[0]); })));
  m.attr(kScannerClass) =
      scanner.build("Maintenance access to the Elasticsearch memory index, with a client of its "
                    "own.");
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
