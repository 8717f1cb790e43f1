/*
 * Fills the package module by re-exporting the names listed in constants::EXPORTS from the
 * constants module, and has the module's __all__ set as well.
 */
#include "vorn_memory/clients/package.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/constants.hpp"

namespace vorn_memory::clients::package {

void bind(nb::module_& m) {
  m.doc() = "Memory client implementations.";
  std::vector<std::string> names(std::begin(constants::EXPORTS), std::end(constants::EXPORTS));
  host::reexport(m, host::import("vorn_memory.clients.constants"), names, /*set_all=*/true);
}

}  // namespace vorn_memory::clients::package
