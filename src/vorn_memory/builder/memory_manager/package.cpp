/*
 * Re-exports the public names from the two modules that define them and repeats the same names in
 * `__all__`, so a name added to one list must be added to the other.
 */
#include "vorn_memory/builder/memory_manager/package.hpp"

#include "host/host.hpp"

namespace vorn_memory::builder::memory_manager::package {

void bind(nb::module_& m) {
  host::reexport(m, host::import("vorn_memory.builder.memory_manager.config"),
                 {"MemoryManagerConfig", "MemoryManagerConfigBuilder"});
  host::reexport(m, host::import("vorn_memory.builder.memory_manager.knowledge_graph"),
                 {"Neo4jGraphStoreConfig"});
  nb::list all;
  for (const char* name :
       {"MemoryManagerConfig", "MemoryManagerConfigBuilder", "Neo4jGraphStoreConfig"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::builder::memory_manager::package
