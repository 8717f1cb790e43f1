// The extension module's entry point: builds the package tree in dependency order.
#include "host/host.hpp"
#include "vorn_memory/modules.hpp"
#include "vorn_memory/public_types.hpp"

NB_MODULE(vorn_memory, m) {
  // The engine's package first, by its own name: imported later in the build (after the maker
  // layers, through one of its submodules), the same modules fault in about 10 MB more fresh
  // memory, 2,400 more page faults, a few percent of the whole import's time.
  host::import("mem0");
  host::register_coroutine_type(m);
  host::register_function_type(m);
  host::register_step_processes(m);
  m.attr("__path__") = nb::list();  // a package, so dotted submodules resolve
  vorn_memory::bind_all(m);
  vorn_memory::public_types::attach(m);
  host::park_threads_ended_at_exit();
  host::park_exit_unwinds_at_bindings();  // last: ahead of every translator registered above
}
