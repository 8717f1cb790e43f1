// The store's operations on host objects: construction, the memory index, document writes and
// reads, search and listing, bulk deletes and retrieval-time writes. The binding publishes them
// as `ElasticsearchDB` and the module-level helpers.
//
// store.cpp holds construction, the index and search; writes.cpp the writes, read_ahead.cpp the
// reads by id, listing.cpp the listing walk, entity_links.cpp the entity entries.
#pragma once

#include "host/common.hpp"
#include "host/context_vars.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

inline constexpr const char* kModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch";

// Module-level helpers.
nb::object resolve_result_limit(nb::handle limit, nb::handle top_k, nb::handle default_limit);
nb::dict deep_merge_dict(nb::handle base, nb::handle override);
nb::dict pop_vorn_elasticsearch_kwargs(nb::handle kwargs);
nb::list unique_vector_ids(nb::handle vector_ids);
nb::list bulk_delete_operations(nb::handle collection_name, nb::handle vector_ids);
nb::object bulk_delete_response_body(nb::handle response);
nb::list validated_bulk_delete_items(nb::handle response, nb::handle vector_ids);
// `gone_is_deleted`: the batch is a retry after a lost answer, so an item the node no longer
// finds was deleted by the attempt whose answer was lost.
nb::set successful_bulk_delete_ids(nb::handle response, nb::handle vector_ids,
                                   bool gone_is_deleted = false);

// The library's error for a failure of `store`'s operation in which the node said the store's index
// (or its alias) does not exist: Mem0OperationError naming the index and its state (gone, or made
// without the library's mapping), that state logged once at WARNING; an invalid object for any
// other failure, or when the state cannot be read (the failure then tells).
nb::object unusable_index_error(nb::handle store, nb::handle error, const char* operation);
// Whether `error` is that error: the node refused the request for want of the library's alias,
// so a write it carried was not applied.
bool is_index_state_error(nb::handle error);
// That error when `store`'s index exists but does not map the library's fields as it does (the
// node made it for a plain write); an invalid object otherwise, or when the mapping cannot be read.
nb::object foreign_mapping_error(nb::handle store, const char* operation);
// The name a reader or writer beside the store reaches its index by, and the write guard it adds
// to a request's options (see store_shared.hpp).
nb::object store_index_name(nb::handle store);
// For a store of this module that did not make or mark its index (built with auto_create_index
// off): marks the index when it has the library's mapping, and from then on reads and writes
// through the alias also when it is gone or not the library's, so every operation meets that
// state as on an index the store made. Blocking; a failed check leaves the store as it was.
void mark_opened_index(nb::handle store);
void guard_store_bulk(nb::handle store, nb::handle operations);

// ElasticsearchDB.
void init_store(nb::handle self, nb::handle kwargs);
nb::object build_es_filter(nb::handle filters);
nb::object primary_body(nb::handle self);
nb::object secondary_body(nb::handle vector_size, nb::handle distance);
nb::object merged_primary_index_body(nb::handle self);
void create_index(nb::handle self);
void create_col(nb::handle self, nb::handle name, nb::handle vector_size, nb::handle distance);
void refresh_collection(nb::handle self);
// Entity writes of this process not yet shown to searches: noted by index, and shown (one refresh)
// before the entries are read.
void mark_entity_writes(nb::handle self);
void show_pending_entity_writes(nb::handle self);
// The ids of the entries any process noted as linking the memory, read by id: shown at once,
// with no refresh of the entity index.
nb::list entity_entries_noted(nb::handle self, nb::handle memory_id);
// The entries each memory's note names, by memory id (one read of every note).
nb::dict entity_entries_noted_each(nb::handle self, nb::handle memory_ids);
// Notes `ids` as entries linking the memory (again: a clean-up that could not unlink them).
void note_entity_entries(nb::handle self, nb::handle memory_id, nb::handle ids);
nb::object list_cols(nb::handle self);
void delete_col(nb::handle self);
nb::object col_info(nb::handle self, nb::handle name);
void reset(nb::handle self);
nb::object insert(nb::handle self, nb::handle vectors, nb::handle payloads, nb::handle ids);
nb::object get_document(nb::handle self, nb::handle vector_id);
// Rows a call has just read of the memory index, kept for the engine's own read of the same
// memories inside that call. While a ReadAhead lives in a call's context (its tasks and worker
// threads see it), its reads by id keep their rows; only the engine's steps started while a
// ServedReadAhead lives answer the store's `get` of such a memory from them, each row once. Every
// other read (one that settles a failed write) asks the node.
class ReadAhead {
 public:
  ReadAhead();

 private:
  host::ContextVarScope scope_;
};

// The entity entries the engine's one-entry lookups show inside a call, kept for its update of
// them while an EntityLookups lives in the call's context (its tasks and worker threads see it),
// and let go with the call. Outside such a call the store keeps them itself (bounded).
class EntityLookups {
 public:
  EntityLookups();

 private:
  host::ContextVarScope scope_;
};

// Serves the open read-ahead, if any, to the steps started while the guard lives.
class ServedReadAhead {
 public:
  ServedReadAhead();

 private:
  host::ContextVarScope scope_;
};

// Keeps the rows of a search answer's hits read from `store`, when a read-ahead is open, each as
// the node holds it now (one real-time read of the hits, shared by concurrent calls); returns the
// hits as kept (unchanged when no read-ahead is open). `current`: the hits are already the node's
// own current sources (its answer to a write), kept as they are. `ahead`: the future of
// `current_sources_ahead` for the ids the search was asked for, which answers instead.
nb::list keep_read_ahead(nb::handle store, nb::handle hits, bool current = false,
                         nb::handle ahead = nb::handle());
// When a read-ahead is open, the real-time read of `ids` that `keep_read_ahead` makes after a
// search, begun now on the store's own threads so it runs beside the search (a future of the
// sources by id); else None.
nb::object current_sources_ahead(nb::handle store, nb::handle ids);
void update_document(nb::handle self, nb::handle vector_id, nb::handle vector, nb::handle payload);
void delete_document(nb::handle self, nb::handle vector_id);
nb::object search(nb::handle self, nb::handle vectors, nb::handle limit, nb::handle filters,
                  nb::handle top_k);
// Closes a point in time after a complete read. A failed close (its answer lost, the node busy)
// is logged, not raised: the rows are read, and the point in time expires by itself.
void release_point_in_time(nb::handle client, nb::handle pit_id);
nb::object list_documents(nb::handle self, nb::handle filters, nb::handle limit,
                          nb::handle offset, nb::handle top_k);
// The page `list` answers, as (id, score, payload) tuples instead of the engine's row records.
// `walker` says who asks the page (listing_walker(), taken where the caller's call runs), so that
// each walk of a listing goes on from its own previous page; None when unknown.
nb::list listed_rows(nb::handle self, nb::handle filters, nb::handle limit, nb::handle offset,
                     nb::handle top_k, nb::handle walker = nb::none());
// Who asks a listing's pages: the calling thread and its running task (None outside one). Taken
// on the caller's thread, before the page's work moves to a worker.
nb::object listing_walker();
// Whether `store.list` is still the class's own (a subclass or a patch is always called); the
// class is remembered once it is built.
bool lists_rows_directly(nb::handle store);
void remember_own_list(nb::handle store_class);
nb::object delete_many(nb::handle self, nb::handle vector_ids);
nb::object touch_retrieved_at_many(nb::handle self, nb::handle vector_ids,
                                   nb::handle retrieved_at);
// Called once the client package is loaded, before any touch.
void remember_official_bulk();

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
