/*
 * Finds memories that the entity index still names but the store no longer holds, and clears what
 * is left of them. The blocking helpers page through the index and delete notes in bulk; the
 * coroutine runs them in worker threads so the event loop stays free. Ids flow from two index
 * reads, for links and for notes, into one list that is checked against the store in batches.
 * Those not found are unlinked first and lose their notes afterwards. Both result lists live in
 * the coroutine and are read when the answer is built.
 */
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

// Distinct memory ids the engine's entity index names in a field, a page at a time.
constexpr long kEntityLinkPage = 1000;
// Memories read from the store in one request, and notes removed in one request.
constexpr long kEntityReadBatch = 500;

// The entries' links, and the notes that name each memory's entries (written beside them).
constexpr const char* kLinkedField = "metadata.linked_memory_ids.keyword";
constexpr const char* kNotedField = "noted_memory_id.keyword";

// Every memory id the entity index names in `field` (blocking). A missing index names nothing.
nb::list memory_ids_named_sync(nb::handle es, nb::handle index, const char* field) {
  nb::list ids;
  // Composite aggregations are paged by key: each answer's after_key is sent back as the start of
  // the next page, and the first request has none.
  nb::object after = nb::none();
  for (;;) {
    nb::dict terms;
    terms["field"] = field;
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
    // No documents are wanted, only the buckets of the aggregation.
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
      // The type is checked before the cast, because the status may not be an integer; such an
      // error is rethrown like every status other than 404.
      if (PyLong_Check(status.ptr()) && nb::cast<long>(status) == 404) return ids;
      throw;
    }
    nb::object found = response["aggregations"]["linked"];
    nb::object buckets = host::mapping_get(found, "buckets", nb::list());
    for (nb::handle bucket : buckets) {
      nb::object id = host::mapping_get(bucket["key"], "id");
      // Empty or non-text keys cannot be looked up as memory ids, so they are dropped here.
      if (host::is_text(id) && host::truthy(id)) ids.append(id);
    }
    after = host::mapping_get(found, "after_key");
    // A page that is not full is the last one. With 2300 distinct ids the pages hold 1000, 1000
    // and 300, and the third ends the loop; with exactly 2000, a third, empty page does.
    if (after.is_none() || nb::len(buckets) < static_cast<size_t>(kEntityLinkPage)) return ids;
  }
}

// Removes the notes of memories the store no longer holds (blocking); answers the memories whose
// note is gone now. A note already gone counts: nothing of the memory is left either way.
nb::list remove_notes_sync(nb::handle entities, nb::handle es, nb::handle index,
                           nb::handle memory_ids) {
  nb::list removed;
  nb::object note_id = entities.attr("_entity_note_id");
  // 1200 ids go out as requests of 500, 500 and 200.
  for (size_t begin = 0; begin < nb::len(memory_ids); begin += kEntityReadBatch) {
    nb::list batch, operations;
    for (size_t i = begin; i < nb::len(memory_ids) && i < begin + kEntityReadBatch; ++i) {
      batch.append(memory_ids[i]);
      nb::dict target;
      target["_index"] = index;
      // The note's document id is derived from the memory id by the entity store's own function,
      // so no search is needed to find it.
      target["_id"] = note_id(memory_ids[i]);
      nb::dict operation;
      operation["delete"] = target;
      operations.append(operation);
    }
    nb::object answer = es.attr("bulk")("operations"_a = operations);
    nb::object items = host::mapping_get(answer, "items", nb::list());
    // Bulk items carry no memory id here and are paired with the batch by position, which holds
    // only when both have the same length.
    if (nb::len(items) != nb::len(batch)) {
      host::raise_value_error("Elasticsearch entity note removal returned an invalid answer");
    }
    for (size_t i = 0; i < nb::len(batch); ++i) {
      nb::object item = host::mapping_get(items[i], "delete");
      nb::object status = host::mapping_get(item, "status");
      // A missing or non-integer status becomes 0 and is treated as a refusal below.
      const long code = PyLong_Check(status.ptr()) ? nb::cast<long>(status) : 0;
      // One refused item ends the whole call, and later batches are not sent.
      if (code != 200 && code != 404) {
        host::raise(host::import_attr("builtins", "RuntimeError")(
            "Elasticsearch entity note removal refused"));
      }
      removed.append(batch[i]);
    }
  }
  return removed;
}

}  // namespace

host::Coro reconcile_entity_links(nb::object memory_client, nb::object store) {
  nb::list unlinked, notes_removed;
  // Captures the lists by reference, so a call after a failure still reports the memories unlinked
  // before it.
  auto answer = [&](nb::object failure) {
    nb::object record = host::import_attr(kJobModule, "MemoryEntityLinksMendResult")(
        "unlinked_memory_ids"_a = unlinked, "removed_note_memory_ids"_a = notes_removed);
    return nb::make_tuple(record, failure);
  };
  nb::object read = nb::getattr(store, "read_memories_by_id_sync", nb::none());
  nb::object ensure = nb::getattr(memory_client, "_ensure_initialized", nb::none());
  // A store that cannot read by id, or a client without the initializer, gives an empty result and
  // no failure: there is nothing to compare.
  if (read.is_none() || ensure.is_none()) co_return answer(nb::none());
  host::Logger log = logger();
  std::string failure;
  try {
    // Must come before the client attribute is read, as the engine is taken from the client only
    // once it is initialized.
    co_await ensure();
    nb::object engine = nb::getattr(memory_client, "client", nb::none());
    nb::object entities =
        engine.is_none() ? nb::none() : nb::getattr(engine, "_entity_store", nb::none());
    nb::object es = entities.is_none() ? nb::none() : nb::getattr(entities, "client", nb::none());
    nb::object index =
        entities.is_none() ? nb::none() : nb::getattr(entities, "collection_name", nb::none());
    if (es.is_none() || !host::is_text(index)) co_return answer(nb::none());
    nb::object to_thread = nb::borrow(host::cached_attr("asyncio", "to_thread"));
    // to_thread needs a Python callable, so the helper is wrapped in one; the field pointer is
    // copied into the wrapper and refers to a constant that outlives it.
    auto lister = [](const char* name, const char* doc, const char* field) {
      return host::make_function(
          detail::spec(kRuntimeModule, name, doc, {detail::arg("es"), detail::arg("index")}),
          [field](host::Args& a) -> nb::object {
            return memory_ids_named_sync(a[0], a[1], field);
          });
    };
    nb::object list_linked = lister("_entity_linked_memory_ids",
                                    "Every memory id the entity index links (blocking).",
                                    kLinkedField);
    nb::object list_noted = lister("_entity_noted_memory_ids",
                                   "Every memory id the entity index keeps a note for (blocking).",
                                   kNotedField);
    nb::object remove_notes = host::make_function(
        detail::spec(kRuntimeModule, "_remove_entity_notes",
                     "Remove the entity notes of memories the store no longer holds (blocking).",
                     {detail::arg("entities"), detail::arg("es"), detail::arg("index"),
                      detail::arg("memory_ids")}),
        [](host::Args& a) -> nb::object { return remove_notes_sync(a[0], a[1], a[2], a[3]); });
    // A memory deleted by another client (the stock engine, say) loses its links and keeps its
    // note: the notes are read too, and every memory either names is looked up once.
    nb::list named = nb::borrow<nb::list>(co_await to_thread(list_linked, es, index));
    // Built before the loop below adds the noted ids to the list, so it holds linked ids only and
    // can tell later who needs unlinking.
    nb::set linked(named);
    nb::set noted(co_await to_thread(list_noted, es, index));
    for (nb::handle id : noted) {
      if (!linked.contains(id)) named.append(id);
    }
    nb::list gone;
    for (size_t begin = 0; begin < nb::len(named); begin += kEntityReadBatch) {
      nb::list ids;
      for (size_t i = begin; i < nb::len(named) && i < begin + kEntityReadBatch; ++i) {
        ids.append(named[i]);
      }
      nb::object current = co_await to_thread(read, ids);
      for (size_t i = 0; i < nb::len(ids); ++i) {
        // The store's answer is matched to the ids by position, with None standing for a memory it
        // does not hold.
        if (current[i].is_none()) gone.append(ids[i]);
      }
    }
    // The links go first: their clean-up reads the note for entries a search does not show yet.
    nb::object unlink = host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete",
                                          "_unlink_entities_sync");
    nb::list with_notes;
    for (nb::handle id : gone) {
      // Comes before the skip below, so a memory with a note but no links still loses its note.
      // With links for a and b, notes for b and c, and only a in the store, b is unlinked and the
      // notes of b and c are removed.
      if (noted.contains(id)) with_notes.append(id);
      if (!linked.contains(id)) continue;
      co_await to_thread(unlink, engine, id);
      // Recorded only after the unlink has returned, so an id whose unlink raised is not reported
      // as done.
      unlinked.append(id);
    }
    if (nb::len(with_notes) > 0) {
      notes_removed = nb::borrow<nb::list>(
          co_await to_thread(remove_notes, entities, es, index, with_notes));
    }
  } catch (nb::python_error& e) {
    // Cancellation of the task is not an Exception in current Python and must travel on, not
    // become a reported failure.
    if (!e.matches(PyExc_Exception)) throw;
    failure = host::utf8(nb::handle(e.type()).attr("__name__"));
  }
  if (!failure.empty()) {
    log.warning(
        "memory_maintenance_entity_links_reconcile_failed unlinked=%s removed_notes=%s "
        "error_type=%s",
        unlinked, notes_removed, failure);
    co_return answer(phase_failure("entity_links", failure));
  }
  log.info("memory_maintenance_entity_links_reconciled unlinked=%s removed_notes=%s", unlinked,
           notes_removed);
  co_return answer(nb::none());
}

}  // namespace vorn_memory::memory_maintenance::reconcile
