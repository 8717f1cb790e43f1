/*
 * Turns a manager's configuration into its retry queue in steps that each may end in None: ask the
 * factory whether the configuration is supported, build the store, then let the runtime's resolver
 * accept or refuse it.
 */
#include "vorn_memory/memory_maintenance/knowledge_replay.hpp"

#include "host/host.hpp"
#include "vorn_memory/memory_maintenance/runtime/runtime.hpp"

namespace vorn_memory::memory_maintenance::knowledge_replay {

nb::object graph_retry_store_for(nb::handle config) {
  nb::object store;
  try {
    nb::object factory = host::import("vorn_memory.memory_maintenance.store.factory");
    if (!host::truthy(
            factory.attr("supports_memory_maintenance_store_scanner_from_manager_config")(config))) {
      return nb::none();
    }
    store = factory.attr("build_memory_maintenance_store_scanner_from_manager_config")(config);
    if (store.is_none()) return nb::none();
    // Only a store with the whole retry contract (the one a run replays from) keeps steps.
    return host::import_attr(runtime::kModule, "_resolve_maintenance_mutation_retry_store")(store);
  } catch (nb::python_error& e) {
    // Exceptions outside Exception, such as KeyboardInterrupt, pass through; others are logged by
    // type name only, without their message.
    if (!e.matches(PyExc_Exception)) throw;
    host::get_logger(runtime::kModule)
        .warning("knowledge_graph_retry_store_unavailable error_type=%s",
                 nb::handle(e.type()).attr("__name__"));
  }
  // Reached only after the warning above.
  return nb::none();
}

}  // namespace vorn_memory::memory_maintenance::knowledge_replay
