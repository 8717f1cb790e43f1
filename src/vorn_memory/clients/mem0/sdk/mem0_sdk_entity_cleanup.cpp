// The entity-link clean-up of a deleted or updated memory: its entries found by the memory's id
// (those a search shows, and those its note names, read by id: no refresh of the entity index),
// unlinked in place on the node in one request, and read back until none links it.
#include <optional>
#include <utility>

#include "host/round_trips.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"
#include "vorn_memory/detail/elasticsearch/visibility.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete {

namespace {

namespace cs = client_support;
using detail::arg;
using detail::opt;

// The engine's entity index: (the node's client, the index name), or none without one.
std::optional<std::pair<nb::object, nb::object>> entity_index_of(nb::handle engine) {
  nb::object store = support::attr_or_none(engine, "_entity_store");
  if (store.is_none()) return std::nullopt;
  nb::object es = support::attr_or_none(store, "client");
  if (es.is_none() || support::attr_or_none(store, "collection_name").is_none())
    return std::nullopt;
  nb::object index = mem0_sdk_elasticsearch::store_index_name(store);
  return std::make_pair(es, index);
}

nb::dict linking_query(nb::handle memory_id) {
  return cs::make_dict(
      {{"term", cs::make_dict({{"metadata.linked_memory_ids.keyword", memory_id}})}});
}

// The entity index's client that takes a missing index (no entity written yet) as an answer.
nb::object entity_client(nb::handle engine, const std::pair<nb::object, nb::object>& index) {
  nb::object store = support::attr_or_none(engine, "_entity_store");
  return detail::elasticsearch::client_with_options(
      store, "_vorn_entity_client", index.first, cs::make_dict({{"ignore_status", 404}}));
}

void raise_if_refused(nb::handle answer) {
  nb::object get = answer.attr("get");
  if (get("error").is_none()) return;
  nb::object status = get("status");
  if (PyLong_Check(status.ptr()) && nb::cast<long>(status) == 404) return;
  host::raise(host::import_attr("builtins", "RuntimeError")("entity index request refused"));
}

void add_new(nb::list ids, nb::handle more) {
  for (nb::handle id : more) {
    if (!host::contains(ids, id)) ids.append(id);
  }
}

// The entries linking each of some memories: those a search finds, and those each memory's note
// names (read by id: a search may not show them yet, as the entity index refreshes on its own
// time). A search may show an entry as it was before a change made a moment ago: the callers read
// or change each entry as it is now. Concurrent clean-ups (a burst of deletes) share one request
// per entity index.
struct Linking {
  nb::dict by_memory;  // memory id -> ids of the entries linking it
  nb::list all;        // every entry, once
  bool complete = true;  // false when the search's answer was full: more may link them
};

constexpr std::size_t kLinkingHits = 1000;

Linking entries_linking(nb::handle store, nb::handle es, nb::handle index, nb::handle memory_ids) {
  Linking out;
  nb::list ids = host::list_copy(memory_ids);
  for (nb::handle id : ids) out.by_memory[id] = nb::list();
  if (nb::len(ids) == 0) return out;
  const bool one = nb::len(ids) == 1;
  // The notes' read by id runs beside the search, on the library's side-request threads: one
  // memory's alone, several in one read.
  nb::object noted =
      support::attr_or_none(store, one ? "_entity_entries_noted" : "_entity_entries_noted_each");
  nb::object wanted = one ? nb::object(ids[0]) : nb::object(ids);
  nb::object reading =
      support::is_callable(noted)
          ? detail::elasticsearch::submit_own_request(nb::cpp_function(
                [noted, wanted]() -> nb::object { return noted(wanted); }))
          : nb::none();
  nb::dict query =
      one ? linking_query(ids[0])
          : cs::make_dict(
                {{"terms", cs::make_dict({{"metadata.linked_memory_ids.keyword", ids}})}});
  // Through the store's read path: an answer some shards did not give to would miss entries.
  nb::object found = detail::es_search_shared(
      store, "_vorn_shared_entity_reads", es, index,
      cs::make_dict({{"query", query},
                     {"size", kLinkingHits},
                     {"_source", one ? nb::object(nb::bool_(false))
                                     : nb::object(nb::make_tuple("metadata.linked_memory_ids"))}}),
      "entity clean-up");
  raise_if_refused(found);
  nb::object hits = found.attr("get")("hits", nb::dict()).attr("get")("hits", nb::list());
  out.complete = nb::len(hits) < kLinkingHits;
  for (nb::handle hit : host::list_copy(hits)) {
    nb::object entry = hit["_id"];
    add_new(out.all, nb::make_tuple(entry));
    if (one) {
      add_new(nb::borrow<nb::list>(nb::object(out.by_memory[ids[0]])), nb::make_tuple(entry));
      continue;
    }
    nb::object source = hit.attr("get")("_source");
    nb::object metadata = host::is_mapping(source) ? source.attr("get")("metadata") : nb::none();
    nb::object linked =
        host::is_mapping(metadata) ? metadata.attr("get")("linked_memory_ids") : nb::none();
    if (!PyList_Check(linked.ptr())) continue;
    for (nb::handle id : ids) {
      if (host::contains(linked, id)) {
        add_new(nb::borrow<nb::list>(nb::object(out.by_memory[id])), nb::make_tuple(entry));
      }
    }
  }
  if (!reading.is_none()) {
    nb::object read = reading.attr("result")();
    for (nb::handle id : ids) {
      nb::object entries = one ? read : nb::object(read.attr("get")(id, nb::list()));
      add_new(nb::borrow<nb::list>(nb::object(out.by_memory[id])), entries);
      add_new(out.all, entries);
    }
  }
  return out;
}

// The entries each memory's last clean-up changed, by memory id, kept on the entity store for
// the read-back that follows it: the node answered each as linking the memory no more, so the
// read-back needs no second search. Bounded: when it is full, the read-backs search again.
constexpr const char* kUnlinkedEntries = "_vorn_unlinked_entries";
constexpr std::size_t kUnlinkedEntriesKept = 10000;

// `ids` were all answered by the node as no longer linking the memory.
void keep_unlinked(nb::handle store, nb::handle memory_id, nb::handle ids) {
  nb::object kept = support::attr_or_none(store, kUnlinkedEntries);
  if (!PyDict_Check(kept.ptr())) {
    kept = nb::dict();
    nb::setattr(store, kUnlinkedEntries, kept);
  }
  if (nb::len(kept) >= kUnlinkedEntriesKept) kept.attr("clear")();
  kept[memory_id] = ids;
}

// The entries the memory's last clean-up changed (taken), or an invalid object when none is kept.
nb::object take_unlinked(nb::handle store, nb::handle memory_id) {
  nb::object kept = support::attr_or_none(store, kUnlinkedEntries);
  if (!PyDict_Check(kept.ptr())) return nb::object();
  nb::object ids = kept.attr("pop")(memory_id, nb::none());
  return ids.is_none() ? nb::object() : ids;
}

// Drops what earlier clean-ups of the memories kept: it speaks for those clean-ups only. An
// update's clean-up keeps one and then links the new text; a delete's clean-up that fails after
// it must be read back, not answered by the update's.
void forget_unlinked(nb::handle store, nb::handle memory_ids) {
  nb::object kept = support::attr_or_none(store, kUnlinkedEntries);
  if (!PyDict_Check(kept.ptr())) return;
  for (nb::handle id : memory_ids) kept.attr("pop")(id, nb::none());
}

// Whether the engine's entity index still links the memory, by the memory's id whatever scope
// wrote the entry (blocking): unless its last clean-up just unlinked every entry, the entries a
// search finds and its note names are read as they are now. False without an entity index.
bool entity_links_left(nb::handle engine, nb::handle memory_id) {
  auto index = entity_index_of(engine);
  if (!index) return false;
  nb::object es = entity_client(engine, *index);
  nb::object store = support::attr_or_none(engine, "_entity_store");
  nb::object unlinked = take_unlinked(store, memory_id);
  // The node answered each unlinked entry as linking the memory no more, and an entity write
  // only adds the ids it links (the store sends its change, not the entry it read): only the
  // memory's own add, racing its deletion, could link it again, and the weekly pass mends that.
  if (unlinked.is_valid()) return false;
  nb::list ids = entries_linking(store, es, index->second, nb::make_tuple(memory_id)).all;
  if (nb::len(ids) == 0) return false;
  nb::object answer =
      detail::es_mget(es, cs::make_dict({{"index", index->second}, {"ids", ids}}));
  raise_if_refused(answer);
  for (nb::handle doc : host::list_copy(answer.attr("get")("docs", nb::list()))) {
    nb::object source = doc.attr("get")("_source");
    if (!host::is_mapping(source)) continue;  // gone meanwhile
    nb::object metadata = source.attr("get")("metadata");
    if (!host::is_mapping(metadata)) continue;
    nb::object linked = metadata.attr("get")("linked_memory_ids");
    if (PyList_Check(linked.ptr()) && host::contains(linked, memory_id)) return true;
  }
  return false;
}

// Removes some memories from every entity entry that links them, each entry changed in place by
// the node (an entry left linking nothing goes): two deletions sharing an entry can no longer write
// back each other's id, as the engine's read-then-rewrite of whole entries did. Found by the
// memories' ids, so an entry any scope wrote is found. Blocking. Like the engine's own entity
// writes, the changes show in searches from the next read of the entries on.
constexpr const char* kUnlinkScript =
    "def ids = ctx._source.metadata == null ? null : ctx._source.metadata.linked_memory_ids;"
    "def gone = params.ids;"
    "if (ids == null || !ids.removeIf(x -> gone.contains(x))) { ctx.op = 'noop'; return; }"
    "if (ids.isEmpty()) { ctx.op = 'delete'; }";
constexpr int kUnlinkConflictRetries = 5;
// Memories unlinked together: one search, one read of their notes and one request for all.
constexpr std::size_t kUnlinkedTogether = 100;

void unlink_together(nb::handle engine, nb::handle memory_ids) {
  auto index = entity_index_of(engine);
  if (!index) return;
  nb::object es = entity_client(engine, *index);
  nb::dict script = cs::make_dict({{"source", kUnlinkScript},
                                   {"lang", "painless"},
                                   {"params", cs::make_dict({{"ids", memory_ids}})}});
  nb::object store = support::attr_or_none(engine, "_entity_store");
  forget_unlinked(store, memory_ids);
  Linking found = entries_linking(store, es, index->second, memory_ids);
  if (nb::len(found.all) > 0) {
    // Shown to the next read of the entries, as the engine's own entity writes are.
    nb::object note = support::attr_or_none(store, "_note_entity_writes");
    if (support::is_callable(note)) note();
    // Every entry in one request, and the memories' notes with them: a note names nothing once
    // its entries link the memory no more.
    nb::list operations;
    for (nb::handle id : found.all) {
      operations.append(cs::make_dict(
          {{"update", cs::make_dict({{"_index", index->second},
                                     {"_id", id},
                                     {"retry_on_conflict", kUnlinkConflictRetries}})}}));
      operations.append(cs::make_dict({{"script", script}}));
    }
    nb::object note_id = support::attr_or_none(store, "_entity_note_id");
    if (support::is_callable(note_id)) {
      for (auto [memory_id, entries] : found.by_memory) {
        if (nb::len(entries) == 0) continue;
        operations.append(cs::make_dict(
            {{"delete",
              cs::make_dict({{"_index", index->second}, {"_id", note_id(memory_id)}})}}));
      }
    }
    try {
      mem0_sdk_elasticsearch::guard_store_bulk(store, operations);
      nb::object answer =
          host::call_kw(es.attr("bulk"), nb::tuple(), cs::make_dict({{"operations", operations}}));
      raise_if_refused(answer);
      for (nb::handle item : host::list_copy(answer.attr("get")("items", nb::list()))) {
        nb::object result = item.attr("get")("update");
        // An entry gone meanwhile (404) links nothing.
        if (host::is_mapping(result)) raise_if_refused(result);
      }
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // An entry still linking a memory stays named for the clean-up's next try; that failing
      // too, the weekly pass finds the entry once a refresh shows it.
      nb::object renote = support::attr_or_none(store, "_note_entity_entries");
      try {
        if (support::is_callable(renote)) {
          for (auto [memory_id, entries] : found.by_memory) {
            if (nb::len(entries) > 0) renote(memory_id, entries);
          }
        }
      } catch (nb::python_error& again) {
        if (!again.matches(PyExc_Exception)) throw;
      }
      throw;
    }
  }
  // A full answer may have left entries out: the read-backs search again.
  if (!found.complete) return;
  for (auto [memory_id, entries] : found.by_memory) keep_unlinked(store, memory_id, entries);
}

// False when the engine has no entity index of the node's: nothing was done.
bool unlink_entities_sync(nb::handle engine, nb::handle memory_ids) {
  if (!entity_index_of(engine)) return false;
  nb::list ids;
  for (nb::handle id : memory_ids) add_new(ids, nb::make_tuple(id));
  for (std::size_t begin = 0; begin < nb::len(ids); begin += kUnlinkedTogether) {
    nb::list batch;
    for (std::size_t i = begin; i < nb::len(ids) && i < begin + kUnlinkedTogether; ++i) {
      batch.append(ids[i]);
    }
    unlink_together(engine, batch);
  }
  return true;
}

// The engine's own entity clean-up, in the node's hands (set on each engine the library builds):
// like the engine's, it never fails the deletion it follows; the library's checked clean-up
// after it reads back and reports.
host::Coro unlink_entities(nb::object engine, nb::object memory_id) {
  // The memory is written: the refresh that shows it runs beside the clean-up.
  nb::object show_now = host::cached_attr(kModule, "_SHOW_WRITES_NOW").attr("get")();
  if (!show_now.is_none()) show_now();
  // A delete of the library's own removes the links itself once the memory is gone.
  if (host::truthy(host::cached_attr(kModule, "_UNLINK_LATER").attr("get")())) {
    co_return nb::none();
  }
  try {
    co_await host::import_attr("asyncio", "to_thread")(
        this_module().attr("_unlink_entities_sync"), engine, memory_id);
  } catch (...) {
    nb::object failure = cs::current_exception_object();
    if (!host::is_ordinary_error(failure)) throw;
    module_logger().debug("entity clean-up failed memory_id=%s error_type=%s", memory_id,
                          host::type_name(failure));
  }
  co_return nb::none();
}

// The entity clean-up of one deleted memory, read back and redone until no entry links it: a
// store failure is only logged by the clean-up itself, and a link a concurrent writer put back is
// removed again. False (logged) when links are still left after the last try.
constexpr double kEntityCleanupWaits[] = {0.1, 0.25, 0.5};

// `removed` says the engine has already run its clean-up (after its own delete): then the index
// is read first and the clean-up redone only for links left.
// The links of several deleted memories removed together (see unlink_entities_sync); a failure
// is only logged: each memory's read-back (clean_entity_links) finds what is left and removes it
// alone. True when they were removed together (more than one memory, and an entity index on the
// node); else the engine's own clean-up of each memory is to run.
host::Coro unlink_entities_each(nb::object client, nb::object memory_ids) {
  if (nb::len(memory_ids) < 2) co_return nb::bool_(false);
  try {
    nb::object done = co_await host::import_attr("asyncio", "to_thread")(
        this_module().attr("_unlink_entities_each_sync"), client, memory_ids);
    co_return done;
  } catch (...) {
    nb::object failure = cs::current_exception_object();
    if (!host::is_ordinary_error(failure)) throw;
    module_logger().debug("entity clean-up failed count=%s error_type=%s", nb::len(memory_ids),
                          host::type_name(failure));
  }
  co_return nb::bool_(true);
}

// The entity clean-up of several deleted memories: removed together, then each read back and
// redone alone as clean_entity_links does. True or False for each target, in order.
host::Coro clean_entity_links_each(nb::object client, nb::object targets) {
  nb::list ids;
  for (nb::handle t : targets) ids.append(t.attr("memory_id"));
  nb::object together = co_await this_module().attr("_unlink_entities_each")(client, ids);
  nb::list cleaned;
  nb::object clean = this_module().attr("_clean_entity_links");
  for (nb::handle t : targets) cleaned.append(co_await clean(client, t, together));
  co_return cleaned;
}

host::Coro clean_entity_links(nb::object client, nb::object target, bool removed) {
  nb::object memory_id = target.attr("memory_id");
  nb::object filters = target.attr("session_filters")();
  nb::object to_thread = host::import_attr("asyncio", "to_thread");
  nb::object failure;
  for (std::size_t attempt = 0;; ++attempt) {
    failure = nb::object();
    bool left = true;
    try {
      if (!removed || attempt > 0) {
        nb::object removing = client.attr("_remove_memory_from_entity_store")(memory_id, filters);
        if (host::is_awaitable(removing)) co_await removing;
      }
      left = host::truthy(
          co_await to_thread(this_module().attr("_entity_links_left"), client, memory_id));
    } catch (...) {
      failure = cs::current_exception_object();
      if (!host::is_ordinary_error(failure)) throw;
    }
    if (!left && !failure.is_valid()) co_return nb::bool_(true);
    if (attempt == std::size(kEntityCleanupWaits)) break;
    co_await host::import_attr("asyncio", "sleep")(kEntityCleanupWaits[attempt]);
  }
  if (failure.is_valid()) {
    module_logger().warning(
        "memory_store_deletion_mirror_failed memory_id=%s step=entity_index error_type=%s",
        memory_id, host::type_name(failure));
  } else {
    module_logger().warning(
        "memory_store_deletion_mirror_failed memory_id=%s step=entity_index reason=links_left",
        memory_id);
  }
  co_return nb::bool_(false);
}

}  // namespace

void bind_entity_cleanup(nb::module_& m) {
  async_fn(m, "_clean_entity_links",
           "Remove the entity links of one deleted memory, read back and redone until none is "
           "left; False (logged) when some are.",
           {arg("client"), arg("target"), opt("removed", nb::bool_(false))},
           [](host::Args a) { return clean_entity_links(a[0], a[1], host::truthy(a[2])); });
  fn(m, "_entity_links_left",
     "Whether the engine's entity index still links the memory (blocking; read back).",
     {arg("client"), arg("memory_id")}, [](host::Args& a) -> nb::object {
       return nb::bool_(entity_links_left(a[0], a[1]));
     });
  fn(m, "_unlink_entities_sync",
     "Remove a memory from the entity entries linking it, in place on the node (blocking).",
     {arg("engine"), arg("memory_id")}, [](host::Args& a) -> nb::object {
       unlink_entities_sync(a[0], nb::make_tuple(a[1]));
       return nb::none();
     });
  fn(m, "_unlink_entities_each_sync",
     "Remove memories from the entity entries linking them, in place on the node, together "
     "(blocking); False when the engine has no entity index on the node.",
     {arg("engine"), arg("memory_ids")}, [](host::Args& a) -> nb::object {
       return nb::bool_(unlink_entities_sync(a[0], a[1]));
     });
  async_fn(m, "_unlink_entities_each",
           "Remove the entity links of several deleted memories together (a failure logged); "
           "True when there were several.",
           {arg("client"), arg("memory_ids")},
           [](host::Args a) { return unlink_entities_each(a[0], a[1]); });
  async_fn(m, "_clean_entity_links_each",
           "Remove the entity links of deleted memories together, then read each back as "
           "_clean_entity_links does; True or False for each, in order.",
           {arg("client"), arg("targets")},
           [](host::Args a) { return clean_entity_links_each(a[0], a[1]); });
  async_fn(m, "_unlink_entities",
           "The engine's entity clean-up of one memory, done in place on the node (the scope "
           "filters the engine passes are not needed: entries are found by the memory's id).",
           {arg("engine"), arg("memory_id"), opt("filters")},
           [](host::Args a) { return unlink_entities(a[0], a[1]); });
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete
