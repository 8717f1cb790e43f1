// The engine's entity entries: which indexes this process wrote and has not shown to searches yet,
// the notes that name each memory's entries for a read by id, the entries its searches showed, and
// a link change sent as the change itself.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store_shared.hpp"
#include "vorn_memory/detail/elasticsearch/bodies.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

using namespace detail::elasticsearch;
using namespace shared;

using client_support::make_dict;

namespace {

// Entity indexes this process wrote to since their last refresh: by name, so a deletion in any
// engine of the process (one per loop) first shows what another engine wrote.
// Each holds the stamp of its last write noted, so a refresh clears only what it covered.
std::map<std::string, unsigned long long>& pending_entity_indexes() {
  // Never destroyed, as write_generations().
  static auto* pending = new std::map<std::string, unsigned long long>();
  return *pending;
}

// One rising stamp for every entity write of the process (the interpreter lock orders them).
unsigned long long next_entity_stamp() {
  static unsigned long long stamp = 0;
  return ++stamp;
}

}  // namespace

namespace shared {

unsigned long long note_entity_write(nb::handle self) {
  const unsigned long long stamp = next_entity_stamp();
  nb::object name = index_of(self);
  if (host::is_text(name)) pending_entity_indexes()[host::utf8(name)] = stamp;
  return stamp;
}

bool is_sequence(nb::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

// ---- notes: the entries linking each memory, read by id ----
// A search shows an entry only once the entity index is refreshed; a read by id shows it at once,
// whichever process wrote it. So every entity write also notes, in a document of the entity index
// named after each memory it links, the entry's id: a memory's clean-up reads that note by id and
// needs no refresh of its own. The note travels in the same request as the entry, ahead of it; the
// clean-up removes it with the links. It has no vector and no metadata, so no search of the
// engine's (by vector, by scope) ever shows it.
constexpr const char* kNotePrefix = "vorn-entity-note-";
constexpr const char* kNoteScript =
    "List e = ctx._source.noted_entries; boolean changed = false;"
    "if (e == null) { e = new ArrayList(); ctx._source.noted_entries = e; }"
    "for (def x : params.entries) { if (!e.contains(x)) { e.add(x); changed = true; } }"
    "if (!changed) { ctx.op = 'noop'; }";

nb::object entity_note_id(nb::handle memory_id) {
  return nb::str(kNotePrefix) + nb::borrow(memory_id);
}

nb::dict entity_note_body(nb::handle memory_id, nb::handle entries) {
  return make_dict(
      {{"script", make_dict({{"lang", "painless"},
                             {"source", kNoteScript},
                             {"params", make_dict({{"entries", entries}})}})},
       {"upsert", make_dict({{"noted_memory_id", memory_id}, {"noted_entries", entries}})}});
}

nb::list entity_note_updates(nb::handle ids, nb::handle payloads) {
  // By memory, in the order first named: one update per note.
  nb::dict by_memory;
  const size_t n = std::min(nb::len(ids), nb::len(payloads));
  for (size_t i = 0; i < n; ++i) {
    nb::object id = ids[i];
    nb::object payload = payloads[i];
    if (!host::is_text(id) || !host::is_mapping(payload)) continue;
    nb::object linked = host::mapping_get(payload, "linked_memory_ids");
    if (!is_sequence(linked)) continue;
    for (nb::handle memory : host::list_copy(linked)) {
      if (!host::is_text(memory)) continue;
      nb::object entries = by_memory.attr("setdefault")(memory, nb::list());
      if (!host::contains(entries, id)) entries.attr("append")(id);
    }
  }
  nb::list updates;
  for (auto [memory, entries] : by_memory) {
    updates.append(nb::make_tuple(entity_note_id(memory), entity_note_body(memory, entries)));
  }
  return updates;
}

void send_entity_notes(nb::handle self, nb::handle updates) {
  if (nb::len(updates) == 0) return;
  nb::object operations = entity_note_operations(self, updates);
  guard_bulk(self, operations);
  nb::object answer =
      host::call_kw(client_of(self).attr("bulk"), nb::tuple(),
                    make_dict({{"operations", operations}, {"refresh", refresh_policy(self)}}));
  if (host::truthy(host::mapping_get(answer, "errors", nb::bool_(false)))) {
    host::raise(builtin("RuntimeError")("Elasticsearch entity note refused"));
  }
}

nb::list entity_note_operations(nb::handle self, nb::handle updates) {
  nb::list operations;
  for (nb::handle update : updates) {
    operations.append(make_dict({{"update", make_dict({{"_index", index_of(self)},
                                                       {"_id", update[0]},
                                                       {"retry_on_conflict",
                                                        kUpdateRetryOnConflict}})}}));
    operations.append(update[1]);
  }
  return operations;
}

// The entity entries the engine's searches showed, by id, on the store: each entry's stored vector
// and the last few link lists a search showed. The engine links a memory by writing back a whole
// entry as its search showed it, plus the new id; a search may show an entry as it was before a
// deletion changed or removed it, or before another add linked it. Applying only what the engine
// changed to the entry as it is now keeps those changes, and an entry gone meanwhile is written
// anew from its vector. Bounded: the oldest entries are forgotten first (an engine's update follows
// its search within the same add), and a forgotten entry's update is sent whole. Vectors are kept
// as packed doubles: 1,024 entries of 1,536 dimensions hold 12.6 MB.
constexpr const char* kEntityHits = "_vorn_entity_hits";
constexpr std::size_t kEntityHitsKept = 1024;
constexpr std::size_t kEntityVersionsKept = 4;

namespace {

nb::handle entity_lookups_var() { return host::cached_attr(kModule, "_ENTITY_LOOKUPS"); }

// Where the entries shown to `self` are kept: the open call's own table when a call keeps its
// lookups (gone with the call: the links of an entry grow with the store, and a table kept for the
// process held a few versions of each), else the store's. None when there is none yet and
// `create` is false.
nb::object entity_hits_table(nb::handle self, bool create) {
  nb::object tables = entity_lookups_var().attr("get")();
  if (PyDict_Check(tables.ptr())) {
    nb::object key = nb::int_(reinterpret_cast<std::uintptr_t>(self.ptr()));
    nb::object table = tables.attr("get")(key);
    if (!PyDict_Check(table.ptr()) && create) {
      table = nb::dict();
      tables[key] = table;
    }
    return table;
  }
  nb::object kept = nb::getattr(self, kEntityHits, nb::none());
  if (!PyDict_Check(kept.ptr()) && create) {
    kept = nb::dict();
    nb::setattr(self, kEntityHits, kept);
  }
  return kept;
}

}  // namespace

bool entity_lookups_open() { return PyDict_Check(entity_lookups_var().attr("get")().ptr()); }

void remember_entity_hits(nb::handle self, nb::handle response) {
  // Inside a call the lookups showed no links (see the search): the engine's update then names
  // only the memories it links, and the table lives as long as the call, so nothing is forgotten.
  const bool withheld = entity_lookups_open();
  nb::object kept = entity_hits_table(self, true);
  for (nb::handle hit : host::list_copy(response["hits"]["hits"])) {
    nb::object source = host::mapping_get(hit, "_source");
    if (!host::is_mapping(source)) continue;
    nb::object vector = host::mapping_get(source, "vector");
    nb::object metadata = host::mapping_get(source, "metadata");
    nb::object linked = !host::is_mapping(metadata) ? nb::object(nb::none())
                        : withheld                  ? nb::object(nb::list())
                                 : host::mapping_get(metadata, "linked_memory_ids");
    if (!is_sequence(vector) || !is_sequence(linked)) continue;
    nb::object id = host::mapping_get(hit, "_id");
    nb::object entry = kept.attr("pop")(id, nb::none());
    if (!PyList_Check(entry.ptr())) {
      entry = nb::list();
      entry.attr("append")(nb::none());
      entry.attr("append")(nb::list());
    }
    // Kept as the newest.
    kept[id] = entry;
    while (!withheld && nb::len(kept) > kEntityHitsKept) {
      kept.attr("pop")(builtin("next")(builtin("iter")(kept)));
    }
    try {
      entry[0] = host::import_attr("array", "array")("d", vector);
    } catch (nb::python_error& e) {
      // Not a vector of numbers: the entry cannot be written anew.
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
      entry[0] = nb::none();
    }
    // A copy: the engine appends to the list it was given.
    nb::list version = as_list(linked);
    nb::list versions = nb::borrow<nb::list>(entry[1]);
    if (!host::contains(versions, version)) versions.append(version);
    if (nb::len(versions) > kEntityVersionsKept) versions.attr("pop")(0);
  }
}

// Applies the engine's change to an entry's links as it stands now: the ids the engine added to
// the list a search showed it, and those it took out. The rest of the metadata is the engine's.
// An entry linking nothing goes, as after an unlink.
// A refused change of the entry is sent again this often when the node was busy, as the client
// would resend a refused request.
constexpr int kEntityUpdateAttempts = 4;
constexpr const char* kEntityLinksScript =
    "def m = ctx._source.metadata; List ids = new ArrayList();"
    "if (m != null && m.linked_memory_ids != null) { ids.addAll(m.linked_memory_ids); }"
    "ids.removeAll(params.remove);"
    "for (def x : params.add) { if (!ids.contains(x)) { ids.add(x); } }"
    "if (ids.isEmpty()) { ctx.op = 'delete'; return; }"
    "Map next = new HashMap(params.fields);"
    "if (m != null && m.containsKey(params.key)) { next.put(params.key, m.get(params.key)); }"
    "next.put('linked_memory_ids', ids); ctx._source.metadata = next;";

// The engine's update of an entity entry a search showed it, sent as the change it makes (see
// above). False when the store did not see the entry or the payload carries no links: the update
// is then sent whole.
bool update_entity_links(nb::handle self, nb::handle vector_id, nb::handle vector,
                         nb::handle payload) {
  nb::object kept = entity_hits_table(self, false);
  if (!PyDict_Check(kept.ptr()) || !host::is_mapping(payload)) return false;
  nb::object entry = kept.attr("get")(vector_id);
  nb::object linked = host::mapping_get(payload, "linked_memory_ids");
  if (!PyList_Check(entry.ptr()) || !is_sequence(linked)) return false;
  nb::list versions = nb::borrow<nb::list>(entry[1]);
  if (nb::len(versions) == 0) return false;
  // What the engine read: the fullest list shown that its own list holds whole (it only adds),
  // else the last one shown.
  nb::object base = versions[nb::len(versions) - 1];
  std::size_t best = 0;
  bool found = false;
  for (nb::handle version : versions) {
    bool within = true;
    for (nb::handle id : version) within = within && host::contains(linked, id);
    if (within && (!found || nb::len(version) >= best)) {
      base = nb::borrow(version);
      best = nb::len(version);
      found = true;
    }
  }
  nb::list added, removed;
  for (nb::handle id : host::list_copy(linked)) {
    if (!host::contains(base, id) && !host::contains(added, id)) added.append(id);
  }
  for (nb::handle id : base) {
    if (!host::contains(linked, id)) removed.append(id);
  }
  nb::dict fields = nb::borrow<nb::dict>(builtin("dict")(payload));
  fields.attr("pop")("linked_memory_ids", nb::none());
  nb::dict body = make_dict(
      {{"script", make_dict({{"lang", "painless"},
                             {"source", kEntityLinksScript},
                             {"params", make_dict({{"fields", fields},
                                                   {"add", added},
                                                   {"remove", removed},
                                                   {"key", kRetrievedAtKey}})}})}});
  nb::object stored_vector = !vector.is_none()          ? nb::borrow(vector)
                             : nb::object(entry[0]).is_none() ? nb::object(nb::none())
                                                              : entry[0].attr("tolist")();
  // Gone meanwhile (a deletion unlinked its last memory): written anew, linking what was added.
  if (nb::len(added) > 0 && !stored_vector.is_none()) {
    nb::dict metadata = nb::borrow<nb::dict>(builtin("dict")(fields));
    metadata["linked_memory_ids"] = added;
    body["upsert"] = make_dict({{"vector", stored_vector}, {"metadata", metadata}});
  }
  bool lost = false;
  // The memories it now links name the entry in their notes, in the same request.
  nb::list linking;
  linking.append(vector_id);
  nb::list updates;
  for (nb::handle memory : added) {
    updates.append(nb::make_tuple(entity_note_id(memory), entity_note_body(memory, linking)));
  }
  nb::list operations = entity_note_operations(self, updates);
  operations.append(make_dict({{"update", make_dict({{"_index", index_of(self)},
                                                     {"_id", vector_id},
                                                     {"retry_on_conflict",
                                                      kUpdateRetryOnConflict}})}}));
  operations.append(body);
  guard_bulk(self, operations);
  send_write(
      self,
      [&](nb::handle client) {
        for (int attempt = 1;; ++attempt) {
          nb::object answer = host::call_kw(
              client.attr("bulk"), nb::tuple(),
              make_dict({{"operations", operations}, {"refresh", refresh_policy(self)}}));
          nb::list items = as_list(host::mapping_get(answer, "items", nb::list()));
          if (nb::len(items) != nb::len(updates) + 1) {
            host::raise_value_error("Elasticsearch entity update returned an invalid answer");
          }
          for (size_t i = 0; i < nb::len(updates); ++i) {
            nb::object note = host::mapping_get(items[i], "update");
            if (host::is_mapping(note) && !error_type_of(note).is_none()) {
              // The entry is still written: a search shows it once the index is refreshed.
              store_logger().warning(
                  "mem0_sdk_elasticsearch_entity_note_failed error_type=%s",
                  error_type_of(note));
            }
          }
          nb::object entry = host::mapping_get(items[nb::len(updates)], "update");
          nb::object status = host::mapping_get(entry, "status");
          if (error_type_of(entry).is_none()) return;
          // Gone, and nothing to link: nothing to write.
          if (status.equal(nb::int_(kNotFoundStatus)) && nb::len(added) == 0) return;
          const bool busy = status.equal(nb::int_(429)) || status.equal(nb::int_(503));
          if (busy && attempt < kEntityUpdateAttempts) continue;
          host::raise(builtin("RuntimeError")(
              nb::str("Elasticsearch entity update refused: {}").attr("format")(
                  error_type_of(entry))));
        }
      },
      lost,
      [&] {
        nb::object source;
        try {
          source = detail::es_get(client_of(self), make_dict({{"index", index_of(self)},
                                                              {"id", vector_id}}))["_source"];
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_Exception)) throw;
          return false;
        }
        nb::object metadata = host::mapping_get(source, "metadata");
        nb::object now = host::is_mapping(metadata)
                             ? host::mapping_get(metadata, "linked_memory_ids")
                             : nb::object(nb::none());
        if (!is_sequence(now)) return false;
        for (nb::handle id : added) {
          if (!host::contains(now, id)) return false;
        }
        for (nb::handle id : removed) {
          if (host::contains(now, id)) return false;
        }
        return true;
      });
  return true;
}

}  // namespace shared

EntityLookups::EntityLookups() : scope_(entity_lookups_var(), nb::dict()) {}

void mark_entity_writes(nb::handle self) { note_entity_write(self); }

// The entity entries this process wrote since the last refresh, made visible to the listing
// that follows (the engine's removal step reads them through it). Every reader that finds
// writes pending refreshes (one that found them a moment ago may not have finished its
// refresh); what was written during a refresh, or a failed refresh, stays pending.
void show_pending_entity_writes(nb::handle self) {
  nb::object name = index_of(self);
  if (!host::is_text(name)) return;
  const std::string key = host::utf8(name);
  auto found = pending_entity_indexes().find(key);
  if (found == pending_entity_indexes().end()) return;
  const unsigned long long covered = found->second;
  try {
    self.attr("_refresh_collection")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    store_logger().warning("mem0_sdk_elasticsearch_entity_refresh_failed error_type=%s",
                           host::text(host::type_name(e.value())));
    return;
  }
  found = pending_entity_indexes().find(key);
  if (found != pending_entity_indexes().end() && found->second == covered) {
    pending_entity_indexes().erase(found);
  }
}

namespace {

// The entity index's client that takes a missing index or note (no entity written yet) as an
// answer.
nb::object noting_client(nb::handle self) {
  return detail::elasticsearch::client_with_options(
      self, "_vorn_entity_client", client_of(self),
      make_dict({{"ignore_status", kNotFoundStatus}}));
}

nb::list noted_in(nb::handle found) {
  nb::list ids;
  nb::object source = host::mapping_get(found, "_source");
  if (!host::is_mapping(source)) return ids;
  nb::object noted = host::mapping_get(source, "noted_entries");
  if (!is_sequence(noted)) return ids;
  for (nb::handle id : host::list_copy(noted)) {
    if (host::is_text(id) && !host::contains(ids, id)) ids.append(id);
  }
  return ids;
}

}  // namespace

nb::list entity_entries_noted(nb::handle self, nb::handle memory_id) {
  if (!host::is_text(memory_id)) return nb::list();
  // Real-time: shows a note written a moment ago, by any process, with no refresh.
  return noted_in(detail::es_get(
      noting_client(self), make_dict({{"index", index_of(self)}, {"id", entity_note_id(memory_id)}})));
}

nb::dict entity_entries_noted_each(nb::handle self, nb::handle memory_ids) {
  nb::dict by_memory;
  nb::list note_ids, named;
  for (nb::handle id : memory_ids) {
    if (!host::is_text(id) || host::contains(by_memory, id)) continue;
    by_memory[id] = nb::list();
    named.append(id);
    note_ids.append(entity_note_id(id));
  }
  if (nb::len(note_ids) == 0) return by_memory;
  // All in one real-time read.
  nb::object answer = detail::es_mget(
      noting_client(self), make_dict({{"index", index_of(self)}, {"ids", note_ids}}));
  nb::object docs = host::mapping_get(answer, "docs");
  if (!is_sequence(docs) || nb::len(docs) != nb::len(named)) return by_memory;
  for (size_t i = 0; i < nb::len(named); ++i) by_memory[named[i]] = noted_in(docs[i]);
  return by_memory;
}

void note_entity_entries(nb::handle self, nb::handle memory_id, nb::handle ids) {
  if (!host::is_text(memory_id) || nb::len(ids) == 0) return;
  nb::list updates;
  updates.append(nb::make_tuple(entity_note_id(memory_id),
                                entity_note_body(memory_id, as_list(ids))));
  send_entity_notes(self, updates);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
