// Shared by the files of the in-process client: the module's host-side constants, small helpers
// and the routines one concern's file calls in another's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/mem0_sdk_client.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

namespace cs = client_support;

inline constexpr const char* kClass = "Mem0SDKClient";
inline constexpr const char* kPatches = "vorn_memory.clients.mem0.sdk.mem0_sdk_patches";
inline constexpr const char* kRuntime =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_runtime";
inline constexpr const char* kCallbacksAttr = "_vorn_memory_mem0_sdk_cleanup_callbacks";
inline constexpr const char* kPatchedAttr = "_vorn_memory_mem0_sdk_close_patched";
inline constexpr const char* kSkipWarning =
    "Skipping Mem0 SDK runtime cleanup during loop.close because the loop is still running";
inline constexpr const char* kMissingScopeIds =
    "When 'conversation_id' is not provided (classic mode), at least one of 'user_id', "
    "'agent_id', or 'run_id' must be specified for get_all.";

// The engine makes its entity store on first use, beside the vector store: its client is the
// manager's to close too.
inline constexpr const char* kChildAttrs[] = {"llm",          "embedding_model", "lm_invoker",
                                              "lm_component", "em_invoker",      "config",
                                              "vector_store", "_entity_store",   "graph_store",
                                              "graph",        "client"};
inline constexpr const char* kSequenceAttrs[] = {"fallback_lms"};
inline constexpr const char* kSnapshotKeys[] = {"created_at", "actor_id", "role",
                                                "user_id",    "agent_id", "run_id"};
inline constexpr const char* kPromotedKeys[] = {"user_id", "agent_id", "run_id", "actor_id",
                                                "role"};

inline nb::object builtin(const char* name) { return host::import_attr("builtins", name); }
inline nb::object this_module() { return host::import(kModule); }
inline nb::object asyncio(const char* name) { return host::import_attr("asyncio", name); }
inline nb::object scope_member(const char* name) {
  return host::import_attr("vorn_memory.enums", "MemoryScope").attr(name);
}

// Ordinary errors are everything but cancellation, interruption and exit requests.
using host::is_ordinary_error;
inline bool is_input_error(nb::handle error) {
  return host::isinstance(error, host::import_attr("vorn_memory.errors", "MemoryInputError"));
}

inline ScopeKind scope_kind(nb::handle scope) {
  if (scope.equal(scope_member("USER"))) return ScopeKind::User;
  if (scope.equal(scope_member("ASSISTANT"))) return ScopeKind::Assistant;
  // Scopes are checked where they enter; anything else here is a caller of an inner step.
  host::raise_value_error("unknown memory scope");
}

inline nb::dict copy_dict(nb::handle mapping) {
  return nb::borrow<nb::dict>(builtin("dict")(mapping));
}

// asyncio.to_thread(fn, *args, **kwargs)
inline nb::object to_thread(nb::handle fn, nb::tuple args, nb::dict kwargs = nb::dict()) {
  nb::list all;
  all.append(fn);
  for (nb::handle a : args) all.append(a);
  return host::call_kw(asyncio("to_thread"), nb::tuple(all), kwargs);
}

// How listing rows are built: the engine's memory item, its time normaliser, the payload keys
// kept apart from "metadata".
struct RowShape {
  nb::object item_cls;
  nb::object normalize;
  nb::object core_keys;
  bool plain_items = false;  // item_cls is the engine's own MemoryItem
};
RowShape row_shape();
nb::object format_list_row(nb::handle id, nb::handle payload, const RowShape& shape);

// Reads VORN_MEMORY_STEP_PROCESSES (off, on or a count per lane) for this whole process; a value
// outside those is refused naming the setting.
void apply_step_processes_setting(const char* operation);

// ---- reads straight from the Elasticsearch store (store_reads.cpp)
// Whether the store exposes the Elasticsearch client and query translation the reads below use.
bool store_reads_directly(nb::handle store);
// Blocking host callables for a worker thread: (store, tree) -> every listing row of the scope;
// (store, tree, ids) -> the listing rows of those ids that lie in the scope.
nb::object scope_walker();
nb::object ids_reader();

// ---- store outages (outages.cpp)
// The provider error for a store transport failure met during `operation` ("memory.search"), or
// an invalid object when the error is not one.
nb::object store_outage(nb::handle error, const char* operation);
// Whether the node answered the request with a refusal (a 4xx status other than a timeout): the
// write it carried did not happen, so there is no lost answer to look for.
bool refused_by_store(nb::handle error);
// The store's failure behind an error that wraps it (the engine turns a failed read of a memory
// into a ValueError, a bulk delete raises its own error from the store's), or `failure` itself.
nb::object store_failure_behind(nb::handle failure);
// Whether a write that failed with `failure` (or the store's failure behind it) may still be
// applied by the node after the caller hears of it: the client or a gateway gave up waiting while
// the write was sent (it may wait in a queue of a frozen copy). A read right after it that does
// not show the write proves nothing.
bool may_apply_later(nb::handle failure);
// The library's error when `error` says the engine's memory or entity index is gone or not the
// library's (see mem0_sdk_elasticsearch::unusable_index_error); an invalid object otherwise.
nb::object unusable_index(nb::handle self, nb::handle error, const char* operation);
// Raises that provider error (logged, without the store's text) when `error` is a store outage,
// or the index's state error when it met an index gone or not the library's.
void raise_if_store_outage(nb::handle self, nb::handle error, const char* operation);
// Raises MemoryInputError on 'metadata' when the node refused a read because a condition's value
// cannot be read as the stored field's kind ("five" against a number, a wildcard on a date):
// the rules cannot know the field's kind, the node can, and every read answers the same. Only
// when the caller gave `conditions` and the index maps the library's fields as it does; on an
// index the node mapped by guessing, the index's state error is raised instead.
void raise_if_condition_refused(nb::handle self, nb::handle error, const char* operation,
                                nb::handle conditions);
// The body's store outages raised as provider errors; everything else passes unchanged.
host::Coro outages_mapped(nb::object self, const char* operation, nb::object conditions,
                          host::Coro body);

// ---- filters (filters.cpp)
DeclaredNames declared_names(nb::handle callable);
bool is_logical_key(nb::handle key);
nb::dict flatten_filters(nb::handle filters, int depth);
nb::object to_sdk_filters(nb::handle filters);
bool tree_contains_scope_ids(nb::handle filters);
bool is_redundant_root_item(nb::handle item, nb::handle sdk_ids);
nb::dict without_and_branch(nb::handle filters);
nb::list remaining_and_items(nb::handle and_items, nb::handle sdk_ids);
nb::dict with_root_scope_ids(nb::handle filters, nb::handle sdk_ids);
nb::dict scope_query_params(nb::handle scope, nb::handle user_id, nb::handle agent_id);
nb::object timestamp_range_filter(nb::handle start, nb::handle end);
bool is_scope_id_key(nb::handle key);
[[noreturn]] void raise_scope_metadata_conflict(nb::handle key, const char* operation);
nb::dict effective_conditions(nb::handle key, nb::handle value);
bool redundant_identifier(nb::handle key, nb::handle value, nb::handle user_id,
                          nb::handle agent_id);
void check_update_keeps_scope(nb::handle existing, nb::handle metadata);
void check_metadata_identifiers(nb::handle metadata, nb::handle user_id, nb::handle agent_id);
nb::dict lane_conditions(bool is_user, nb::handle user_id, nb::handle agent_id,
                         nb::handle app_id);
nb::object scope_filters(nb::handle self, nb::handle scope, nb::handle user_id,
                         nb::handle agent_id, nb::handle metadata, nb::handle app_id);
nb::object scope_read_params(nb::handle self, nb::handle read_callable, nb::handle scope,
                             nb::handle user_id, nb::handle agent_id, nb::handle metadata,
                             nb::handle base_params);

// ---- lanes (lanes.cpp)
bool has_own_turn(nb::handle scope, nb::handle messages);
nb::list messages_with_roles(nb::handle messages, std::initializer_list<const char*> roles);
nb::object lane_messages(nb::handle scope, nb::handle messages);
nb::dict add_identity_fields(nb::handle scope, nb::handle user_id, nb::handle agent_id);
nb::dict add_metadata_for_scope(nb::handle scope, nb::handle agent_id, nb::handle call_metadata);
nb::object effective_add_prompt(nb::handle base_params);
bool should_forward_prompt(nb::handle prompt, bool has_custom_instruction,
                           nb::handle default_instruction);
nb::object result_items(nb::handle result);
nb::object build_add_params(nb::handle self, nb::handle scope, nb::handle user_id,
                            nb::handle agent_id, nb::handle base_params,
                            nb::handle call_metadata);
nb::object build_fallback_params(nb::handle user_id, nb::handle agent_id, nb::handle base_params,
                                 nb::handle call_metadata);
std::vector<nb::object> ordered_scopes(nb::handle scopes);
host::Coro add_helper(nb::object self, nb::object user_id, nb::object agent_id,
                      nb::object base_params, nb::object metadata, nb::object scopes,
                      nb::object is_important);
nb::object count_param_name(nb::handle callable);
host::Coro search_one_scope(nb::object self, nb::object scope, nb::object query,
                            nb::object user_id, nb::object agent_id, nb::object metadata,
                            nb::object threshold, nb::object top_k, nb::object rerank,
                            nb::object ranks);
host::Coro important_one_scope(nb::object self, nb::object scope, nb::object user_id,
                               nb::object agent_id, nb::object important_metadata);
host::Coro gather_scope_items(nb::object scope_calls);
host::Coro chunks_from_payloads(nb::object self, nb::object items);
// Every payload's chunks, in payload order, one list: each payload through the client's
// `_safe_process_retrieve_payload`.
nb::list parse_all(nb::handle self, nb::handle items);
// Remembers the class's own listing steps; whether an instance still reaches them.
void remember_listing_steps(nb::handle cls);
bool listing_steps_are_the_clients_own(nb::handle self);
// The client's response processor while `_safe_process_retrieve_payload` and the processor's
// retrieve parsing are both the library's own, so payloads may be parsed in C++ without a host
// call each; nothing when either was replaced.
std::optional<nb::object> own_retrieve_parsing(nb::handle self);
// Appends the chunks `parser` gives one payload, as `_safe_process_retrieve_payload` gives them
// (none after an ordinary error).
void append_parsed(const core::mem0_response_processor::RetrieveParser& parser,
                   nb::handle payload, nb::list& into);
// `_safe_process_retrieve_payload`: the chunks the client's response processor gives one
// payload, none after an ordinary error.
nb::object safe_parse(nb::handle self, nb::handle payload);
// Runs `parse` as `_safe_process_retrieve_payload` runs the processor: false after an ordinary
// error, which leaves the payload without chunks.
template <typename F>
bool parsed_safely(F&& parse) {
  try {
    parse();
    return true;
  } catch (...) {
    if (!is_ordinary_error(cs::current_exception_object())) throw;
    return false;
  }
}
host::Coro search_by_query(nb::object self, nb::object query, nb::object scopes,
                           nb::object user_id, nb::object agent_id, nb::object metadata,
                           nb::object threshold, nb::object top_k, nb::object rerank);
host::Coro get_important_memories(nb::object self, nb::object user_id, nb::object agent_id,
                                  nb::object scopes, nb::object metadata);

// ---- listing (listing.cpp)
nb::object format_list_results(nb::handle result);
nb::object records_from_results(nb::handle results);
host::Coro formatted_page(nb::object self, nb::object filters, nb::object limit,
                          nb::object offset);
nb::object listing_filters(nb::handle self, nb::handle user_id, nb::handle agent_id,
                           nb::handle scopes, nb::handle metadata, nb::handle keywords,
                           bool with_keywords);
host::Coro all_memories_in_scope(nb::object self, nb::object user_id, nb::object agent_id,
                                 nb::object scopes, nb::object metadata);
nb::object scope_set(std::initializer_list<const char*> members);
host::Coro list_body(nb::object self, nb::object user_id, nb::object agent_id, nb::object scopes,
                     nb::object metadata, nb::object keywords, nb::object page,
                     nb::object page_size);
// `conditions`: the caller's metadata conditions, None for none.
host::Coro contained(nb::object self, const char* method, nb::object fallback,
                     nb::object conditions, host::Coro body);

// ---- writes (writes.cpp)
host::Coro resolve_update_target(nb::object self, nb::object memory_id, nb::object user_id,
                                 nb::object agent_id, nb::object scopes);
host::Coro resolve_delete_targets(nb::object self, nb::object memory_ids, nb::object user_id,
                                  nb::object agent_id, nb::object scopes, nb::object metadata);
nb::object flatten_mem0_metadata(nb::handle metadata);
nb::object merge_update_metadata(nb::handle self, nb::handle existing, nb::handle metadata,
                                  nb::handle is_important);
host::Coro resolve_update_data(nb::object self, nb::object memory_id, nb::object new_content);
host::Coro resolve_full_memory(nb::object self, nb::object memory_id, nb::object raw);
host::Coro chunk_from_update(nb::object self, nb::object memory_id, nb::object result);
host::Coro update_body(nb::object self, nb::object memory_id, nb::object new_content,
                       nb::object metadata, nb::object user_id, nb::object agent_id,
                       nb::object scopes, nb::object is_important);
// `later`, a host set or None, receives the ids whose delete failed in a way the node may still
// apply.
host::Coro delete_ids_in_batches(nb::object client, nb::object memory_ids, nb::object later);
host::Coro delete_body(nb::object self, nb::object memory_ids, nb::object user_id,
                       nb::object agent_id, nb::object scopes, nb::object metadata);

// ---- the history mended from the store (history_mend.cpp)
void stamp_history_writes(nb::handle engine);
// A DELETE row the history file was too busy to take waits in a queue beside the file (true when
// queued); the next history write of any process writes the queue first, through `write` (the
// ids written).
bool queue_history_row(nb::handle database, nb::handle row, nb::handle failure);
nb::list write_queued_history_rows(nb::handle database,
                                   const std::function<void(nb::list)>& write);
nb::object mend_history_rows_sync(nb::handle engine, nb::handle memories,
                                  nb::handle settled_before);
nb::object mend_history_deletions_sync(nb::handle engine, nb::handle since,
                                       nb::handle settled_before);
host::Coro mend_history_from_store(nb::object self, nb::object memories,
                                   nb::object settled_before);
host::Coro mend_history_deletions(nb::object self, nb::object since, nb::object settled_before);

// ---- engine (engine.cpp)
host::Coro touch_retrieved_at(nb::object self, nb::object memory_ids, nb::object retrieved_at);
// Runs one operation (an awaitable) holding the engine it uses until it has answered, or, when it
// did not, until the own work it left on its loop has ended; the engine it started on stays its
// own (engine_of) while a close lets later operations build another.
host::Coro engine_call(nb::object self, nb::object work);
// The engine the operation under way uses: the one it holds, else the client's current one.
nb::object engine_of(nb::handle self);
void set_engine(nb::handle self, nb::handle engine);
nb::object link_or_none(nb::handle current, const char* name);
bool extend_from_container(nb::handle current, nb::list& stack);
void extend_from_attributes(nb::handle current, nb::list& stack);
nb::list cleanup_candidates(nb::handle root);
nb::object bound_owner(nb::handle callable);
nb::list collect_callbacks(nb::handle root, const char* action);
std::string owner_name(nb::handle callable);
void invoke_on_background_loop(nb::handle callback, nb::handle logger, nb::handle action);
host::Coro await_cleanup_callback(nb::object callback, nb::object logger, nb::object action);
host::Coro cleanup_runtime_resources(nb::object self);
void register_runtime_cleanup(nb::handle self);
host::Coro release_engine_lease(nb::object self_ref, nb::object lease);
host::Coro release_loop_lease(nb::object self, nb::object loop);
void release_loop_leases_soon(nb::handle self);
void start_loop_lease_release(nb::handle self, nb::handle loop);
host::Coro release_loop_lease_after_writes(nb::object self, nb::object loop);
host::Coro ensure_engine(nb::object self);
nb::object build_engine(host::Args& a);
nb::object construct(host::Args& a);
host::Coro init_client(nb::object self);

// ---- bindings (bindings.cpp)
void bind_constants(nb::module_& m);
void bind_functions(nb::module_& m);
nb::object make_client_class();

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
