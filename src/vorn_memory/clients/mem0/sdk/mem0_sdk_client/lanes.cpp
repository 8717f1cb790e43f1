// The add lanes and the per-scope reads of search and important memories; result rows parsed into chunks.
#include <algorithm>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/runtime.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

using namespace nb::literals;
namespace rp = core::mem0_response_processor;

nb::list messages_with_roles(nb::handle messages, std::initializer_list<const char*> roles) {
  nb::list out;
  for (nb::handle m : messages) {
    if (!host::is_mapping(m)) continue;
    nb::object role = m.attr("get")("role");
    for (const char* r : roles) {
      if (host::text_equals(role, r)) {
        out.append(m);
        break;
      }
    }
  }
  return out;
}

nb::object lane_messages(nb::handle scope, nb::handle messages) {
  switch (scope_kind(scope)) {
    case ScopeKind::User:
      return messages_with_roles(messages, {"user", "system"});
    case ScopeKind::Assistant:
      break;
  }
  return messages_with_roles(messages, {"assistant", "system"});
}

// The engine scopes what it reads and writes beside the memory (the memories an extraction
// weighs, the entity index entries) by these keywords, so they name the pair the stored memory
// carries: an assistant memory is stored with the two identifiers swapped. Only the agent's id
// would let an extraction weigh another agent's memories of the user, and leave entity entries
// no deletion of the memory could find.
nb::dict add_identity_fields(nb::handle scope, nb::handle user_id, nb::handle agent_id) {
  if (scope_kind(scope) == ScopeKind::User) {
    return cs::make_dict({{"user_id", user_id}, {"agent_id", agent_id}});
  }
  return cs::make_dict({{"user_id", agent_id}, {"agent_id", user_id}});
}

nb::dict add_metadata_for_scope(nb::handle scope, nb::handle agent_id, nb::handle call_metadata) {
  nb::dict out = copy_dict(call_metadata);
  if (scope_kind(scope) == ScopeKind::Assistant) out["user_id"] = agent_id;
  return out;
}

nb::object effective_add_prompt(nb::handle base_params) {
  if (host::contains(base_params, "custom_instructions")) return base_params["custom_instructions"];
  if (host::contains(base_params, "prompt")) return base_params["prompt"];
  return nb::none();
}

bool should_forward_prompt(nb::handle prompt, bool has_custom_instruction,
                           nb::handle default_instruction) {
  if (prompt.is_none()) return false;
  if (has_custom_instruction) return true;
  return !prompt.equal(default_instruction);
}

nb::object result_items(nb::handle result) {
  if (host::is_mapping(result)) {
    // A lane answering {"results": None} has no rows; it does not empty the other lanes.
    nb::object rows = result.attr("get")("results");
    return rows.is_none() ? nb::object(nb::list()) : rows;
  }
  return host::truthy(result) ? nb::borrow(result) : nb::object(nb::list());
}

nb::object build_add_params(nb::handle self, nb::handle scope, nb::handle user_id,
                            nb::handle agent_id, nb::handle base_params,
                            nb::handle call_metadata) {
  nb::dict params;
  params["messages"] = lane_messages(scope, base_params["messages"]);
  for (auto [k, v] : add_identity_fields(scope, user_id, agent_id)) params[k] = v;
  nb::dict metadata = add_metadata_for_scope(scope, agent_id, call_metadata);
  if (nb::len(metadata) > 0) params["metadata"] = metadata;
  if (host::contains(base_params, "infer")) params["infer"] = base_params["infer"];
  nb::object prompt = effective_add_prompt(base_params);
  if (should_forward_prompt(prompt, host::truthy(self.attr("_has_custom_instruction")),
                            self.attr("instruction"))) {
    params["prompt"] = prompt;
  }
  return params;
}

nb::object build_fallback_params(nb::handle user_id, nb::handle agent_id, nb::handle base_params,
                                 nb::handle call_metadata) {
  nb::list turns = messages_with_roles(base_params["messages"], {"assistant"});
  if (nb::len(turns) == 0) return nb::none();
  nb::object assistant = scope_member("ASSISTANT");
  nb::dict params = cs::make_dict({{"messages", turns}, {"infer", false}});
  for (auto [k, v] : add_identity_fields(assistant, user_id, agent_id)) params[k] = v;
  nb::dict metadata = add_metadata_for_scope(assistant, agent_id, call_metadata);
  if (nb::len(metadata) > 0) params["metadata"] = metadata;
  return params;
}

// Lanes in a fixed order, USER first; no scopes, no lanes.
std::vector<nb::object> ordered_scopes(nb::handle scopes) {
  if (scopes.is_none()) return {};
  return core::mem0_base_client::ordered_scopes(scopes);
}

bool has_own_turn(nb::handle scope, nb::handle messages) {
  const ScopeKind kind = scope_kind(scope);
  const char* role = kind == ScopeKind::User ? "user" : "assistant";
  for (nb::handle m : messages) {
    if (host::is_mapping(m) && host::text_equals(m.attr("get")("role"), role)) return true;
  }
  return false;
}

bool is_configuration_error(nb::handle error) {
  return host::isinstance(error,
                          host::cached_attr("vorn_memory.errors", "MemoryConfigurationError"));
}

host::Coro add_helper(nb::object self, nb::object user_id, nb::object agent_id,
                      nb::object base_params, nb::object metadata, nb::object scopes,
                      nb::object is_important) {
  nb::list results;
  bool stored_any = false;
  // The engine reads a failed extraction as nothing to remember: a model server's refusal of the
  // credentials is kept here and raised, on every add alike.
  mem0_sdk_vorn_inference_runtime::CredentialRefusalRecord refusals;
  // The entity entries the engine's lookups show are kept for this call's own updates of them.
  mem0_sdk_elasticsearch::EntityLookups lookups;
  for (nb::object scope : ordered_scopes(scopes)) {
    nb::object failure;
    try {
      nb::object call_metadata =
          self.attr("_build_call_metadata")(scope, user_id, agent_id, metadata);
      call_metadata =
          self.attr("important_policy").attr("enrich_metadata")(call_metadata, is_important);
      call_metadata["role"] = scope_kind(scope) == ScopeKind::User ? "user" : "assistant";
      nb::object params = self.attr("_build_sdk_add_params")(scope, user_id, agent_id,
                                                             base_params, call_metadata);
      // A lane without a turn of its own role has nothing to remember.
      if (!has_own_turn(scope, params["messages"])) continue;
      nb::object engine = self.attr("client");
      nb::object answer =
          co_await host::shielded_own_task(host::call_kw(engine.attr("add"), params));
      refusals.raise_recorded();
      // Nothing extracted from the agent's turns: keep them verbatim instead.
      if (scope_kind(scope) == ScopeKind::Assistant && host::is_mapping(answer) &&
          host::contains(answer, "results") && !host::truthy(result_items(answer))) {
        nb::object fallback = self.attr("_build_sdk_assistant_raw_fallback_params")(
            user_id, agent_id, base_params, call_metadata);
        if (!fallback.is_none()) {
          answer =
              co_await host::shielded_own_task(host::call_kw(engine.attr("add"), fallback));
          refusals.raise_recorded();
        }
      }
      if (host::truthy(answer)) {
        results.append(answer);
        stored_any = stored_any || host::truthy(result_items(answer));
      }
    } catch (...) {
      failure = cs::current_exception_object();
      // A configuration the store cannot take (vectors of another size) is the caller's to mend,
      // not a lane to skip: every lane would fail alike.
      if (!is_ordinary_error(failure) || is_configuration_error(failure) ||
          host::isinstance(failure, host::cached_attr("vorn_memory.errors", "Mem0AuthError"))) {
        throw;
      }
    }
    if (failure.is_valid()) {
      // An index gone or not the library's fails every lane alike, as an outage does.
      nb::object state = cs::is_library_error(failure)
                             ? nb::object(failure)
                             : unusable_index(self, failure, "memory.add");
      if (state.is_valid() &&
          host::isinstance(state,
                           host::cached_attr("vorn_memory.errors", "BaseMemoryProviderError"))) {
        if (cs::keep_stored_scopes(self, stored_any, scope, state)) break;
        host::raise(state);
      }
      if (store_outage(failure, "memory.add").is_valid() &&
          cs::keep_stored_scopes(self, stored_any, scope, failure)) {
        break;
      }
      raise_if_store_outage(self, failure, "memory.add");
      // The error's text may quote what the caller sent: only its kind leaves debug level.
      host::Logger logger = cs::logger_of(self);
      logger.warning("[add] Mem0 SDK add failed for scope=%s error_type=%s error_code=%s",
                     nb::str(scope), host::type_name(failure),
                     nb::getattr(failure, "code", nb::none()));
      logger.debug("[add] Mem0 SDK add failure for scope=%s: %r", nb::str(scope), failure);
    }
  }
  co_return results;
}

// ---- search and payload parsing ----------------------------------------------------------------

nb::object count_param_name(nb::handle callable) {
  return nb::str(result_count_param_name(declared_names(callable)));
}

// The engine ranks by a blend of the similarity with keyword and entity boosts, divided by the
// most the active signals could add, so once any row is boosted every row reads lower than the
// similarity its threshold was compared with. Each row reports that similarity instead; `ranks`
// keeps the blended score by id so the engine's order survives the merge of scopes.
void report_similarity(nb::handle items, nb::handle ranks) {
  if (!nb::isinstance<nb::list>(items)) return;
  for (nb::handle item : items) {
    if (!nb::isinstance<nb::dict>(item) || !host::contains(item, "score_details")) continue;
    nb::object details = item["score_details"];
    nb::del(item["score_details"]);
    if (!nb::isinstance<nb::dict>(details) || !host::contains(details, "semantic_score")) continue;
    if (host::contains(item, "id") && host::contains(item, "score")) {
      ranks[nb::str(nb::object(item["id"]))] = item["score"];
    }
    item["score"] = details["semantic_score"];
  }
}

// The chunks in the engine's order: by the blended score it ranked with, highest first, ties and
// rows it did not rank in the order they came.
nb::list in_engine_order(nb::handle chunks, const nb::dict& ranks) {
  std::vector<std::pair<double, nb::object>> rows;
  for (nb::handle chunk : chunks) {
    nb::object id = nb::getattr(chunk, "id", nb::none());
    nb::object key_text = id.is_none() ? nb::object() : nb::str(id);
    nb::object rank = key_text.is_valid() && ranks.contains(key_text)
                          ? nb::object(ranks[key_text])
                          : nb::getattr(chunk, "score", nb::none());
    double key = 0.0;
    if (!rank.is_none()) {
      key = PyFloat_AsDouble(rank.ptr());
      if (key == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        key = 0.0;
      }
    }
    rows.emplace_back(key, nb::borrow(chunk));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  nb::list out;
  for (auto& row : rows) out.append(row.second);
  return out;
}

host::Coro search_one_scope(nb::object self, nb::object scope, nb::object query,
                            nb::object user_id, nb::object agent_id, nb::object metadata,
                            nb::object threshold, nb::object top_k, nb::object rerank,
                            nb::object ranks) {
  nb::object search = self.attr("client").attr("search");
  nb::dict base_params;
  base_params["query"] = query;
  nb::object params = self.attr("_build_sdk_scope_read_params")(
      "read_callable"_a = search, "scope"_a = scope, "user_id"_a = user_id,
      "agent_id"_a = agent_id, "metadata"_a = metadata, "base_params"_a = base_params);
  if (params.is_none()) co_return nb::list();
  const DeclaredNames names = declared_names(search);
  if (!top_k.is_none()) params[nb::str(result_count_param_name(names))] = top_k;
  if (!threshold.is_none()) params["threshold"] = threshold;
  params["rerank"] = rerank;
  const bool explains = declares(names, "explain");
  if (explains) params["explain"] = true;
  nb::object result = co_await host::call_kw(search, params);
  nb::object items = result_items(result);
  if (explains) report_similarity(items, ranks);
  co_return items;
}

host::Coro important_one_scope(nb::object self, nb::object scope, nb::object user_id,
                               nb::object agent_id, nb::object important_metadata) {
  nb::object get_all = self.attr("client").attr("get_all");
  nb::object params = self.attr("_build_sdk_scope_read_params")(
      "read_callable"_a = get_all, "scope"_a = scope, "user_id"_a = user_id,
      "agent_id"_a = agent_id, "metadata"_a = important_metadata, "base_params"_a = nb::dict());
  if (params.is_none()) co_return nb::list();
  params[count_param_name(get_all)] = self.attr("_DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE");
  nb::object result = co_await host::call_kw(get_all, params);
  co_return result_items(result);
}

host::Coro gather_scope_items(nb::object scope_calls) {
  nb::tuple calls(scope_calls);
  nb::list merged;
  // One read has nothing to run beside: awaited in the caller's own task it answers and fails
  // alike, without a task of its own whose start and finish each cost the call a turn of the loop.
  if (nb::len(calls) == 1) {
    nb::object items = co_await nb::object(calls[0]);
    for (nb::handle item : items) merged.append(item);
    co_return merged;
  }
  nb::object results = co_await host::call_kw(asyncio("gather"), calls, nb::dict());
  for (nb::handle items : results) {
    for (nb::handle item : items) merged.append(item);
  }
  co_return merged;
}

void append_parsed(const rp::RetrieveParser& parser, nb::handle payload, nb::list& into) {
  parsed_safely([&] { parser.append(payload, into); });
}

nb::object safe_parse(nb::handle self, nb::handle payload) {
  nb::object chunks = nb::list();
  parsed_safely([&] {
    nb::object processor = self.attr("response_processor");
    if (!rp::retrieve_parsing_is_own(processor)) {
      chunks = processor.attr("process_retrieve_response")(payload);
      return;
    }
    // The processor's own parsing, without a host call in between.
    nb::list own;
    rp::RetrieveParser(processor).append(payload, own);
    chunks = own;
  });
  return chunks;
}

nb::list parse_all(nb::handle self, nb::handle items) {
  nb::list merged;
  if (std::optional<nb::object> processor = own_retrieve_parsing(self)) {
    const rp::RetrieveParser parser(*processor);
    for (nb::handle payload : items) append_parsed(parser, payload, merged);
    return merged;
  }
  nb::object parse = self.attr("_safe_process_retrieve_payload");
  for (nb::handle payload : items) {
    for (nb::handle c : parse(payload)) merged.append(c);
  }
  return merged;
}

nb::object parse_and_dedupe(nb::handle self, nb::handle items) {
  return host::import_attr("vorn_memory.clients.utils", "dedupe_chunks")(parse_all(self, items));
}

host::Coro chunks_from_payloads(nb::object self, nb::object items) {
  if (!host::truthy(items)) co_return nb::list();
  const long long threshold = nb::cast<long long>(self.attr("min_payloads_for_parallel_parse"));
  if (static_cast<long long>(nb::len(items)) < threshold) co_return parse_and_dedupe(self, items);
  // Large results are parsed and de-duplicated off the event loop in one worker job: a thread per
  // payload costs more in hand-offs than the parsing itself.
  nb::object job = nb::cpp_function(
      [](nb::handle client, nb::handle rows) { return parse_and_dedupe(client, rows); });
  co_return co_await to_thread(job, nb::make_tuple(self, items));
}

host::Coro search_by_query(nb::object self, nb::object query, nb::object scopes,
                           nb::object user_id, nb::object agent_id, nb::object metadata,
                           nb::object threshold, nb::object top_k, nb::object rerank) {
  check_metadata_identifiers(metadata, user_id, agent_id);
  nb::object flag = self.attr("_backend_rerank_flag")(rerank);
  nb::list calls;
  nb::dict ranks;
  for (nb::handle scope : scopes) {
    calls.append(search_one_scope(self, nb::borrow(scope), query, user_id, agent_id, metadata,
                                  threshold, top_k, flag, ranks)
                     .into_host("Mem0SDKClient._search_one_scope"));
  }
  nb::object items = co_await self.attr("_gather_scope_items")(calls);
  if (!host::truthy(items)) co_return nb::list();
  nb::object chunks = co_await self.attr("_chunks_from_retrieve_payloads_parallel")(items);
  if (nb::len(ranks) == 0) co_return chunks;
  co_return in_engine_order(chunks, ranks);
}

host::Coro get_important_memories(nb::object self, nb::object user_id, nb::object agent_id,
                                  nb::object scopes, nb::object metadata) {
  check_metadata_identifiers(metadata, user_id, agent_id);
  nb::dict important = host::truthy(metadata) ? copy_dict(metadata) : nb::dict();
  important["is_important"] = true;
  nb::list calls;
  for (nb::handle scope : scopes) {
    calls.append(important_one_scope(self, nb::borrow(scope), user_id, agent_id, important)
                     .into_host("Mem0SDKClient._important_one_scope"));
  }
  nb::object items = co_await self.attr("_gather_scope_items")(calls);
  if (!host::truthy(items)) co_return nb::list();
  co_return co_await self.attr("_chunks_from_retrieve_payloads_parallel")(items);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
