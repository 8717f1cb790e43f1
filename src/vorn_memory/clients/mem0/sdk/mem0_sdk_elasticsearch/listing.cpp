// The listing: a page of the rows a filter selects, in the store's order, read through a point in
// time past the node's result window and continued from where the previous page ended.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store_shared.hpp"
#include "vorn_memory/detail/elasticsearch/bodies.hpp"
#include "vorn_memory/detail/elasticsearch/listing.hpp"
#include "vorn_memory/detail/elasticsearch/mapping.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"
#include "vorn_memory/detail/elasticsearch/visibility.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

using namespace detail::elasticsearch;
using namespace shared;

using client_support::make_dict;

namespace {

// Inserts of this process per index and owner: a listing cursor taken before an insert that could
// add rows to its listing is not continued. An update or a removal adds no row: a listed row
// changed or removed since is caught by the page's check against the live index, in its place.
unsigned long long write_generation(nb::handle self, const std::optional<std::string>& owner) {
  nb::object name = index_of(self);
  return host::is_text(name) ? detail::elasticsearch::write_generation(host::utf8(name), owner)
                             : 0;
}

// A listing's rows as (id, score, payload) tuples: the engine's row record is made only for a
// caller of the store's `list`, not for the library's own listing, which reads three fields.
nb::list listing_rows(nb::handle response) {
  // Interned once: a lookup by C string makes and hashes a new host string each time.
  static const nb::handle kId = host::interned("_id"), kScore = host::interned("_score"),
                          kSource = host::interned("_source"),
                          kMetadata = host::interned("metadata");
  nb::list rows;
  for (nb::handle hit : response["hits"]["hits"]) {
    if (!PyDict_CheckExact(hit.ptr())) {
      rows.append(nb::make_tuple(hit["_id"], row_score(host::mapping_get(hit, "_score"),
                                                       ScoreScale::AsGiven),
                                 hit_payload(hit)));
      continue;
    }
    nb::object score = host::dict_item(hit, kScore);
    nb::object source = host::dict_item(hit, kSource);
    nb::object payload;
    if (source.is_valid() && PyDict_CheckExact(source.ptr())) {
      payload = host::dict_item(source, kMetadata);
      if (!payload.is_valid()) payload = nb::dict();
    } else {
      payload = hit_payload(hit);
    }
    if (!score.is_valid()) score = nb::none();
    rows.append(nb::make_tuple(hit[kId], row_score(score, ScoreScale::AsGiven), payload));
  }
  return rows;
}

nb::list as_output_data(nb::handle rows) {
  nb::list out;
  for (nb::handle row : rows) out.append(output_data(row[0], row[1], row[2]));
  return out;
}

// The node's result window (index.max_result_window by default): "from" cannot reach past it, so
// a page beyond it is reached through a point in time with search_after.
constexpr long long kResultWindow = 10000;
// The node's page size when a listing names no count.
constexpr long long kDefaultPageSize = 10;
constexpr const char* kListingKeepAlive = "1m";

// The listing's order as sent: a constant score leads the store's sort clauses. With a date field
// first ("updated_at", missing "_last") and shards that hold no value of it, the node dropped rows
// between pages (6,325 of 10,500 listed; no shard skipped by the pre-filter, and rows lost with it
// turned off too; none lost on one shard, or with the field's default "missing"). A first page led
// by it lost rows too, once no row of a segment held the field. Under a constant lead no field
// leads, and the rows keep the store's order.
nb::list listing_sort(nb::handle self) {
  nb::list sort;
  sort.append(make_dict({{"_score", "desc"}}));
  for (nb::handle clause : self.attr("_memories_sort")) sort.append(clause);
  return sort;
}

// Every row of the listing scores alike, whatever the filter's clauses would score.
nb::object listing_query(nb::handle self, nb::handle filters) {
  nb::object query = self.attr("_build_es_filter")(filters);
  nb::object match =
      host::truthy(query) ? query : nb::object(make_dict({{"match_all", nb::dict()}}));
  return make_dict({{"constant_score", make_dict({{"filter", match}})}});
}

void close_point_in_time(nb::handle client, nb::handle pit_id) {
  client.attr("close_point_in_time")(nb::arg("id") = pit_id);
}

// A listing read page by page continues where its previous page ended: a full page keeps its
// point in time open with the sort values of its last row, under the listing and the offset the
// next page starts at, so that page is one request instead of a pass over every row before it.
// The next page's rows are asked of the point in time at once, on the library's own threads: what
// a point in time holds never changes, so the next page waits only for its check of them.
// A cursor serves one page. After this process inserted rows of the listed owner (or of an unknown
// one), which may belong in the listing, its point in time is let go and the page goes on after
// the same row through a new one: a row added since shows where it sorts, and no row of the pages
// before comes again. The first page, read without a point in time, leaves such a cursor too. The
// rows it gives are checked against the live index (current_rows), so a row that this or another
// process, maintenance or another manager deleted or changed since is never served as it was.
// The walk's place is a sort key, and a memory can move behind it after the walk served it: a
// write the client gave up on (queued on a frozen primary) lands after a later update of the same
// memory and brings back its older time, or a copy behind its primary answers the next page. So
// the cursor keeps the ids the walk served, and a page passes over them.
constexpr const char* kCursorsAttr = "_listing_cursors";
constexpr std::size_t kMaxCursors = 16;
// Seconds, well inside the point in time's keep-alive.
constexpr double kCursorLifetime = 45.0;

struct Cursor {
  nb::object pit_id, after;
  unsigned long long writes;  // the owner's write generation before the point in time opened
  // write_marks() before the point in time opened; None when unknown, or once they moved (every
  // later page is then checked against the live index, so they need not be read again).
  nb::object marks;
  // The next page's answer, asked ahead after `after` (a future), or None.
  nb::object ahead = nb::none();
  // The ids of the rows served that sort equal to the last one but for `_shard_doc`, which a new
  // point in time numbers anew: a page after them through a new one passes over them.
  nb::object ties = nb::list();
  // Whether `after` is for a new point in time, the ties to be passed over.
  bool renewed = false;
  // The ids of every row the walk served so far (a set).
  nb::object served = nb::set();
};

// The sort values of a row without its `_shard_doc`, the listing's last sort value.
nb::object key_of(nb::handle sort_values) {
  PyObject* key = PySequence_GetSlice(sort_values.ptr(), 0, nb::len(sort_values) - 1);
  if (!key) throw nb::python_error();
  return nb::steal(key);
}

// `after` for a new point in time: every row sorting equal but for `_shard_doc` comes after it
// (a shard's document numbers start at 0), and the cursor's ties are passed over.
nb::object after_for_new_point_in_time(nb::handle after) {
  nb::list out = nb::borrow<nb::list>(builtin("list")(key_of(after)));
  out.append(-1);
  return out;
}

// The index's write counters as its stats give them: the primaries' index and delete operations
// and external refreshes. A point in time is still current while they have not moved since before
// it opened: any write since moves them, and so does a refresh that showed a write from before it.
// Internal refreshes (indexing memory, merges) show searches nothing, so they are not counted.
// None when the stats cannot say (an error, a shard missing): the caller then checks its rows.
nb::object write_marks(nb::handle self) {
  try {
    nb::list metrics, paths;
    metrics.append("indexing");
    metrics.append("refresh");
    for (const char* path : {"_shards", "_all.primaries.indexing.index_total",
                             "_all.primaries.indexing.delete_total",
                             "_all.primaries.refresh.external_total"}) {
      paths.append(path);
    }
    nb::object answer = client_of(self).attr("indices").attr("stats")(
        nb::arg("index") = index_of(self), nb::arg("metric") = metrics,
        nb::arg("filter_path") = paths);
    nb::object body = as_dict(nb::getattr(answer, "body", answer));
    nb::object shards = as_dict(host::mapping_get(body, "_shards", nb::dict()));
    if (!host::mapping_get(shards, "failed", nb::int_(0)).equal(nb::int_(0))) return nb::none();
    nb::object primaries = body["_all"]["primaries"];
    return nb::make_tuple(host::mapping_get(shards, "successful"),
                          primaries["indexing"]["index_total"],
                          primaries["indexing"]["delete_total"],
                          primaries["refresh"]["external_total"]);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

double monotonic_now() { return nb::cast<double>(host::cached_attr("time", "monotonic")()); }

nb::object cursor_key(nb::handle query, nb::handle sort, long long offset) {
  nb::dict options = make_dict({{"sort_keys", true}});
  options["default"] = builtin("str");
  nb::object listing = host::call_kw(host::cached_attr("json", "dumps"),
                                     nb::make_tuple(nb::make_tuple(query, sort)), options);
  return nb::make_tuple(listing, offset);
}

nb::dict cursors_of(nb::handle self) {
  nb::object cursors = nb::getattr(self, kCursorsAttr, nb::none());
  if (cursors.is_none()) {
    cursors = nb::dict();
    nb::setattr(self, kCursorsAttr, cursors);
  }
  return nb::borrow<nb::dict>(cursors);
}

// Walks of one listing through one store are told apart by who asks their pages: two walks with
// memories added between their pages stand at different rows for the same page number, and a
// cursor one walk left must not serve the other (it would repeat or pass over rows).
// The key part of a walker: (thread, id of its task or None), or None when unknown.
nb::object walker_key(nb::handle walker) {
  if (walker.is_none()) return nb::none();
  nb::object task = walker[1];
  return nb::make_tuple(walker[0], task.is_none() ? nb::object(nb::none())
                                                  : nb::object(builtin("id")(task)));
}

// The task as a weak reference: a cursor does not keep a finished caller's task alive.
nb::object walker_task_ref(nb::handle walker) {
  if (walker.is_none() || nb::object(walker[1]).is_none()) return nb::none();
  return host::import_attr("weakref", "ref")(walker[1]);
}

nb::object walker_cursor_key(nb::handle base, nb::handle walker) {
  return nb::make_tuple(base[0], base[1], walker_key(walker));
}

// The key of the cursor a page of `walker` goes on from: its own (same thread, same live task);
// else, for a walk whose pages each run in a task of their own (one asyncio.run per page), the
// one cursor its thread left there; else the one cursor there at all. Several candidates and none
// of them the walker's own: the page is read afresh.
nb::object find_cursor_key(nb::dict cursors, nb::handle base, nb::handle walker) {
  nb::object exact = walker_cursor_key(base, walker);
  nb::object entry = host::dict_item(cursors, exact);
  if (entry.is_valid()) {
    nb::object task_ref = entry[7];
    if (task_ref.is_none() || nb::object(task_ref()).is(walker[1])) return exact;
  }
  nb::list candidates, same_thread;
  for (nb::handle key : builtin("list")(cursors)) {
    if (!nb::object(key[0]).equal(base[0]) || !nb::object(key[1]).equal(base[1])) continue;
    candidates.append(key);
    nb::object owner = key[2];
    if (!walker.is_none() && !owner.is_none() && nb::object(owner[0]).equal(walker[0])) {
      same_thread.append(key);
    }
  }
  if (nb::len(same_thread) == 1) return same_thread[0];
  if (nb::len(candidates) == 1) return candidates[0];
  return nb::none();
}

std::optional<Cursor> take_cursor(nb::handle self, nb::handle base, nb::handle walker,
                                  const std::optional<std::string>& owner) {
  nb::dict cursors = cursors_of(self);
  nb::object key = find_cursor_key(cursors, base, walker);
  if (key.is_none()) return std::nullopt;
  nb::object entry = cursors.attr("pop")(key);
  Cursor cursor{entry[0], entry[1], nb::cast<unsigned long long>(entry[2]),
                entry[4], entry[5], entry[6], false, entry[8]};
  if (monotonic_now() - nb::cast<double>(entry[3]) >= kCursorLifetime) {
    release_point_in_time(client_of(self), cursor.pit_id);
    return std::nullopt;
  }
  if (cursor.pit_id.is_none() || cursor.writes == write_generation(self, owner)) return cursor;
  // Rows inserted since may sort after the cursor's row: a new point in time holds them.
  if (!cursor.ahead.is_none()) cursor.ahead.attr("cancel")();
  release_point_in_time(client_of(self), cursor.pit_id);
  return Cursor{nb::none(), after_for_new_point_in_time(cursor.after), 0, nb::none(), nb::none(),
                cursor.ties, false, cursor.served};
}

void keep_cursor(nb::handle self, nb::handle base, nb::handle walker, const Cursor& cursor) {
  nb::dict cursors = cursors_of(self);
  nb::object key = walker_cursor_key(base, walker);
  nb::object replaced = cursors.attr("pop")(key, nb::none());
  if (!replaced.is_none()) release_point_in_time(client_of(self), replaced[0]);
  while (nb::len(cursors) >= kMaxCursors) {
    nb::object oldest = cursors.attr("pop")(builtin("next")(builtin("iter")(cursors)));
    release_point_in_time(client_of(self), oldest[0]);
  }
  cursors[key] = nb::make_tuple(cursor.pit_id, cursor.after, cursor.writes, monotonic_now(),
                                cursor.marks, cursor.ahead, cursor.ties, walker_task_ref(walker),
                                cursor.served);
}

// The listing's rows among `ids` as the index holds them now, by id.
nb::dict rows_now(nb::handle self, nb::handle query, nb::handle ids) {
  nb::list must, filter;
  must.append(query);  // the listing's constant score, as the point in time gave it
  filter.append(make_dict({{"ids", make_dict({{"values", ids}})}}));
  nb::dict body =
      make_dict({{"query", make_dict({{"bool", make_dict({{"must", must}, {"filter", filter}})}})},
                 {"size", nb::len(ids)},
                 {"_source", rows_source()},
                 {"track_total_hits", false}});
  nb::dict now;
  for (nb::handle row : listing_rows(run_search(self, body, "listing"))) now[row[0]] = row;
  return now;
}

nb::object version_of(nb::handle hit) {
  return nb::make_tuple(host::mapping_get(hit, "_seq_no"), host::mapping_get(hit, "_primary_term"));
}

// The rows of a point in time's `answer` (asked with their versions) that the index still holds
// as they were, in the answer's order: one deleted since, or changed so that the listing no longer
// selects it, is left out; one changed otherwise is read again as it is now. One light request
// (ids and versions only) checks them all.
nb::list current_rows(nb::handle self, nb::handle query, nb::handle answer) {
  nb::object hits = answer["hits"]["hits"];
  nb::list rows = listing_rows(answer);
  nb::list out;
  const std::size_t count = nb::len(hits);
  if (count == 0) return out;
  nb::list ids;
  for (nb::handle hit : hits) ids.append(hit["_id"]);
  nb::list filter;
  filter.append(make_dict({{"ids", make_dict({{"values", ids}})}}));
  filter.append(query);
  nb::list by_doc;
  by_doc.append("_doc");  // no order is needed, so the node sorts nothing
  nb::dict body = make_dict({{"query", make_dict({{"bool", make_dict({{"filter", filter}})}})},
                             {"size", count},
                             {"_source", false},
                             {"seq_no_primary_term", true},
                             {"sort", by_doc},
                             {"track_total_hits", false}});
  nb::dict live;
  // Only the ids and versions come back: a page's check is read beside another user's writes,
  // where its answer's size is what the loop and the interpreter lock pay for.
  const char* versions_only = "_shards,hits.hits._id,hits.hits._seq_no,hits.hits._primary_term";
  nb::object checked = detail::es_search(
      client_of(self),
      make_dict({{"index", index_of(self)}, {"body", body}, {"filter_path", versions_only}}),
      "listing");
  nb::object checked_body = as_dict(nb::getattr(checked, "body", checked));
  // Without hits the filtered answer has no "hits" at all.
  nb::object checked_hits =
      host::mapping_get(host::mapping_get(checked_body, "hits", nb::dict()), "hits", nb::list());
  for (nb::handle hit : checked_hits) {
    live[hit["_id"]] = version_of(hit);
  }
  nb::list changed;
  for (nb::handle hit : hits) {
    nb::object version = host::dict_item(live, hit["_id"]);
    if (version.is_valid() && !version.equal(version_of(hit))) changed.append(hit["_id"]);
  }
  nb::dict fresh = nb::len(changed) > 0 ? rows_now(self, query, changed) : nb::dict();
  for (std::size_t i = 0; i < count; ++i) {
    nb::object id = hits[i]["_id"];
    if (!host::dict_item(live, id).is_valid()) continue;
    nb::object row = host::dict_item(fresh, id);
    if (row.is_valid()) {
      out.append(row);
    } else if (!host::contains(changed, id)) {
      out.append(rows[i]);
    }
  }
  return out;
}

// One request of a listing through a point in time.
nb::dict pit_page_body(nb::handle query, nb::handle sort, nb::handle pit_id, long long size,
                       bool with_rows, bool with_versions, const nb::object* after,
                       long long from) {
  nb::dict body =
      make_dict({{"query", query}, {"size", size}, {"sort", sort}, {"track_total_hits", false}});
  if (with_rows) {
    body["_source"] = rows_source();
    if (with_versions) body["seq_no_primary_term"] = true;
  } else {
    body["_source"] = false;
  }
  body["pit"] = make_dict({{"id", pit_id}, {"keep_alive", kListingKeepAlive}});
  if (after != nullptr) body["search_after"] = *after;
  if (from > 0) body["from"] = from;
  return body;
}

// `answer` without the rows of `ties`, and at most `size` rows.
nb::object without_ties(nb::handle answer, nb::handle ties, long long size) {
  nb::list kept;
  for (nb::handle hit : answer["hits"]["hits"]) {
    if (static_cast<long long>(nb::len(kept)) == size) break;
    if (!host::contains(ties, hit["_id"])) kept.append(hit);
  }
  nb::dict out = make_dict({{"hits", make_dict({{"hits", kept}})}});
  nb::object pit_id = host::mapping_get(answer, "pit_id");
  if (!pit_id.is_none()) out["pit_id"] = pit_id;
  return out;
}

// The next page's rows after `last`, asked now on the library's own threads.
nb::object ask_ahead(nb::handle client, nb::handle query, nb::handle sort, nb::handle pit_id,
                     long long count, const nb::object& last) {
  nb::dict body = pit_page_body(query, sort, pit_id, count, true, true, &last, 0);
  nb::object job =
      nb::cpp_function([client = nb::borrow(client), kwargs = make_dict({{"body", body}})]() {
        return detail::es_search(client, kwargs, "listing");
      });
  return submit_own_request(job);
}

// The answer asked ahead, or an invalid object when it was not sent yet (it is then withdrawn)
// or failed: the page then asks for itself.
nb::object answer_ahead(nb::handle ahead) {
  if (ahead.is_none() || host::truthy(ahead.attr("cancel")())) return nb::object();
  try {
    return ahead.attr("result")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::object();
  }
}

// The page of at most `count` rows at `offset` of the listing, through the point in time of
// `start`: after its sort values when it has them, else past `offset` rows - in one request when
// they lie inside the window, else passed over a window at a time with their sort values only, so
// a page costs what lies before it once and rows cannot shift between the requests. `_shard_doc`
// (in `sort`) completes the order. A full page leaves its cursor for the next; else the point in
// time is closed. The rows of a point in time an earlier call opened are checked against the live
// index, and the page asks for more in place of those gone since.
nb::list page_through(nb::handle self, nb::handle query, nb::handle sort, const Cursor& start,
                      long long offset, long long count, nb::handle walker) {
  nb::object client = client_of(self);
  nb::object pit_id = start.pit_id;
  nb::list rows;
  std::optional<nb::object> kept;
  const bool from_earlier_call = !start.after.is_none();
  if (from_earlier_call) kept = start.after;
  DeepPageWalk<nb::object> walk(offset, count, kResultWindow, std::move(kept));
  // A point in time an earlier call opened: the index's write counters are read beside the page's
  // request, on the library's own threads; rows are checked against the live index only when the
  // counters moved since the point in time opened.
  nb::object marks_now;
  if (from_earlier_call && !start.marks.is_none()) {
    nb::object read = nb::cpp_function([store = nb::borrow(self)]() { return write_marks(store); });
    marks_now = submit_own_request(read);
  }
  std::optional<bool> unchanged;
  // The answer asked ahead is the first request's: the same rows after the same sort values.
  nb::object ahead = start.ahead;
  // The next page's rows, asked as soon as an answer may complete this page, so they are read
  // while this page's rows are checked against the live index; kept only if no request followed.
  nb::object next_ahead = nb::none();
  nb::object next_after;
  // The rows served that sort equal to the last one served but for `_shard_doc`.
  nb::object tie_key = from_earlier_call ? key_of(start.after) : nb::none();
  nb::list ties;
  for (nb::handle id : start.ties) ties.append(id);
  nb::set passed_over;  // the ties a page through a new point in time leaves out
  // This page's ids, added to the walk's once the page is whole: a page that fails is asked again.
  nb::set served_here;
  if (start.renewed) {
    for (nb::handle id : start.ties) passed_over.add(id);
  }
  try {
    while (std::optional<DeepPageWalk<nb::object>::Request> request = walk.next()) {
      nb::object answer;
      if (!ahead.is_none()) {
        if (request->with_rows && request->size == count && request->from == 0 &&
            request->after != nullptr) {
          answer = answer_ahead(ahead);
        }
        ahead = nb::none();
      }
      // The ties sort first after a renewed cursor: the first request asks for as many more.
      const long long extra =
          request->with_rows ? static_cast<long long>(nb::len(passed_over)) : 0;
      if (!answer.is_valid()) {
        nb::dict body = pit_page_body(query, sort, pit_id, request->size + extra,
                                      request->with_rows, from_earlier_call, request->after,
                                      request->from);
        answer = detail::es_search(client, make_dict({{"body", body}}), "listing");
      }
      if (extra > 0) {
        answer = without_ties(answer, passed_over, request->size);
        passed_over = nb::set();
      }
      nb::object next_id = host::mapping_get(answer, "pit_id");
      if (!next_id.is_none()) pit_id = next_id;
      nb::object hits = answer["hits"]["hits"];
      const long long got = static_cast<long long>(nb::len(hits));
      std::optional<nb::object> last;
      if (got > 0) last = nb::object(hits[got - 1])["sort"];
      if (!next_ahead.is_none()) {
        next_ahead.attr("cancel")();
        next_ahead = nb::none();
      }
      if (request->with_rows && got > 0 && got == request->size) {
        next_after = *last;
        next_ahead = ask_ahead(client, query, sort, pit_id, count, next_after);
      }
      std::optional<long long> served;
      if (request->with_rows) {
        if (from_earlier_call && !unchanged) {
          unchanged = marks_now.is_valid() &&
                      nb::object(marks_now.attr("result")()).equal(start.marks);
        }
        nb::list page = from_earlier_call && !*unchanged ? current_rows(self, query, answer)
                                                         : listing_rows(answer);
        long long kept = 0;
        for (nb::handle row : page) {
          nb::handle id = row[0];
          if (host::contains(start.served, id) || host::contains(served_here, id)) continue;
          served_here.add(id);
          rows.append(row);
          ++kept;
        }
        served = kept;
        for (nb::handle hit : hits) {
          nb::object key = key_of(hit["sort"]);
          if (tie_key.is_none() || !key.equal(tie_key)) {
            tie_key = key;
            ties = nb::list();
          }
          ties.append(hit["_id"]);
        }
      }
      walk.answered(*request, got, std::move(last), served);
    }
  } catch (...) {
    if (!next_ahead.is_none()) next_ahead.attr("cancel")();
    try {
      close_point_in_time(client, pit_id);
    } catch (nb::python_error&) {
      // The listing's own failure is the one to report; the point in time expires by itself.
    }
    throw;
  }
  if (walk.page_full() && walk.last() != nullptr) {
    nb::object marks = unchanged == false ? nb::none() : start.marks;
    nb::object next = next_ahead;
    if (next.is_none() || !walk.last()->is(next_after)) {
      if (!next.is_none()) next.attr("cancel")();
      next = ask_ahead(client, query, sort, pit_id, count, *walk.last());
    }
    keep_cursor(self, cursor_key(query, sort, offset + count), walker,
                Cursor{pit_id, *walk.last(), start.writes, marks, next, ties, false, start.served});
    start.served.attr("update")(served_here);  // the cursor kept holds this set
  } else {
    if (!next_ahead.is_none()) next_ahead.attr("cancel")();
    release_point_in_time(client, pit_id);
  }
  return rows;
}

// The page of the listing at `offset`: from the cursor its previous page left there, else
// through a new point in time.
nb::list deep_page(nb::handle self, nb::handle query, nb::list sort, long long offset,
                   long long count, const std::optional<std::string>& owner, nb::handle walker) {
  sort.append(make_dict({{"_shard_doc", "asc"}}));
  std::optional<Cursor> cursor = take_cursor(self, cursor_key(query, sort, offset), walker, owner);
  if (cursor && !cursor->pit_id.is_none()) {
    try {
      return page_through(self, query, sort, *cursor, offset, count, walker);
    } catch (nb::python_error& e) {
      // Its point in time may have expired: the page goes on through a new one.
      if (!e.matches(PyExc_Exception)) throw;
      cursor = Cursor{nb::none(), after_for_new_point_in_time(cursor->after), 0, nb::none(),
                      nb::none(), cursor->ties, false, cursor->served};
    }
  }
  const unsigned long long writes = write_generation(self, owner);
  nb::object marks = write_marks(self);
  nb::object opened = detail::es_open_point_in_time(
      client_of(self), make_dict({{"index", index_of(self)}, {"keep_alive", kListingKeepAlive}}),
      "listing");
  // After the row the page before ended on, when a cursor says which; else past `offset` rows.
  nb::object after = cursor ? cursor->after : nb::none();
  nb::object ties = cursor ? cursor->ties : nb::object(nb::list());
  const bool renewed = cursor.has_value();
  nb::object served = cursor ? cursor->served : nb::object(nb::set());
  return page_through(self, query, sort,
                      Cursor{opened["id"], after, writes, marks, nb::none(), ties, renewed, served},
                      offset, count, walker);
}

}  // namespace

void release_point_in_time(nb::handle client, nb::handle pit_id) {
  if (pit_id.is_none()) return;  // a cursor of a first page holds none
  try {
    close_point_in_time(client, pit_id);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    store_logger().warning("mem0_sdk_elasticsearch_point_in_time_close_failed error_type=%s",
                           host::text(host::type_name(e.value())));
  }
}

namespace {

// The owner of every row a listing selects, when its filter names one "user_id" as a conjunct:
// a leaf at its top, or inside an "AND" at its top (and so on down).
std::optional<std::string> listed_owner(nb::handle filters, int depth = 0) {
  if (!host::is_mapping(filters) || depth > 8) return std::nullopt;
  if (std::optional<std::string> owner = owner_of(filters)) return owner;
  nb::object all = host::mapping_get(filters, "AND", nb::none());
  if (!PyList_Check(all.ptr()) && !PyTuple_Check(all.ptr())) return std::nullopt;
  for (nb::handle item : all) {
    if (std::optional<std::string> owner = listed_owner(item, depth + 1)) return owner;
  }
  return std::nullopt;
}

}  // namespace

nb::object listing_walker() {
  nb::object task = nb::none();
  if (!host::cached_attr("asyncio", "_get_running_loop")().is_none()) {
    task = host::cached_attr("asyncio", "current_task")();
  }
  return nb::make_tuple(host::cached_attr("threading", "get_ident")(), task);
}

nb::list listed_rows(nb::handle self, nb::handle filters, nb::handle limit, nb::handle offset,
                     nb::handle top_k, nb::handle walker) {
  if (is_entity_index(self)) show_pending_entity_writes(self);
  nb::object query = listing_query(self, filters);
  nb::object count = top_k.is_none() ? nb::borrow(limit) : nb::borrow(top_k);
  const long long skip = count_of(offset);
  const long long size = count.is_none() ? kDefaultPageSize : count_of(count);
  // A page past the first goes on from where the previous page of the listing ended.
  if (size > kResultWindow || skip > kResultWindow - std::max(size, 0LL) ||
      (skip > 0 && size > 0)) {
    const std::optional<std::string> owner = listed_owner(filters);
    return size > 0 ? deep_page(self, query, listing_sort(self), skip, size, owner, walker)
                    : nb::list();
  }
  nb::dict body;
  body["query"] = query;
  if (!count.is_none()) body["size"] = count;
  if (!offset.equal(nb::int_(0))) body["from"] = offset;
  body["sort"] = listing_sort(self);
  body["_source"] = rows_source();
  // Nothing reads the count, and the node's count (up to 10,000 matches) grows with the scope.
  body["track_total_hits"] = false;
  nb::object answer = run_search(self, body, "listing");
  nb::object hits = answer["hits"]["hits"];
  if (skip == 0 && size > 0 && static_cast<long long>(nb::len(hits)) == size) {
    // The next page goes on after this page's last row, whatever was added or deleted between.
    nb::list sort = listing_sort(self);
    sort.append(make_dict({{"_shard_doc", "asc"}}));
    nb::object last = hits[nb::len(hits) - 1];
    nb::list after = nb::borrow<nb::list>(builtin("list")(last["sort"]));
    after.append(-1);
    nb::list ties;
    nb::set served;
    for (nb::handle hit : hits) {
      if (hit["sort"].equal(last["sort"])) ties.append(hit["_id"]);
      served.add(hit["_id"]);
    }
    keep_cursor(self, cursor_key(query, sort, size), walker,
                Cursor{nb::none(), after, 0, nb::none(), nb::none(), ties, false, served});
  }
  return listing_rows(answer);
}

nb::object list_documents(nb::handle self, nb::handle filters, nb::handle limit,
                          nb::handle offset, nb::handle top_k) {
  nb::list page;
  page.append(as_output_data(listed_rows(self, filters, limit, offset, top_k)));
  return page;
}

namespace {
host::Step g_own_list;
}  // namespace

void remember_own_list(nb::handle store_class) { g_own_list = host::Step(store_class, "list"); }

bool lists_rows_directly(nb::handle store) {
  return g_own_list.original().is_valid() && g_own_list.method_is_own(store);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
