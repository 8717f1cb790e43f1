#include "vorn_memory/memory_maintenance/reconcile/reconcile.hpp"

#include <exception>

#include "host/host.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"
#include "vorn_memory/memory_maintenance/reconcile/entity_links.hpp"
#include "vorn_memory/memory_maintenance/reconcile/graph.hpp"
#include "vorn_memory/memory_maintenance/reconcile/history.hpp"
#include "vorn_memory/memory_maintenance/reconcile/queue.hpp"
#include "vorn_memory/memory_maintenance/reconcile/report.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

using namespace nb::literals;

host::Coro before_changes(nb::object coordinator, nb::object retry_store) {
  nb::list failures;
  if (coordinator.is_none() || retry_store.is_none()) co_return failures;
  nb::object failure = co_await replay_queue(coordinator, retry_store);
  if (!failure.is_none()) failures.append(failure);
  co_return failures;
}

host::Coro run(nb::object job, nb::object lookback_days, nb::object renew_lease) {
  nb::object memory_client = job.attr("_memory_client");
  nb::object scanner = job.attr("_scanner");
  nb::object mend = co_await mend_history(memory_client, scanner, renew_lease);
  nb::list failures;
  if (!mend[1].is_none()) failures.append(phase_failure("history_mend", host::utf8(mend[1])));
  nb::object entity_links = host::import_attr(kJobModule, "MemoryEntityLinksMendResult")();
  auto answer = [&] { return nb::make_tuple(mend[0], failures, entity_links); };
  // The graph and the entity index need a store that keeps the queue.
  if (scanner.is_none()) co_return answer();
  nb::object store = resolve_retry_store(scanner);
  if (store.is_none()) co_return answer();
  // A renewal that cannot answer (the node holding the lock stopped answering) confirms nothing:
  // the steps that change the graph and the entity index wait for a pass that can.
  std::string unconfirmed;
  try {
    co_await errors::renew_lease_or_raise(renew_lease);
  } catch (nb::python_error& e) {
    if (!errors::is_phase_failure(e)) throw;
    unconfirmed = host::utf8(nb::handle(e.type()).attr("__name__"));
  }
  if (!unconfirmed.empty()) {
    failures.append(phase_failure("reconcile", unconfirmed));
    co_return answer();
  }
  // A scheduled run hands over its graph, its queue replayed before its changes; a pass run by
  // hand builds its graph from the configuration it was given and runs the first stage here,
  // before the graph is compared with the store.
  nb::object knowledge = job.attr("_knowledge");
  bool own = false;
  if (knowledge.is_none() && host::truthy(job.attr("_config"))) {
    knowledge = host::import_attr(kRuntimeModule, "_build_memory_maintenance_knowledge_support")(
        "memory_client"_a = memory_client, "config"_a = job.attr("_config"));
    own = !knowledge.is_none();
  }
  auto note = [&](nb::object failure) {
    if (!failure.is_none()) failures.append(failure);
  };
  std::exception_ptr pending;
  try {
    if (own) {
      nb::object mirror = host::import_attr(kRuntimeModule, "_with_engine_mirror")(
          memory_client, knowledge.attr("coordinator"));
      nb::object replayed = co_await before_changes(mirror, store);
      for (nb::handle failure : replayed) failures.append(failure);
    }
    if (!knowledge.is_none()) {
      note(co_await reconcile_graph(knowledge.attr("coordinator"), store, lookback_days));
    }
    nb::object reconciled = co_await reconcile_entity_links(memory_client, store);
    entity_links = reconciled[0];
    note(reconciled[1]);
  } catch (...) {
    pending = std::current_exception();
  }
  if (own) {
    co_await host::import_attr(kRuntimeModule, "_cleanup_runtime_resource")(
        knowledge.attr("knowledge_client"), "resource_name"_a = "knowledge_client");
  }
  if (pending) std::rethrow_exception(pending);
  co_return answer();
}

}  // namespace vorn_memory::memory_maintenance::reconcile
