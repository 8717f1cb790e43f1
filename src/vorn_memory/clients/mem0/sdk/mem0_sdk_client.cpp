/*
 * Implements the Mem0SDKClient Python class, which drives mem0's AsyncMemory engine in-process,
 * and the module functions bound beside it. Adds run one lane per scope; searches and listings
 * turn ids, scopes, metadata and time bounds into a filter tree shaped by the parameters the
 * engine callable declares, and rows come back as chunks through the response processor. Many
 * steps call each other through Python attributes on self or the module, so the names and
 * parameter spellings bound at the end are part of the contract. _init_client stores the engine in
 * self.client before reads and writes use it, and clean-up sets it back to None.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/runtime_cleanup.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client {

// ---- plain rules -------------------------------------------------------------------------------

std::string depth_error_message() {
  // flatten_filters raises this as a ValueError; taking the number from the constant keeps the
  // text in step with the check.
  return "Filter tree exceeds maximum nesting depth (" +
         std::to_string(MAX_SDK_FILTER_TREE_DEPTH) +
         "); reduce nested AND, OR, NOT, or metadata levels.";
}

// Pairs each engine keyword with the caller id that fills it, leaving out ids the caller did not
// give. With both ids present, User yields user_id from the user and agent_id from the agent,
// while Assistant yields them swapped. The Other kind yields an empty list, which
// scope_read_params turns into "no read for this scope".
std::vector<std::pair<const char*, IdSource>> scope_identifier_keys(ScopeKind scope, bool has_user,
                                                                    bool has_agent) {
  std::vector<std::pair<const char*, IdSource>> out;
  if (scope == ScopeKind::User) {
    if (has_user) out.emplace_back("user_id", IdSource::User);
    if (has_agent) out.emplace_back("agent_id", IdSource::Agent);
  } else if (scope == ScopeKind::Assistant) {
    // Assistant memories are filed under the agent as the engine's user.
    if (has_agent) out.emplace_back("user_id", IdSource::Agent);
    if (has_user) out.emplace_back("agent_id", IdSource::User);
  }
  return out;
}

// An empty optional means the signature could not be determined, and then the answer is false for
// whatever name is asked.
bool declares(const DeclaredNames& names, const std::string& name) {
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

// True when the callable takes filters and none of the three id parameters. For example (query,
// filters, top_k) gives true, while (user_id, filters) gives false. An unknown signature also
// gives false, so the ids are then sent as keywords too.
bool read_contract_uses_filters_only(const DeclaredNames& names) {
  if (!declares(names, "filters")) return false;
  return !declares(names, "user_id") && !declares(names, "agent_id") && !declares(names, "run_id");
}

// Falls back to limit both for a callable that declares no top_k and for one whose signature is
// unknown.
const char* result_count_param_name(const DeclaredNames& names) {
  return declares(names, "top_k") ? "top_k" : "limit";
}

// Pages count from 1: page 1 of size 100 starts at row 0 and page 3 at row 200. Page 0 would give
// -100, and the clamp turns that into 0, so it reads the same rows as page 1.
long long page_offset(long long page, long long page_size) {
  return std::max(0LL, (page - 1) * page_size);
}

// Cuts count items into half-open [begin, end) ranges. For 25 items in batches of 10 the result is
// [0,10), [10,20), [20,25); a count of 0 gives no range. batch_size must be above zero, because it
// is what moves the loop forward.
std::vector<std::pair<std::size_t, std::size_t>> batch_ranges(std::size_t count,
                                                              std::size_t batch_size) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t begin = 0; begin < count; begin += batch_size) {
    // The min shortens the last range, so a caller can index with it without checking the end.
    out.emplace_back(begin, std::min(count, begin + batch_size));
  }
  return out;
}

// ---- host side ---------------------------------------------------------------------------------

namespace {

namespace cs = client_support;
namespace bd = mem0_sdk_bulk_delete;
using namespace nb::literals;
using detail::arg;
using detail::kwonly;
using detail::opt;

constexpr const char* kClass = "Mem0SDKClient";
constexpr const char* kPatches = "vorn_memory.clients.mem0.sdk.mem0_sdk_patches";
constexpr const char* kRuntime = "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_runtime";
// These two names go to knowledge::runtime_cleanup in the registration options and are published
// again by bind_constants, so code on the Python side can look up the same spelling.
constexpr const char* kCallbacksAttr = "_vorn_memory_mem0_sdk_cleanup_callbacks";
constexpr const char* kPatchedAttr = "_vorn_memory_mem0_sdk_close_patched";
constexpr const char* kSkipWarning =
    "Skipping Mem0 SDK runtime cleanup during loop.close because the loop is still running";
// Raised by formatted_page when the filter tree holds no non-empty scope id.
constexpr const char* kMissingScopeIds =
    "When 'conversation_id' is not provided (classic mode), at least one of 'user_id', "
    "'agent_id', or 'run_id' must be specified for get_all.";

// Links that extend_from_attributes follows from one runtime object to the next. bind_constants
// spells the same names out again for _RESOURCE_CHILD_ATTRS, so a change here needs one there as
// well.
const char* const kChildAttrs[] = {"llm",    "embedding_model", "lm_invoker", "lm_component",
                                   "em_invoker", "config",      "vector_store", "graph_store",
                                   "graph",  "client"};
const char* const kSequenceAttrs[] = {"fallback_lms"};
// Fields that records_from_results carries from a listed row into a memory record when the row has
// them. The list is repeated in bind_constants as _SDK_DELETE_SNAPSHOT_KEYS.
const char* const kSnapshotKeys[] = {"created_at", "actor_id", "role",
                                     "user_id",    "agent_id", "run_id"};
// Payload keys that format_list_results lifts to the top level of a row, and therefore keeps out
// of the row's metadata.
const char* const kPromotedKeys[] = {"user_id", "agent_id", "run_id", "actor_id", "role"};

nb::object builtin(const char* name) { return host::import_attr("builtins", name); }
// Helpers reached through this module object are looked up at call time, so a function replaced on
// the Python module is the one that runs. It also means that renaming a binding breaks the C++
// callers that use the name.
nb::object this_module() { return host::import(kModule); }
nb::object asyncio(const char* name) { return host::import_attr("asyncio", name); }
nb::object scope_member(const char* name) {
  return host::import_attr("vorn_memory.enums", "MemoryScope").attr(name);
}

// Positional arguments come as a tuple and keyword arguments as a dict, like fn(*args, **kwargs)
// in Python.
nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
  return support::call(fn, args, kwargs);
}
nb::object call_kw(nb::handle fn, nb::handle kwargs) { return call(fn, nb::tuple(), kwargs); }

bool is_mapping(nb::handle o) { return support::is_mapping(o); }
// inspect.isawaitable accepts coroutines and objects with __await__, so one call site can serve
// engine methods that are plain functions in one case and async in another.
bool is_awaitable(nb::handle o) {
  return host::truthy(host::import_attr("inspect", "isawaitable")(o));
}
// asyncio.CancelledError, KeyboardInterrupt and SystemExit derive from BaseException but not from
// Exception, so they answer false here. The catch blocks in this file use that to rethrow them
// instead of logging them as failures.
bool is_ordinary(nb::handle error) { return host::isinstance(error, PyExc_Exception); }
// The type check comes first so that a key or role that is not a string compares as false instead
// of failing in the cast.
bool is_text(nb::handle o, const char* text) {
  return nb::isinstance<nb::str>(o) && nb::cast<std::string>(o) == text;
}

// Compares by Python equality with the enum members. A scope equal to neither gives Other, and the
// callers each treat that case in their own way.
ScopeKind scope_kind(nb::handle scope) {
  if (scope.equal(scope_member("USER"))) return ScopeKind::User;
  if (scope.equal(scope_member("ASSISTANT"))) return ScopeKind::Assistant;
  return ScopeKind::Other;
}

// Makes a new dict, so later writes to the result leave the caller's mapping as it was. The copy
// is shallow: nested dicts and lists are still shared.
nb::dict copy_dict(nb::handle mapping) { return nb::borrow<nb::dict>(builtin("dict")(mapping)); }

// Builds asyncio.to_thread(fn, *args, **kwargs). The result is a coroutine, so fn does not start
// until the caller awaits or gathers it.
nb::object to_thread(nb::handle fn, nb::tuple args, nb::dict kwargs = nb::dict()) {
  nb::list all;
  all.append(fn);
  for (nb::handle a : args) all.append(a);
  return call(asyncio("to_thread"), nb::tuple(all), kwargs);
}

// ---- filters and read contracts ----------------------------------------------------------------

DeclaredNames declared_names(nb::handle callable) {
  std::optional<std::vector<bd::DeclaredParam>> params = bd::declared_params(callable);
  // Keeps "signature unknown" apart from "declares nothing"; declares answers false for both.
  if (!params) return std::nullopt;
  std::vector<std::string> names;
  for (const bd::DeclaredParam& p : *params) {
    // A catch-all parameter declares no name of its own.
    if (p.kind == bd::ParamKind::VarKeyword || p.kind == bd::ParamKind::VarPositional) continue;
    names.push_back(p.name);
  }
  return names;
}

// The match is exact, so lower-case "and", "or" and "not" are ordinary field names here.
bool is_logical_key(nb::handle key) {
  return is_text(key, "AND") || is_text(key, "OR") || is_text(key, "NOT");
}

// Rewrites a filter tree so that fields under metadata sit directly beside the other fields, as in
// {"AND": [{"metadata": {"role": "user"}}]} becoming {"AND": [{"role": "user"}]}. A new dict is
// built and the input is not written to. Items of a logical list and metadata mappings both add
// one to depth, so the limit covers the two kinds of nesting together.
nb::dict flatten_filters(nb::handle filters, int depth) {
  // Checked on entry, before the node is walked, so a tree that is too deep ends in a ValueError
  // instead of using up the C++ stack.
  if (depth > MAX_SDK_FILTER_TREE_DEPTH) support::raise_value_error(depth_error_message().c_str());
  nb::dict out;
  for (nb::handle item : filters.attr("items")()) {
    nb::object key = item[0], value = item[1];
    // Only a list is descended into. A logical key with another kind of value, such as a single
    // mapping under NOT, reaches the last branch and is copied as it is.
    if (is_logical_key(key) && PyList_Check(value.ptr())) {
      nb::list rebuilt;
      for (nb::handle v : value) {
        // List items that are not mappings are kept unchanged and in their place.
        rebuilt.append(is_mapping(v) ? nb::object(flatten_filters(v, depth + 1)) : nb::borrow(v));
      }
      out[key] = rebuilt;
    } else if (is_text(key, "metadata") && is_mapping(value)) {
      // The recursion also removes metadata inside metadata: {"metadata": {"metadata": {"a": 1}}}
      // ends as {"a": 1}.
      nb::dict nested = flatten_filters(value, depth + 1);
      // When a lifted field has the name of a sibling, the one that comes later in iteration order
      // wins.
      for (auto [k, v] : nested) out[k] = v;
    } else {
      out[key] = value;
    }
  }
  return out;
}

nb::object to_sdk_filters(nb::handle filters) {
  // A None or empty filter comes back as the same object, so callers can still tell None from a
  // tree and skip the read.
  if (!host::truthy(filters)) return nb::borrow(filters);
  return flatten_filters(filters, 0);
}

// Searches the whole tree, including lists under AND, OR and NOT, for a user_id, agent_id or
// run_id with a non-empty value. {"OR": [{"user_id": "u1"}]} counts, while {"user_id": ""} does
// not.
bool tree_contains_scope_ids(nb::handle filters) {
  if (is_mapping(filters)) {
    for (nb::handle item : filters.attr("items")()) {
      nb::handle key = item[0], value = item[1];
      // An empty id does not end the search; its siblings are still looked at.
      if ((is_text(key, "user_id") || is_text(key, "agent_id") || is_text(key, "run_id")) &&
          host::truthy(value))
        return true;
      if (tree_contains_scope_ids(value)) return true;
    }
    return false;
  }
  if (PyList_Check(filters.ptr()) || PyTuple_Check(filters.ptr())) {
    for (nb::handle v : filters) {
      if (tree_contains_scope_ids(v)) return true;
    }
  }
  return false;
}

// An AND item is redundant when it is a one-entry mapping that equals a promoted id. With sdk_ids
// {"user_id": "u1"}, the item {"user_id": "u1"} is redundant, but {"user_id": "u2"} and
// {"user_id": "u1", "role": "user"} are kept, since dropping them would change what the filter
// matches.
bool is_redundant_root_item(nb::handle item, nb::handle sdk_ids) {
  if (!PyDict_Check(item.ptr()) && !is_mapping(item)) return false;
  if (nb::len(item) != 1) return false;
  // There is exactly one entry at this point, so the first pass decides the answer.
  for (nb::handle entry : item.attr("items")()) {
    nb::handle key = entry[0];
    if (!cs::has_key(sdk_ids, key)) return false;
    return nb::object(sdk_ids[key]).equal(entry[1]);
  }
  return false;
}

// Copies the entries beside AND, so with_root_scope_ids can put them back after it has rebuilt the
// AND list.
nb::dict without_and_branch(nb::handle filters) {
  nb::dict out;
  for (nb::handle item : filters.attr("items")()) {
    if (!is_text(item[0], "AND")) out[item[0]] = item[1];
  }
  return out;
}

nb::list remaining_and_items(nb::handle and_items, nb::handle sdk_ids) {
  nb::list out;
  for (nb::handle item : and_items) {
    if (!is_redundant_root_item(item, sdk_ids)) out.append(item);
  }
  return out;
}

// Moves the scope ids to the root for engine reads that take them only through filters. With ids
// {"user_id": "u1"}, the tree {"AND": [{"user_id": "u1"}, {"role": "user"}]} becomes {"user_id":
// "u1", "AND": [{"role": "user"}]}. The input tree and the ids are both left unchanged.
nb::dict with_root_scope_ids(nb::handle filters, nb::handle sdk_ids) {
  nb::object and_items = filters.attr("get")("AND");
  nb::dict merged = copy_dict(sdk_ids);
  if (PyList_Check(and_items.ptr())) {
    nb::list remaining = remaining_and_items(and_items, sdk_ids);
    // When the promoted ids were the whole AND list, the key is left out instead of being sent
    // with an empty list.
    if (nb::len(remaining) > 0) merged["AND"] = remaining;
    // Written after the ids, so a root entry with the same key replaces the promoted value.
    for (auto [k, v] : without_and_branch(filters)) merged[k] = v;
    return merged;
  }
  // Without an AND list there is nothing to thin out; the tree's own entries are laid over the
  // ids.
  for (nb::handle item : filters.attr("items")()) merged[item[0]] = item[1];
  return merged;
}

// Turns the key and source pairs of scope_identifier_keys into a dict with the real values. Ids
// are tested by truth value, so an empty string counts as not given.
nb::dict scope_query_params(nb::handle scope, nb::handle user_id, nb::handle agent_id) {
  nb::dict out;
  for (const auto& [key, source] :
       scope_identifier_keys(scope_kind(scope), host::truthy(user_id), host::truthy(agent_id))) {
    out[key] = source == IdSource::User ? user_id : agent_id;
  }
  return out;
}

// Builds a filter that matches when either the creation time or the update time lies in the range,
// both ends included. With both bounds each field gives {"AND": [{field: {"gte": start}}, {field:
// {"lte": end}}]}; with a start alone the result is {"OR": [{"created_at": {"gte": start}},
// {"updated_at": {"gte": start}}]}.
nb::object timestamp_range_filter(nb::handle start, nb::handle end) {
  const bool has_start = host::truthy(start), has_end = host::truthy(end);
  // None tells the caller to add no time clause.
  if (!has_start && !has_end) return nb::none();
  nb::list branches;
  for (const char* field : {"created_at", "updated_at"}) {
    nb::list clauses;
    if (has_start) clauses.append(cs::make_dict({{field, cs::make_dict({{"gte", start}})}}));
    if (has_end) clauses.append(cs::make_dict({{field, cs::make_dict({{"lte", end}})}}));
    // A single bound stands alone; an AND is built only when there are two clauses to join.
    branches.append(nb::len(clauses) == 1 ? nb::object(clauses[0])
                                          : nb::object(cs::make_dict({{"AND", clauses}})));
  }
  return cs::make_dict({{"OR", branches}});
}

nb::object scope_filters(nb::handle self, nb::handle scope, nb::handle user_id,
                         nb::handle agent_id, nb::handle metadata, nb::handle app_id) {
  // Everything joins one AND list: ids, role, direction, app id, metadata and time range. For the
  // USER scope with user "u", agent "a" and app "x", the flattened clauses are user_id u, agent_id
  // a, role user, source u, target a and app_id x.
  nb::list clauses;
  for (auto [k, v] : scope_query_params(scope, user_id, agent_id)) {
    nb::dict clause;
    clause[k] = v;
    clauses.append(clause);
  }
  // Scopes other than USER read as "assistant" here, the same split add_helper uses when it writes
  // the role, so the two must change together.
  const bool is_user = scope_kind(scope) == ScopeKind::User;
  auto meta_clause = [](const char* key, nb::handle value) {
    return cs::make_dict({{"metadata", cs::make_dict({{key, value}})}});
  };
  clauses.append(meta_clause("role", nb::str(is_user ? "user" : "assistant")));
  // The direction needs both parties. The speaker is the source: in the USER scope the user speaks
  // to the agent, and otherwise source and target trade places.
  if (host::truthy(user_id) && host::truthy(agent_id)) {
    clauses.append(meta_clause("source", is_user ? user_id : agent_id));
    clauses.append(meta_clause("target", is_user ? agent_id : user_id));
  }
  if (host::truthy(app_id)) clauses.append(cs::make_dict({{"app_id", app_id}}));
  if (host::truthy(metadata) && is_mapping(metadata)) {
    // The time bounds are taken out of the metadata first, because they describe a range and not a
    // value to match. The loop below skips start_time and end_time for the same reason.
    nb::object bounds = self.attr("filter_builder").attr("extract_time_range")(metadata);
    nb::object start = bounds[0], end = bounds[1];
    for (nb::handle item : metadata.attr("items")()) {
      if (is_text(item[0], "start_time") || is_text(item[0], "end_time")) continue;
      // Each metadata key gets a clause of its own. In one shared dict, a caller's key such as
      // role would replace the clause built above instead of being required as well.
      nb::dict inner;
      inner[item[0]] = item[1];
      clauses.append(cs::make_dict({{"metadata", inner}}));
    }
    nb::object range = timestamp_range_filter(start, end);
    if (!range.is_none()) clauses.append(range);
  }
  // Flattening removes the metadata wrappers used above. The role clause is present in every case,
  // so the AND list is not empty and the result is a real tree.
  return to_sdk_filters(cs::make_dict({{"AND", clauses}}));
}

nb::object scope_read_params(nb::handle self, nb::handle read_callable, nb::handle scope,
                             nb::handle user_id, nb::handle agent_id, nb::handle metadata,
                             nb::handle base_params) {
  // The ids are asked for through self, so an override of _build_sdk_query_params on the Python
  // side is respected.
  nb::object sdk_ids = self.attr("_build_sdk_query_params")("scope"_a = scope, "user_id"_a = user_id,
                                                          "agent_id"_a = agent_id);
  // Without an id the scope has nothing to limit the read. Both callers take None as "return an
  // empty list" and do not call the engine.
  if (nb::len(sdk_ids) == 0) return nb::none();
  nb::dict params = copy_dict(base_params);
  // A read that declares id parameters gets the ids as keywords and also inside the filter's AND
  // list. A read that takes only filters gets them through the tree alone, since it declares no
  // such keywords.
  if (!read_contract_uses_filters_only(declared_names(read_callable))) {
    for (nb::handle item : sdk_ids.attr("items")()) params[item[0]] = item[1];
  }
  nb::object payload = self.attr("_build_sdk_scope_filters")(
      "scope"_a = scope, "user_id"_a = user_id, "agent_id"_a = agent_id, "metadata"_a = metadata,
      "app_id"_a = self.attr("app_id"));
  // Runs after the tree is built, because with_root_scope_ids compares the finished AND items with
  // the promoted ids.
  if (read_contract_uses_filters_only(declared_names(read_callable))) {
    payload = with_root_scope_ids(payload, sdk_ids);
  }
  // Written last, so a filters entry in base_params is replaced.
  params["filters"] = payload;
  return params;
}

// ---- add lanes ---------------------------------------------------------------------------------

nb::list messages_with_roles(nb::handle messages, std::initializer_list<const char*> roles) {
  nb::list out;
  for (nb::handle m : messages) {
    // Messages that are not mappings have no role to test and are left out of the lane.
    if (!is_mapping(m)) continue;
    nb::object role = m.attr("get")("role");
    for (const char* r : roles) {
      if (is_text(role, r)) {
        out.append(m);
        // One match is enough; without the break, a role listed twice would add the same message
        // twice.
        break;
      }
    }
  }
  return out;
}

// System turns go into both lanes, so each extraction sees them as context. A scope that is
// neither USER nor ASSISTANT gets the messages unfiltered.
nb::object lane_messages(nb::handle scope, nb::handle messages) {
  switch (scope_kind(scope)) {
    case ScopeKind::User:
      return messages_with_roles(messages, {"user", "system"});
    case ScopeKind::Assistant:
      return messages_with_roles(messages, {"assistant", "system"});
    default:
      return nb::borrow(messages);
  }
}

// The USER lane names both ids as they are. Other lanes put the user's id under agent_id, and
// add_metadata_for_scope stores the agent's id under user_id. With user "u" and agent "a", an
// assistant memory carries user_id "a" and agent_id "u", the pair scope_identifier_keys asks for
// when reading.
nb::dict add_identity_fields(nb::handle scope, nb::handle user_id, nb::handle agent_id) {
  if (scope_kind(scope) == ScopeKind::User) {
    return cs::make_dict({{"user_id", user_id}, {"agent_id", agent_id}});
  }
  return cs::make_dict({{"agent_id", user_id}});
}

// Works on a copy, so the swapped user_id of the assistant lane does not reach the caller's
// metadata or the next lane.
nb::dict add_metadata_for_scope(nb::handle scope, nb::handle agent_id, nb::handle call_metadata) {
  nb::dict out = copy_dict(call_metadata);
  if (scope_kind(scope) == ScopeKind::Assistant) out["user_id"] = agent_id;
  return out;
}

// custom_instructions is looked at first and wins when the add carries both keys.
nb::object effective_add_prompt(nb::handle base_params) {
  if (cs::has_key(base_params, "custom_instructions")) return base_params["custom_instructions"];
  if (cs::has_key(base_params, "prompt")) return base_params["prompt"];
  return nb::none();
}

// A prompt is sent when the client was built with its own instruction, or when the prompt differs
// from the client's instruction. No prompt, or one that only repeats that default, is left out of
// the call.
bool should_forward_prompt(nb::handle prompt, bool has_custom_instruction,
                           nb::handle default_instruction) {
  if (prompt.is_none()) return false;
  if (has_custom_instruction) return true;
  return !prompt.equal(default_instruction);
}

// Evens out the shapes an engine answer can take: {"results": [...]} gives the inner value, a
// mapping without that key gives an empty list, a non-empty list is returned as it is, and None
// gives an empty list. Callers can therefore loop over the result without checking it.
nb::object result_items(nb::handle result) {
  if (is_mapping(result)) {
    if (cs::has_key(result, "results")) return result["results"];
    return nb::list();
  }
  return host::truthy(result) ? nb::borrow(result) : nb::object(nb::list());
}

// Collects the keywords for one engine add. Optional entries are set only when there is something
// to say, so the engine's own defaults apply to the rest.
nb::object build_add_params(nb::handle self, nb::handle scope, nb::handle user_id,
                            nb::handle agent_id, nb::handle base_params,
                            nb::handle call_metadata) {
  nb::dict params;
  params["messages"] = lane_messages(scope, base_params["messages"]);
  for (auto [k, v] : add_identity_fields(scope, user_id, agent_id)) params[k] = v;
  nb::dict metadata = add_metadata_for_scope(scope, agent_id, call_metadata);
  if (nb::len(metadata) > 0) params["metadata"] = metadata;
  // infer is passed on only if the caller set it.
  if (cs::has_key(base_params, "infer")) params["infer"] = base_params["infer"];
  nb::object prompt = effective_add_prompt(base_params);
  if (should_forward_prompt(prompt, host::truthy(self.attr("_has_custom_instruction")),
                            self.attr("instruction"))) {
    params["prompt"] = prompt;
  }
  return params;
}

// Builds the second add for an assistant lane from which the engine extracted nothing. infer=False
// makes mem0 store the messages as they are instead of running extraction on them.
nb::object build_fallback_params(nb::handle user_id, nb::handle agent_id, nb::handle base_params,
                                 nb::handle call_metadata) {
  // Takes assistant turns only, without the system turns that lane_messages includes, because
  // these messages are stored word for word. None means there is nothing to keep, and no second
  // add is made.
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

// Runs the lanes one after the other, each in its own try block. A lane that fails with an
// ordinary exception is logged and skipped, so the answers of the other lanes still reach the
// caller.
host::Coro add_helper(nb::object self, nb::object user_id, nb::object agent_id,
                      nb::object base_params, nb::object metadata, nb::object scopes,
                      nb::object is_important) {
  nb::list results;
  for (nb::object scope : ordered_scopes(scopes)) {
    nb::object failure;
    try {
      nb::object call_metadata =
          self.attr("_build_call_metadata")(scope, user_id, agent_id, metadata);
      call_metadata =
          self.attr("important_policy").attr("enrich_metadata")(call_metadata, is_important);
      // Set after the metadata is built and enriched, so it replaces a role the caller supplied.
      // scope_filters requires exactly these two values when reading; a different one would hide
      // the memory from searches.
      call_metadata["role"] = scope_kind(scope) == ScopeKind::User ? "user" : "assistant";
      nb::object params = self.attr("_build_sdk_add_params")(scope, user_id, agent_id,
                                                             base_params, call_metadata);
      nb::object engine = self.attr("client");
      nb::object answer = co_await call_kw(engine.attr("add"), params);
      // Nothing extracted from the agent's turns: keep them verbatim instead.
      if (scope_kind(scope) == ScopeKind::Assistant && is_mapping(answer) &&
          cs::has_key(answer, "results") && !host::truthy(result_items(answer))) {
        // Only an answer that has a results key with nothing in it leads here; an answer of
        // another shape is kept. If the fallback is None, the first answer stands.
        nb::object fallback = self.attr("_build_sdk_assistant_raw_fallback_params")(
            user_id, agent_id, base_params, call_metadata);
        if (!fallback.is_none()) answer = co_await call_kw(engine.attr("add"), fallback);
      }
      // This drops None and empty answers. {"results": []} is a dict with one key, so it counts as
      // true and is still added.
      if (host::truthy(answer)) results.append(answer);
    } catch (...) {
      failure = cs::current_exception_object();
      // Cancellation leaves the whole helper here; the remaining lanes do not run.
      if (!is_ordinary(failure)) throw;
    }
    if (failure.is_valid()) {
      cs::logger_of(self).warning("[add] Mem0 SDK add failed for scope=%s (%s): %r",
                                  nb::str(scope), cs::type_name(failure), failure);
    }
  }
  co_return results;
}

// ---- search and payload parsing ----------------------------------------------------------------

nb::object count_param_name(nb::handle callable) {
  // The name goes back as a Python string so that it can be used directly as a keyword key.
  return nb::str(result_count_param_name(declared_names(callable)));
}

host::Coro search_one_scope(nb::object self, nb::object scope, nb::object query,
                            nb::object user_id, nb::object agent_id, nb::object metadata,
                            nb::object threshold, nb::object top_k, nb::object rerank) {
  // The bound method is fetched once and used for both the signature check and the call, so the
  // arguments always fit the callable that receives them.
  nb::object search = self.attr("client").attr("search");
  nb::dict base_params;
  base_params["query"] = query;
  nb::object params = self.attr("_build_sdk_scope_read_params")(
      "read_callable"_a = search, "scope"_a = scope, "user_id"_a = user_id,
      "agent_id"_a = agent_id, "metadata"_a = metadata, "base_params"_a = base_params);
  // No usable id for this scope, so the engine is not called and the scope adds no rows.
  if (params.is_none()) co_return nb::list();
  // With None the count is left out, and the engine's default applies.
  if (!top_k.is_none()) params[count_param_name(search)] = top_k;
  if (!threshold.is_none()) params["threshold"] = threshold;
  // Sent on every search, also when false, so the engine's own default for reranking does not come
  // into play.
  params["rerank"] = rerank;
  nb::object result = co_await call_kw(search, params);
  co_return result_items(result);
}

host::Coro important_one_scope(nb::object self, nb::object scope, nb::object user_id,
                               nb::object agent_id, nb::object important_metadata) {
  // Uses get_all and not search, because there is no query: the metadata filter alone picks the
  // rows.
  nb::object get_all = self.attr("client").attr("get_all");
  nb::object params = self.attr("_build_sdk_scope_read_params")(
      "read_callable"_a = get_all, "scope"_a = scope, "user_id"_a = user_id,
      "agent_id"_a = agent_id, "metadata"_a = important_metadata, "base_params"_a = nb::dict());
  if (params.is_none()) co_return nb::list();
  // One page is read and there is no loop, so this attribute is the most that one scope can ask
  // for.
  params[count_param_name(get_all)] = self.attr("_DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE");
  nb::object result = co_await call_kw(get_all, params);
  co_return result_items(result);
}

host::Coro gather_scope_items(nb::object scope_calls) {
  // asyncio.gather returns results in the order of its arguments, so the merged rows follow the
  // order of the scopes and not the order in which they finish. return_exceptions is not set, so
  // the first failing scope fails the whole read.
  nb::object results = co_await call(asyncio("gather"), nb::tuple(scope_calls), nb::dict());
  nb::list merged;
  for (nb::handle items : results) {
    for (nb::handle item : items) merged.append(item);
  }
  co_return merged;
}

// Turns rows into chunks, either in place or on worker threads, and removes duplicates from the
// merged list. Both paths keep the order of the payloads, so the threshold changes where the work
// runs and not what comes out.
host::Coro chunks_from_payloads(nb::object self, nb::object items) {
  if (!host::truthy(items)) co_return nb::list();
  nb::list merged;
  // This method gives an empty list for a payload it cannot parse, so one bad row does not lose
  // the others.
  nb::object parse = self.attr("_safe_process_retrieve_payload");
  const long long threshold = nb::cast<long long>(self.attr("min_payloads_for_parallel_parse"));
  // Below the threshold the rows are parsed in a plain loop. With a threshold of 5, four rows stay
  // on the event loop and five go to threads. The constructor refuses values below 1.
  if (static_cast<long long>(nb::len(items)) < threshold) {
    for (nb::handle payload : items) {
      for (nb::handle c : parse(payload)) merged.append(c);
    }
  } else {
    // Large results are parsed off the event loop, one job per payload, in payload order.
    nb::list jobs;
    // The parse method can run on several threads at once here, so whatever the response processor
    // does for one payload must not depend on another being finished.
    for (nb::handle payload : items) jobs.append(to_thread(parse, nb::make_tuple(payload)));
    nb::object parsed = co_await call(asyncio("gather"), nb::tuple(jobs), nb::dict());
    for (nb::handle chunks : parsed) {
      for (nb::handle c : chunks) merged.append(c);
    }
  }
  // Done after the merge, because the same memory can come back from more than one scope.
  co_return host::import_attr("vorn_memory.clients.utils", "dedupe_chunks")(merged);
}

host::Coro search_by_query(nb::object self, nb::object query, nb::object scopes,
                           nb::object user_id, nb::object agent_id, nb::object metadata,
                           nb::object threshold, nb::object top_k, nb::object rerank) {
  // Worked out once, so the scopes of one search all use the same setting.
  nb::object flag = self.attr("_backend_rerank_flag")(rerank);
  nb::list calls;
  for (nb::handle scope : scopes) {
    // into_host wraps the C++ coroutine as a Python awaitable, which asyncio.gather needs. The
    // text is the name given to that awaitable.
    calls.append(search_one_scope(self, nb::borrow(scope), query, user_id, agent_id, metadata,
                                  threshold, top_k, flag)
                     .into_host("Mem0SDKClient._search_one_scope"));
  }
  nb::object items = co_await self.attr("_gather_scope_items")(calls);
  // Stops before the parser is called when no scope returned a row.
  if (!host::truthy(items)) co_return nb::list();
  co_return co_await self.attr("_chunks_from_retrieve_payloads_parallel")(items);
}

host::Coro get_important_memories(nb::object self, nb::object user_id, nb::object agent_id,
                                  nb::object scopes, nb::object metadata) {
  // Copied because the next step writes to it; the caller's metadata must not gain an is_important
  // key.
  nb::dict important = host::truthy(metadata) ? copy_dict(metadata) : nb::dict();
  // Set after the copy, so it replaces a caller's value. scope_filters later turns it into an
  // ordinary metadata clause.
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

// ---- listing -----------------------------------------------------------------------------------

nb::object format_list_results(nb::handle result) {
  nb::object rows = nb::borrow(result);
  // Unwraps one level when the store answers with rows inside an outer sequence: ([r1, r2], None)
  // becomes [r1, r2], while a flat [r1, r2] stays as it is.
  if ((PyList_Check(result.ptr()) || PyTuple_Check(result.ptr())) && nb::len(result) > 0) {
    nb::object first = result[0];
    if (PyList_Check(first.ptr()) || PyTuple_Check(first.ptr())) rows = first;
  }
  nb::object item_cls = host::import_attr("mem0.configs.base", "MemoryItem");
  nb::object normalize = mem0_sdk_patches::timestamp_normaliser();
  // Payload keys that get a place of their own in the row. What is not listed here, or added from
  // kPromotedKeys, ends up under metadata.
  std::set<std::string> core = {"data", "hash", "created_at", "updated_at", "id"};
  for (const char* k : kPromotedKeys) core.insert(k);
  nb::list out;
  for (nb::handle row : rows) {
    nb::object payload = row.attr("payload");
    nb::object get = payload.attr("get");
    // A row must have id and payload attributes. Missing payload text becomes an empty string, and
    // the other fields read here become None or what the normaliser makes of None.
    nb::dict kw = cs::make_dict({{"id", row.attr("id")},
                                 {"memory", get("data", "")},
                                 {"hash", get("hash")},
                                 {"created_at", normalize(get("created_at"))},
                                 {"updated_at", normalize(get("updated_at"))}});
    nb::object item = call_kw(item_cls, kw);
    nb::dict formatted = nb::borrow<nb::dict>(item.attr("model_dump")());
    // The key is removed from the dumped model, so listed rows carry no score entry.
    if (cs::has_key(formatted, "score")) formatted.attr("pop")("score");
    for (const char* k : kPromotedKeys) {
      // Copied only if the payload has the key, so a missing id does not show up as an extra None.
      if (cs::has_key(payload, k)) formatted[k] = payload[k];
    }
    nb::dict extra;
    for (nb::handle entry : payload.attr("items")()) {
      // For the payload {"data": "likes tea", "user_id": "u1", "topic": "food"}, the text goes to
      // memory, user_id to the top level, and metadata becomes {"topic": "food"}.
      if (!core.count(nb::cast<std::string>(nb::str(entry[0])))) extra[entry[0]] = entry[1];
    }
    // Without extra keys, the metadata value dumped by the model stays as it is.
    if (nb::len(extra) > 0) formatted["metadata"] = extra;
    out.append(formatted);
  }
  return out;
}

// Reshapes listed rows into memory records: id becomes memory_id and memory becomes content.
// all_memories_in_scope uses it for each page.
nb::object records_from_results(nb::handle results) {
  nb::list out;
  for (nb::handle row : results) {
    nb::object get = row.attr("get");
    nb::object metadata = get("metadata");
    nb::dict record = cs::make_dict({{"memory_id", get("id")}, {"content", get("memory")}});
    // The metadata is copied, so changing a record does not change the row it came from. A missing
    // or non-mapping value becomes an empty dict.
    record["metadata"] = is_mapping(metadata) ? nb::object(copy_dict(metadata)) : nb::dict();
    for (const char* k : kSnapshotKeys) {
      if (cs::has_key(row, k)) record[k] = row[k];
    }
    out.append(record);
  }
  return out;
}

// Reads one window of rows straight from the engine's vector store. The store method's signature
// decides who does the skipping: the store, if it declares offset, or the slice at the end.
host::Coro formatted_page(nb::object self, nb::object filters, nb::object limit,
                          nb::object offset) {
  nb::object tree = host::truthy(filters) ? filters : nb::object(nb::dict());
  // Refuses a tree that names no owner before the store is called, since such a listing would not
  // be tied to a user, agent or run.
  if (!tree_contains_scope_ids(tree)) support::raise_value_error(kMissingScopeIds);
  nb::object list_fn = self.attr("client").attr("vector_store").attr("list");
  DeclaredNames names = declared_names(list_fn);
  const char* count = result_count_param_name(names);
  if (declares(names, "offset")) {
    nb::dict kw;
    kw["filters"] = tree;
    kw[count] = limit;
    kw["offset"] = offset;
    // The store's list method is called as a plain function on a worker thread, so a slow store
    // does not block the event loop.
    nb::object raw = co_await to_thread(list_fn, nb::tuple(), kw);
    co_return format_list_results(raw);
  }
  // A store that cannot skip rows is asked for everything up to the window, which is then cut.
  const long long start = nb::cast<long long>(offset), size = nb::cast<long long>(limit);
  nb::dict kw;
  kw["filters"] = tree;
  // For offset 200 and limit 100 this asks for 300 rows, and the slice keeps rows 200 to 299. The
  // cost therefore grows with the page number.
  kw[count] = start + size;
  nb::object raw = co_await to_thread(list_fn, nb::tuple(), kw);
  nb::object rows = format_list_results(raw);
  // Slicing stops at the end of the rows: if the store holds 250, the same window gives 50 rows,
  // and if it holds 150 it gives none.
  PyObject* window = PySequence_GetSlice(rows.ptr(), start, start + size);
  // A null result means that a Python exception is already set; it is passed on as a C++
  // exception.
  if (!window) throw nb::python_error();
  co_return nb::steal(window);
}

nb::object listing_filters(nb::handle self, nb::handle user_id, nb::handle agent_id,
                           nb::handle scopes, nb::handle metadata, nb::handle keywords,
                           bool with_keywords) {
  // Shared by the paged listing and the full walk, so both select the same memories for the same
  // arguments.
  nb::dict kw = cs::make_dict({{"user_id", user_id},
                               {"agent_id", agent_id},
                               {"scopes", scopes},
                               {"metadata", metadata},
                               {"app_id", self.attr("app_id")}});
  // Only list_body passes keywords. For the full walk the argument is left out, not sent as None.
  if (with_keywords) kw["keywords"] = keywords;
  return call_kw(self.attr("filter_builder").attr("build_search_filters"), kw);
}

host::Coro all_memories_in_scope(nb::object self, nb::object user_id, nb::object agent_id,
                                 nb::object scopes, nb::object metadata) {
  // Built once before the loop, so the pages of one walk all use the same filter.
  nb::object tree = self.attr("_to_sdk_filters")(
      listing_filters(self, user_id, agent_id, scopes, metadata, nb::none(), false));
  if (tree.is_none()) co_return nb::list();
  nb::list records;
  // The walk stops on a page without rows, a short page, or - against a store that ignores the
  // offset - a page that brings nothing new.
  core::mem0_base_client::ScopeWalk walk(SCOPE_ENUMERATION_PAGE_SIZE,
                                         core::mem0_base_client::MAX_SCOPE_PAGES);
  long long offset = 0;
  while (true) {
    // The ids travel along, but the store is filtered by the tree alone.
    nb::object rows = co_await self.attr("_get_formatted_memories_page")(
        user_id, agent_id, tree, SCOPE_ENUMERATION_PAGE_SIZE, offset);
    nb::object page = records_from_results(rows);
    // accept_page is handed records, and nothing else in this loop adds to the list that is
    // returned. The walk object carries its state from page to page, including the page limit it
    // was created with.
    if (core::mem0_base_client::accept_page(walk, self, page, records) !=
        core::mem0_base_client::PageOutcome::Continue) {
      break;
    }
    // Moves by the full page size. A shorter page has already ended the walk, so this does not
    // skip rows.
    offset += SCOPE_ENUMERATION_PAGE_SIZE;
  }
  co_return records;
}

nb::object scope_set(std::initializer_list<const char*> members) {
  nb::set s;
  for (const char* m : members) s.add(scope_member(m));
  return s;
}

host::Coro list_body(nb::object self, nb::object user_id, nb::object agent_id, nb::object scopes,
                     nb::object metadata, nb::object keywords, nb::object page,
                     nb::object page_size) {
  // Built before the await: initializer lists inside a co_await expression trip GCC.
  nb::object log_kwargs =
      cs::make_dict({{"page", page}, {"page_size", page_size}, {"keywords", keywords}});
  nb::object operation = core::mem0_base_client::scoped_params(
      "list_memories", user_id, agent_id, scopes, scope_set({"USER"}), log_kwargs);
  nb::object resolved = co_await self.attr("_prepare_scoped_operation")(operation);
  // None from the preparation step ends the listing with an empty result, before a filter is built
  // or the store is read.
  if (resolved.is_none()) co_return nb::list();
  nb::object tree;
  bool invalid = false;
  try {
    tree = listing_filters(self, user_id, agent_id, resolved, metadata, keywords, true);
  } catch (nb::python_error& e) {
    // Only a ValueError from the filter builder becomes an empty list here. Other errors go up to
    // contained, which hands them to _handle_error.
    if (!e.matches(PyExc_ValueError)) throw;
    // The builder's message quotes the caller's time texts; only the kind is logged.
    cs::logger_of(self).error("memory_filter_validation_failed error_type=%s",
                              cs::type_name(e.value()));
    invalid = true;
  }
  if (invalid) co_return nb::list();
  tree = self.attr("_to_sdk_filters")(tree);
  if (tree.is_none()) co_return nb::list();
  // With page 2 and page_size 100 the offset is 100. Both values must convert to integers; a
  // failed cast leaves through contained like other errors.
  const long long offset = page_offset(nb::cast<long long>(page), nb::cast<long long>(page_size));
  nb::object rows =
      co_await self.attr("_get_formatted_memories_page")(user_id, agent_id, tree, page_size, offset);
  // An empty page returns here, before the parse, the sort and the success log.
  if (!host::truthy(rows)) co_return nb::list();
  nb::object chunks = co_await self.attr("_chunks_from_retrieve_payloads_parallel")(rows);
  // Sorting happens after the store has cut the page, so important memories come first within this
  // page and not across the whole listing.
  nb::object ordered = self.attr("important_policy").attr("sort_chunks_by_importance")(chunks);
  self.attr("_log_method_success")("list_memories");
  co_return ordered;
}

// Every ordinary error of the operation gives the contained result; cancellation passes.
host::Coro contained(nb::object self, const char* method, nb::object fallback, host::Coro body) {
  nb::object failure;
  try {
    nb::object result = co_await std::move(body);
    co_return result;
  } catch (...) {
    failure = cs::current_exception_object();
    // Goes on as cancellation; _handle_error does not see it.
    if (!is_ordinary(failure)) throw;
  }
  // What _handle_error returns becomes the result of the operation; it gets the caller's fallback,
  // an empty list or None depending on the method.
  co_return self.attr("_handle_error")(method, failure, fallback);
}

// ---- update ------------------------------------------------------------------------------------

nb::object flatten_mem0_metadata(nb::handle metadata) {
  // Lifts the entries of an inner metadata mapping to the outer level, where they replace outer
  // entries of the same name: {"topic": "food", "metadata": {"topic": "tea", "x": 1}} gives
  // {"topic": "tea", "x": 1}. Input that is not a mapping gives an empty dict, and deeper levels
  // are not unfolded.
  if (!is_mapping(metadata)) return nb::dict();
  nb::dict out = copy_dict(metadata);
  nb::object nested = out.attr("get")("metadata");
  if (is_mapping(nested)) {
    // Removed before the inner entries are copied; otherwise an inner key that is itself called
    // metadata would be deleted again.
    out.attr("pop")("metadata");
    for (nb::handle item : nested.attr("items")()) out[item[0]] = item[1];
  } else if (nested.is_none() && cs::has_key(out, "metadata")) {
    // A metadata key holding None carries nothing and is dropped. Another non-mapping value stays
    // where it is.
    out.attr("pop")("metadata");
  }
  return out;
}

// Layers the new metadata over the stored one: stored values first, then the caller's, then the
// importance mark. The result is the full set and not only the changes, so keys the caller did not
// mention are kept.
nb::object merge_update_metadata(nb::handle self, nb::handle existing, nb::handle metadata,
                                  nb::handle is_important) {
  nb::object stored = existing.attr("get")("metadata");
  nb::object merged = flatten_mem0_metadata(host::truthy(stored) ? stored : nb::object(nb::dict()));
  if (host::truthy(metadata)) {
    for (nb::handle item : metadata.attr("items")()) merged[item[0]] = item[1];
  }
  // None means the caller said nothing about importance, so the stored mark stays. False is a real
  // value and is applied.
  if (!is_important.is_none()) {
    merged = self.attr("important_policy").attr("update_important_metadata")(merged, is_important);
  }
  return merged;
}

// Returns a pair of the text to write and a flag that says whether to go on. update_body stops
// when the flag is false.
host::Coro resolve_update_data(nb::object self, nb::object memory_id, nb::object new_content) {
  // None and the empty string both mean "keep the current text", as in an update that changes only
  // metadata. The current text is then fetched, because the engine's update call takes the text as
  // an argument.
  if (!new_content.is_none() && !is_text(new_content, "")) {
    co_return nb::make_tuple(new_content, true);
  }
  nb::object current;
  bool failed = false;
  try {
    current = co_await self.attr("client").attr("get")(memory_id);
  } catch (...) {
    nb::object error = cs::current_exception_object();
    // Cancellation is passed on; only ordinary errors lead to the (None, false) answer below.
    if (!is_ordinary(error)) throw;
    failed = true;
  }
  if (failed) {
    std::string line = "[update] Could not fetch current content for memory " + host::str(memory_id);
    // The finished line is passed as an argument to "%s", so a percent sign in the id is not read
    // as a format code.
    cs::logger_of(self).warning("%s", line);
    co_return nb::make_tuple(nb::none(), false);
  }
  nb::object get = current.attr("get");
  // The first non-empty field in this order supplies the text; data is read only when all three
  // are empty or missing.
  for (const char* key : {"memory", "content", "text"}) {
    nb::object v = get(key);
    if (host::truthy(v)) co_return nb::make_tuple(v, true);
  }
  co_return nb::make_tuple(get("data"), true);
}

host::Coro resolve_full_memory(nb::object self, nb::object memory_id, nb::object raw) {
  // An answer that already has an id is used directly, which saves a second call to the engine.
  if (cs::has_key(raw, "id")) co_return raw;
  // Otherwise the memory is read again, so that the response processor gets a complete entry and
  // not just a status message.
  nb::object reloaded = co_await self.attr("client").attr("get")(memory_id);
  if (PyDict_Check(reloaded.ptr()) || is_mapping(reloaded)) co_return reloaded;
  cs::logger_of(self).warning("[update] SDK update returned no id and get(%s) did not return a dict",
                              memory_id);
  co_return nb::none();
}

host::Coro chunk_from_update(nb::object self, nb::object memory_id, nb::object result) {
  // An answer that is not a mapping cannot be turned into a chunk, so the update reports None
  // although the engine call itself has returned. The log names the type only, not the content.
  if (!is_mapping(result)) {
    cs::logger_of(self).warning("memory_update_response_unexpected result_type=%s",
                                cs::type_name(result));
    co_return nb::none();
  }
  nb::object memory = co_await self.attr("_resolve_full_memory_after_sdk_update")(memory_id, result);
  if (memory.is_none()) co_return nb::none();
  // Written into the memory before processing, so the response processor sees the entry marked as
  // an update.
  memory["event"] = host::import_attr("vorn_memory.enums", "MemoryOperationType").attr("UPDATE");
  nb::object chunk = self.attr("response_processor").attr("process_single_memory_response")(memory);
  std::string line =
      "[update] Successfully updated memory " + host::str(memory_id) + ": " + host::str(chunk);
  cs::logger_of(self).debug("%s", line);
  self.attr("_log_method_success")("update");
  co_return chunk;
}

host::Coro update_body(nb::object self, nb::object memory_id, nb::object new_content,
                       nb::object metadata, nb::object user_id, nb::object agent_id,
                       nb::object scopes, nb::object is_important) {
  // Reserved keys are taken out of the caller's metadata only. Those already stored come back
  // through the merge below and are kept.
  metadata = core::mem0_base_client::strip_reserved(metadata);
  nb::dict target_kw = cs::make_dict(
      {{"memory_id", memory_id}, {"user_id", user_id}, {"agent_id", agent_id}, {"scopes", scopes}});
  // The target is looked up with the ids and scopes before content is fetched or written. If
  // nothing is found, the update ends with None and the memory is not touched.
  nb::object target = co_await call_kw(self.attr("_resolve_update_target"), target_kw);
  if (!host::truthy(target)) co_return nb::none();
  nb::object resolved = co_await self.attr("_resolve_update_data_for_sdk")(memory_id, new_content);
  // False means the current text could not be fetched. Writing anyway would send no text, so the
  // update stops here.
  if (!host::truthy(resolved[1])) co_return nb::none();
  nb::object merged = self.attr("_merge_metadata_for_sdk_update")(target, metadata, is_important);
  // Built outside the await: GCC destroys a conditional's temporaries twice inside co_await.
  nb::object sent = host::truthy(merged) ? merged : nb::object(nb::none());
  // The engine's awaitable is created here and awaited on the next line, with the new text and the
  // full merged metadata in a single write.
  nb::object write = self.attr("client").attr("update")(memory_id, resolved[0], "metadata"_a = sent);
  nb::object answer = co_await std::move(write);
  co_return co_await self.attr("_chunk_from_sdk_update_result")(memory_id, answer);
}

// ---- delete ------------------------------------------------------------------------------------

host::Coro delete_ids_in_batches(nb::object client, nb::object memory_ids) {
  // Holds the ids whose delete returned without an exception. The caller takes ids missing from it
  // as not deleted.
  nb::set completed;
  std::vector<nb::object> ids;
  for (nb::handle id : memory_ids) ids.push_back(nb::borrow(id));
  nb::object cancelled = asyncio("CancelledError");
  // Batches run one after the other and the deletes inside a batch run together, so the batch size
  // is the highest number of engine deletes in progress at once.
  for (const auto& [begin, end] : batch_ranges(ids.size(), SDK_PER_ID_DELETE_BATCH_SIZE)) {
    nb::list pending;
    for (std::size_t i = begin; i < end; ++i) pending.append(client.attr("delete")(ids[i]));
    nb::dict gather_kw;
    // With return_exceptions, a failing delete comes back as a value in its own slot, so its
    // neighbours finish and can still be counted.
    gather_kw["return_exceptions"] = true;
    nb::object outcomes = co_await call(asyncio("gather"), nb::tuple(pending), gather_kw);
    for (nb::handle outcome : outcomes) {
      // The same setting would also turn a cancelled delete into an ordinary value. It is raised
      // again, so that a cancellation is not counted as one more failed delete.
      if (host::isinstance(outcome, cancelled)) host::raise(nb::borrow(outcome));
    }
    // gather keeps the order of its arguments, so i can walk along with the outcomes. In the batch
    // [10, 20), the third outcome belongs to ids[12].
    std::size_t i = begin;
    for (nb::handle outcome : outcomes) {
      if (!host::isinstance(outcome, PyExc_BaseException)) completed.add(ids[i]);
      ++i;
    }
  }
  co_return completed;
}

host::Coro delete_body(nb::object self, nb::object memory_ids, nb::object user_id,
                       nb::object agent_id, nb::object scopes, nb::object metadata) {
  nb::dict resolve_kw = cs::make_dict({{"memory_ids", memory_ids},
                                       {"user_id", user_id},
                                       {"agent_id", agent_id},
                                       {"scopes", scopes},
                                       {"metadata", metadata}});
  // Turns the ids, scopes and metadata into the records that may be deleted. What follows works
  // from these records and not from the ids the caller passed.
  nb::object records = co_await call_kw(self.attr("_resolve_delete_targets"), resolve_kw);
  if (!host::truthy(records)) co_return nb::list();
  nb::object bulk = host::import(bd::kModule);
  nb::object targets = bulk.attr("build_unique_sdk_delete_targets")(records);
  // Nothing is left to delete after repeated records are merged, so neither delete path is
  // started.
  if (nb::len(targets) == 0) co_return nb::list();
  nb::object completed = nb::none();
  // Smaller requests skip the bulk attempt; completed stays None and they go straight to the
  // per-id path below.
  if (nb::len(targets) >= MIN_SDK_BULK_DELETE_TARGETS) {
    completed = co_await bulk.attr("try_bulk_delete_sdk_targets")(self.attr("client"), targets);
  }
  // None stands for "no bulk result". An empty collection is different: it means the bulk path ran
  // and completed nothing, and it does not start the per-id path.
  if (completed.is_none()) {
    nb::list ids;
    for (nb::handle t : targets) ids.append(t.attr("memory_id"));
    completed = co_await this_module().attr("_delete_sdk_memory_ids_in_bounded_batches")(
        self.attr("client"), ids);
  }
  nb::list deleted;
  for (nb::handle t : targets) {
    // The result follows the order of the targets and holds only those that were completed, so the
    // caller gets no chunk for a memory whose delete failed.
    if (cs::has_key(completed, t.attr("memory_id"))) {
      deleted.append(t.attr("to_deleted_memory_record")());
    }
  }
  const std::size_t target_count = nb::len(targets), done = nb::len(deleted);
  // A partial delete is a warning and not an error. With 25 targets and 23 completed, the log
  // shows 23, 25 and 2, and the 23 chunks are still returned.
  if (done < target_count) {
    cs::logger_of(self).warning(
        "[delete] SDK delete did not complete all targets: completed_count=%s target_count=%s "
        "incomplete_count=%s",
        done, target_count, target_count - done);
  }
  nb::object chunks = self.attr("chunk_creator").attr("create_deleted_chunks")(deleted);
  self.attr("_log_method_success")("delete");
  co_return chunks;
}

// ---- retrieval times and runtime clean-up ------------------------------------------------------

host::Coro touch_retrieved_at(nb::object self, nb::object memory_ids, nb::object retrieved_at) {
  // With no ids there is nothing to record, and returning here avoids starting the engine just for
  // that.
  if (memory_ids.is_none() || !host::truthy(memory_ids)) co_return nb::none();
  co_await self.attr("_ensure_initialized")();
  nb::object store = self.attr("client").attr("vector_store");
  nb::object touch = support::attr_or_none(store, "touch_retrieved_at_many");
  // The method is optional for a vector store. If it is missing, the retrieval times are not
  // recorded and no error is raised.
  if (!support::is_callable(touch)) co_return nb::none();
  co_await to_thread(touch, nb::make_tuple(memory_ids, retrieved_at));
  co_return nb::none();
}

// Reads one attribute and treats AttributeError and RuntimeError as "no such link", which covers
// properties that refuse access in the object's current state. Other exceptions are passed on.
nb::object link_or_none(nb::handle current, const char* name) {
  PyObject* value = PyObject_GetAttrString(current.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_RuntimeError))
    throw nb::python_error();
  // The pending Python error has to be cleared before returning a value, or a later C API call
  // would run with it still set.
  PyErr_Clear();
  return nb::none();
}

// Returns true if current was a container, which tells cleanup_candidates not to look for links on
// it. Mappings add their values and not their keys. Strings are not treated as containers, so
// their characters are not pushed.
bool extend_from_container(nb::handle current, nb::list& stack) {
  if (PyDict_Check(current.ptr()) || is_mapping(current)) {
    for (nb::handle v : current.attr("values")()) stack.append(v);
    return true;
  }
  if (PyList_Check(current.ptr()) || PyTuple_Check(current.ptr()) ||
      PyAnySet_Check(current.ptr())) {
    for (nb::handle v : current) stack.append(v);
    return true;
  }
  return false;
}

// Looks only at the fixed link names and not at all attributes, which keeps the walk to runtime
// objects and away from unrelated state.
void extend_from_attributes(nb::handle current, nb::list& stack) {
  for (const char* name : kChildAttrs) {
    nb::object v = link_or_none(current, name);
    if (!v.is_none()) stack.append(v);
  }
  for (const char* name : kSequenceAttrs) {
    nb::object v = link_or_none(current, name);
    // None and empty sequences are both skipped here.
    if (host::truthy(v)) {
      for (nb::handle item : v) stack.append(item);
    }
  }
}

// Depth first over an explicit stack, each object once by identity: deep or cyclic graphs end.
nb::list cleanup_candidates(nb::handle root) {
  nb::list out;
  if (root.is_none()) return out;
  nb::list stack;
  stack.append(root);
  std::set<PyObject*> seen;  // the candidates list keeps each seen object alive
  while (nb::len(stack) > 0) {
    // pop takes the last object pushed, so the links of an object are visited in reverse: items of
    // fallback_lms first, then client, and llm last.
    nb::object current = stack.attr("pop")();
    if (current.is_none() || seen.count(current.ptr())) continue;
    seen.insert(current.ptr());
    out.append(current);
    // Containers are candidates too. collect_callbacks looks for the action on them and skips them
    // if they have none.
    if (extend_from_container(current, stack)) continue;
    extend_from_attributes(current, stack);
  }
  return out;
}

// The object a callable is bound to; none for a plain function (a module is no owner).
nb::object bound_owner(nb::handle callable) {
  nb::object owner = support::attr_or_none_lenient(callable, "__self__");
  // Built-in functions carry their module as __self__. Without this test, all built-ins of one
  // module would share an owner, and collect_callbacks would keep only the first.
  if (owner.is_none() || PyModule_Check(owner.ptr())) return nb::none();
  return owner;
}

// Finds the callables named by action among the reachable objects and keeps one per owner. If a
// wrapper exposes the close method of an inner object as its own attribute, both lead to the same
// owner and it is closed once.
nb::list collect_callbacks(nb::handle root, const char* action) {
  nb::list out;
  std::set<PyObject*> keys;
  for (nb::handle candidate : cleanup_candidates(root)) {
    nb::object member = support::attr_or_none(candidate, action);
    if (!support::is_callable(member)) continue;
    nb::object owner = bound_owner(member);
    // Distinct unbound callables are each their own owner, so none of them is skipped.
    PyObject* key = owner.is_none() ? member.ptr() : owner.ptr();
    // Keys are addresses, so the objects must stay alive while they are compared. Each new key is
    // followed by adding its member to out, and that reference keeps the owner or the callable
    // alive.
    if (!keys.insert(key).second) continue;
    out.append(member);
  }
  return out;
}

std::string owner_name(nb::handle callable) {
  nb::object owner = bound_owner(callable);
  // Gives log lines a label even for plain functions, which have no owner to name.
  return owner.is_none() ? std::string("resource") : cs::type_name(owner);
}

constexpr const char* kCallbackFailed =
    "mem0_sdk_runtime_cleanup_callback_failed action=%s owner=%s error_type=%s";

// The callback is called on the current thread. Only an awaitable result goes to the background
// loop runner, so a plain function is finished when it returns.
void invoke_on_background_loop(nb::handle callback, nb::handle logger, nb::handle action) {
  std::string owner = owner_name(callback);
  try {
    nb::object result = callback();
    if (is_awaitable(result)) this_module().attr("_run_awaitable_on_background_loop")(result);
  } catch (...) {
    nb::object error = cs::current_exception_object();
    // An ordinary error is logged and goes no further, so the next callback still gets its turn.
    if (!is_ordinary(error)) throw;
    host::Logger(nb::borrow(logger)).warning(kCallbackFailed, action, owner, cs::type_name(error));
  }
}

// The counterpart of invoke_on_background_loop for close: an awaitable result is awaited on the
// loop that runs the clean-up, not on the background loop.
host::Coro await_cleanup_callback(nb::object callback, nb::object logger, nb::object action) {
  std::string owner = owner_name(callback);
  nb::object failure;
  try {
    nb::object result = callback();
    if (is_awaitable(result)) co_await result;
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary(failure)) throw;
  }
  // Logged after the catch block has ended; the function returns None whether or not the callback
  // failed.
  if (failure.is_valid()) {
    host::Logger(logger).warning(kCallbackFailed, action, owner, cs::type_name(failure));
  }
  co_return nb::none();
}

// Releases first, closes second, then drops the engine. The loop-close hook calls it through the
// bound method that register_runtime_cleanup hands over.
host::Coro cleanup_runtime_resources(nb::object self) {
  if (host::truthy(nb::getattr(self, "_cleanup_completed", nb::bool_(false)))) co_return nb::none();
  // Set before any suspension: a second start while this one waits does nothing.
  self.attr("_cleanup_completed") = true;
  nb::object runtime = self.attr("client");
  // The engine was never created or is already gone, so only the flag is reset.
  if (runtime.is_none()) {
    self.attr("_initialized") = false;
    co_return nb::none();
  }
  nb::object mod = this_module();
  nb::object logger = self.attr("_logger");
  // All releases run before the first close, so an object can still use its connections while it
  // lets go of what it holds.
  for (nb::handle cb : mod.attr("_collect_release_resources_callbacks")(runtime)) {
    mod.attr("_invoke_cleanup_callback_on_background_loop")(cb, "logger"_a = logger,
                                                            "action_name"_a = "release_resources");
  }
  // The object graph is walked again here, so the closes are collected from the links as they
  // stand after the releases.
  for (nb::handle cb : mod.attr("_collect_close_callbacks")(runtime)) {
    co_await mod.attr("_await_cleanup_callback")(cb, "logger"_a = logger, "action_name"_a = "close");
  }
  // Dropped only after the callbacks, because they were collected from this object.
  self.attr("client") = nb::none();
  self.attr("_initialized") = false;
  co_return nb::none();
}

// Registers the clean-up once per client; later calls return at once. It needs a running event
// loop, because asyncio.get_running_loop raises RuntimeError without one, and init_client calls it
// from inside a coroutine.
void register_runtime_cleanup(nb::handle self) {
  if (host::truthy(nb::getattr(self, "_cleanup_registered", nb::bool_(false)))) return;
  nb::object loop = asyncio("get_running_loop")();
  this_module().attr("_register_loop_cleanup_callback")(
      loop, self.attr("_cleanup_runtime_resources"), "logger"_a = self.attr("_logger"));
  // Set only after the registration has succeeded, so a failed attempt can be repeated.
  self.attr("_cleanup_registered") = true;
}

// ---- construction and engine creation ----------------------------------------------------------

nb::object construct(host::Args& a) {
  nb::object self = a[0], config = a[1], instruction = a[2], timeout_sec = a[3],
             threshold = a[4];
  // The arguments are checked before the base class is set up, so a refused call leaves no
  // attributes on the object.
  if (config.is_none() || !host::truthy(config)) {
    support::raise_value_error("config dict must be provided");
  }
  // Compares as Python would, so other number types work as well. The result is -1 if the
  // comparison itself fails, for example for a string, and then that Python error is raised and
  // not the message below.
  const int below = PyObject_RichCompareBool(threshold.ptr(), nb::int_(1).ptr(), Py_LT);
  if (below < 0) throw nb::python_error();
  if (below) support::raise_value_error("min_payloads_for_parallel_parse must be >= 1");

  nb::object base =
      host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client", "Mem0BaseClient");
  base.attr("__init__")(self, "instruction"_a = instruction, "timeout_sec"_a = timeout_sec);
  // Remembers whether the caller gave an instruction. self.instruction alone does not tell, and
  // should_forward_prompt needs to know.
  const bool has_instruction = !instruction.is_none();
  self.attr("_has_custom_instruction") = has_instruction;
  self.attr("_cleanup_completed") = false;
  self.attr("_cleanup_registered") = false;

  nb::object patches = host::import(kPatches);
  nb::object resolved = patches.attr("resolve_sdk_compat_config")(config);
  // Checked before unpacking, so a resolver that returns another shape is reported in clear words
  // and not as an index error.
  if (nb::len(resolved) != 2) {
    support::raise_value_error("configuration resolution must give (config, options)");
  }
  nb::object resolved_config = resolved[0], options = resolved[1];
  // raw_config keeps what the caller passed in; the engine is created from config, the resolved
  // form.
  self.attr("raw_config") = config;
  self.attr("config") = resolved_config;
  self.attr("sdk_compat_options") = options;
  self.attr("min_payloads_for_parallel_parse") = threshold;

  // Engines 2.0.0 and later take the instruction from their configuration.
  if (has_instruction && host::truthy(patches.attr("is_mem0ai_v2_or_newer")()) &&
      !cs::has_key(resolved_config, "custom_instructions")) {
    // The key goes into a copy, so the resolved mapping is not changed behind anyone else who
    // holds it. A custom_instructions entry already in the configuration wins, because this block
    // is then skipped.
    nb::dict extended = copy_dict(resolved_config);
    extended["custom_instructions"] = self.attr("instruction");
    self.attr("config") = extended;
  }
  return nb::none();
}

// Creates the engine on the loop that is running now. The order matters: patches first, then the
// engine, then the clean-up hook.
host::Coro init_client(nb::object self) {
  nb::object patches = host::import(kPatches);
  nb::object failure;
  nb::object patch_claim;
  try {
    nb::object config = self.attr("config");
    // Installed before the engine is imported and built, so that its construction already runs
    // with the patches. The claim identifies this client's share when it has to be given back.
    patch_claim =
        patches.attr("install_sdk_compat_patches")(config, self.attr("sdk_compat_options"));
    nb::object engine = host::import_attr("mem0.memory.main", "AsyncMemory").attr("from_config")(config);
    // from_config may return the engine itself or an awaitable for it, and both are handled.
    if (is_awaitable(engine)) engine = co_await engine;
    self.attr("client") = engine;
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary(failure)) throw;
  }
  if (failure.is_valid()) {
    // A half-built engine gives up its claim on the patches; layers a live engine of another
    // client holds stay. A failed install has already given up its own.
    if (patch_claim.is_valid()) patches.attr("uninstall_sdk_compat_patches")(patch_claim);
    // Only the error type is logged. The exception itself is raised again on the next line for the
    // caller.
    cs::logger_of(self).error("Failed to initialize Memory SDK (%s)", cs::type_name(failure));
    host::raise(failure);
  }
  cs::logger_of(self).debug("Mem0 SDK AsyncMemory client initialized successfully");
  // Done last, so a client whose engine could not be created leaves no callback on the loop.
  self.attr("_register_runtime_cleanup")();
  co_return nb::none();
}

// ---- module-level functions --------------------------------------------------------------------

void fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
        std::function<nb::object(host::Args&)> impl) {
  m.attr(name) =
      host::make_function(detail::spec(kModule, name, doc, std::move(params)), std::move(impl));
}

// The coroutines behind these functions take nb::object by value. Their frames live longer than
// the argument pack, so an nb::handle parameter could point to a released object after the first
// suspension.
void async_fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
              std::function<host::Coro(host::Args&)> impl) {
  m.attr(name) = host::make_async_function(detail::spec(kModule, name, doc, std::move(params)),
                                           std::move(impl));
}

nb::tuple text_tuple(std::initializer_list<const char*> items) {
  nb::list l;
  for (const char* i : items) l.append(i);
  return nb::tuple(l);
}

// Publishes the limits and key names for Python readers. The C++ code uses its own constants and
// arrays, so assigning to these attributes does not change how the client behaves.
void bind_constants(nb::module_& m) {
  m.attr("DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE") = DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE;
  m.attr("_MIN_SDK_BULK_DELETE_TARGETS") = MIN_SDK_BULK_DELETE_TARGETS;
  m.attr("_SDK_PER_ID_DELETE_BATCH_SIZE") = SDK_PER_ID_DELETE_BATCH_SIZE;
  m.attr("_MAX_SDK_FILTER_TREE_DEPTH") = MAX_SDK_FILTER_TREE_DEPTH;
  m.attr("_TIMESTAMP_RANGE_FIELD_NAMES") = text_tuple({"created_at", "updated_at"});
  m.attr("_SDK_SCOPE_ID_KEYS") = text_tuple({"user_id", "agent_id", "run_id"});
  m.attr("_SDK_READ_FILTERS_PARAM") = "filters";
  m.attr("_SDK_READ_COUNT_PARAM_TOP_K") = "top_k";
  m.attr("_SDK_READ_COUNT_PARAM_LIMIT") = "limit";
  m.attr("_SDK_VECTOR_LIST_PARAM_OFFSET") = "offset";
  m.attr("_SDK_DELETE_SNAPSHOT_KEYS") =
      text_tuple({"created_at", "actor_id", "role", "user_id", "agent_id", "run_id"});
  m.attr("_CUSTOM_INSTRUCTIONS_KEY") = "custom_instructions";
  m.attr("_RESOURCE_CHILD_ATTRS") =
      text_tuple({"llm", "embedding_model", "lm_invoker", "lm_component", "em_invoker", "config",
                  "vector_store", "graph_store", "graph", "client"});
  m.attr("_RESOURCE_SEQUENCE_ATTRS") = text_tuple({"fallback_lms"});
  m.attr("_LOOP_CLOSE_CALLBACKS_ATTR") = kCallbacksAttr;
  m.attr("_LOOP_CLOSE_PATCHED_ATTR") = kPatchedAttr;
}

// Exposes the helpers under their Python names. Several are also called from C++ through
// this_module(): the batch delete, the loop registration and its runner, both callback collectors
// and both callback invokers. Renaming one of those means changing its caller too.
void bind_functions(nb::module_& m) {
  fn(m, "_to_sdk_filters_impl", "Flatten one filter-tree node for the engine.",
     {arg("filters"), arg("depth")}, [](host::Args& a) -> nb::object {
       return flatten_filters(a[0], nb::cast<int>(a[1]));
     });
  fn(m, "_callable_accepts_param", "Whether the callable declares a parameter of this name.",
     {arg("callable_obj"), arg("param_name")}, [](host::Args& a) -> nb::object {
       return nb::bool_(declares(declared_names(a[0]), nb::cast<std::string>(a[1])));
     });
  fn(m, "_sdk_read_contract_uses_filters_only",
     "Whether an engine read takes its identifiers only inside filters.", {arg("callable_obj")},
     [](host::Args& a) -> nb::object {
       return nb::bool_(read_contract_uses_filters_only(declared_names(a[0])));
     });
  fn(m, "_sdk_result_count_param_name", "The name of an engine read's result count.",
     {arg("callable_obj")}, [](host::Args& a) { return count_param_name(a[0]); });
  fn(m, "_filters_with_root_scope_ids", "Promote the scope identifiers to the tree's root.",
     {arg("filters_payload"), arg("sdk_ids")},
     [](host::Args& a) -> nb::object { return with_root_scope_ids(a[0], a[1]); });
  fn(m, "_remaining_and_items_without_root_scope_ids",
     "The AND items that do not repeat a promoted identifier.", {arg("and_items"), arg("sdk_ids")},
     [](host::Args& a) -> nb::object { return remaining_and_items(a[0], a[1]); });
  fn(m, "_is_redundant_root_scope_item", "Whether an AND item repeats a promoted identifier.",
     {arg("item"), arg("sdk_ids")}, [](host::Args& a) -> nb::object {
       return nb::bool_(is_redundant_root_item(a[0], a[1]));
     });
  fn(m, "_filters_without_and_branch", "The tree's entries other than AND.",
     {arg("filters_payload")}, [](host::Args& a) -> nb::object { return without_and_branch(a[0]); });
  fn(m, "_filter_tree_contains_scope_ids", "Whether the tree names a scope identifier anywhere.",
     {arg("filters")}, [](host::Args& a) -> nb::object {
       return nb::bool_(tree_contains_scope_ids(a[0]));
     });

  fn(m, "_sdk_add_messages_for_scope", "The turns one add lane sends.",
     {arg("scope"), arg("messages")}, [](host::Args& a) { return lane_messages(a[0], a[1]); });
  fn(m, "_user_scope_messages", "The user and system turns.", {arg("messages")},
     [](host::Args& a) -> nb::object { return messages_with_roles(a[0], {"user", "system"}); });
  fn(m, "_assistant_scope_messages", "The assistant and system turns.", {arg("messages")},
     [](host::Args& a) -> nb::object {
       return messages_with_roles(a[0], {"assistant", "system"});
     });
  fn(m, "_assistant_scope_raw_messages", "The assistant turns.", {arg("messages")},
     [](host::Args& a) -> nb::object { return messages_with_roles(a[0], {"assistant"}); });
  fn(m, "_sdk_add_identity_fields", "The identity keywords of one add lane.",
     {arg("scope"), arg("user_id"), arg("agent_id")},
     [](host::Args& a) -> nb::object { return add_identity_fields(a[0], a[1], a[2]); });
  fn(m, "_sdk_add_metadata_for_scope", "The stored metadata of one add lane.",
     {arg("scope"), arg("agent_id"), arg("call_metadata")},
     [](host::Args& a) -> nb::object { return add_metadata_for_scope(a[0], a[1], a[2]); });
  fn(m, "_effective_add_prompt_from_base", "The candidate prompt of an add.", {arg("base_params")},
     [](host::Args& a) { return effective_add_prompt(a[0]); });
  fn(m, "_should_forward_sdk_add_prompt", "Whether an add lane sends the prompt.",
     {arg("effective_prompt"), arg("has_custom_instruction"), arg("default_instruction")},
     [](host::Args& a) -> nb::object {
       return nb::bool_(should_forward_prompt(a[0], host::truthy(a[1]), a[2]));
     });
  fn(m, "_sdk_memory_api_result_items", "The rows of an engine answer.", {arg("result")},
     [](host::Args& a) { return result_items(a[0]); });
  fn(m, "_flatten_mem0_metadata", "Lift one nested metadata mapping to the top level.",
     {arg("metadata")}, [](host::Args& a) { return flatten_mem0_metadata(a[0]); });
  fn(m, "_format_vector_store_list_results", "Vector-store rows as engine memory items.",
     {arg("memories_result")}, [](host::Args& a) { return format_list_results(a[0]); });
  fn(m, "_sdk_memory_records_from_results", "Memory items as memory records.", {arg("results")},
     [](host::Args& a) { return records_from_results(a[0]); });
  async_fn(m, "_delete_sdk_memory_ids_in_bounded_batches",
           "Delete memories one by one through the engine, ten at a time.",
           {arg("client"), arg("memory_ids")},
           [](host::Args a) { return delete_ids_in_batches(a[0], a[1]); });

  fn(m, "_register_loop_cleanup_callback", "Run the clean-up when the loop closes.",
     {arg("loop"), arg("cleanup_callback"), arg("logger")}, [](host::Args& a) -> nb::object {
       // The options carry the logger, the two attribute names, the warning for a loop that is
       // still running, and the function that runs one callback on the loop.
       knowledge::runtime_cleanup::Options options{
           nb::borrow(a[2]), nb::str(kCallbacksAttr), nb::str(kPatchedAttr), nb::str(kSkipWarning),
           this_module().attr("_run_mem0_sdk_cleanup_callback_on_loop")};
       knowledge::runtime_cleanup::register_callback(a[0], a[1], options);
       return nb::none();
     });
  fn(m, "_run_mem0_sdk_cleanup_callback_on_loop", "Run one registered clean-up on the loop.",
     {arg("loop"), arg("callback"), arg("logger")}, [](host::Args& a) -> nb::object {
       try {
         // a[1]() creates the clean-up coroutine, and run_until_complete drives it to its end.
         // This works only while the loop is neither running nor closed, so it has to happen
         // before the loop really closes.
         a[0].attr("run_until_complete")(a[1]());
       } catch (...) {
         nb::object error = cs::current_exception_object();
         // Ordinary errors are logged by type, so a failing clean-up does not stop the loop from
         // closing.
         if (!is_ordinary(error)) throw;
         host::Logger(a[2]).warning(
             "mem0_sdk_runtime_cleanup_failed action=loop_shutdown error_type=%s",
             cs::type_name(error));
       }
       return nb::none();
     });
  fn(m, "_invoke_cleanup_callback_on_background_loop",
     "Call one release; an awaitable result runs on the persistent background loop.",
     {arg("callback"), arg("logger"), arg("action_name")}, [](host::Args& a) -> nb::object {
       invoke_on_background_loop(a[0], a[1], a[2]);
       return nb::none();
     });
  async_fn(m, "_await_cleanup_callback",
           "Call one close; an awaitable result is awaited on the current loop.",
           {arg("callback"), arg("logger"), arg("action_name")},
           [](host::Args a) { return await_cleanup_callback(a[0], a[1], a[2]); });
  fn(m, "_collect_release_resources_callbacks", "The distinct releases reachable from the root.",
     {arg("root")}, [](host::Args& a) -> nb::object {
       return collect_callbacks(a[0], "release_resources");
     });
  fn(m, "_collect_close_callbacks", "The distinct closes reachable from the root.", {arg("root")},
     [](host::Args& a) -> nb::object { return collect_callbacks(a[0], "close"); });
  fn(m, "_iter_runtime_cleanup_candidates", "Every runtime object reachable from the root, once.",
     {arg("root")}, [](host::Args& a) -> nb::object { return cleanup_candidates(a[0]); });
  fn(m, "_extend_runtime_stack_from_container", "Push a container's children.",
     {arg("current"), arg("stack")}, [](host::Args& a) -> nb::object {
       // The children are collected in a local list first, because the caller's stack may be any
       // object with an append method. It also stays unchanged if the collecting fails halfway.
       nb::list pushed;
       const bool handled = extend_from_container(a[0], pushed);
       for (nb::handle v : pushed) a[1].attr("append")(v);
       return nb::bool_(handled);
     });
  fn(m, "_extend_runtime_stack_from_attributes", "Push an object's linked runtime objects.",
     {arg("current"), arg("stack")}, [](host::Args& a) -> nb::object {
       nb::list pushed;
       extend_from_attributes(a[0], pushed);
       for (nb::handle v : pushed) a[1].attr("append")(v);
       return nb::none();
     });
  fn(m, "_get_runtime_link_or_none", "One link of a runtime object, or None.",
     {arg("current"), arg("attr_name")}, [](host::Args& a) {
       // The temporary string lives until the end of this full expression, so the pointer is valid
       // for the whole call.
       return link_or_none(a[0], nb::cast<std::string>(a[1]).c_str());
     });
  fn(m, "_dedupe_objects", "The items in order, without None and without repeats by identity.",
     {arg("items")}, [](host::Args& a) -> nb::object {
       nb::list out;
       std::set<PyObject*> seen;
       for (nb::handle item : a[0]) {
         // Compares by address and not by equality: [a, None, b, a] gives [a, b], while two equal
         // but separate objects are both kept.
         if (item.is_none() || !seen.insert(item.ptr()).second) continue;
         out.append(item);
       }
       return out;
     });
}

// ---- the class ---------------------------------------------------------------------------------

nb::object make_client_class() {
  // In the lambdas below, a[0] is self and the other indexes follow the parameter list. Adding or
  // moving a parameter shifts the indexes after it. Static methods have no self, so their first
  // argument is a[0].
  detail::ClassBuilder c(kClass, kModule);
  nb::object none = nb::none();
  c.method("__init__",
           {arg("self"), kwonly("config"), kwonly("instruction", none),
            kwonly("timeout_sec", nb::int_(30)),
            kwonly("min_payloads_for_parallel_parse",
                   nb::int_(DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE))},
           construct);
  c.async_method("_init_client", {arg("self")}, [](host::Args a) { return init_client(a[0]); },
                 "Install the engine patches and create the engine on the running loop.");
  // Looks the runner up on the module with each call, so it returns whatever function is bound
  // there at that time.
  c.method(
      "get_retrieval_reranker_awaitable_runner", {arg("self")},
      [](host::Args&) { return this_module().attr("_run_awaitable_on_background_loop"); },
      "The runner that resolves awaitables on the persistent background loop.");
  c.async_method(
      "touch_retrieved_at", {arg("self"), arg("memory_ids"), arg("retrieved_at")},
      [](host::Args a) { return touch_retrieved_at(a[0], a[1], a[2]); },
      "Persist retrieval metadata through the configured vector store when supported.");
  c.method(
      "_register_runtime_cleanup", {arg("self")},
      [](host::Args& a) -> nb::object {
        register_runtime_cleanup(a[0]);
        return nb::none();
      },
      "Attach one provider-local cleanup callback to the active event loop.");
  c.async_method("_cleanup_runtime_resources", {arg("self")},
                 [](host::Args a) { return cleanup_runtime_resources(a[0]); },
                 "Release Mem0 SDK runtime resources on the same loop that created them.");
  c.method("_to_sdk_filters", {arg("self"), arg("filters")},
           [](host::Args& a) { return to_sdk_filters(a[1]); });
  c.method("_build_sdk_add_params",
           {arg("self"), arg("scope"), arg("user_id"), arg("agent_id"), arg("base_params"),
            arg("call_metadata")},
           [](host::Args& a) { return build_add_params(a[0], a[1], a[2], a[3], a[4], a[5]); });
  c.method("_build_sdk_assistant_raw_fallback_params",
           {arg("self"), arg("user_id"), arg("agent_id"), arg("base_params"), arg("call_metadata")},
           [](host::Args& a) { return build_fallback_params(a[1], a[2], a[3], a[4]); });
  c.method("_build_sdk_query_params", {arg("self"), arg("scope"), arg("user_id"), arg("agent_id")},
           [](host::Args& a) -> nb::object { return scope_query_params(a[1], a[2], a[3]); });
  c.static_method("_build_timestamp_range_filter", {arg("start_time"), arg("end_time")},
                  [](host::Args& a) { return timestamp_range_filter(a[0], a[1]); });
  c.method("_build_sdk_scope_filters",
           {arg("self"), arg("scope"), arg("user_id"), arg("agent_id"), arg("metadata"),
            arg("app_id")},
           [](host::Args& a) { return scope_filters(a[0], a[1], a[2], a[3], a[4], a[5]); });
  c.method("_build_sdk_scope_read_params",
           {arg("self"), arg("read_callable"), arg("scope"), arg("user_id"), arg("agent_id"),
            arg("metadata"), arg("base_params")},
           [](host::Args& a) {
             return scope_read_params(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
           });
  c.async_method(
      "_add_helper",
      {arg("self"), arg("user_id"), arg("agent_id"), arg("base_params"), opt("metadata"),
       opt("scopes"), opt("has_multiple_scopes", nb::bool_(false)),
       opt("is_important", nb::bool_(false))},
      [](host::Args a) { return add_helper(a[0], a[1], a[2], a[3], a[4], a[5], a[7]); });
  // Gives an empty list when parsing fails with an ordinary exception, so one damaged payload
  // costs only its own chunks. chunks_from_payloads relies on this in both of its paths.
  c.method("_safe_process_retrieve_payload", {arg("self"), arg("payload")},
           [](host::Args& a) -> nb::object {
             try {
               return a[0].attr("response_processor").attr("process_retrieve_response")(a[1]);
             } catch (nb::python_error& e) {
               if (!e.matches(PyExc_Exception)) throw;
               return nb::list();
             }
           });
  c.async_method("_chunks_from_retrieve_payloads_parallel", {arg("self"), arg("items")},
                 [](host::Args a) { return chunks_from_payloads(a[0], a[1]); });
  // Wrapped in staticmethod by hand, so the function gets only scope_calls even though callers
  // reach it through self. Without the wrapper, Python would pass self as the first argument.
  c.attr("_gather_scope_items",
         host::import_attr("builtins", "staticmethod")(host::make_async_function(
             host::FunctionSpec{"_gather_scope_items", std::string(kClass) + "._gather_scope_items",
                                kModule, "", {arg("scope_calls")}},
             [](host::Args a) { return gather_scope_items(a[0]); })));
  c.async_method(
      "_search_by_query",
      {arg("self"), arg("query"), arg("scopes"), arg("user_id"), arg("agent_id"), arg("metadata"),
       arg("threshold"), arg("top_k"), opt("rerank", nb::bool_(false))},
      [](host::Args a) {
        return search_by_query(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
      });
  c.async_method(
      "_get_important_memories",
      {arg("self"), arg("user_id"), arg("agent_id"), arg("scopes"), arg("metadata")},
      [](host::Args a) { return get_important_memories(a[0], a[1], a[2], a[3], a[4]); });
  // user_id and agent_id belong to the signature but are not passed on. The ids that limit the
  // page must already be in filters_payload, and formatted_page checks for them.
  c.async_method("_get_formatted_memories_page",
                 {arg("self"), arg("user_id"), arg("agent_id"), arg("filters_payload"),
                  arg("limit"), arg("offset")},
                 [](host::Args a) { return formatted_page(a[0], a[3], a[4], a[5]); });
  c.async_method("_get_all_memories_in_scope",
                 {arg("self"), arg("user_id"), arg("agent_id"), arg("scopes"), opt("metadata")},
                 [](host::Args a) { return all_memories_in_scope(a[0], a[1], a[2], a[3], a[4]); });
  c.async_method("_resolve_full_memory_after_sdk_update",
                 {arg("self"), arg("memory_id"), arg("raw_result")},
                 [](host::Args a) { return resolve_full_memory(a[0], a[1], a[2]); });
  c.async_method(
      "delete",
      {arg("self"), opt("memory_ids"), opt("user_id"), opt("agent_id"), opt("scopes"),
       opt("metadata")},
      [](host::Args a) {
        // The body is handed to contained as a coroutine, so errors raised while it runs are
        // caught there. A contained failure offers _handle_error an empty list as the fallback.
        return contained(a[0], "delete", nb::list(),
                         delete_body(a[0], a[1], a[2], a[3], a[4], a[5]));
      },
      "Delete memories of the scopes and return one chunk per memory whose deletion completed.");
  c.method("_merge_metadata_for_sdk_update",
           {arg("self"), arg("existing_memory"), arg("metadata"), arg("is_important")},
           [](host::Args& a) { return merge_update_metadata(a[0], a[1], a[2], a[3]); });
  c.async_method("_resolve_update_data_for_sdk", {arg("self"), arg("memory_id"), arg("new_content")},
                 [](host::Args a) { return resolve_update_data(a[0], a[1], a[2]); });
  c.async_method("_chunk_from_sdk_update_result", {arg("self"), arg("memory_id"), arg("result")},
                 [](host::Args a) { return chunk_from_update(a[0], a[1], a[2]); });
  c.async_method(
      "update",
      {arg("self"), arg("memory_id"), opt("new_content"), opt("metadata"), opt("user_id"),
       opt("agent_id"), opt("scopes"), opt("is_important")},
      [](host::Args a) {
        // The fallback here is None and not a list, because an update gives a single chunk.
        return contained(a[0], "update", nb::none(),
                         update_body(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
      },
      "Update one memory of the scopes and return its chunk, or None.");
  // Pages count from 1, so a call without arguments for them reads the first 100 rows.
  c.async_method(
      "list_memories",
      {arg("self"), opt("user_id"), opt("agent_id"), opt("scopes"), opt("metadata"),
       opt("keywords"), opt("page", nb::int_(1)), opt("page_size", nb::int_(100))},
      [](host::Args a) {
        return contained(a[0], "list_memories", nb::list(),
                         list_body(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
      },
      "Return one page of the scopes' memories straight from the vector store, important ones "
      "first.");

  // The base class is imported while the class is being built, so its module must be importable
  // when bind runs.
  nb::object base =
      host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client", "Mem0BaseClient");
  return c.build(
      "Memory client that runs the memory engine inside the host process: the engine is "
      "created on the first operation, behind the engine runtime patches, on that operation's "
      "event loop, and its resources are released when that loop closes.",
      nb::make_tuple(base));
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "The in-process engine client.";
  // The runner is the loop runtime's own function; the client hands it to the reranker.
  m.attr("_run_awaitable_on_background_loop") =
      host::import_attr(kRuntime, "run_awaitable_on_background_loop");
  // Constants and functions are set on the module before the class is built; the class methods
  // look the functions up again when they are called.
  bind_constants(m);
  bind_functions(m);
  m.attr(kClass) = make_client_class();
}

// Re-exports the client class and the parse threshold, so they can be imported from the package
// without naming this module.
void bind_package(nb::module_& m) {
  host::reexport(m, host::import(kModule), {"DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE", kClass},
                 true);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client
