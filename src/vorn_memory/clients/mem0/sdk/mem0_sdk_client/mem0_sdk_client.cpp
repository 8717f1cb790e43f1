/*
 * Works out, without touching Python, which identifier goes under which engine key, how an engine
 * read spells its parameters, and how pages and batches are cut. These rules keep no state: each
 * answer depends on the arguments alone. The two bind functions then publish the client, one
 * filling its own module and the other re-exporting from it.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/mem0_sdk_client.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client {

// ---- plain rules -------------------------------------------------------------------------------

std::string depth_error_message() {
  return "Filter tree exceeds maximum nesting depth (" +
         std::to_string(MAX_SDK_FILTER_TREE_DEPTH) +
         "); reduce nested AND, OR, NOT, or metadata levels.";
}

std::vector<std::pair<const char*, IdSource>> scope_identifier_keys(ScopeKind scope, bool has_user,
                                                                    bool has_agent) {
  // With both identifiers present, an assistant read yields user_id from the agent and agent_id
  // from the user; with neither, the list is empty.
  std::vector<std::pair<const char*, IdSource>> out;
  if (scope == ScopeKind::User) {
    if (has_user) out.emplace_back("user_id", IdSource::User);
    if (has_agent) out.emplace_back("agent_id", IdSource::Agent);
  } else {
    // Assistant memories are filed under the agent as the engine's user.
    if (has_agent) out.emplace_back("user_id", IdSource::Agent);
    if (has_user) out.emplace_back("agent_id", IdSource::User);
  }
  return out;
}

bool declares(const DeclaredNames& names, const std::string& name) {
  // An unreadable signature declares nothing, so the callers below fall to their defaults: not
  // filters-only, and "limit" as the count name.
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

bool read_contract_uses_filters_only(const DeclaredNames& names) {
  // One identifier parameter beside "filters" is enough to answer false.
  if (!declares(names, "filters")) return false;
  return !declares(names, "user_id") && !declares(names, "agent_id") && !declares(names, "run_id");
}

const char* result_count_param_name(const DeclaredNames& names) {
  return declares(names, "top_k") ? "top_k" : "limit";
}

long long page_offset(long long page, long long page_size) {
  // Page 3 of 100 starts at 200; page 0 gives -100, raised to 0.
  return std::max(0LL, (page - 1) * page_size);
}

std::vector<std::pair<std::size_t, std::size_t>> batch_ranges(std::size_t count,
                                                              std::size_t batch_size) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // batch_size must be above zero or begin never advances; 25 items by 10 give [0,10), [10,20),
  // [20,25).
  for (std::size_t begin = 0; begin < count; begin += batch_size) {
    out.emplace_back(begin, std::min(count, begin + batch_size));
  }
  return out;
}

void bind(nb::module_& m) {
  using namespace glue;
  m.doc() = "The in-process engine client.";
  // The runner is the loop runtime's own function; the client hands it to the reranker.
  m.attr("_run_awaitable_on_background_loop") =
      host::import_attr(kRuntime, "run_awaitable_on_background_loop");
  bind_constants(m);
  bind_functions(m);
  nb::object cls = make_client_class();
  remember_listing_steps(cls);
  m.attr(kClass) = cls;
}

void bind_package(nb::module_& m) {
  host::reexport(m, host::import(kModule),
                 {"DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE", glue::kClass},
                 true);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client
