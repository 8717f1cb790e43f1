#include "vorn_memory/memory_maintenance/knowledge_replay.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/memory_maintenance/runtime.hpp"

namespace vorn_memory::memory_maintenance::knowledge_replay {

using namespace nb::literals;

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
    if (!e.matches(PyExc_Exception)) throw;
    host::get_logger(runtime::kModule)
        .warning("knowledge_graph_retry_store_unavailable error_type=%s",
                 nb::handle(e.type()).attr("__name__"));
  }
  return nb::none();
}

// Memories written within the look-back that a pass writes again at most: a bound on its
// extraction cost.
constexpr long kReconcileRewriteLimit = 1000;

host::Coro reconcile_graph(nb::object orchestrator, nb::object store, nb::object settings) {
  nb::object reconcile = nb::getattr(orchestrator, "reconcile_with_store", nb::none());
  if (reconcile.is_none()) co_return nb::none();
  host::Logger log = host::get_logger(runtime::kModule);
  std::string failure;
  try {
    nb::object days = nb::getattr(settings, "lookback_days", nb::none());
    if (days.is_none()) days = nb::int_(8);
    nb::object datetime = host::import("datetime");
    nb::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    nb::object since =
        (now - datetime.attr("timedelta")("days"_a = days)).attr("isoformat")();
    nb::object mended =
        co_await reconcile("since"_a = since, "limit"_a = nb::int_(kReconcileRewriteLimit),
                        "store"_a = store);
    log.info(
        "memory_maintenance_graph_reconciled removed_facts_of=%s rewritten=%s failed=%s",
        mended["removed_facts_of"], mended["rewritten"], mended["failed"]);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = host::utf8(nb::handle(e.type()).attr("__name__"));
  }
  if (!failure.empty()) {
    log.warning("memory_maintenance_graph_reconcile_failed error_type=%s", failure);
  }
  co_return nb::none();
}

}  // namespace vorn_memory::memory_maintenance::knowledge_replay
