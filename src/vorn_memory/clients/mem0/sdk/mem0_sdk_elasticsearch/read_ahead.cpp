// The rows a call has just read, kept for the engine's own reads of the same memories, and the
// store's reads by id that take them.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"

#include <cstdint>
#include <vector>

#include "host/context_vars.hpp"
#include "host/host.hpp"
#include "host/round_trips.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store_shared.hpp"
#include "vorn_memory/detail/elasticsearch/visibility.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

using namespace shared;
using client_support::make_dict;

namespace {

nb::handle read_ahead_var() { return host::cached_attr(kModule, "_READ_AHEAD"); }
nb::handle served_var() { return host::cached_attr(kModule, "_READ_AHEAD_SERVED"); }

// Kept per store: the engine's entity index is read through a store of the same class.
nb::object read_ahead_key(nb::handle store, nb::handle id) {
  return nb::make_tuple(nb::int_(reinterpret_cast<std::uintptr_t>(store.ptr())), id);
}

// The kept payload of the memory, taken (a second read asks the node), or an invalid object.
nb::object take_read_ahead(nb::handle self, nb::handle vector_id) {
  nb::object rows = served_var().attr("get")();
  if (rows.is_none() || !host::is_text(vector_id)) return nb::object();
  nb::object kept = rows.attr("pop")(read_ahead_key(self, vector_id), nb::none());
  if (kept.is_none() || !nb::object(kept[0]).is(self)) return nb::object();
  return kept[1];
}

// The node's own current source of each named document (a real-time read: a write acknowledged a
// moment ago shows, as a search may not yet show it), by id; a document not found is left out.
nb::dict sources_now(nb::handle self, nb::handle ids) {
  nb::object response = detail::es_mget(
      client_of(self),
      make_dict({{"index", index_of(self)}, {"ids", ids}, {"source_includes", rows_source()}}));
  nb::object docs = host::mapping_get(response, "docs");
  nb::dict found;
  if (!nb::isinstance<nb::list>(docs)) return found;
  for (nb::handle doc : docs) {
    if (!host::is_mapping(doc) || !host::truthy(host::mapping_get(doc, "found", nb::bool_(false))))
      continue;
    nb::object id = host::mapping_get(doc, "_id");
    nb::object source = host::mapping_get(doc, "_source");
    if (host::is_text(id) && host::is_mapping(source)) found[id] = source;
  }
  return found;
}

void keep_rows(nb::handle store, nb::handle rows, nb::handle hits) {
  for (nb::handle hit : hits) {
    nb::object id = host::mapping_get(hit, "_id");
    nb::object source = host::mapping_get(hit, "_source");
    nb::object metadata = host::is_mapping(source) ? host::mapping_get(source, "metadata")
                                                   : nb::object(nb::none());
    // Only what the node's own answer to a read by id would carry.
    if (!host::is_text(id) || !host::is_mapping(metadata)) continue;
    rows[read_ahead_key(store, id)] = nb::make_tuple(store, builtin("dict")(metadata));
  }
}

}  // namespace

ReadAhead::ReadAhead() : scope_(read_ahead_var(), nb::dict()) {}

ServedReadAhead::ServedReadAhead() : scope_(served_var(), read_ahead_var().attr("get")()) {}

namespace {

// The node's current sources of `ids` (a tuple), by id; concurrent callers share one request.
nb::dict shared_sources_now(nb::handle store, nb::handle ids) {
  return nb::borrow<nb::dict>(host::share_round_trip(
      store, "_vorn_shared_current_sources", ids,
      [&](nb::handle item) -> nb::object { return sources_now(store, item); },
      [&](const std::vector<nb::object>& items) {
        nb::list all;
        for (const auto& item : items)
          for (nb::handle id : item) all.append(id);
        nb::dict sources = sources_now(store, all);
        return std::vector<nb::object>(items.size(), sources);
      }));
}

}  // namespace

nb::object current_sources_ahead(nb::handle store, nb::handle ids) {
  if (read_ahead_var().attr("get")().is_none()) return nb::none();
  nb::object wanted = builtin("tuple")(ids);
  if (nb::len(wanted) == 0) return nb::none();
  nb::object job = nb::cpp_function([store = nb::borrow(store), wanted]() -> nb::object {
    return shared_sources_now(store, wanted);
  });
  return detail::elasticsearch::submit_own_request(job);
}

nb::list keep_read_ahead(nb::handle store, nb::handle hits, bool current, nb::handle ahead) {
  nb::list now = host::list_copy(hits);
  nb::object rows = read_ahead_var().attr("get")();
  if (rows.is_none()) return now;
  if (current) {
    keep_rows(store, rows, now);
    return now;
  }
  // What the call records of each memory (a delete's history row) is the node's own text: the
  // search's rows may not show another worker's update yet.
  nb::list ids;
  for (nb::handle hit : now) {
    nb::object id = host::mapping_get(hit, "_id");
    if (host::is_text(id)) ids.append(id);
  }
  if (nb::len(ids) == 0) return now;
  // Read ahead, the sources cover every id the search was asked for, so each it answered.
  nb::object found = (ahead.is_valid() && !ahead.is_none())
                         ? nb::object(ahead.attr("result")())
                         : nb::object(shared_sources_now(store, builtin("tuple")(ids)));
  for (std::size_t i = 0; i < nb::len(now); ++i) {
    nb::object id = host::mapping_get(now[i], "_id");
    // One gone meanwhile keeps the search's row: the engine's delete settles it at the node.
    if (!host::is_text(id) || !host::contains(found, id)) continue;
    nb::dict hit = nb::borrow<nb::dict>(builtin("dict")(now[i]));
    hit["_source"] = found[id];
    now[i] = hit;
  }
  keep_rows(store, rows, now);
  return now;
}

namespace {

nb::object get_alone(nb::handle self, nb::handle vector_id) {
  nb::object response;
  try {
    response =
        detail::es_get(client_of(self), make_dict({{"index", index_of(self)}, {"id", vector_id}}));
  } catch (nb::python_error& e) {
    // Only "not found" means there is no document; any other failure is the caller's to see.
    if (!not_found(e)) throw;
    store_logger().warning(
        "mem0_sdk_elasticsearch_document_read_failed document_id=%s error_type=%s", vector_id,
        host::text(host::type_name(e.value())));
    return nb::none();
  }
  nb::object source = response["_source"];
  return output_data(response["_id"], nb::float_(1.0),
                     host::mapping_get(source, "metadata", nb::dict()));
}

// Reads of several memories in one mget. Only a document found answers here: a missing one or
// one the node could not read goes alone, to be told (and logged) as a read by id tells it.
std::vector<nb::object> get_many(nb::handle self, const std::vector<nb::object>& ids) {
  nb::list id_list;
  for (const auto& id : ids) id_list.append(id);
  nb::dict found = sources_now(self, id_list);
  std::vector<nb::object> rows(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!host::is_text(ids[i]) || !found.contains(ids[i])) continue;
    rows[i] = output_data(ids[i], nb::float_(1.0),
                          host::mapping_get(found[ids[i]], "metadata", nb::dict()));
  }
  return rows;
}

}  // namespace

nb::object get_document(nb::handle self, nb::handle vector_id) {
  nb::object kept = take_read_ahead(self, vector_id);
  if (kept.is_valid()) return output_data(vector_id, nb::float_(1.0), kept);
  if (!host::is_text(vector_id)) return get_alone(self, vector_id);
  // Concurrent reads by id (a burst of updates or deletes) share one request to the node.
  return host::share_round_trip(
      self, "_vorn_shared_reads_by_id", vector_id,
      [&](nb::handle id) { return get_alone(self, id); },
      [&](const std::vector<nb::object>& ids) { return get_many(self, ids); },
      host::kRemotePatience);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
