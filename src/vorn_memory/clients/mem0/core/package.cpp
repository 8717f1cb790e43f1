/*
 * Fills the package module by importing the base client's module and re-exporting its class from
 * there.
 */
#include "vorn_memory/clients/mem0/core/package.hpp"

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::core::package {

void bind(nb::module_& m) {
  host::reexport(m, host::import("vorn_memory.clients.mem0.core.mem0_base_client"),
                 {"Mem0BaseClient"}, true);
}

}  // namespace vorn_memory::clients::mem0::core::package
