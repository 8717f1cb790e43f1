/*
 * Replays one batch of queued mirror steps and decides which records are done. Loaded rows are
 * split by action into updates and deletions, handed to the coordinator in one call, and its
 * result is matched back to the records by memory id and action. Only matched records are resolved
 * in the store; the others stay queued and make the pass answer a failure, so the run is tried
 * again. The other functions find a store that can hold the queue and sort its errors into
 * transient ones, logged as warnings, and the rest, logged as errors.
 */
#include "vorn_memory/memory_maintenance/reconcile/queue.hpp"

#include <functional>
#include <map>

#include "host/host.hpp"
#include "vorn_memory/memory_maintenance/reconcile/report.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

using namespace nb::literals;

namespace {

// The runtime's module-level settings, looked up when used so that a test may stand in for one.
nb::object runtime_attr(const char* name) { return host::import_attr(kRuntimeModule, name); }

}  // namespace

bool is_transient_retry_store_status(long long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::vector<std::size_t> successful_retry_indices(const std::vector<std::string>& synced_updated,
                                                  const std::vector<std::string>& synced_deleted,
                                                  const std::vector<RetryRef>& retries) {
  std::map<std::string, std::string, std::less<>> action_by_id;
  for (const auto& id : synced_updated) {
    if (!id.empty()) action_by_id[id] = "replace";
  }
  // Deletions are entered after updates, so they overwrite them. With m1 in both lists the map
  // holds delete for it, and of the records (m1, replace) and (m1, delete) only index 1 is kept.
  for (const auto& id : synced_deleted) {
    if (!id.empty()) action_by_id[id] = "delete";
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < retries.size(); ++i) {
    const RetryRef& r = retries[i];
    // A record without an id can't be matched to a result, so it is never reported as done.
    if (r.memory_id.empty()) continue;
    auto it = action_by_id.find(r.memory_id);
    if (it != action_by_id.end() && it->second == r.action) kept.push_back(i);
  }
  return kept;
}

// Looks at meta.status first and at status_code second, taking a value only when it is a Python
// int; a text status counts as absent.
nb::object retry_store_status_code(nb::handle error) {
  nb::object meta = nb::getattr(error, "meta", nb::none());
  nb::object status = meta.is_none() ? nb::none() : nb::getattr(meta, "status", nb::none());
  if (PyLong_Check(status.ptr())) return status;
  nb::object code = nb::getattr(error, "status_code", nb::none());
  if (PyLong_Check(code.ptr())) return code;
  return nb::none();
}

// Three tests in turn, any of which is enough: the runtime's listed error classes, a transient
// HTTP status, then a listed class name from the transport library's own module. The last one
// works by name, without importing the library's classes here.
bool is_transient_retry_store_error(nb::handle error) {
  if (host::isinstance(error, runtime_attr("_TRANSIENT_MAINTENANCE_RETRY_STORE_ERRORS"))) {
    return true;
  }
  nb::object status = retry_store_status_code(error);
  if (PyLong_Check(status.ptr())) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(status.ptr(), &overflow);
    // -1 is also what the conversion returns for a failure or an overflow, so the Python error
    // state tells them apart. An int too large for long long is no known status and falls through
    // to the module test.
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow && is_transient_retry_store_status(value)) return true;
  }
  nb::object cls = nb::borrow(error.type());
  std::string module = host::utf8(nb::str(nb::getattr(cls, "__module__", nb::str(""))));
  std::string prefix = host::utf8(runtime_attr("_ELASTIC_TRANSPORT_ERROR_MODULE"));
  // The added dot keeps the match to the module itself and its submodules: with prefix a.b, a.b
  // and a.b.c match but a.bc doesn't.
  bool from_transport = module == prefix || module.rfind(prefix + ".", 0) == 0;
  return from_transport && host::contains(runtime_attr("_TRANSIENT_ELASTIC_TRANSPORT_ERROR_NAMES"),
                                          cls.attr("__name__"));
}

void log_retry_store_failure(nb::handle operation, nb::handle error) {
  nb::object status = retry_store_status_code(error);
  if (is_transient_retry_store_error(error)) {
    logger().warning(
        "memory_maintenance_knowledge_retry_%s_transient_failure error_type=%s status_code=%s",
        operation, host::type_name(error), status);
  } else {
    logger().error("memory_maintenance_knowledge_retry_%s_failed error_type=%s status_code=%s",
                   operation, host::type_name(error), status);
  }
}

// All three methods must be callable, since a replay needs to load and resolve and a failed step
// needs to persist; a store with only some of them is treated as having no queue.
nb::object resolve_retry_store(nb::handle scanner) {
  for (const char* name : {"persist_maintenance_mutation_failures",
                           "load_maintenance_mutation_retries",
                           "resolve_maintenance_mutation_retries"}) {
    if (!host::is_callable(host::member_or_null(scanner, name))) return nb::none();
  }
  return nb::borrow(scanner);
}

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
    return resolve_retry_store(store);
  } catch (nb::python_error& e) {
    // Only subclasses of Exception become a warning; a cancellation or an interpreter exit passes
    // through.
    if (!e.matches(PyExc_Exception)) throw;
    logger().warning("knowledge_graph_retry_store_unavailable error_type=%s",
                     nb::handle(e.type()).attr("__name__"));
  }
  return nb::none();
}

namespace {

// A missing, None or falsy id becomes empty text, which the matching rule skips. Other ids are
// compared as text, so an int 7 and the string 7 are the same memory.
std::string id_text(nb::handle memory) {
  nb::object id = nb::getattr(memory, "id", nb::none());
  if (id.is_none() || !host::truthy(id)) return {};
  return host::str(id);
}

}  // namespace

nb::list successful_record_ids(nb::handle retries, nb::handle result) {
  std::vector<std::string> updated, deleted;
  for (nb::handle row : result.attr("synchronized_updated_memories")) {
    updated.push_back(id_text(row));
  }
  for (nb::handle row : result.attr("synchronized_deleted_memories")) {
    deleted.push_back(id_text(row));
  }
  // refs and records are filled in step, so an index the rule returns for one is valid for the
  // other.
  std::vector<RetryRef> refs;
  std::vector<nb::object> records;
  for (nb::handle retry : retries) {
    refs.push_back({id_text(retry.attr("memory")), host::str(retry.attr("action"))});
    records.push_back(nb::borrow(retry));
  }
  nb::list kept;
  for (std::size_t i : successful_retry_indices(updated, deleted, refs)) {
    kept.append(records[i].attr("record_id"));
  }
  return kept;
}

host::Coro replay_queue(nb::object coordinator, nb::object retry_store) {
  try {
    // Records of writers that died a moment ago may not be visible to a search yet.
    nb::object refresh =
        nb::getattr(retry_store, "refresh_maintenance_mutation_retries", nb::none());
    if (!refresh.is_none()) co_await refresh();
    nb::object retries = co_await retry_store.attr("load_maintenance_mutation_retries")(
        runtime_attr("_MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE"));
    // An empty queue is a success and never reaches the coordinator.
    if (nb::len(retries) == 0) co_return nb::none();
    nb::list updated, deleted;
    for (nb::handle retry : retries) {
      std::string action = host::str(retry.attr("action"));
      // A row with any other action goes into neither list, so it is resolved by nothing here and
      // keeps the pass unfinished.
      if (action == "replace") {
        updated.append(retry.attr("memory"));
      } else if (action == "delete") {
        deleted.append(retry.attr("memory"));
      }
    }
    nb::object result = co_await coordinator.attr("synchronize_maintenance_mutations")(
        "updated_memories"_a = updated, "deleted_memories"_a = deleted);
    nb::list resolved = successful_record_ids(retries, result);
    // Records are resolved only after their memories were synchronised. If the coordinator raises,
    // none is resolved and the whole batch stays queued for another replay.
    if (nb::len(resolved) > 0) {
      co_await retry_store.attr("resolve_maintenance_mutation_retries")(resolved);
    }
    logger().info("memory_maintenance_knowledge_retry_replayed loaded=%s resolved=%s",
                  nb::len(retries), nb::len(resolved));
    // Steps still queued are work this pass could not do: the run is tried again.
    if (nb::len(resolved) < nb::len(retries)) co_return phase_failure("graph_replay", "unfinished");
  } catch (nb::python_error& e) {
    // A cancellation isn't an Exception and passes on; ordinary errors are logged and turned into
    // the phase failure the caller collects.
    if (!e.matches(PyExc_Exception)) throw;
    log_retry_store_failure(nb::str("replay"), e.value());
    co_return phase_failure("graph_replay", host::utf8(nb::handle(e.type()).attr("__name__")));
  }
  co_return nb::none();
}

}  // namespace vorn_memory::memory_maintenance::reconcile
