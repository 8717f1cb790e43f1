// Shared by the files of the orchestrator: the module's constants, small host helpers and the
// routines one concern's file calls in another's.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/orchestration/orchestrator/constants.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/graph_data_store_knowledge_client.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/ownership.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

namespace cs = clients::mem0::client_support;
namespace k = constants;
using host::call_kw;

inline constexpr const char* kClass = "MemoryKnowledgeOrchestrator";
inline constexpr const char* kCleanupWarning =
    "knowledge_memory_delete_cleanup_failed error_type=%s";
// How long one graph step (a write or a removal, its wait for a slot included) may hold its
// caller; past it the step waits in the retry queue. Lock contention in the graph can otherwise
// hold a memory call for minutes, and the exit of `asyncio.run` with it. The bound is one graph
// call's (5 s) and the probe's (2 s) that tells contention from an outage, so that an outage is
// still found and the calls after it skip the graph, and a second to spare.
inline constexpr double kGraphStepSeconds = 8.0;
// After a replay that ran out of time, the calls of the next seconds leave the queue alone: each
// would pay the same wait again.
inline constexpr double kQueueReplayBackoffSeconds = 30.0;
// Whether the queue may hold steps of this orchestrator, and how often steps were queued.
inline constexpr const char* kQueueIdleAttr = "_graph_queue_idle";
inline constexpr const char* kQueueMarksAttr = "_graph_queue_marks";

// ---- host helpers (glue.cpp) -------------------------------------------------------------------

// Module-level names are looked up at call time, like any module global.
nb::object mod(const char* name);
bool is_chunk(nb::handle value);
nb::object id_of(nb::handle chunk);
// A new dict holding a mapping's entries; none or an empty mapping gives an empty dict.
nb::dict copy_of(nb::handle mapping);
// The host exception of the failure in flight when it is an ordinary error; anything else
// (cancellation, exit) is rethrown. Call inside a catch block.
nb::object ordinary_error_or_rethrow();
nb::object gather(const nb::list& awaitables);
nb::object new_set();
// Adds `item` to `seen`; false when it was there already.
bool add_first(nb::handle seen, nb::handle item);
host::Logger logger(nb::handle self);
// The store's read of memories by id ("read_memories_by_id_sync": each id's row as it stands, or
// None when gone), or None when the orchestrator has no store or its store cannot read by id.
nb::object memory_read_by_id(nb::handle self);
// A deleted memory as its retry keeps it: the id and the stored metadata, never its text.
nb::object removal_row(nb::handle memory_id, nb::handle metadata);

// A graph failure is a warning when it is found; calls skipped while the graph stays unreachable
// are logged below it, so an outage costs one warning per back-off period, not one per call.
template <typename... A>
void log_graph_failure(const host::Logger& log, nb::handle error, const char* fmt, A&&... a) {
  if (stores::graph_data_store_knowledge_client::is_skipped_while_unreachable(error)) {
    log.debug(fmt, std::forward<A>(a)...);
  } else {
    log.warning(fmt, std::forward<A>(a)...);
  }
}

// ---- argument handling (orchestrator.cpp) ------------------------------------------------------

// The keyword arguments of the client calls: the orchestrator's own parameters, same names, same
// order.
inline constexpr std::array<const char*, 7> kAddKeys = {
    "user_id", "agent_id", "messages", "scopes", "metadata", "infer", "is_important"};
inline constexpr std::array<const char*, 9> kSearchKeys = {
    "query",     "user_id", "agent_id",          "scopes", "metadata",
    "threshold", "top_k",   "include_important", "rerank"};
inline constexpr std::array<const char*, 7> kListKeys = {
    "user_id", "agent_id", "scopes", "metadata", "keywords", "page", "page_size"};
inline constexpr std::array<const char*, 7> kDeleteQueryKeys = {
    "query", "user_id", "agent_id", "scopes", "metadata", "threshold", "top_k"};

// a[first], a[first + 1], ... under `keys`, in order.
template <std::size_t N>
nb::dict args_dict(const host::Args& a, std::size_t first,
                   const std::array<const char*, N>& keys) {
  nb::dict out;
  for (std::size_t i = 0; i < N; ++i) out[keys[i]] = a[first + i];
  return out;
}

// The search arguments from a[first] on, with the knowledge metadata defaults filled in.
nb::dict search_kwargs_of(const host::Args& a, std::size_t first);

nb::object init(host::Args& a);
// The manager is closed: what the extractor and the knowledge client hold for the running loop
// goes now (what they built is closed, what they were handed is let go).
host::Coro release_loop_resources(nb::object self);
host::Coro add(host::Args a);
host::Coro update(host::Args a);
host::Coro search(host::Args a);
host::Coro search_with_memory_ids(host::Args a);
host::Coro list_memories(host::Args a);
host::Coro delete_(host::Args a);
host::Coro delete_by_user_query(host::Args a);

// ---- knowledge metadata (knowledge_metadata.cpp) -----------------------------------------------

nb::dict strip_reserved_kg_metadata(nb::handle metadata);
nb::dict build_knowledge_metadata_defaults(nb::handle metadata);
nb::object resolve_source_id(nb::handle metadata);
nb::dict build_add_metadata(nb::handle metadata, nb::handle source_id);
nb::object build_seed_resolver(nb::handle extractor);
nb::object build_hybrid_retriever(nb::handle memory_client, nb::handle knowledge_client,
                                  nb::handle reranking, nb::handle seed_resolver);
nb::object metadata_string_or_none(nb::handle metadata, nb::handle key);
bool is_ingestable_memory_chunk(nb::handle chunk);
nb::str build_memory_row_source_id(nb::handle memory_id);
nb::list build_chunk_messages(nb::handle chunk);
nb::dict build_chunk_knowledge_metadata(nb::handle metadata, nb::handle chunk,
                                        nb::handle source_id);
nb::tuple resolve_knowledge_identity(nb::handle chunk, nb::handle user_id, nb::handle agent_id);
nb::dict merged_row_metadata(nb::handle chunk, nb::handle metadata);

// ---- delete snapshots (delete_snapshots.cpp) ---------------------------------------------------

nb::object make_snapshot(nb::handle memory_id, nb::handle user_id, nb::handle agent_id,
                         nb::handle metadata);
nb::list build_direct_delete_target_snapshots(nb::handle memory_ids, nb::handle metadata);
nb::list build_delete_target_snapshots(nb::handle chunks, nb::handle memory_ids,
                                       nb::handle user_id, nb::handle agent_id);
nb::object build_knowledge_delete_target(nb::handle snapshot);
host::Coro resolve_delete_snapshots_from_list(host::Args a);
host::Coro resolve_delete_snapshots_from_query(host::Args a);

// ---- graph steps: records, slots, failures (graph_steps.cpp) -----------------------------------

// What the memory write did to a row: "ADD", "UPDATE", "DELETE", "NONE", "UNKNOWN" (the store
// could not say whether the write happened), or something else.
enum class RowEvent { Upsert, Replace, Remove, Nothing, Unknown };
RowEvent row_event(nb::handle row);
// The graph steps a memory write's rows call for, as queue records: rewrites and removals.
std::pair<nb::list, nb::list> steps_of_rows(nb::handle rows);

host::Coro in_graph_write_slot(nb::object operation, nb::object record);
host::Coro gather_sharing_graph_writes(nb::list awaitables);
host::Coro keep_failed_graph_steps(nb::object self, nb::list rewrites, nb::list removals);
host::Coro keep_failed_rewrite(nb::object self, nb::object row);
host::Coro record_graph_steps(nb::object self, nb::list rewrites, nb::list removals);
nb::object new_call_steps();
host::Coro record_for(nb::object self, nb::object steps, nb::list rewrites, nb::list removals);
host::Coro run_recorded(nb::object self, nb::object versions, nb::object steps_awaitable,
                        nb::object steps = nb::object());

// ---- the queue's replay (graph_queue.cpp) ------------------------------------------------------

host::Coro replay_graph_queue(nb::object self);

// ---- the graph writes of memory rows (graph_writes.cpp) ----------------------------------------

host::Coro update_graph_step(nb::object self, nb::object row, nb::object user_id,
                             nb::object agent_id, nb::dict patch);
host::Coro cleanup_deleted_knowledge(nb::object self, nb::object deleted, nb::object snapshots);
host::Coro cleanup_deleted_knowledge_best_effort(nb::object self, nb::object deleted,
                                                 nb::object snapshots);
host::Coro delete_knowledge_target(nb::object self, nb::object target);
host::Coro ingest_knowledge_for_memory_rows(nb::object self, nb::object added_chunks,
                                            nb::object user_id, nb::object agent_id,
                                            nb::object metadata);
host::Coro ingest_knowledge_for_memory_row(nb::object self, nb::object row, nb::object user_id,
                                           nb::object agent_id, nb::object metadata);
host::Coro replace_knowledge_for_memory_row(nb::object self, nb::object row, nb::object user_id,
                                            nb::object agent_id, nb::object metadata);

// ---- the search's owner check (owner_check.cpp) ------------------------------------------------

host::Coro without_facts_of_gone_memories(nb::object self, nb::object chunks);

// ---- maintenance synchronisation (maintenance_sync.cpp) ----------------------------------------

nb::list unique_maintenance_memories(nb::handle memories);
host::Coro retry_maintenance_knowledge_operation(nb::object self, nb::object action,
                                                 nb::object memory, nb::object operation);
host::Coro run_maintenance_knowledge_operations(nb::object self, nb::object action,
                                                nb::object memories, nb::object operation);
host::Coro synchronize_updated(nb::object self, nb::object memories);
host::Coro synchronize_deleted(nb::object self, nb::object memories);
host::Coro synchronize_maintenance_mutations(nb::object self, nb::object updated,
                                             nb::object deleted);

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
