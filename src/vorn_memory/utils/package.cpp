/*
 * Binding sets only the module's docstring and adds no attributes to it.
 */
#include "vorn_memory/utils/package.hpp"

namespace vorn_memory::utils::package {

void bind(nb::module_& m) {
  m.doc() = "Small shared utilities that do not own an application workflow.";
}

}  // namespace vorn_memory::utils::package
