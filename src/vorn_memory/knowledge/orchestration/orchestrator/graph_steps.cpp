// Graph steps recorded before they run and cleared when they end, their shared write slots,
// and the failed ones kept in the retry queue.
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;

namespace {

constexpr const char* kRetryNotKept =
    "knowledge_graph_retry_not_kept memory_ids=%s error_type=%s: the steps recorded before they "
    "ran (%s) stay queued; the others wait for the next maintenance run's reconciling pass";
constexpr const char* kStepNotRecorded =
    "knowledge_graph_step_not_recorded memory_ids=%s error_type=%s: the steps run now; should the "
    "process end first, the next maintenance run's reconciling pass mends them";

}  // namespace

namespace {

// The graph writes of one call's rows (an add's ingestions, a delete's clean-ups) share a few
// slots: all at once, rows that name one entity (the user, a shared company) queue on its lock,
// deadlock and run past the graph's retry window, and their owners are lost to the graph until
// the next maintenance run. Extraction is not held back. Writes outside such a call run freely.
constexpr long kGraphWritesAtOnce = 4;

nb::object graph_write_slots() { return mod("_GRAPH_WRITE_SLOTS").attr("get")(); }

host::Coro slot_then_step(nb::object operation, nb::object record) {
  nb::object slots = graph_write_slots();
  if (slots.is_none()) {
    nb::object call = operation(record);
    co_return co_await std::move(call);
  }
  nb::object acquire = slots.attr("acquire")();
  co_await std::move(acquire);
  nb::object result;
  try {
    nb::object call = operation(record);
    result = co_await std::move(call);
  } catch (...) {
    slots.attr("release")();
    throw;
  }
  slots.attr("release")();
  co_return result;
}

}  // namespace

// One graph step within its bound: a step that cannot finish in time fails with TimeoutError (and
// is queued by its caller) rather than holding the memory call. A step of a call whose record is
// still being written waits for it first: the graph is written only once the step is recorded.
host::Coro in_graph_write_slot(nb::object operation, nb::object record) {
  nb::object gate = mod("_GRAPH_RECORD_GATE").attr("get")();
  if (!gate.is_none()) co_await std::move(gate);
  nb::object bounded = host::cached_attr("asyncio", "wait_for")(
      slot_then_step(std::move(operation), std::move(record)),
      mod("_GRAPH_STEP_TIMEOUT_SECONDS"));
  co_return co_await std::move(bounded);
}

// Runs the awaitables together, their graph writes sharing the slots of this call.
host::Coro gather_sharing_graph_writes(nb::list awaitables) {
  nb::object var = mod("_GRAPH_WRITE_SLOTS");
  nb::object token =
      var.attr("set")(host::cached_attr("asyncio", "Semaphore")(nb::int_(kGraphWritesAtOnce)));
  nb::object outcomes;
  try {
    nb::object all = gather(awaitables);
    outcomes = co_await std::move(all);
  } catch (...) {
    var.attr("reset")(token);
    throw;
  }
  var.attr("reset")(token);
  co_return outcomes;
}

// Graph steps that failed after their memory write are kept in the retry store, when there is
// one, so the next maintenance run redoes them from the memory as it stands then. A step that
// cannot be kept is one warning; the memory write has happened and stands.
host::Coro keep_failed_graph_steps(nb::object self, nb::list rewrites, nb::list removals) {
  nb::object store = self.attr("_graph_retry_store");
  if (store.is_none() || (nb::len(rewrites) == 0 && nb::len(removals) == 0)) {
    co_return nb::none();
  }
  nb::list ids;
  for (nb::handle row : rewrites) ids.append(id_of(row));
  for (nb::handle row : removals) ids.append(id_of(row));
  // The call's records of these steps are not cleared: they stay queued whatever happens below.
  nb::object steps = mod("_GRAPH_CALL_STEPS").attr("get")();
  if (!steps.is_none()) {
    for (nb::handle id : ids) add_first(steps.attr("failed"), id);
  }
  // The next graph call of this orchestrator looks at the queue again: marked before the steps
  // are kept and once more after, so a replay that ran while they were being kept (and found
  // the queue empty) does not leave the orchestrator idle with steps queued.
  auto mark_queued = [&self] {
    nb::setattr(self, kQueueIdleAttr, nb::bool_(false));
    nb::setattr(self, kQueueMarksAttr,
                nb::int_(nb::cast<long long>(nb::getattr(self, kQueueMarksAttr, nb::int_(0))) + 1));
  };
  mark_queued();
  std::optional<std::string> failure;
  try {
    nb::object result = mod("MemoryMaintenanceMutationResult")(
        "failed_updated_memories"_a = rewrites, "failed_deleted_memories"_a = removals);
    nb::object persist = store.attr("persist_maintenance_mutation_failures")(result);
    co_await std::move(persist);
  } catch (...) {
    failure = host::type_name(ordinary_error_or_rethrow());
  }
  mark_queued();
  if (failure) {
    nb::list recorded;
    if (!steps.is_none()) {
      for (nb::handle id : ids) {
        if (host::contains(steps.attr("recorded"), id)) recorded.append(id);
      }
    }
    logger(self).warning(kRetryNotKept, ids, *failure, recorded);
  }
  co_return nb::none();
}

// ---- steps recorded before they run ----------------------------------------------------------

// A write's graph steps are queued before they run and cleared once they end, so that a process
// that dies in between leaves them for the next manager or maintenance run (which redoes each
// from the memory as the store then holds it). Answers the records' versions, or None when there
// is nothing to record or the record could not be written (one warning; the steps run anyway).
host::Coro record_graph_steps(nb::object self, nb::list rewrites, nb::list removals) {
  nb::object store = self.attr("_graph_retry_store");
  if (store.is_none() || (nb::len(rewrites) == 0 && nb::len(removals) == 0)) {
    co_return nb::none();
  }
  nb::object record = nb::getattr(store, "record_graph_steps", nb::none());
  if (record.is_none()) co_return nb::none();
  nb::object versions;
  std::optional<std::string> failure;
  try {
    nb::object result = mod("MemoryMaintenanceMutationResult")(
        "failed_updated_memories"_a = rewrites, "failed_deleted_memories"_a = removals);
    nb::object call = record(result);
    versions = co_await std::move(call);
  } catch (...) {
    failure = host::type_name(ordinary_error_or_rethrow());
  }
  if (failure) {
    nb::list ids;
    for (nb::handle row : rewrites) ids.append(id_of(row));
    for (nb::handle row : removals) ids.append(id_of(row));
    logger(self).warning(kStepNotRecorded, ids, *failure);
    co_return nb::none();
  }
  co_return versions;
}

nb::object new_call_steps() {
  return host::cached_attr("types", "SimpleNamespace")("recorded"_a = new_set(),
                                                      "failed"_a = new_set());
}

// The record of a call's steps, written beside their preparation; marks what it recorded.
host::Coro record_for(nb::object self, nb::object steps, nb::list rewrites, nb::list removals) {
  nb::object versions = co_await record_graph_steps(self, rewrites, removals);
  if (!versions.is_none()) {
    for (nb::handle version : versions) add_first(steps.attr("recorded"), version[0]);
  }
  co_return versions;
}

namespace {

// Clears the records of steps that ended. Runs after the call has answered: a record left behind
// costs a replay that finds the graph as the step left it, never a wrong graph.
host::Coro clear_ended(nb::object self, nb::object ended) {
  std::optional<std::string> failure;
  try {
    nb::object clear = self.attr("_graph_retry_store").attr("clear_graph_steps")(ended);
    co_await std::move(clear);
  } catch (...) {
    failure = host::type_name(ordinary_error_or_rethrow());
  }
  if (failure) {
    logger(self).debug("knowledge_graph_step_record_not_cleared error_type=%s", *failure);
  }
  co_return nb::none();
}

}  // namespace

// Runs a call's graph steps with their records: the records of steps that ended are cleared;
// those of steps that failed (kept again) or were cut short stay queued. `versions` is the
// records' versions, None, or a task answering either (the record written while the steps
// prepare): then every graph write of the steps waits for it.
host::Coro run_recorded(nb::object self, nb::object versions, nb::object steps_awaitable,
                        nb::object steps) {
  if (!steps.is_valid()) steps = new_call_steps();
  const bool pending = !versions.is_none() && !PyList_Check(versions.ptr());
  if (!pending && !versions.is_none()) {
    for (nb::handle version : versions) add_first(steps.attr("recorded"), version[0]);
  }
  nb::object var = mod("_GRAPH_CALL_STEPS");
  nb::object gate_var = mod("_GRAPH_RECORD_GATE");
  nb::object token = var.attr("set")(steps);
  nb::object gate_token = gate_var.attr("set")(pending ? versions : nb::none());
  nb::object result;
  try {
    result = co_await std::move(steps_awaitable);
  } catch (...) {
    gate_var.attr("reset")(gate_token);
    var.attr("reset")(token);
    throw;
  }
  gate_var.attr("reset")(gate_token);
  var.attr("reset")(token);
  if (pending) versions = co_await std::move(versions);
  if (versions.is_none()) co_return result;
  nb::list ended;
  for (nb::handle version : versions) {
    if (!host::contains(steps.attr("failed"), version[0])) ended.append(version);
  }
  if (nb::len(ended) == 0) co_return result;
  // Off the caller's path: an own task, so it is still sent when the caller's loop shuts down.
  host::own_task(clear_ended(self, ended).into_host());
  co_return result;
}

host::Coro keep_failed_rewrite(nb::object self, nb::object row) {
  nb::list rewrites;
  rewrites.append(row);
  co_return co_await keep_failed_graph_steps(self, rewrites, nb::list());
}

RowEvent row_event(nb::handle row) {
  nb::object metadata = nb::getattr(row, "metadata", nb::none());
  if (!host::is_mapping(metadata)) return RowEvent::Upsert;
  nb::object event = metadata.attr("get")("event");
  if (host::text_equals(event, "UPDATE")) return RowEvent::Replace;
  if (host::text_equals(event, "DELETE")) return RowEvent::Remove;
  if (host::text_equals(event, "NONE")) return RowEvent::Nothing;
  if (host::text_equals(event, "UNKNOWN")) return RowEvent::Unknown;
  return RowEvent::Upsert;
}

std::pair<nb::list, nb::list> steps_of_rows(nb::handle rows) {
  nb::list rewrites, removals;
  if (!PyList_Check(rows.ptr())) return {rewrites, removals};
  for (nb::handle row : rows) {
    if (!is_chunk(row) || !clients::mem0::core::mem0_response_processor::is_memory_chunk(row) ||
        !host::is_text(id_of(row)) || !host::truthy(id_of(row))) {
      continue;
    }
    const RowEvent event = row_event(row);
    if (event == RowEvent::Nothing) continue;
    if (event == RowEvent::Remove) {
      removals.append(removal_row(id_of(row), nb::getattr(row, "metadata", nb::none())));
    } else {
      rewrites.append(row);
    }
  }
  return {rewrites, removals};
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
