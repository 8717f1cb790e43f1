// Shared by the store's files: the store's handles, its row reading, its write rules and the
// routines one concern's file calls in another's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch::shared {

nb::object builtin(const char* name);
nb::object es_class(const char* name);
host::Logger store_logger();
// One per row: the row class is looked up once.
nb::object output_data(nb::handle id, nb::handle score, nb::handle payload);
nb::object client_of(nb::handle self);
// The name the store reads and writes its index by: the library's alias of the index once the store
// has made or checked it (see index_alias_of), else the collection name.
nb::object index_of(nb::handle self);
// The alias the library puts on an index it made, or found with its mapping:
// "<index>-vorn-memory-mapped". A deleted index takes it along; an index the node makes again for
// a plain write has none.
std::string index_alias_of(nb::handle collection_name);
// Whether the store writes through that alias: each write that could make an index then asks for
// the alias (require_alias), so it fails where the node would make an index with guessed types.
bool writes_guarded(nb::handle self);
// Sets the write guard on a single write's options, when the store has one.
void guard_write(nb::handle self, nb::dict options);
// Sets it in the metadata of each index, create or update action of a bulk's operations (action
// lines and bodies, as the client's `bulk` takes them).
void guard_bulk(nb::handle self, nb::handle operations);
nb::list as_list(nb::handle o);
// int(value) as a C++ count; a node caps counts anyway, so beyond 64 bits it saturates.
long long count_of(nb::handle value);

// Whether the store is the engine's entity index (the client marks it).
bool is_entity_index(nb::handle self);
// The owner ("user_id") of the rows a payload writes, when it names one.
std::optional<std::string> owner_of(nb::handle payload);

// The refresh a write asks for: none on the entity index (its write is noted instead) or while
// refreshes are deferred.
nb::object refresh_policy(nb::handle self);
bool not_found(const nb::python_error& e);
// Sends `write` until it answers: a lost answer or a retryable status is tried again. `on_lost`
// decides what a lost answer means before the next attempt: return true to stop (the write is
// known to be done). The last error propagates.
void send_write(nb::handle self, const std::function<void(nb::handle client)>& write,
                bool& any_lost, const std::function<bool()>& on_lost = {});

// ---- response reading ----

nb::object error_type_of(nb::handle result);
// How a hit's "_score" becomes a row's score (see row_score).
enum class ScoreScale { AsGiven, CosineFromKnn };
nb::object row_score(nb::handle score, ScoreScale scale);
// The fields a row is read from: never the stored vector.
nb::object rows_source();
nb::object hit_payload(nb::handle hit);
nb::object rows_from_hits(nb::handle response, ScoreScale scale = ScoreScale::AsGiven);
// One search request through the library's one search helper.
nb::object run_search(nb::handle self, nb::handle body, std::string_view operation);

// A collection or a vector of another size than the configured one is refused, naming both.
void check_collection_size(nb::handle self);
void check_vector_size(nb::handle self, nb::handle vector);

// ---- entity entries ----

// Notes a write to the entity index, pending until a refresh shows it; the write's stamp.
unsigned long long note_entity_write(nb::handle self);
// The id of the note naming the entries that link a memory.
nb::object entity_note_id(nb::handle memory_id);
// One note update (script and upsert) adding `entries` to the memory's note.
nb::dict entity_note_body(nb::handle memory_id, nb::handle entries);
// (note id, body) for each memory the payloads of entries `ids` link, naming those entries.
nb::list entity_note_updates(nb::handle ids, nb::handle payloads);
// The bulk operations of (note id, body) updates.
nb::list entity_note_operations(nb::handle self, nb::handle updates);
// Sends the note updates in one request; raises when the node refuses one.
void send_entity_notes(nb::handle self, nb::handle updates);
// Whether a call keeps its own entity lookups (see EntityLookups).
bool entity_lookups_open();
// Keeps the entity entries a search answer showed, for the engine's update of them.
void remember_entity_hits(nb::handle self, nb::handle response);
// The engine's update of an entity entry a search showed it, sent as the change it makes; false
// when it must be sent whole.
bool update_entity_links(nb::handle self, nb::handle vector_id, nb::handle vector,
                         nb::handle payload);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch::shared
