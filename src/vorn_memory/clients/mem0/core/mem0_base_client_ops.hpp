// Shared by the base client's logic and its binding: the module's names and the routines the
// class's methods call.
#pragma once

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::core::mem0_base_client::ops {

namespace cs = client_support;
using detail::arg;
using detail::kwonly;
using detail::opt;
using detail::varkw;

// Splits the client's memory operations into one coroutine for a whole operation and narrower
// helpers that take arguments already sorted out. Adding, searching, listing, deleting and
// updating each have such a body, and guarded takes a body as a ready host::Coro together with its
// names, which keeps error handling in one place instead of in each body. These are free
// functions, so the client's state reaches them through self. The routines that take host::Args&
// read their arguments by position; the others get them already unpacked.
inline constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_base_client";
inline constexpr const char* kClass = "Mem0BaseClient";

// A member of MemoryScope by name.
nb::object scope(const char* member);

// A public operation's body with its errors handled: provider errors normalised and raised, the
// handled kinds contained.
host::Coro guarded(nb::object self, const char* method, const char* operation, bool none_result,
                   host::Coro body);
// The routines that return host::Coro take their Python objects as owning nb::object by value,
// because a Coro can still be running after the call that made it has returned. A borrowed
// nb::handle could dangle by then, so keep to this when adding one.
host::Coro ensure_initialized(nb::object self);

// The class's methods (the binding names their parameters).
nb::object construct(host::Args& a);
nb::object log_method_start(host::Args& a);
nb::object build_filters(host::Args& a);
nb::object process_retrieved_items(host::Args& a);
nb::object memory_records_from_results(nb::handle results);
host::Coro prepare_scoped_operation(nb::object self, nb::object params);

host::Coro add_body(nb::object self, nb::object user_id, nb::object agent_id, nb::object messages,
                    nb::object scopes, nb::object metadata, nb::object infer,
                    nb::object is_important);
host::Coro add_helper(nb::object self, nb::object user_id, nb::object agent_id,
                      nb::object base_params, nb::object metadata, nb::object scopes,
                      nb::object has_multiple_scopes, nb::object is_important);

// include_important is a choice of the whole search only: search_by_query has no such parameter.
// get_important_memories takes no query, threshold or top_k, so its result cannot depend on them.
host::Coro search_body(nb::object self, nb::object query, nb::object user_id, nb::object agent_id,
                       nb::object scopes, nb::object metadata, nb::object threshold,
                       nb::object top_k, nb::object include_important, nb::object rerank);
host::Coro search_by_query(nb::object self, nb::object query, nb::object scopes, nb::object user_id,
                           nb::object agent_id, nb::object metadata, nb::object threshold,
                           nb::object top_k, nb::object rerank);
host::Coro get_important_memories(nb::object self, nb::object user_id, nb::object agent_id,
                                  nb::object scopes, nb::object metadata);

host::Coro list_body(nb::object self, nb::object user_id, nb::object agent_id, nb::object scopes,
                     nb::object metadata, nb::object keywords, nb::object page,
                     nb::object page_size);
host::Coro get_all_in_scope(nb::object self, nb::object user_id, nb::object agent_id,
                            nb::object scopes, nb::object metadata);

// Takes the same arguments as resolve_delete_targets, so they can be handed on unchanged to find
// the records concerned.
host::Coro delete_body(nb::object self, nb::object memory_ids, nb::object user_id,
                       nb::object agent_id, nb::object scopes, nb::object metadata);
host::Coro delete_by_query_body(nb::object self, nb::object query, nb::object user_id,
                                nb::object agent_id, nb::object scopes, nb::object metadata,
                                nb::object threshold, nb::object top_k);
host::Coro resolve_delete_targets(nb::object self, nb::object memory_ids, nb::object user_id,
                                  nb::object agent_id, nb::object scopes, nb::object metadata);

host::Coro update_body(nb::object self, nb::object memory_id, nb::object new_content,
                       nb::object metadata, nb::object user_id, nb::object agent_id,
                       nb::object scopes, nb::object is_important);
host::Coro resolve_update_target(nb::object self, nb::object memory_id, nb::object user_id,
                                 nb::object agent_id, nb::object scopes);
// Runs synchronously, so borrowed handles are enough: the caller keeps the objects alive during
// the call. The stored memory comes in as existing, so it has to be looked up before this is
// called.
nb::object build_update_payload(nb::handle self, nb::handle memory_id, nb::handle existing,
                                nb::handle new_content, nb::handle metadata,
                                nb::handle is_important);

}  // namespace vorn_memory::clients::mem0::core::mem0_base_client::ops
