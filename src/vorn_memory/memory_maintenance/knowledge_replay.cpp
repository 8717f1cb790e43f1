#include "vorn_memory/memory_maintenance/knowledge_replay.hpp"

#include <exception>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"
#include "vorn_memory/memory_maintenance/runtime.hpp"

namespace vorn_memory::memory_maintenance::knowledge_replay {

using namespace nb::literals;

nb::object graph_retry_store_for(nb::handle config) {
  nb::object store;
  try {
    nb::object factory = host::import("vorn_memory.memory_maintenance.store.factory");
    if (!host::truthy(
            factory.attr("supports_memory_maintenance_store_scanner_from_manager_config")(config))) {
      return nb::none();
    }
    store = factory.attr("build_memory_maintenance_store_scanner_from_manager_config")(config);
    if (store.is_none()) return nb::none();
    // Only a store with the whole retry contract (the one a run replays from) keeps steps.
    return host::import_attr(runtime::kModule, "_resolve_maintenance_mutation_retry_store")(store);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    host::get_logger(runtime::kModule)
        .warning("knowledge_graph_retry_store_unavailable error_type=%s",
                 nb::handle(e.type()).attr("__name__"));
  }
  return nb::none();
}

// Memories written within the look-back that a pass writes again at most: a bound on its
// extraction cost.
constexpr long kReconcileRewriteLimit = 1000;

host::Coro reconcile_graph(nb::object orchestrator, nb::object store, nb::object lookback_days) {
  nb::object reconcile = nb::getattr(orchestrator, "reconcile_with_store", nb::none());
  if (reconcile.is_none()) co_return nb::none();
  host::Logger log = host::get_logger(runtime::kModule);
  std::string failure;
  try {
    nb::object days = lookback_days.is_none() ? nb::object(nb::int_(8)) : lookback_days;
    nb::object datetime = host::import("datetime");
    nb::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    nb::object since = now - datetime.attr("timedelta")("days"_a = days);
    nb::object mended =
        co_await reconcile("since"_a = since, "limit"_a = nb::int_(kReconcileRewriteLimit),
                        "store"_a = store);
    log.info(
        "memory_maintenance_graph_reconciled removed_facts_of=%s rewritten=%s failed=%s",
        mended["removed_facts_of"], mended["rewritten"], mended["failed"]);
    // Memories whose mend failed wait in the queue: the pass has not done its work.
    if (host::truthy(mended["failed"])) co_return runtime::phase_failure("graph_reconcile",
                                                                         "unfinished");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = host::utf8(nb::handle(e.type()).attr("__name__"));
  }
  if (failure.empty()) co_return nb::none();
  log.warning("memory_maintenance_graph_reconcile_failed error_type=%s", failure);
  co_return runtime::phase_failure("graph_reconcile", failure);
}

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
      nb::object status = host::import_attr(runtime::kModule, "_retry_store_error_status_code")(
          e.value());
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
  host::Logger log = host::get_logger(runtime::kModule);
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
        detail::spec(runtime::kModule, "_linked_memory_ids",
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
    co_return runtime::phase_failure("entity_links", failure);
  }
  log.info("memory_maintenance_entity_links_reconciled unlinked=%s", unlinked);
  co_return nb::none();
}

host::Coro reconcile_pass(nb::object job, nb::object lookback_days, nb::object renew_lease) {
  nb::list failures;
  nb::object scanner = job.attr("_scanner");
  if (scanner.is_none()) co_return failures;
  nb::object store =
      host::import_attr(runtime::kModule, "_resolve_maintenance_mutation_retry_store")(scanner);
  if (store.is_none()) co_return failures;
  co_await errors::renew_lease_or_raise(renew_lease);
  nb::object memory_client = job.attr("_memory_client");
  // A scheduled run hands over its graph, its queue replayed already; a pass run by hand builds
  // one from the configuration it was given and replays the queue first, as a run does.
  nb::object knowledge = job.attr("_knowledge");
  bool own = false;
  if (knowledge.is_none() && host::truthy(job.attr("_config"))) {
    knowledge = host::import_attr(runtime::kModule, "_build_memory_maintenance_knowledge_support")(
        "memory_client"_a = memory_client, "config"_a = job.attr("_config"));
    own = !knowledge.is_none();
  }
  auto note = [&](nb::object failure) {
    if (!failure.is_none()) failures.append(failure);
  };
  std::exception_ptr pending;
  try {
    if (own) {
      nb::object mirror = host::import_attr(runtime::kModule, "_with_engine_mirror")(
          memory_client, knowledge.attr("coordinator"));
      note(co_await host::import_attr(runtime::kModule, "_replay_maintenance_mutation_retries")(
          "coordinator"_a = mirror, "retry_store"_a = store));
    }
    if (!knowledge.is_none()) {
      note(co_await reconcile_graph(knowledge.attr("coordinator"), store, lookback_days));
    }
    note(co_await reconcile_entity_links(memory_client, store));
  } catch (...) {
    pending = std::current_exception();
  }
  if (own) {
    co_await host::import_attr(runtime::kModule, "_cleanup_runtime_resource")(
        knowledge.attr("knowledge_client"), "resource_name"_a = "knowledge_client");
  }
  if (pending) std::rethrow_exception(pending);
  co_return failures;
}

}  // namespace vorn_memory::memory_maintenance::knowledge_replay
