#include "vorn_memory/modules.hpp"

#include "host/host.hpp"

namespace vorn_memory {

void bind_all(nb::module_& root) {
  (void)root;
}

}  // namespace vorn_memory
