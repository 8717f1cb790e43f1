// Bulk deletes of the in-process engine client: the snapshot of each memory to delete, the probe of
// the engine surfaces a bulk run needs, the run itself (one vector-store bulk delete, then the
// history row and entity-link clean-up per acknowledged memory), and the error by which the store
// reports what it had acknowledged before a batch without a trustworthy answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete {

inline constexpr const char* kModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete";

// The signature test of the probe: a positional name needs a declared parameter that is not
// keyword-only (or a *args), a keyword name one that is not positional-only (or a **kwargs).
// Order and defaults are not looked at.
enum class ParamKind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };
struct DeclaredParam {
  std::string name;
  ParamKind kind;
};
bool supports_parameters(const std::vector<DeclaredParam>& params,
                         const std::vector<std::string>& positional_names,
                         const std::vector<std::string>& keyword_names);

// The declared parameters of a host callable as its caller sees them (a bound receiver left
// out); nullopt when it is not callable or publishes no signature (a type or value error).
std::optional<std::vector<DeclaredParam>> declared_params(nb::handle callable);

void bind(nb::module_& m);

// Shared by the module's two sources: the bulk delete and the entity-link clean-up
// (mem0_sdk_entity_cleanup.cpp), which `bind` binds through `bind_entity_cleanup`.
host::Logger module_logger();
nb::object this_module();
void fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
        std::function<nb::object(host::Args&)> impl);
void async_fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
              std::function<host::Coro(host::Args&)> impl);
void bind_entity_cleanup(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete
