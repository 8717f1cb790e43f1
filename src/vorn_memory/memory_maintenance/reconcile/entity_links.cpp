#include "vorn_memory/memory_maintenance/reconcile/entity_links.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"
#include "vorn_memory/memory_maintenance/reconcile/queue.hpp"
#include "vorn_memory/memory_maintenance/reconcile/report.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

using namespace nb::literals;

namespace {

// Distinct memory ids the engine's entity index links, a page at a time.
constexpr long kEntityLinkPage = 1000;
// Memories read from the store in one request.
constexpr long kEntityReadBatch = 500;

// Every memory id the entity index links (blocking). A missing index links nothing.
nb::list linked_memory_ids_sync(nb::handle es, nb::handle index) {
  nb::list ids;
  nb::object after = nb::none();
  for (;;) {
    nb::dict terms;
    terms["field"] = "metadata.linked_memory_ids.keyword";
    nb::dict by_id;
    by_id["terms"] = terms;
    nb::dict source;
    source["id"] = by_id;
    nb::list sources;
    sources.append(source);
    nb::dict composite;
    composite["size"] = kEntityLinkPage;
    composite["sources"] = sources;
    if (!after.is_none()) composite["after"] = after;
    nb::dict linked;
    linked["composite"] = composite;
    nb::dict aggs;
    aggs["linked"] = linked;
    nb::dict body;
    body["size"] = 0;
    body["aggs"] = aggs;
    nb::dict request;
    request["index"] = index;
    request["body"] = body;
    nb::object response;
    try {
      response = detail::es_search(es, request, "entity links");
    } catch (nb::python_error& e) {
      nb::object status = retry_store_status_code(e.value());
      if (PyLong_Check(status.ptr()) && nb::cast<long>(status) == 404) return ids;
      throw;
    }
    nb::object found = response["aggregations"]["linked"];
    nb::object buckets = host::mapping_get(found, "buckets", nb::list());
    for (nb::handle bucket : buckets) {
      nb::object id = host::mapping_get(bucket["key"], "id");
      if (host::is_text(id) && host::truthy(id)) ids.append(id);
    }
    after = host::mapping_get(found, "after_key");
    if (after.is_none() || nb::len(buckets) < static_cast<size_t>(kEntityLinkPage)) return ids;
  }
}

}  // namespace

host::Coro reconcile_entity_links(nb::object memory_client, nb::object store) {
  nb::list unlinked;
  nb::object read = nb::getattr(store, "read_memories_by_id_sync", nb::none());
  nb::object ensure = nb::getattr(memory_client, "_ensure_initialized", nb::none());
  if (read.is_none() || ensure.is_none()) co_return nb::none();
  host::Logger log = logger();
  std::string failure;
  try {
    co_await ensure();
    nb::object engine = nb::getattr(memory_client, "client", nb::none());
    nb::object entities =
        engine.is_none() ? nb::none() : nb::getattr(engine, "_entity_store", nb::none());
    nb::object es = entities.is_none() ? nb::none() : nb::getattr(entities, "client", nb::none());
    nb::object index =
        entities.is_none() ? nb::none() : nb::getattr(entities, "collection_name", nb::none());
    if (es.is_none() || !host::is_text(index)) co_return nb::none();
    nb::object to_thread = nb::borrow(host::cached_attr("asyncio", "to_thread"));
    nb::object list_links = host::make_function(
        detail::spec(kRuntimeModule, "_linked_memory_ids",
                     "Every memory id the entity index links (blocking).",
                     {detail::arg("es"), detail::arg("index")}),
        [](host::Args& a) -> nb::object { return linked_memory_ids_sync(a[0], a[1]); });
    nb::list linked = nb::borrow<nb::list>(co_await to_thread(list_links, es, index));
    nb::object unlink = host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete",
                                          "_unlink_entities_sync");
    for (size_t begin = 0; begin < nb::len(linked); begin += kEntityReadBatch) {
      nb::list ids;
      for (size_t i = begin; i < nb::len(linked) && i < begin + kEntityReadBatch; ++i) {
        ids.append(linked[i]);
      }
      nb::object current = co_await to_thread(read, ids);
      for (size_t i = 0; i < nb::len(ids); ++i) {
        if (!current[i].is_none()) continue;
        co_await to_thread(unlink, engine, ids[i]);
        unlinked.append(ids[i]);
      }
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = host::utf8(nb::handle(e.type()).attr("__name__"));
  }
  if (!failure.empty()) {
    log.warning("memory_maintenance_entity_links_reconcile_failed unlinked=%s error_type=%s",
                unlinked, failure);
    co_return phase_failure("entity_links", failure);
  }
  log.info("memory_maintenance_entity_links_reconciled unlinked=%s", unlinked);
  co_return nb::none();
}

}  // namespace vorn_memory::memory_maintenance::reconcile
