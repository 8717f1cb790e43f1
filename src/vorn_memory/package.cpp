/*
 * Fills the package root by importing each listed name from its module and setting it on the root
 * under the same name. The table drives both the attributes and `__all__`, so the two cannot drift
 * apart.
 */
#include "vorn_memory/package.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"

namespace vorn_memory::package {

namespace {

// One row of the re-export table. Both pointers refer to string literals, so a row owns nothing.
struct Export {
  // Used both as the name looked up in `module` and as the name set on the root; renaming on
  // export is not possible.
  const char* name;
  // Should name an eagerly bound module, because the import happens during startup.
  const char* module;
};

// The public name list, in its published order. Each module's names join here as it lands.
constexpr Export kExports[] = {
    {"MemoryManager", "vorn_memory.memory_manager"},
    {"MemoryManagerConfig", "vorn_memory.builder.memory_manager"},
    {"Neo4jGraphStoreConfig", "vorn_memory.builder.memory_manager"},
    {"BaseMemoryClient", "vorn_memory.clients.memory_client"},
    {"Mem0Client", "vorn_memory.clients.mem0.http.mem0_client"},
    {"MemoryProviderType", "vorn_memory.enums"},
    {"BaseMemoryLMComponent", "vorn_memory.llm"},
    {"MemoryLMComponent", "vorn_memory.llm"},
    {"MemoryLLMRequest", "vorn_memory.llm"},
    {"MemoryLLMResponse", "vorn_memory.llm"},
    {"build_memory_client", "vorn_memory.builder.build_memory_client"},
    {"BaseMemoryError", "vorn_memory.errors"},
    {"BaseChatHistoryError", "vorn_memory.errors"},
    {"BaseMemoryProviderError", "vorn_memory.errors"},
    {"BaseMem0Error", "vorn_memory.errors"},
    {"MemoryConfigurationError", "vorn_memory.errors"},
    {"ChatHistoryConfigurationError", "vorn_memory.errors"},
    {"ChatHistoryInputError", "vorn_memory.errors"},
    {"MemoryInputError", "vorn_memory.errors"},
    {"MemoryOperationError", "vorn_memory.errors"},
    {"MemoryMaintenanceLeaseLostError", "vorn_memory.memory_maintenance.errors"},
    {"Mem0AuthError", "vorn_memory.errors"},
    {"Mem0TimeoutError", "vorn_memory.errors"},
    {"Mem0UnavailableError", "vorn_memory.errors"},
    {"Mem0RateLimitError", "vorn_memory.errors"},
    {"Mem0ResponseError", "vorn_memory.errors"},
    {"Mem0OperationError", "vorn_memory.errors"},
};

}  // namespace

void bind(nb::module_& root) {
  root.doc() =
      "A library for managing memory in AI applications on the mem0 memory platform, offering a "
      "simple interface for storing, searching and managing conversational memory.";
  // Filled in table order, so reordering `kExports` reorders the published list.
  nb::list all;
  for (const Export& e : kExports) {
    // Runs before the append, so a name whose import throws is never listed.
    root.attr(e.name) = host::import_attr(e.module, e.name);
    all.append(e.name);
  }
  root.attr("__all__") = all;
}

}  // namespace vorn_memory::package
