// Graph synchronisation of the rows maintenance updated or deleted, with its retries.
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"
#include "vorn_memory/knowledge/orchestration/orchestrator/orchestrator.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator {

// Brings the graph in line with rows that maintenance has updated or deleted. Updated rows are
// handled first, then deleted ones; both pass through one runner that works batch by batch, gives
// each row its own retry loop and sorts the rows into synchronized and failed. The ranges cut here
// are half-open and the last may be short: 5 rows in batches of 2 give (0,2), (2,4), (4,5). The
// two pairs of lists end up in one result object.
std::vector<std::pair<size_t, size_t>> batch_ranges(size_t count, size_t size) {
  std::vector<std::pair<size_t, size_t>> out;
  // With a size of 0 the loop below would not advance and would run forever.
  if (size == 0) return out;
  for (size_t begin = 0; begin < count; begin += size) {
    out.emplace_back(begin, begin + size < count ? begin + size : count);
  }
  return out;
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;
using detail::arg;

namespace {

constexpr const char* kSyncPrepareFailed =
    "memory_maintenance_knowledge_sync_failed action=delete memory_id=%s error_type=%s";
constexpr const char* kSyncFailed =
    "memory_maintenance_knowledge_sync_failed action=%s memory_id=%s attempts=%s";

}  // namespace

// Keeps the first row of each id, in input order. Things that are no chunk or have no id are
// dropped silently and so appear in neither result list.
nb::list unique_maintenance_memories(nb::handle memories) {
  nb::list out;
  nb::object taken = new_set();
  for (nb::handle row : memories) {
    if (!is_chunk(row)) continue;
    nb::object id = id_of(row);
    if (!host::truthy(id) || !add_first(taken, id)) continue;
    out.append(row);
  }
  return out;
}

// ---- maintenance synchronisation ------------------------------------------------------------

host::Coro retry_maintenance_knowledge_operation(nb::object self, nb::object action,
                                                 nb::object memory, nb::object operation) {
  const long attempts = nb::cast<long>(mod("_MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS"));
  for (long attempt = 1; attempt <= attempts; ++attempt) {
    // Called anew for each attempt, because a coroutine can be awaited only once.
    nb::object call = operation(memory);
    nb::object ok = co_await std::move(call);
    // A falsy result is what asks for another attempt; an exception is not caught here and ends
    // the loop at once.
    if (host::truthy(ok)) co_return true;
    // No pause after the last attempt: 3 attempts have 2 pauses between them.
    if (attempt < attempts) {
      nb::object pause = host::import_attr("asyncio", "sleep")(
          mod("_MAINTENANCE_KNOWLEDGE_SYNC_RETRY_DELAY_SECONDS"));
      co_await std::move(pause);
    }
  }
  logger(self).warning(kSyncFailed, action, id_of(memory), attempts);
  co_return false;
}

// A batch starts only when the one before it has finished, so the batch size is also the limit on
// rows in flight.
host::Coro run_maintenance_knowledge_operations(nb::object self, nb::object action,
                                                nb::object memories, nb::object operation) {
  nb::list rows = host::list_copy(memories);
  nb::list synchronized, failed;
  const long size = nb::cast<long>(mod("_MAINTENANCE_KNOWLEDGE_SYNC_CONCURRENCY"));
  nb::object retry = self.attr("_retry_maintenance_knowledge_operation");
  for (auto [begin, end] : batch_ranges(nb::len(rows), static_cast<size_t>(size))) {
    nb::list calls;
    for (size_t i = begin; i < end; ++i) {
      calls.append(retry("action"_a = action, "memory"_a = rows[i], "operation"_a = operation));
    }
    nb::object group = gather(calls);
    nb::object results = co_await std::move(group);
    // Results are paired with rows by position alone, so a differing count must stop the run
    // before a row is filed under another row's outcome.
    if (nb::len(results) != end - begin) {
      host::raise(nb::handle(PyExc_ValueError)("maintenance results do not match their rows"));
    }
    // Results count from 0 in each batch but rows do not: in batch (2,4) the first result belongs
    // to row 2.
    size_t i = begin;
    for (nb::handle ok : results) {
      (host::truthy(ok) ? synchronized : failed).append(rows[i++]);
    }
  }
  co_return nb::make_tuple(synchronized, failed);
}

namespace {

// The runner calls its operation as a Python object, so the C++ function is wrapped as one. The
// wrapper owns the function and its captures, which must outlive this call.
nb::object make_row_operation(const char* name, std::function<nb::object(nb::handle)> impl) {
  return host::make_function(
      detail::spec(kModule, name, "One row's graph synchronisation.", {arg("memory")}),
      [impl = std::move(impl)](host::Args& a) { return impl(a[0]); });
}

}  // namespace

host::Coro synchronize_updated(nb::object self, nb::object memories) {
  nb::list unique = unique_maintenance_memories(memories);
  nb::object replace = self.attr("_replace_knowledge_for_memory_row");
  // The bound method is captured by value, which holds a reference to it for as long as the
  // operation lives.
  nb::object operation = make_row_operation("replace", [replace](nb::handle row) {
    return replace("memory_chunk"_a = row, "user_id"_a = nb::none(), "agent_id"_a = nb::none(),
                   "metadata"_a = nb::none());
  });
  nb::object call = self.attr("_run_maintenance_knowledge_operations")(
      "action"_a = "replace", "memories"_a = unique, "operation"_a = operation);
  co_return co_await std::move(call);
}

host::Coro synchronize_deleted(nb::object self, nb::object memories) {
  nb::list unique, unprepared;
  nb::dict targets, rows_by_id;
  for (nb::handle row : memories) {
    if (is_chunk(row) && host::truthy(id_of(row))) rows_by_id[id_of(row)] = row;
  }
  // A row that cannot be prepared is one failed row (and one warning), not a failed run. The
  // first row of an id gives its snapshot, the last one is reported.
  for (nb::handle row : unique_maintenance_memories(memories)) {
    std::optional<std::string> failure;
    try {
      nb::list one;
      one.append(row);
      // Built from a list of one, so that an error concerns this row only and the rows prepared
      // before it keep their targets.
      nb::list snapshots = build_delete_target_snapshots(one, nb::none(), nb::none(), nb::none());
      for (nb::handle snapshot : snapshots) {
        targets[snapshot.attr("memory_id")] = build_knowledge_delete_target(snapshot);
      }
      // Reached only once the row's targets are stored, so the delete operation finds one for the
      // rows it is given. With two rows of id "a", the first gave the snapshot and the second is
      // passed on here.
      unique.append(rows_by_id[id_of(row)]);
    } catch (...) {
      // Only the type name of the error is kept for the warning, not its message.
      failure = host::type_name(ordinary_error_or_rethrow());
    }
    if (failure) {
      logger(self).warning(kSyncPrepareFailed, id_of(row), *failure);
      unprepared.append(row);
    }
  }
  nb::object delete_target = self.attr("_delete_knowledge_target");
  // Capturing the dict copies a reference and not its entries; it is complete by now and is only
  // read from here on.
  nb::object operation = make_row_operation("delete", [delete_target, targets](nb::handle row) {
    return delete_target(targets.attr("__getitem__")(id_of(row)));
  });
  nb::object call = self.attr("_run_maintenance_knowledge_operations")(
      "action"_a = "delete", "memories"_a = unique, "operation"_a = operation);
  nb::object outcome = co_await std::move(call);
  nb::list failed = host::list_copy(outcome[1]);
  // These rows did not reach the runner, so they had no retries; they are listed after the rows
  // whose delete failed.
  for (nb::handle row : unprepared) failed.append(row);
  co_return nb::make_tuple(outcome[0], failed);
}

host::Coro synchronize_maintenance_mutations(nb::object self, nb::object updated,
                                             nb::object deleted) {
  // The two runs are awaited one after the other, so their batches do not overlap, and an
  // exception from the updates means the deletes are not started. Each returns a pair with the
  // synchronized rows at 0 and the failed ones at 1.
  nb::object updates = self.attr("_synchronize_updated_maintenance_memories")(updated);
  nb::object updated_pair = co_await std::move(updates);
  nb::object deletes = self.attr("_synchronize_deleted_maintenance_memories")(deleted);
  nb::object deleted_pair = co_await std::move(deletes);
  co_return mod("MemoryMaintenanceMutationResult")(
      "synchronized_updated_memories"_a = updated_pair[0],
      "failed_updated_memories"_a = updated_pair[1],
      "synchronized_deleted_memories"_a = deleted_pair[0],
      "failed_deleted_memories"_a = deleted_pair[1]);
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
