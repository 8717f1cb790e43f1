#include "vorn_memory/memory_maintenance/errors.hpp"

#include <string>

#include "host/host.hpp"

namespace vorn_memory::memory_maintenance::errors {

void bind(nb::module_& m) {
  m.doc() = "Errors of the memory maintenance runs.";
  nb::object parent = host::import_attr("vorn_memory.errors", "BaseMemoryError");
  m.attr(std::string(kLeaseLost.name).c_str()) = vorn_memory::errors::make_error_class(
      kLeaseLost, parent, "vorn_memory.memory_maintenance.errors");
}

}  // namespace vorn_memory::memory_maintenance::errors
