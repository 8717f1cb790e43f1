#include "vorn_memory/modules.hpp"

#include "host/host.hpp"
#include "vorn_memory/backends/mem0/defaults.hpp"
#include "vorn_memory/builder/default_resolver.hpp"
#include "vorn_memory/builder/memory_manager/config.hpp"
#include "vorn_memory/builder/memory_manager/knowledge_graph.hpp"
#include "vorn_memory/builder/memory_manager/sections.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_component_runner.hpp"

namespace vorn_memory {

void bind_all(nb::module_& root) {
  // Configuration model and builders.
  {
    nb::module_ m = host::submodule(root, "vorn_memory.backends.mem0.defaults");
    backends::mem0::defaults::bind(m);
  }
  {
    nb::module_ m = host::submodule(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_component_runner");
    clients::mem0::sdk::mem0_sdk_vorn_component_runner::bind(m);
  }
  {
    nb::module_ m = host::submodule(root, "vorn_memory.builder.default_resolver");
    builder::default_resolver::bind(m);
  }
  {
    nb::module_ m = host::submodule(root, "vorn_memory.builder.memory_manager.shared");
    builder::memory_manager::shared::bind(m);
  }
  {
    nb::module_ m = host::submodule(root, "vorn_memory.builder.memory_manager.knowledge_graph");
    builder::memory_manager::knowledge_graph::bind(m);
  }
  {
    nb::module_ m = host::submodule(root, "vorn_memory.builder.memory_manager.sections");
    builder::memory_manager::sections::bind(m);
  }
  {
    nb::module_ m = host::submodule(root, "vorn_memory.builder.memory_manager.config");
    builder::memory_manager::config::bind(m);
  }
  {
    nb::module_ config = host::submodule(root, "vorn_memory.builder.memory_manager.config");
    nb::module_ kg = host::submodule(root, "vorn_memory.builder.memory_manager.knowledge_graph");
    nb::module_ package = host::submodule(root, "vorn_memory.builder.memory_manager");
    host::reexport(package, config, {"MemoryManagerConfig", "MemoryManagerConfigBuilder"});
    host::reexport(package, kg, {"Neo4jGraphStoreConfig"});
    nb::list all;
    for (const char* name : {"MemoryManagerConfig", "MemoryManagerConfigBuilder", "Neo4jGraphStoreConfig"}) {
      all.append(name);
    }
    package.attr("__all__") = all;
    // The client factory adds build_from_env and build_memory_client (and the package's name list).
    nb::module_ builder = host::submodule(root, "vorn_memory.builder");
    host::reexport(builder, package,
                   {"MemoryManagerConfig", "MemoryManagerConfigBuilder", "Neo4jGraphStoreConfig"});
  }
}

}  // namespace vorn_memory
