/*
 * Fills the package module by setting its docstring and then lifting the public names out of the
 * job and settings modules, which are imported at that point.
 */
#include "vorn_memory/memory_maintenance/package.hpp"

#include "host/host.hpp"

namespace vorn_memory::memory_maintenance::package {

void bind_doc(nb::module_& m) {
  m.doc() = "Scheduled maintenance of stored memories: retention and semantic deduplication.";
}

void bind(nb::module_& m) {
  bind_doc(m);
  host::reexport(m, host::import("vorn_memory.memory_maintenance.job"),
                 {"MemoryMaintenanceJob", "MemoryMaintenanceRunResult"});
  host::reexport(m, host::import("vorn_memory.memory_maintenance.settings"),
                 {"MemoryMaintenanceSettings"});
  // Keep these names in step with the re-exports above, since a star import follows this list.
  nb::list all;
  for (const char* name :
       {"MemoryMaintenanceJob", "MemoryMaintenanceRunResult", "MemoryMaintenanceSettings"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::memory_maintenance::package
