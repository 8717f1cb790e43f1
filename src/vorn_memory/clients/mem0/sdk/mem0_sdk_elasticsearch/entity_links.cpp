// The engine's entity entries: what this process wrote and has not shown to searches yet, the
// entries its searches showed, and a link change sent as the change itself.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store_shared.hpp"
#include "vorn_memory/detail/elasticsearch/bodies.hpp"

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

// The entries this process wrote linking each memory, by index and memory id, each with the
// stamp of its write: a search may not show them until a refresh, so a memory's clean-up reads
// them by id instead of refreshing. A refresh that began after a write forgets it.
struct WrittenLinks {
  std::map<std::string, std::map<std::string, unsigned long long>> by_memory;
  std::size_t entries = 0;  // over every memory
};
std::map<std::string, WrittenLinks>& written_entity_links() {
  static auto* links = new std::map<std::string, WrittenLinks>();
  return *links;
}
// Past this many remembered entries in one index, the index is refreshed (after a write the
// node answered, or before a clean-up reads them): an index only ever added to is never refreshed
// otherwise, and every write would keep its entries for the life of the process.
constexpr std::size_t kRememberedEntityEntries = 4096;

// Forgets what a refresh covering every stamp up to `covered` made visible.
void forget_covered(const std::string& index, unsigned long long covered) {
  auto links = written_entity_links().find(index);
  if (links == written_entity_links().end()) return;
  WrittenLinks& written = links->second;
  for (auto memory = written.by_memory.begin(); memory != written.by_memory.end();) {
    written.entries -= std::erase_if(memory->second,
                                     [&](const auto& entry) { return entry.second <= covered; });
    memory = memory->second.empty() ? written.by_memory.erase(memory) : std::next(memory);
  }
  if (written.by_memory.empty()) written_entity_links().erase(links);
}

bool over_bound(const std::string& index) {
  auto links = written_entity_links().find(index);
  return links != written_entity_links().end() &&
         links->second.entries > kRememberedEntityEntries;
}

}  // namespace

namespace shared {

unsigned long long note_entity_write(nb::handle self) {
  const unsigned long long stamp = next_entity_stamp();
  nb::object name = index_of(self);
  if (host::is_text(name)) pending_entity_indexes()[host::utf8(name)] = stamp;
  return stamp;
}

// Stamps the entries `ids` (their payloads naming the memories they link) as written now.
// Called before the write is sent and again once it has ended, so that only a refresh begun
// after the node took the write forgets them.
void remember_entity_links(nb::handle self, nb::handle ids, nb::handle payloads,
                           bool answered) {
  nb::object name = index_of(self);
  if (!host::is_text(name)) return;
  const unsigned long long stamp = note_entity_write(self);
  const std::string index = host::utf8(name);
  // Read from the host first: host code may run while reading, and the table is only touched
  // once nothing else can change it meanwhile.
  std::vector<std::pair<std::string, std::string>> written;  // (memory, entry)
  const size_t n = std::min(nb::len(ids), nb::len(payloads));
  for (size_t i = 0; i < n; ++i) {
    nb::object id = ids[i];
    nb::object payload = payloads[i];
    if (!host::is_text(id) || !host::is_mapping(payload)) continue;
    nb::object linked = host::mapping_get(payload, "linked_memory_ids");
    if (!PyList_Check(linked.ptr()) && !PyTuple_Check(linked.ptr())) continue;
    const std::string entry = host::utf8(id);
    for (nb::handle memory : host::list_copy(linked)) {
      if (host::is_text(memory)) written.emplace_back(host::utf8(memory), entry);
    }
  }
  WrittenLinks& links = written_entity_links()[index];
  for (auto& [memory, entry] : written) {
    auto [at, added] = links.by_memory[memory].insert_or_assign(std::move(entry), stamp);
    if (added) ++links.entries;
  }
  // Only once the node has the write: a refresh begun before it would forget entries it does
  // not show yet.
  if (answered && over_bound(index)) show_pending_entity_writes(self);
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

bool is_sequence(nb::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

void remember_entity_hits(nb::handle self, nb::handle response) {
  nb::object kept = nb::getattr(self, kEntityHits, nb::none());
  if (!PyDict_Check(kept.ptr())) {
    kept = nb::dict();
    nb::setattr(self, kEntityHits, kept);
  }
  for (nb::handle hit : host::list_copy(response["hits"]["hits"])) {
    nb::object source = host::mapping_get(hit, "_source");
    if (!host::is_mapping(source)) continue;
    nb::object vector = host::mapping_get(source, "vector");
    nb::object metadata = host::mapping_get(source, "metadata");
    nb::object linked = host::is_mapping(metadata)
                            ? host::mapping_get(metadata, "linked_memory_ids")
                            : nb::object(nb::none());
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
    while (nb::len(kept) > kEntityHitsKept) {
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
  nb::object kept = nb::getattr(self, kEntityHits, nb::none());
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
  try {
    send_write(
        self,
        [&](nb::handle client) {
          host::call_kw(client.attr("update"), nb::tuple(),
                        make_dict({{"index", index_of(self)},
                                   {"id", vector_id},
                                   {"body", body},
                                   {"refresh", refresh_policy(self)},
                                   {"retry_on_conflict", kUpdateRetryOnConflict}}));
        },
        lost,
        [&] {
          nb::object source;
          try {
            source = client_of(self).attr("get")(nb::arg("index") = index_of(self),
                                                 nb::arg("id") = vector_id)["_source"];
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
  } catch (nb::python_error& e) {
    // Gone, and nothing to link: nothing to write.
    if (!(not_found(e) && nb::len(added) == 0)) throw;
  }
  return true;
}

}  // namespace shared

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
  forget_covered(key, covered);
}

void forget_entity_links(nb::handle self, nb::handle memory_id, nb::handle ids) {
  nb::object name = index_of(self);
  if (!host::is_text(name) || !host::is_text(memory_id)) return;
  auto links = written_entity_links().find(host::utf8(name));
  if (links == written_entity_links().end()) return;
  auto memory = links->second.by_memory.find(host::utf8(memory_id));
  if (memory == links->second.by_memory.end()) return;
  for (nb::handle id : ids) {
    if (host::is_text(id)) links->second.entries -= memory->second.erase(host::utf8(id));
  }
  if (memory->second.empty()) links->second.by_memory.erase(memory);
  if (links->second.by_memory.empty()) written_entity_links().erase(links);
}

nb::list entity_entries_written(nb::handle self, nb::handle memory_id) {
  nb::list ids;
  nb::object name = index_of(self);
  if (!host::is_text(name) || !host::is_text(memory_id)) return ids;
  const std::string key = host::utf8(name);
  if (over_bound(key)) show_pending_entity_writes(self);
  auto links = written_entity_links().find(key);
  if (links == written_entity_links().end()) return ids;
  auto memory = links->second.by_memory.find(host::utf8(memory_id));
  if (memory == links->second.by_memory.end()) return ids;
  for (const auto& [entry, stamp] : memory->second) ids.append(host::text(entry));
  return ids;
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
