// Reads of whole scopes and of named memories straight from the Elasticsearch store. A scope is
// walked through one point in time with search_after, so no window limit caps it and rows cannot
// shift between pages; memories named by id are read with one ids query held to the scope instead
// of a walk.
#include <algorithm>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

namespace {

constexpr const char* kKeepAlive = "1m";
constexpr std::size_t kIdsPerRead = 1000;
// This process's reads of named memories in flight on a store.
constexpr const char* kNamedReadsAttr = "_vorn_named_reads_in_flight";

nb::object es_of(nb::handle store) { return support::attr_or_none(store, "client"); }

// The scope's query as the store itself translates its filter trees.
nb::object scope_query(nb::handle store, nb::handle tree) {
  nb::object query = store.attr("_build_es_filter")(tree);
  // The tree always names a scope identifier; an empty translation would read every scope.
  if (!host::truthy(query)) host::raise_value_error(kMissingScopeIds);
  return query;
}

// Appends the rows of one page; false when the page brought no row the walk had not seen (a
// walk that does not move on would read the same page for ever).
bool append_rows(nb::handle hits, const RowShape& shape, nb::list& rows, nb::set& seen) {
  bool fresh = false;
  for (nb::handle hit : hits) {
    if (!host::contains(seen, hit["_id"])) {
      seen.add(hit["_id"]);
      fresh = true;
    }
    nb::object source = nb::borrow(hit).attr("get")("_source");
    nb::object payload = host::is_mapping(source) ? source.attr("get")("metadata") : nb::none();
    if (!host::is_mapping(payload)) payload = nb::dict();
    rows.append(format_list_row(hit["_id"], payload, shape));
  }
  return fresh || nb::len(hits) == 0;
}

nb::list walk_scope(nb::handle store, nb::handle tree) {
  nb::object es = es_of(store);
  nb::object query = scope_query(store, tree);
  nb::object opened = detail::es_open_point_in_time(
      es,
      cs::make_dict({{"index", mem0_sdk_elasticsearch::store_index_name(store)},
                     {"keep_alive", kKeepAlive}}),
      "scope walk");
  nb::object pit_id = opened["id"];
  // The walk needs every row once, not the listing's order: index order is the point in time's
  // own cheap total order, and with no field sort first the node has no field to skip shards by
  // (see the store's listing for what that costs).
  nb::list sort;
  sort.append(cs::make_dict({{"_shard_doc", "asc"}}));
  RowShape shape = row_shape();
  nb::list rows;
  nb::set seen;
  try {
    nb::object after = nb::none();
    while (true) {
      nb::dict body = cs::make_dict({{"query", query},
                                     {"size", SCOPE_ENUMERATION_PAGE_SIZE},
                                     {"sort", sort},
                                     {"_source", nb::make_tuple("metadata")},
                                     {"track_total_hits", false}});
      body["pit"] = cs::make_dict({{"id", pit_id}, {"keep_alive", kKeepAlive}});
      if (!after.is_none()) body["search_after"] = after;
      nb::object answer = detail::es_search(es, cs::make_dict({{"body", body}}), "scope walk");
      nb::object next_id = answer.attr("get")("pit_id");
      if (!next_id.is_none()) pit_id = next_id;
      nb::object hits = answer["hits"]["hits"];
      if (!append_rows(hits, shape, rows, seen)) {
        host::raise(host::import_attr("builtins", "RuntimeError")(
            "the scope walk read a page it had read before"));
      }
      const std::size_t count = nb::len(hits);
      if (count < static_cast<std::size_t>(SCOPE_ENUMERATION_PAGE_SIZE)) break;
      after = nb::object(hits[count - 1])["sort"];
    }
  } catch (...) {
    try {
      host::call_kw(es.attr("close_point_in_time"), cs::make_dict({{"id", pit_id}}));
    } catch (nb::python_error&) {
      // The walk's own failure is the one to report; the point in time expires by itself.
    }
    throw;
  }
  mem0_sdk_elasticsearch::release_point_in_time(es, pit_id);
  return rows;
}

nb::list read_ids(nb::handle store, nb::handle tree, nb::handle ids) {
  nb::list wanted = nb::borrow<nb::list>(builtin("list")(ids));
  const std::size_t count = nb::len(wanted);
  if (count == 0) return nb::list();
  nb::object query = scope_query(store, tree);
  nb::object es = es_of(store);
  RowShape shape = row_shape();
  nb::list rows;
  nb::set seen;
  // A read alone on the store asks for the rows' current sources (a delete's, when a read-ahead
  // is open) beside its search instead of after it. Concurrent reads (a burst) share one search
  // and then one read of the sources, as they come.
  support::CountedCall counted(store, kNamedReadsAttr);
  // One request holds at most a window's worth of ids: the node refuses a larger "size".
  for (std::size_t start = 0; start < count; start += kIdsPerRead) {
    const std::size_t end = std::min(count, start + kIdsPerRead);
    PyObject* chunk = PyList_GetSlice(wanted.ptr(), static_cast<Py_ssize_t>(start),
                                      static_cast<Py_ssize_t>(end));
    if (!chunk) throw nb::python_error();
    nb::object chunk_ids = nb::steal(chunk);
    nb::object ahead = counted.others() == 0
                           ? mem0_sdk_elasticsearch::current_sources_ahead(store, chunk_ids)
                           : nb::none();
    nb::dict id_clause = cs::make_dict({{"ids", cs::make_dict({{"values", chunk_ids}})}});
    nb::list filters;
    filters.append(id_clause);
    filters.append(query);
    nb::dict body =
        cs::make_dict({{"query", cs::make_dict({{"bool", cs::make_dict({{"filter", filters}})}})},
                       {"size", end - start},
                       {"_source", nb::make_tuple("metadata")}});
    // Concurrent ones (a burst of deletes or updates) share one request.
    nb::object answer =
        detail::es_search_shared(store, "_vorn_shared_named_reads", es,
                                 mem0_sdk_elasticsearch::store_index_name(store), body,
                                 "read of named memories");
    nb::list hits =
        mem0_sdk_elasticsearch::keep_read_ahead(store, answer["hits"]["hits"], false, ahead);
    append_rows(hits, shape, rows, seen);
  }
  return rows;
}

}  // namespace

bool store_reads_directly(nb::handle store) {
  if (store.is_none()) return false;
  nb::object es = es_of(store);
  if (es.is_none()) return false;
  return support::is_callable(support::attr_or_none(es, "open_point_in_time")) &&
         support::is_callable(support::attr_or_none(store, "_build_es_filter")) &&
         !support::attr_or_none(store, "collection_name").is_none();
}

nb::object scope_walker() {
  return nb::cpp_function([](nb::handle store, nb::handle tree) { return walk_scope(store, tree); });
}

nb::object ids_reader() {
  return nb::cpp_function(
      [](nb::handle store, nb::handle tree, nb::handle ids) { return read_ids(store, tree, ids); });
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
