// The durable queue of graph mirrors that failed, kept in an index beside the memories.
#include "vorn_memory/memory_maintenance/store/elasticsearch/host.hpp"

#include <unistd.h>

#include <optional>

#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/elasticsearch/primaries.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

using namespace nb::literals;
namespace shared = builder::memory_manager::shared;
using detail::arg;
using detail::kwonly;

namespace {

// Enough for a long outage of a busy application; the bound keeps the index from growing without
// end while the graph stays away.
constexpr long long kRetryQueueLimit = 10000;

nb::str retry_index_name(nb::handle self) {
  return nb::str(self.attr("_collection_name") + nb::str(RETRY_INDEX_SUFFIX));
}

nb::object retry_record_type() {
  return host::import_attr("vorn_memory.memory_maintenance.mutation",
                           "MemoryMaintenanceMutationRetry");
}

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
  return nb::borrow<nb::list>(list_copy(table.values()));
}

void validate_maintenance_retry_bulk_response(nb::handle response, nb::handle expected_count,
                                              nb::handle action) {
  nb::object items = get(response_as_dict(response), "items");
  if (!is_list(items) || !nb::int_(nb::len(items)).equal(expected_count)) {
    throw nb::value_error("Elasticsearch maintenance retry bulk response was incomplete");
  }
  std::string action_name = host::utf8(action);
  for (nb::handle item : items) {
    nb::object outcome = host::is_mapping(item) ? get(item, action_name.c_str()) : nb::none();
    std::optional<long long> status =
        host::is_mapping(outcome) ? int_value(get(outcome, "status")) : std::nullopt;
    if (!retry_bulk_status_accepted(action_name, status)) {
      throw nb::value_error(
          "Elasticsearch maintenance retry bulk response contained a failed item");
    }
  }
}

struct RetryHits {
  nb::list records;
  nb::list malformed_ids;  // stored records that cannot be read, left in place for inspection
};

RetryHits read_retry_hits(nb::handle response) {
  nb::object body = response_as_dict(response);
  nb::object outer = get(body, "hits");
  if (!host::truthy(outer)) outer = nb::dict();
  if (!host::is_mapping(outer)) {
    throw nb::value_error("Elasticsearch maintenance retry search returned invalid hits");
  }
  nb::object hits = get(outer, "hits");
  if (!host::truthy(hits)) hits = nb::list();
  if (!is_list(hits)) {
    throw nb::value_error("Elasticsearch maintenance retry search returned invalid hits");
  }
  nb::object record_cls = retry_record_type();
  RetryHits out;
  for (nb::handle hit : hits) {
    nb::object id = get(hit, "_id");
    nb::object source = get(hit, "_source");
    nb::object action = get(source, "action");
    nb::object memory_id = get(source, "memory_id");
    nb::object content = get(source, "content");
    nb::object metadata = get(source, "metadata");
    bool known_action = host::text_equals(action, "replace") || host::text_equals(action, "delete");
    if (!host::is_text(id) || !host::is_mapping(source) || !known_action ||
        !host::is_text(memory_id) || !host::is_text(content) || !host::is_mapping(metadata)) {
      // One unreadable record must not block the queue: skip it and say which one it is.
      logger().warning("memory_maintenance_retry_record_skipped record_id=%s reason=malformed",
                       id);
      if (host::is_text(id)) out.malformed_ids.append(id);
      continue;
    }
    out.records.append(record_cls("record_id"_a = id, "action"_a = action,
                                  "memory"_a = make_chunk(memory_id, content, metadata, nb::none())));
  }
  return out;
}

nb::list maintenance_mutation_retries_from_search_response(nb::handle response) {
  return read_retry_hits(response).records;
}

// The stored keys a delete record keeps: who the memory belonged to, never what it said.
constexpr const char* kDeleteRecordKeys[] = {"user_id", "agent_id", "run_id",
                                             "role",    "source",   "target"};

nb::dict delete_record_metadata(nb::handle metadata) {
  nb::dict kept;
  if (!host::is_mapping(metadata)) return kept;
  for (const char* key : kDeleteRecordKeys) {
    if (host::contains(metadata, key)) kept[key] = metadata[key];
  }
  return kept;
}

// The memories with these ids as they stand now, in one mget: each the stored row, or None when
// it is gone (a memory index that does not exist any more holds none of them).
nb::list read_memories_by_id(nb::handle self, nb::handle memory_ids) {
  nb::list ids = nb::borrow<nb::list>(list_copy(memory_ids));
  nb::list current;
  if (nb::len(ids) == 0) return current;
  nb::list includes;
  includes.append("metadata");
  nb::dict request;
  request["index"] = self.attr("_collection_name");
  request["ids"] = ids;
  request["source_includes"] = includes;
  nb::object response = detail::es_mget(self.attr("_client"), request);
  nb::object docs = get(body_of(response), "docs");
  if (!is_list(docs) || nb::len(docs) != nb::len(ids)) {
    throw nb::value_error("Elasticsearch memory read by id returned an invalid response");
  }
  for (nb::handle doc : docs) {
    nb::object found = get(doc, "found");
    if (host::text_equals(get(get(doc, "error"), "type"), "index_not_found_exception")) {
      found = nb::borrow(Py_False);
    }
    if (found.ptr() == Py_True) {
      current.append(build_chunk_from_hit(doc));
    } else if (found.ptr() == Py_False) {
      current.append(nb::none());
    } else {
      throw nb::value_error("Elasticsearch memory read by id returned an invalid document");
    }
  }
  return current;
}

// Each record as its memory stands now: a row that is gone is a delete (of the stored partition),
// a row that is present is replaced from its current text, so a replay never brings back a fact
// that was changed or removed after the failure.
nb::list current_retries(nb::handle self, nb::handle records) {
  if (nb::len(records) == 0) return nb::borrow<nb::list>(records);
  nb::list ids;
  for (nb::handle record : records) ids.append(record.attr("memory").attr("id"));
  nb::list rows = read_memories_by_id(self, ids);
  nb::object record_cls = retry_record_type();
  nb::list current;
  std::size_t i = 0;
  for (nb::handle record : records) {
    nb::handle row = rows[i++];
    if (!row.is_none()) {
      current.append(record_cls("record_id"_a = record.attr("record_id"), "action"_a = "replace",
                                "memory"_a = row));
      continue;
    }
    nb::object memory = record.attr("memory");
    nb::object snapshot = make_chunk(memory.attr("id"), nb::str(""),
                                     delete_record_metadata(memory.attr("metadata")), nb::none());
    current.append(record_cls("record_id"_a = record.attr("record_id"), "action"_a = "delete",
                              "memory"_a = snapshot));
  }
  return current;
}

void ensure_maintenance_retry_index(nb::handle self) {
  nb::str index = retry_index_name(self);
  if (detail::elasticsearch::create_with_primaries(self.attr("_client"), index,
                                                   host_body(retry_index_body()),
                                                   &is_resource_already_exists_error)) {
    return;
  }
  // An index made before the queue field existed gains it; harmless when it is mapped already.
  self.attr("_client").attr("indices").attr("put_mapping")(
      "index"_a = index, "body"_a = host_body(retry_index_upgrade_body()));
}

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

// The queue's records, as far as the node has made them visible (an index not made yet holds
// none). Writes show within the index's refresh interval, so the count may lag by a second.
long long queued_count_sync(nb::handle self) {
  nb::dict body;
  body["size"] = 0;
  body["track_total_hits"] = true;
  nb::dict request;
  request["index"] = retry_index_name(self);
  request["body"] = body;
  nb::object response;
  try {
    response = detail::es_search(self.attr("_client"), request, "maintenance retry count");
  } catch (nb::python_error& e) {
    if (status_of(e) != HTTP_NOT_FOUND) throw;
    return 0;
  }
  std::optional<long long> total = int_value(get(get(get(body_of(response), "hits"), "total"),
                                                 "value"));
  if (!total) throw nb::value_error("Elasticsearch maintenance retry count was invalid");
  return *total;
}

// The queue's count as last read and the records this store wrote since: an upper bound of the
// queue as far as this store knows it. Read again once it is older than a few seconds (other
// processes write to the queue too) or when it nears the bound: a write far below the bound need
// not ask the node first.
constexpr const char* kCountAttr = "_maintenance_retry_count_seen";
constexpr double kCountFreshSeconds = 5.0;

// The queue's size at most, when known recently enough to trust for `adding` more records.
std::optional<long long> known_count(nb::handle self, long long adding, long long limit) {
  nb::object seen = nb::getattr(self, kCountAttr, nb::none());
  if (!PyTuple_Check(seen.ptr())) return std::nullopt;
  const long long at_most = nb::cast<long long>(seen[0]);
  if (host::monotonic_seconds() - nb::cast<double>(seen[1]) > kCountFreshSeconds) return std::nullopt;
  if ((at_most + adding) * 10 > limit * 9) return std::nullopt;
  return at_most;
}

void note_count(nb::handle self, long long at_most, nb::handle at) {
  nb::setattr(self, kCountAttr, nb::make_tuple(nb::int_(at_most), at));
}

// The records that fit the queue's bound: one already queued replaces itself and always fits,
// the others take the room that is left, in order. Those that do not fit are dropped, their ids
// in one warning: the graph keeps their steps undone until maintenance or a later write mends them.
nb::list within_queue_limit(nb::handle self, nb::handle retries) {
  nb::object copy = list_copy(retries);
  nb::list records = nb::borrow<nb::list>(copy);
  const long long limit = nb::cast<long long>(self.attr("_maintenance_retry_queue_limit"));
  const long long adding = static_cast<long long>(nb::len(records));
  if (std::optional<long long> known = known_count(self, adding, limit)) {
    note_count(self, *known + adding, nb::getattr(self, kCountAttr)[1]);
    return records;
  }
  nb::float_ read_at(host::monotonic_seconds());
  const long long count = queued_count_sync(self);
  note_count(self, count + adding, read_at);
  if (count + adding <= limit) return records;
  nb::list ids;
  for (nb::handle record : records) ids.append(record.attr("record_id"));
  nb::dict request;
  request["index"] = retry_index_name(self);
  request["ids"] = ids;
  request["_source"] = false;
  nb::object response = detail::es_mget(self.attr("_client"), request);
  nb::object docs = get(body_of(response), "docs");
  if (!is_list(docs) || nb::len(docs) != nb::len(ids)) {
    throw nb::value_error("Elasticsearch maintenance retry lookup returned an invalid response");
  }
  long long room = limit > count ? limit - count : 0;
  nb::list kept, dropped;
  std::size_t i = 0;
  for (nb::handle record : records) {
    const bool queued = get(docs[i++], "found").ptr() == Py_True;
    if (queued || room > 0) {
      if (!queued) --room;
      kept.append(record);
    } else {
      dropped.append(record.attr("record_id"));
    }
  }
  if (nb::len(dropped) > 0) {
    logger().warning("memory_maintenance_retry_dropped record_ids=%s limit=%s", dropped,
                     nb::int_(limit));
  }
  return kept;
}

nb::dict retry_document(nb::handle record, nb::handle stamp) {
  nb::object memory = record.attr("memory");
  nb::object metadata = memory.attr("metadata");
  bool is_delete = host::text_equals(record.attr("action"), "delete");
  nb::dict document;
  document["action"] = record.attr("action");
  document["memory_id"] = memory.attr("id");
  // A deleted memory's text stays deleted: its record keeps the id and the partition only.
  document["content"] = is_delete ? nb::str("") : nb::str(memory.attr("content"));
  if (is_delete) {
    document["metadata"] = delete_record_metadata(metadata);
  } else {
    document["metadata"] = host::truthy(metadata) ? shared::dict_of(metadata) : nb::dict();
  }
  document["retry_order_at"] = stamp;
  return document;
}

// The version each record holds now, from a bulk answer of one item per record: what a clear
// names, so that a record written again meanwhile (a step that failed again) is not cleared.
nb::list record_versions(nb::handle response, nb::handle records, const char* action) {
  nb::object items = get(response_as_dict(response), "items");
  nb::list out;
  std::size_t i = 0;
  for (nb::handle record : records) {
    nb::object outcome = get(items[i++], action);
    std::optional<long long> seq_no = int_value(get(outcome, "_seq_no"));
    std::optional<long long> term = int_value(get(outcome, "_primary_term"));
    if (!seq_no || !term) {
      throw nb::value_error("Elasticsearch maintenance retry bulk response had no version");
    }
    out.append(nb::make_tuple(record.attr("record_id"), nb::int_(*seq_no), nb::int_(*term)));
  }
  return out;
}

// Writes the records (within the queue's bound) and answers each written one's version; with
// `created_only`, of those only that took no queued record's place.
nb::list write_retries_sync(nb::handle self, nb::handle all_retries, bool refresh,
                            bool created_only) {
  // Made (or upgraded) once per store: every write's records would otherwise pay two more
  // requests before their bulk.
  if (!host::truthy(nb::getattr(self, "_maintenance_retry_index_ready", nb::bool_(false)))) {
    self.attr("_ensure_maintenance_retry_index")();
    nb::setattr(self, "_maintenance_retry_index_ready", nb::bool_(true));
  }
  nb::list retries = within_queue_limit(self, all_retries);
  if (nb::len(retries) == 0) return retries;
  nb::str stamp = host::text(format_elasticsearch_utc_timestamp(utc_now()));
  nb::str index = retry_index_name(self);
  nb::list operations;
  for (nb::handle record : retries) {
    operations.append(bulk_action("index", index, record.attr("record_id")));
    operations.append(retry_document(record, stamp));
  }
  nb::object response =
      self.attr("_client").attr("bulk")("operations"_a = operations, "refresh"_a = refresh);
  module_attr("_validate_maintenance_retry_bulk_response")(
      response, "expected_count"_a = nb::len(retries), "action"_a = "index");
  if (!created_only) return record_versions(response, retries, "index");
  nb::object items = get(response_as_dict(response), "items");
  nb::list created, answered;
  std::size_t i = 0;
  for (nb::handle record : retries) {
    nb::handle item = items[i++];
    if (!host::text_equals(get(get(item, "index"), "result"), "created")) continue;
    created.append(record);
    answered.append(item);
  }
  nb::dict kept;
  kept["items"] = answered;
  return record_versions(kept, created, "index");
}

void persist_retries_sync(nb::handle self, nb::handle all_retries) {
  // Kept steps are visible once kept: a replay that counts the queue right after must see them,
  // or it takes the queue for empty and leaves them for the next process. Refreshed at once
  // rather than waited for: the step was kept because a call already waited its whole bound.
  write_retries_sync(self, all_retries, true, false);
}

// Steps about to run, recorded first so that a death before they end leaves them queued. Not
// refreshed: a step that fails is kept again (refreshed), one that ends is cleared. A record that
// took the place of a queued one answers no version, so its call never clears it: it stands for
// that step too, which the call's own may not do (an update that finds its memory gone, a delete
// whose memory another call removed first); its replay redoes it from the memory as it stands.
nb::list record_steps_sync(nb::handle self, nb::handle records) {
  return write_retries_sync(self, records, false, true);
}

// Removes records by the version each was read or written at (record id, sequence number,
// primary term); one written again since (a conflict) stays for the next replay, as does one
// gone already.
void clear_records_sync(nb::handle self, nb::handle versions) {
  nb::str index = retry_index_name(self);
  nb::list operations;
  for (nb::handle version : versions) {
    nb::dict line = bulk_action("delete", index, version[0]);
    nb::object meta = line["delete"];
    meta["if_seq_no"] = version[1];
    meta["if_primary_term"] = version[2];
    operations.append(line);
  }
  if (nb::len(operations) == 0) return;
  nb::object response =
      self.attr("_client").attr("bulk")("operations"_a = operations, "refresh"_a = false);
  nb::object items = get(response_as_dict(response), "items");
  if (!is_list(items) || nb::len(items) != nb::len(operations)) {
    throw nb::value_error("Elasticsearch maintenance retry bulk response was incomplete");
  }
  for (nb::handle item : items) {
    std::optional<long long> status = int_value(get(get(item, "delete"), "status"));
    if (status == HTTP_VERSION_CONFLICT) continue;
    if (!retry_bulk_status_accepted("delete", status)) {
      throw nb::value_error(
          "Elasticsearch maintenance retry bulk response contained a failed item");
    }
  }
}

nb::list advance_retry_order_sync(nb::handle self, nb::handle retries) {
  nb::dict doc;
  doc["retry_order_at"] = host::text(format_elasticsearch_utc_timestamp(utc_now()));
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
  nb::object items = get(response_as_dict(response), "items");
  if (!is_list(items) || nb::len(items) != nb::len(retries)) {
    throw nb::value_error("Elasticsearch maintenance retry bulk response was incomplete");
  }
  // A record cleared since the search read it (the clear is not refreshed) is no failure: it has
  // no order left to move, and its replay finds its step done.
  nb::list still, answered;
  std::size_t i = 0;
  for (nb::handle record : retries) {
    nb::handle item = items[i++];
    std::optional<long long> status = int_value(get(get(item, "update"), "status"));
    if (status == HTTP_NOT_FOUND) continue;
    if (!retry_bulk_status_accepted("update", status)) {
      throw nb::value_error(
          "Elasticsearch maintenance retry bulk response contained a failed item");
    }
    still.append(record);
    answered.append(item);
  }
  nb::dict kept;
  kept["items"] = answered;
  return record_versions(kept, still, "update");
}

constexpr const char* kLoadedVersionsAttr = "_maintenance_retry_loaded_versions";

// The versions the records had when this store last loaded them, by record id.
nb::dict loaded_versions(nb::handle self) {
  nb::object versions = nb::getattr(self, kLoadedVersionsAttr, nb::none());
  if (!PyDict_Check(versions.ptr())) {
    versions = nb::dict();
    nb::setattr(self, kLoadedVersionsAttr, versions);
  }
  return nb::borrow<nb::dict>(versions);
}

host::Coro persist_failures(nb::object self, nb::object result) {
  nb::list records =
      nb::borrow<nb::list>(module_attr("_build_maintenance_mutation_retries")(result));
  if (nb::len(records) == 0) co_return nb::none();
  co_await own_thread()(self.attr("_persist_maintenance_mutation_retries_sync"), records);
  co_return nb::none();
}

host::Coro record_steps(nb::object self, nb::object result) {
  nb::list records =
      nb::borrow<nb::list>(module_attr("_build_maintenance_mutation_retries")(result));
  if (nb::len(records) == 0) co_return nb::list();
  co_return co_await own_thread()(self.attr("_record_graph_steps_sync"), records);
}

constexpr const char* kClearsAttr = "_graph_step_clears_waiting";
constexpr const char* kClearingAttr = "_graph_step_clears_sending";

// Marks this process as sending the waiting clears while it lives. Dropped however the sender
// ends, its frame destroyed with a loop that closed included, so later clears are never left
// waiting behind a sender that is gone; a forked child sees its parent's mark as no sender.
class ClearSender {
 public:
  explicit ClearSender(nb::object store) : store_(std::move(store)) {
    nb::setattr(store_, kClearingAttr, nb::int_(getpid()));
  }
  ClearSender(const ClearSender&) = delete;
  ClearSender& operator=(const ClearSender&) = delete;
  ~ClearSender() {
    try {
      nb::setattr(store_, kClearingAttr, nb::none());
    } catch (...) {
    }
  }

  static bool sending(nb::handle store) {
    std::optional<long long> pid = int_value(nb::getattr(store, kClearingAttr, nb::none()));
    return pid && *pid == getpid();
  }

 private:
  nb::object store_;
};

// Clears wait their turn behind the one being sent and then go together, in one bulk: a burst of
// writes pays a few clears, not one each. The call that sends them sends until none wait; the
// others answer at once (their callers do not wait for a clear).
host::Coro clear_steps(nb::object self, nb::object versions) {
  nb::object waiting = nb::getattr(self, kClearsAttr, nb::none());
  if (!PyList_Check(waiting.ptr())) {
    waiting = nb::list();
    nb::setattr(self, kClearsAttr, waiting);
  }
  for (nb::handle version : versions) waiting.attr("append")(version);
  if (ClearSender::sending(self)) co_return nb::none();
  ClearSender sender(self);
  try {
    while (nb::len(waiting) > 0) {
      nb::list batch = nb::borrow<nb::list>(list_copy(waiting));
      waiting.attr("clear")();
      co_await own_thread()(self.attr("_clear_graph_step_records_sync"), batch);
    }
  } catch (...) {
    // What was not sent stays queued: its steps are replayed, finding the graph as they left it.
    waiting.attr("clear")();
    throw;
  }
  co_return nb::none();
}

host::Coro load_retries(nb::object self, nb::object limit) {
  if (lt(limit, nb::int_(1))) throw nb::value_error("limit must be at least 1");
  co_await own_thread()(self.attr("_ensure_maintenance_retry_index"));
  nb::object response;
  bool missing = false;
  try {
    nb::dict request;
    request["index"] = retry_index_name(self);
    request["body"] = host_body(retry_search_body(nb::cast<long long>(limit)));
    response = co_await own_thread()(
        detail::es_search_job(self.attr("_client"), request, "maintenance retry search"));
  } catch (nb::python_error& e) {
    if (status_of(e) != HTTP_NOT_FOUND) throw;
    missing = true;
  }
  if (missing) co_return nb::list();
  RetryHits hits = read_retry_hits(response);
  // Skipped records move back too, so a pile of unreadable ones never fills every load.
  nb::list restamp = nb::borrow<nb::list>(list_copy(hits.records));
  nb::handle placeholder = host::cached_attr("types", "SimpleNamespace");
  for (nb::handle id : hits.malformed_ids) restamp.append(placeholder("record_id"_a = id));
  if (nb::len(restamp) > 0) {
    nb::object versions = co_await own_thread()(
        self.attr("_advance_maintenance_mutation_retry_order_sync"), restamp);
    if (PyList_Check(versions.ptr())) {
      nb::dict known = loaded_versions(self);
      for (nb::handle version : versions) known[version[0]] = version;
    }
  }
  if (nb::len(hits.records) == 0) co_return hits.records;
  nb::object current = co_await own_thread()(self.attr("_current_maintenance_mutation_retries_sync"),
                                            hits.records);
  co_return current;
}

// Step records are written unrefreshed (a write pays no wait for them), so a search sees them
// only after the node's next refresh: a run that starts right after a writer died would read the
// queue without that writer's records, and an update whose memory still owns its old text's
// facts is found by nothing else. A run makes the queue visible before it reads it.
void refresh_retries_sync(nb::handle self) {
  try {
    self.attr("_client").attr("indices").attr("refresh")("index"_a = retry_index_name(self));
  } catch (nb::python_error& e) {
    if (status_of(e) != HTTP_NOT_FOUND) throw;  // no queue made yet: nothing to see
  }
}

host::Coro refresh_retries(nb::object self) {
  co_await own_thread()(self.attr("_refresh_maintenance_mutation_retries_sync"));
  co_return nb::none();
}

host::Coro resolve_retries(nb::object self, nb::object record_ids) {
  nb::list kept;
  nb::set seen;
  for (nb::handle id : record_ids) {
    if (id.is_none() || !host::truthy(id) || seen.contains(id)) continue;
    seen.add(id);
    kept.append(id);
  }
  if (nb::len(kept) == 0) co_return nb::none();
  // A record is resolved as it was loaded: one written again since (its step failed again, or a
  // write recorded it anew) stays queued. A record this store never loaded goes as it is.
  nb::dict known = loaded_versions(self);
  nb::list versioned;
  nb::str index = retry_index_name(self);
  nb::list operations;
  for (nb::handle id : kept) {
    if (known.contains(id)) {
      versioned.append(known[id]);
      PyDict_DelItem(known.ptr(), id.ptr());
    } else {
      operations.append(bulk_action("delete", index, id));
    }
  }
  if (nb::len(versioned) > 0) {
    co_await own_thread()(self.attr("_clear_graph_step_records_sync"), versioned);
  }
  if (nb::len(operations) == 0) co_return nb::none();
  nb::object response = co_await own_thread()(self.attr("_client").attr("bulk"),
                                             "operations"_a = operations, "refresh"_a = false);
  module_attr("_validate_maintenance_retry_bulk_response")(
      response, "expected_count"_a = nb::len(operations), "action"_a = "delete");
  co_return nb::none();
}

}  // namespace

void bind_retry(detail::ModuleFunctions& fn, detail::ClassBuilder& scanner) {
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

  scanner.async_method(
      "persist_maintenance_mutation_failures", {arg("self"), arg("result")},
      [](host::Args& a) { return persist_failures(a[0], a[1]); },
      "Store every failed mirror of the result as a pending retry.");
  scanner.async_method(
      "record_graph_steps", {arg("self"), arg("result")},
      [](host::Args& a) { return record_steps(a[0], a[1]); },
      "Queue the result's steps before they run; answers, for the clear, the version of each "
      "record that took no queued record's place.");
  scanner.async_method(
      "clear_graph_steps", {arg("self"), arg("versions")},
      [](host::Args& a) { return clear_steps(a[0], a[1]); },
      "Remove the records of steps that ended, unless written again since they were recorded.");
  scanner.method("_record_graph_steps_sync", {arg("self"), arg("retries")},
                 [](host::Args& a) -> nb::object { return record_steps_sync(a[0], a[1]); });
  scanner.method("_clear_graph_step_records_sync", {arg("self"), arg("versions")},
                 none_after([](host::Args& a) { clear_records_sync(a[0], a[1]); }));
  scanner.async_method(
      "load_maintenance_mutation_retries", {arg("self"), arg("limit")},
      [](host::Args& a) { return load_retries(a[0], a[1]); },
      "The oldest pending retries; they move to the back of the queue.");
  scanner.async_method(
      "refresh_maintenance_mutation_retries", {arg("self")},
      [](host::Args& a) { return refresh_retries(a[0]); },
      "Make every record written so far visible to the next load.");
  scanner.method("_refresh_maintenance_mutation_retries_sync", {arg("self")},
                 none_after([](host::Args& a) { refresh_retries_sync(a[0]); }));
  scanner.async_method(
      "resolve_maintenance_mutation_retries", {arg("self"), arg("record_ids")},
      [](host::Args& a) { return resolve_retries(a[0], a[1]); },
      "Remove the retries with these record ids.");
  scanner.method(
      "read_memories_by_id_sync", {arg("self"), arg("memory_ids")},
      [](host::Args& a) -> nb::object { return read_memories_by_id(a[0], a[1]); },
      "The memories with these ids as they stand now (one read): each row, or None when gone.");
  scanner.method("_current_maintenance_mutation_retries_sync", {arg("self"), arg("retries")},
                 [](host::Args& a) -> nb::object { return current_retries(a[0], a[1]); });
  scanner.method("_count_maintenance_mutation_retries_sync", {arg("self")},
                 [](host::Args& a) -> nb::object { return nb::int_(queued_count_sync(a[0])); });
  // How many records the queue holds at most; past it new records are dropped and logged.
  scanner.attr("_maintenance_retry_queue_limit", nb::int_(kRetryQueueLimit));
  scanner.method("_ensure_maintenance_retry_index", {arg("self")},
                 none_after([](host::Args& a) { ensure_maintenance_retry_index(a[0]); }));
  scanner.method("_persist_maintenance_mutation_retries_sync", {arg("self"), arg("retries")},
                 none_after([](host::Args& a) { persist_retries_sync(a[0], a[1]); }));
  scanner.method(
      "_advance_maintenance_mutation_retry_order_sync", {arg("self"), arg("retries")},
      [](host::Args& a) -> nb::object { return advance_retry_order_sync(a[0], a[1]); });
  scanner.attr("_maintenance_retry_index",
               host::import_attr("builtins", "property")(host::make_function(
                   host::FunctionSpec{"_maintenance_retry_index",
                                      std::string(kScannerClass) + "._maintenance_retry_index",
                                      kModule, "Name of the retry index.", {arg("self")}},
                   [](host::Args& a) -> nb::object { return retry_index_name(a[0]); })));
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
