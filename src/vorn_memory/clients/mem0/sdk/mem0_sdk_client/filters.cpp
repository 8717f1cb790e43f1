// Scope filter trees, engine read contracts and caller metadata held against the scope.
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/detail/request_checks.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

namespace bd = mem0_sdk_bulk_delete;
using namespace nb::literals;

DeclaredNames declared_names(nb::handle callable) {
  std::optional<std::vector<bd::DeclaredParam>> params = bd::declared_params(callable);
  if (!params) return std::nullopt;
  std::vector<std::string> names;
  for (const bd::DeclaredParam& p : *params) {
    // A catch-all parameter declares no name of its own.
    if (p.kind == bd::ParamKind::VarKeyword || p.kind == bd::ParamKind::VarPositional) continue;
    names.push_back(p.name);
  }
  return names;
}

bool is_logical_key(nb::handle key) {
  return host::text_equals(key, "AND") || host::text_equals(key, "OR") || host::text_equals(key, "NOT");
}

namespace {

// A key met twice (beside a nested "metadata" mapping and inside it) keeps both conditions: both
// must hold, so neither may replace the other (a replaced one widened what a delete reached).
// Lists of AND and NOT join; anything else joins the AND list as a clause of its own.
void put_condition(nb::dict& out, nb::handle key, nb::handle value) {
  if (!host::contains(out, key)) {
    out[key] = value;
    return;
  }
  nb::object held = out[key];
  const bool joins = host::text_equals(key, "AND") || host::text_equals(key, "NOT");
  if (joins && PyList_Check(held.ptr()) && PyList_Check(value.ptr())) {
    out[key] = nb::borrow(held) + nb::borrow(value);
    return;
  }
  nb::dict clause;
  clause[key] = value;
  nb::list conjunction;
  if (host::contains(out, "AND")) {
    nb::object existing = out["AND"];
    if (PyList_Check(existing.ptr())) {
      for (nb::handle c : existing) conjunction.append(c);
    } else {
      conjunction.append(cs::make_dict({{"AND", existing}}));
    }
  }
  conjunction.append(clause);
  out["AND"] = conjunction;
}

}  // namespace

nb::dict flatten_filters(nb::handle filters, int depth) {
  if (depth > MAX_SDK_FILTER_TREE_DEPTH) host::raise_value_error(depth_error_message().c_str());
  nb::dict out;
  for (nb::handle item : filters.attr("items")()) {
    nb::object key = item[0], value = item[1];
    if (is_logical_key(key) && PyList_Check(value.ptr())) {
      nb::list rebuilt;
      for (nb::handle v : value) {
        rebuilt.append(host::is_mapping(v) ? nb::object(flatten_filters(v, depth + 1)) : nb::borrow(v));
      }
      put_condition(out, key, rebuilt);
    } else if (host::text_equals(key, "metadata") && host::is_mapping(value)) {
      nb::dict nested = flatten_filters(value, depth + 1);
      for (auto [k, v] : nested) put_condition(out, k, v);
    } else {
      put_condition(out, key, value);
    }
  }
  return out;
}

nb::object to_sdk_filters(nb::handle filters) {
  if (!host::truthy(filters)) return nb::borrow(filters);
  return flatten_filters(filters, 0);
}

bool tree_contains_scope_ids(nb::handle filters) {
  if (host::is_mapping(filters)) {
    for (nb::handle item : filters.attr("items")()) {
      nb::handle key = item[0], value = item[1];
      if ((host::text_equals(key, "user_id") || host::text_equals(key, "agent_id") || host::text_equals(key, "run_id")) &&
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

bool is_redundant_root_item(nb::handle item, nb::handle sdk_ids) {
  if (!PyDict_Check(item.ptr()) && !host::is_mapping(item)) return false;
  if (nb::len(item) != 1) return false;
  for (nb::handle entry : item.attr("items")()) {
    nb::handle key = entry[0];
    if (!host::contains(sdk_ids, key)) return false;
    return nb::object(sdk_ids[key]).equal(entry[1]);
  }
  return false;
}

nb::dict without_and_branch(nb::handle filters) {
  nb::dict out;
  for (nb::handle item : filters.attr("items")()) {
    if (!host::text_equals(item[0], "AND")) out[item[0]] = item[1];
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

nb::dict with_root_scope_ids(nb::handle filters, nb::handle sdk_ids) {
  nb::object and_items = filters.attr("get")("AND");
  nb::dict merged = copy_dict(sdk_ids);
  if (PyList_Check(and_items.ptr())) {
    nb::list remaining = remaining_and_items(and_items, sdk_ids);
    if (nb::len(remaining) > 0) merged["AND"] = remaining;
    for (auto [k, v] : without_and_branch(filters)) merged[k] = v;
    return merged;
  }
  for (nb::handle item : filters.attr("items")()) merged[item[0]] = item[1];
  return merged;
}

nb::dict scope_query_params(nb::handle scope, nb::handle user_id, nb::handle agent_id) {
  nb::dict out;
  for (const auto& [key, source] :
       scope_identifier_keys(scope_kind(scope), host::truthy(user_id), host::truthy(agent_id))) {
    out[key] = source == IdSource::User ? user_id : agent_id;
  }
  return out;
}

nb::object timestamp_range_filter(nb::handle start, nb::handle end) {
  const bool has_start = host::truthy(start), has_end = host::truthy(end);
  if (!has_start && !has_end) return nb::none();
  nb::list branches;
  for (const char* field : {"created_at", "updated_at"}) {
    nb::list clauses;
    if (has_start) clauses.append(cs::make_dict({{field, cs::make_dict({{"gte", start}})}}));
    if (has_end) clauses.append(cs::make_dict({{field, cs::make_dict({{"lte", end}})}}));
    branches.append(nb::len(clauses) == 1 ? nb::object(clauses[0])
                                          : nb::object(cs::make_dict({{"AND", clauses}})));
  }
  return cs::make_dict({{"OR", branches}});
}

// ---- caller metadata against the scope --------------------------------------------------------

bool is_scope_id_key(nb::handle key) { return detail::is_identifier_condition(key); }

[[noreturn]] void raise_scope_metadata_conflict(nb::handle key, const char* operation) {
  detail::refuse_input_at("metadata", "metadata." + host::utf8(host::to_text(key)), operation,
                          detail::OWN_IDENTIFIERS_RULE, "ValueError");
}

// One caller metadata entry as the engine sees it: nested "metadata" mappings merged upward.
nb::dict effective_conditions(nb::handle key, nb::handle value) {
  nb::dict entry;
  entry[key] = value;
  return flatten_filters(cs::make_dict({{"metadata", entry}}), 0);
}

// A scope identifier in caller metadata must be the call's own (checked before any read).
bool redundant_identifier(nb::handle key, nb::handle value, nb::handle user_id,
                          nb::handle agent_id) {
  return detail::own_identifier_condition(key, value, user_id, agent_id,
                                          "metadata." + host::utf8(host::to_text(key)),
                                          "memory.scope");
}

// An update may repeat what places the memory in its scope, never change it: the memory would
// move to another user's or agent's scope.
void check_update_keeps_scope(nb::handle existing, nb::handle metadata) {
  if (!host::is_mapping(metadata)) return;
  nb::object stored_metadata = existing.attr("get")("metadata");
  for (const char* key : {"user_id", "agent_id", "run_id", "role", "actor_id", "source", "target"}) {
    if (!host::contains(metadata, key)) continue;
    const bool top_level = std::string_view(key) != "source" && std::string_view(key) != "target";
    nb::object stored = top_level ? existing.attr("get")(key)
                        : host::is_mapping(stored_metadata) ? stored_metadata.attr("get")(key)
                                                      : nb::none();
    if (!nb::object(metadata[key]).equal(stored))
      raise_scope_metadata_conflict(nb::str(key), "memory.update");
  }
}

void check_metadata_identifiers(nb::handle metadata, nb::handle user_id, nb::handle agent_id) {
  detail::check_condition_identifiers(metadata, user_id, agent_id, "memory.scope");
}

// The conditions a scope's read sets itself; caller metadata may repeat them, never replace them.
nb::dict lane_conditions(bool is_user, nb::handle user_id, nb::handle agent_id,
                         nb::handle app_id) {
  nb::dict out;
  out["role"] = is_user ? "user" : "assistant";
  if (host::truthy(user_id) && host::truthy(agent_id)) {
    out["source"] = is_user ? user_id : agent_id;
    out["target"] = is_user ? agent_id : user_id;
  }
  if (host::truthy(app_id)) out["app_id"] = app_id;
  return out;
}

// Returns none when the scope's read can match nothing.
nb::object scope_filters(nb::handle self, nb::handle scope, nb::handle user_id,
                         nb::handle agent_id, nb::handle metadata, nb::handle app_id) {
  nb::list clauses;
  for (auto [k, v] : scope_query_params(scope, user_id, agent_id)) {
    nb::dict clause;
    clause[k] = v;
    clauses.append(clause);
  }
  const bool is_user = scope_kind(scope) == ScopeKind::User;
  auto meta_clause = [](const char* key, nb::handle value) {
    return cs::make_dict({{"metadata", cs::make_dict({{key, value}})}});
  };
  clauses.append(meta_clause("role", nb::str(is_user ? "user" : "assistant")));
  if (host::truthy(user_id) && host::truthy(agent_id)) {
    clauses.append(meta_clause("source", is_user ? user_id : agent_id));
    clauses.append(meta_clause("target", is_user ? agent_id : user_id));
  }
  if (host::truthy(app_id)) clauses.append(cs::make_dict({{"app_id", app_id}}));
  if (host::truthy(metadata) && host::is_mapping(metadata)) {
    nb::object bounds = self.attr("filter_builder").attr("extract_time_range")(metadata);
    nb::object start = bounds[0], end = bounds[1];
    // The engine merges these clauses into one mapping, later keys winning: a caller condition
    // on a key the scope sets would replace the scope's own.
    nb::dict own = lane_conditions(is_user, user_id, agent_id, app_id);
    // The caller's conditions travel as one clause: the engine merges the clauses of an AND into
    // one mapping, and two of them on one key (a key beside a nested "metadata" mapping that
    // names it too) kept only the later, widening the read.
    nb::list caller;
    for (nb::handle item : metadata.attr("items")()) {
      if (host::text_equals(item[0], "start_time") || host::text_equals(item[0], "end_time")) continue;
      nb::dict kept;
      for (auto [key, value] : effective_conditions(item[0], item[1])) {
        if (redundant_identifier(key, value, user_id, agent_id)) continue;
        if (host::contains(own, key)) {
          if (nb::object(own[key]).equal(value)) continue;
          return nb::none();
        }
        kept[key] = value;
      }
      if (nb::len(kept) > 0) caller.append(kept);
    }
    if (nb::len(caller) == 1) clauses.append(caller[0]);
    if (nb::len(caller) > 1) clauses.append(cs::make_dict({{"AND", caller}}));
    nb::object range = timestamp_range_filter(start, end);
    if (!range.is_none()) clauses.append(range);
  }
  return to_sdk_filters(cs::make_dict({{"AND", clauses}}));
}

nb::object scope_read_params(nb::handle self, nb::handle read_callable, nb::handle scope,
                             nb::handle user_id, nb::handle agent_id, nb::handle metadata,
                             nb::handle base_params) {
  nb::object sdk_ids = self.attr("_build_sdk_query_params")("scope"_a = scope, "user_id"_a = user_id,
                                                          "agent_id"_a = agent_id);
  if (nb::len(sdk_ids) == 0) return nb::none();
  nb::dict params = copy_dict(base_params);
  // One signature read per call: inspecting a signature costs more than the rest of this.
  const bool filters_only = read_contract_uses_filters_only(declared_names(read_callable));
  if (!filters_only) {
    for (nb::handle item : sdk_ids.attr("items")()) params[item[0]] = item[1];
  }
  nb::object payload = self.attr("_build_sdk_scope_filters")(
      "scope"_a = scope, "user_id"_a = user_id, "agent_id"_a = agent_id, "metadata"_a = metadata,
      "app_id"_a = self.attr("app_id"));
  if (payload.is_none()) return nb::none();
  if (filters_only) {
    payload = with_root_scope_ids(payload, sdk_ids);
  }
  params["filters"] = payload;
  return params;
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
