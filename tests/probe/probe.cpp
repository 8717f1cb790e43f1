// Test-only extension that exposes kernel mechanisms to pytest.
#include "host/host.hpp"

void bind_async_probe(nb::module_& m);
void bind_class_probe(nb::module_& m);
void bind_tree_probe(nb::module_& m);
void bind_loop_state_probe(nb::module_& m);
void bind_round_trips_probe(nb::module_& m);

NB_MODULE(_vorn_kernel_probe, m) {
  host::register_coroutine_type(m);
  host::register_function_type(m);
  bind_async_probe(m);
  bind_class_probe(m);
  bind_tree_probe(m);
  bind_loop_state_probe(m);
  bind_round_trips_probe(m);
  host::park_threads_ended_at_exit();
  host::park_exit_unwinds_at_bindings();  // last: ahead of every translator registered above
}
