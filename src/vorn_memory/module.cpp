// The extension module's entry point: builds the package tree in dependency order.
#include "host/host.hpp"
#include "vorn_memory/modules.hpp"
#include "vorn_memory/public_types.hpp"

NB_MODULE(vorn_memory, m) {
  host::register_coroutine_type(m);
  host::register_function_type(m);
  m.attr("__path__") = nb::list();  // a package, so dotted submodules resolve
  vorn_memory::bind_all(m);
  vorn_memory::public_types::attach(m);
}
