#include "vorn_memory/knowledge/orchestration/orchestrator.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/dedupe/semantic/helpers.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/graph_data_store_knowledge_client.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/ownership.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator {

std::vector<std::pair<size_t, size_t>> batch_ranges(size_t count, size_t size) {
  std::vector<std::pair<size_t, size_t>> out;
  if (size == 0) return out;
  for (size_t begin = 0; begin < count; begin += size) {
    out.emplace_back(begin, begin + size < count ? begin + size : count);
  }
  return out;
}

namespace {

using namespace nb::literals;
using detail::arg;
using detail::kwonly;
using detail::opt;
namespace cs = clients::mem0::client_support;
namespace k = constants;
using host::call_kw;

constexpr const char* kClass = "MemoryKnowledgeOrchestrator";
constexpr const char* kCleanupWarning = "knowledge_memory_delete_cleanup_failed error_type=%s";
constexpr const char* kIngestionFailed = "knowledge_ingestion_failed source_id=%s error_type=%s";
constexpr const char* kReplaceFailed = "Knowledge replace failed for memory_id=%s source_id=%s: %s";
constexpr const char* kReplaceSkipped =
    "Knowledge replace skipped for memory_id=%s because canonical identity could not be resolved";
constexpr const char* kDeleteFailed = "Knowledge delete failed for memory_id=%s source_id=%s: %s";
constexpr const char* kSyncPrepareFailed =
    "memory_maintenance_knowledge_sync_failed action=delete memory_id=%s error_type=%s";
constexpr const char* kSyncFailed =
    "memory_maintenance_knowledge_sync_failed action=%s memory_id=%s attempts=%s";
constexpr const char* kRereadFailed = "knowledge_memory_reread_failed memory_id=%s error_type=%s";
constexpr const char* kRetryNotKept =
    "knowledge_graph_retry_not_kept memory_ids=%s error_type=%s: the steps recorded before they "
    "ran (%s) stay queued; the others wait for the next maintenance run's reconciling pass";
constexpr const char* kStepNotRecorded =
    "knowledge_graph_step_not_recorded memory_ids=%s error_type=%s: the steps run now; should the "
    "process end first, the next maintenance run's reconciling pass mends them";
constexpr int kTakeBackRounds = 4;
// How long one graph step (a write or a removal, its wait for a slot included) may hold its
// caller; past it the step waits in the retry queue. Lock contention in the graph can otherwise
// hold a memory call for minutes, and the exit of `asyncio.run` with it. The bound is one graph
// call's (5 s) and the probe's (2 s) that tells contention from an outage, so that an outage is
// still found and the calls after it skip the graph, and a second to spare.
constexpr double kGraphStepSeconds = 8.0;
// After a replay that ran out of time, the calls of the next seconds leave the queue alone: each
// would pay the same wait again.
constexpr double kQueueReplayBackoffSeconds = 30.0;
constexpr const char* kQueueRetryAfterAttr = "_graph_queue_retry_after";
// Queued graph steps a memory call redoes before its own graph step, at most, and within one
// step's time in all.
constexpr long kQueueReplayBatch = 100;
constexpr const char* kQueueIdleAttr = "_graph_queue_idle";
constexpr const char* kQueueMarksAttr = "_graph_queue_marks";
constexpr const char* kQueueReplayingAttr = "_graph_queue_replaying";

// Module-level names are looked up at call time, like any module global.
nb::object mod(const char* name) { return host::import_attr(kModule, name); }

bool is_chunk(nb::handle value) { return host::isinstance(value, mod("Chunk")); }

nb::object id_of(nb::handle chunk) { return nb::getattr(chunk, "id", nb::none()); }

// A new dict holding a mapping's entries; none or an empty mapping gives an empty dict.
nb::dict copy_of(nb::handle mapping) {
  if (mapping.is_none() || !host::truthy(mapping)) return nb::dict();
  return nb::borrow<nb::dict>(host::import_attr("builtins", "dict")(mapping));
}

// The host exception of the failure in flight when it is an ordinary error; anything else
// (cancellation, exit) is rethrown. Call inside a catch block.
nb::object ordinary_error_or_rethrow() {
  nb::object error = cs::current_exception_object();
  if (!PyObject_IsInstance(error.ptr(), PyExc_Exception)) throw;
  return error;
}

// A graph failure is a warning when it is found; calls skipped while the graph stays unreachable
// are logged below it, so an outage costs one warning per back-off period, not one per call.
template <typename... A>
void log_graph_failure(const host::Logger& log, nb::handle error, const char* fmt, A&&... a) {
  if (stores::graph_data_store_knowledge_client::is_skipped_while_unreachable(error)) {
    log.debug(fmt, std::forward<A>(a)...);
  } else {
    log.warning(fmt, std::forward<A>(a)...);
  }
}

nb::object gather(const nb::list& awaitables) {
  nb::object fn = host::import_attr("asyncio", "gather");
  nb::object out = nb::steal(PyObject_CallObject(fn.ptr(), nb::tuple(awaitables).ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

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

// A new list of the items. `nb::list copy(a_list)` would be a second reference to the same list,
// which changes under a walk whenever its owner changes it.
nb::object new_set() {
  nb::object out = nb::steal(PySet_New(nullptr));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// Adds `item` to `seen`; false when it was there already.
bool add_first(nb::handle seen, nb::handle item) {
  int found = PySet_Contains(seen.ptr(), item.ptr());
  if (found < 0) throw nb::python_error();
  if (found) return false;
  if (PySet_Add(seen.ptr(), item.ptr()) < 0) throw nb::python_error();
  return true;
}

// ---- class-level operations -------------------------------------------------------------------

nb::dict strip_reserved_kg_metadata(nb::handle metadata) {
  nb::dict out;
  if (metadata.is_none() || !host::truthy(metadata)) return out;
  nb::object reserved = mod("_RESERVED_KG_METADATA_KEYS");
  for (nb::handle item : metadata.attr("items")()) {
    nb::object key = item[0];
    if (host::truthy(reserved.attr("__contains__")(key))) continue;
    out[key] = item[1];
  }
  return out;
}

nb::dict build_knowledge_metadata_defaults(nb::handle metadata) {
  nb::dict out = strip_reserved_kg_metadata(metadata);
  out[k::KG_GRAPH_NAMESPACE_METADATA_KEY] = k::KG_DEFAULT_GRAPH_NAMESPACE;
  return out;
}

nb::object resolve_source_id(nb::handle metadata) {
  if (!metadata.is_none() && host::truthy(metadata)) {
    nb::object value = metadata.attr("get")(k::KG_SOURCE_ID_METADATA_KEY);
    if (host::truthy(value)) return value;
  }
  return nb::str(host::import_attr("uuid", "uuid4")());
}

nb::dict build_add_metadata(nb::handle metadata, nb::handle source_id) {
  nb::dict out = build_knowledge_metadata_defaults(metadata);
  out[k::KG_SOURCE_ID_METADATA_KEY] = source_id;
  return out;
}

nb::object build_seed_resolver(nb::handle extractor) {
  if (extractor.is_none()) return nb::none();
  return mod("TextToGraphKnowledgeSeedResolver")("extractor"_a = extractor);
}

nb::object build_hybrid_retriever(nb::handle memory_client, nb::handle knowledge_client,
                                  nb::handle reranking_search, nb::handle seed_resolver) {
  if (knowledge_client.is_none() || seed_resolver.is_none()) return nb::none();
  return mod("HybridMemoryRetriever")(
      "memory_client"_a = memory_client, "knowledge_client"_a = knowledge_client,
      "retrieval_reranking_search"_a = reranking_search, "seed_resolver"_a = seed_resolver);
}

nb::object metadata_string_or_none(nb::handle metadata, nb::handle key) {
  nb::object value = metadata.attr("get")(key);
  if (!PyUnicode_Check(value.ptr())) return nb::none();
  std::string text = host::strip(host::str(value));
  if (text.empty()) return nb::none();
  return nb::str(text.c_str(), text.size());
}

bool is_ingestable_memory_chunk(nb::handle chunk) {
  if (!is_chunk(chunk)) return false;
  // Acknowledgement and error chunks carry an id and text but are no stored memory.
  if (!clients::mem0::core::mem0_response_processor::is_memory_chunk(chunk)) return false;
  if (!host::truthy(id_of(chunk))) return false;
  nb::object content = nb::getattr(chunk, "content", nb::none());
  if (!host::truthy(content)) return false;
  return host::truthy(content.attr("strip")());
}

nb::str build_memory_row_source_id(nb::handle memory_id) {
  std::string out = std::string(k::KG_MEMORY_ROW_SOURCE_PREFIX) + ":" + host::str(memory_id);
  return nb::str(out.c_str(), out.size());
}

nb::list build_chunk_messages(nb::handle chunk) {
  nb::list out;
  out.append(mod("Message").attr("user")(chunk.attr("content")));
  return out;
}

nb::dict build_chunk_knowledge_metadata(nb::handle metadata, nb::handle chunk,
                                        nb::handle source_id) {
  nb::dict out = build_knowledge_metadata_defaults(metadata);
  out[k::KG_SOURCE_ID_METADATA_KEY] = source_id;
  out[k::MEMORY_ID_METADATA_KEY] = id_of(chunk);
  return out;
}

bool is_nonempty_text(nb::handle v) { return PyUnicode_Check(v.ptr()) && nb::len(v) > 0; }

// The row's owners: the caller's ids when both are given, else the row's partition (which knows
// that an assistant row's stored user and agent ids point the other way), else the caller's and
// the stored ids.
nb::tuple resolve_knowledge_identity(nb::handle chunk, nb::handle user_id, nb::handle agent_id) {
  if (!user_id.is_none() && !agent_id.is_none()) {
    return nb::make_tuple(user_id, agent_id);
  }
  nb::dict metadata = copy_of(nb::getattr(chunk, "metadata", nb::none()));
  nb::object partition = mod("resolve_memory_partition")(metadata);
  if (!partition.is_none()) {
    return nb::make_tuple(partition.attr("user_id"), partition.attr("agent_id"));
  }
  nb::object user = is_nonempty_text(user_id)
                        ? nb::borrow(user_id)
                        : metadata_string_or_none(metadata, nb::str("user_id"));
  nb::object agent = is_nonempty_text(agent_id)
                         ? nb::borrow(agent_id)
                         : metadata_string_or_none(metadata, nb::str("agent_id"));
  return nb::make_tuple(user, agent);
}

// The row's metadata overlaid with the operation's metadata (none counts as empty for both).
nb::dict merged_row_metadata(nb::handle chunk, nb::handle metadata) {
  nb::dict out = copy_of(nb::getattr(chunk, "metadata", nb::none()));
  out.update(copy_of(metadata));
  return out;
}

nb::object make_snapshot(nb::handle memory_id, nb::handle user_id, nb::handle agent_id,
                         nb::handle metadata) {
  return mod("_MemoryDeleteTargetSnapshot")("memory_id"_a = memory_id, "user_id"_a = user_id,
                                            "agent_id"_a = agent_id, "metadata"_a = metadata);
}

nb::list build_direct_delete_target_snapshots(nb::handle memory_ids, nb::handle metadata) {
  nb::list out;
  nb::object seen = new_set();
  for (nb::handle id : memory_ids) {
    if (!host::truthy(id) || !add_first(seen, id)) continue;
    out.append(make_snapshot(id, nb::none(), nb::none(), copy_of(metadata)));
  }
  return out;
}

nb::list build_delete_target_snapshots(nb::handle chunks, nb::handle memory_ids,
                                       nb::handle user_id, nb::handle agent_id) {
  nb::object allowed = new_set();
  if (!memory_ids.is_none() && host::truthy(memory_ids)) {
    for (nb::handle id : memory_ids) {
      if (PySet_Add(allowed.ptr(), id.ptr()) < 0) throw nb::python_error();
    }
  }
  const bool restricted = PySet_GET_SIZE(allowed.ptr()) > 0;
  nb::object taken = new_set();
  nb::list out;
  for (nb::handle row : chunks) {
    if (!is_chunk(row)) continue;
    nb::object id = id_of(row);
    if (!host::truthy(id)) continue;
    if (restricted && !host::contains(allowed, id)) continue;
    if (host::contains(taken, id)) continue;
    nb::tuple identity = resolve_knowledge_identity(row, user_id, agent_id);
    out.append(make_snapshot(id, identity[0], identity[1],
                             copy_of(nb::getattr(row, "metadata", nb::none()))));
    add_first(taken, id);
  }
  return out;
}

nb::object build_knowledge_delete_target(nb::handle snapshot) {
  nb::object memory_id = snapshot.attr("memory_id");
  nb::str source_id = build_memory_row_source_id(memory_id);
  nb::object user_id = snapshot.attr("user_id");
  nb::object agent_id = snapshot.attr("agent_id");
  nb::dict metadata = build_knowledge_metadata_defaults(snapshot.attr("metadata"));
  return mod("KnowledgeDeleteTarget")("memory_id"_a = memory_id, "source_id"_a = source_id,
                                      "user_id"_a = user_id, "agent_id"_a = agent_id,
                                      "metadata"_a = metadata);
}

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

// The listing and the search that pick the rows of a delete use the delete's own default scopes
// (user and assistant): the memory client's listing and search default to the user scope alone,
// which would leave the assistant-scope rows of a scoped delete behind.
nb::object snapshot_scopes(nb::handle scopes) {
  if (!scopes.is_none()) return nb::borrow(scopes);
  nb::object scope = host::import_attr("vorn_memory.enums", "MemoryScope");
  nb::object out = new_set();
  add_first(out, scope.attr("USER"));
  add_first(out, scope.attr("ASSISTANT"));
  return out;
}

// ---- instance operations --------------------------------------------------------------------

host::Logger logger(nb::handle self) { return cs::logger_of(self); }

// The store's read of memories by id ("read_memories_by_id_sync": each id's row as it stands, or
// None when gone), or None when the orchestrator has no store or its store cannot read by id.
constexpr const char* kReadMemoriesById = "read_memories_by_id_sync";
nb::object memory_read_by_id(nb::handle self) {
  nb::object store = self.attr("_graph_retry_store");
  return store.is_none() ? nb::none() : nb::getattr(store, kReadMemoriesById, nb::none());
}

// ---- failed graph steps ----------------------------------------------------------------------

// A deleted memory as its retry keeps it: the id and the stored metadata, never its text.
nb::object removal_row(nb::handle memory_id, nb::handle metadata) {
  return mod("Chunk")("id"_a = memory_id, "content"_a = "", "metadata"_a = copy_of(metadata));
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

// Runs a call's graph steps with their records: the records of steps that ended are cleared;
// those of steps that failed (kept again) or were cut short stay queued. `versions` is the
// records' versions, None, or a task answering either (the record written while the steps
// prepare): then every graph write of the steps waits for it.
host::Coro run_recorded(nb::object self, nb::object versions, nb::object steps_awaitable,
                        nb::object steps = nb::object()) {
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

// The graph steps a memory write's rows call for, as queue records: rewrites and removals.
std::pair<nb::list, nb::list> steps_of_rows(nb::handle rows);

host::Coro keep_failed_rewrite(nb::object self, nb::object row) {
  nb::list rewrites;
  rewrites.append(row);
  co_return co_await keep_failed_graph_steps(self, rewrites, nb::list());
}

// Removes the row's contribution from the graph; a removal that fails is kept for the next run.
host::Coro remove_row_from_graph(nb::object self, nb::object row, nb::object user_id,
                                 nb::object agent_id, nb::object metadata) {
  nb::dict merged = merged_row_metadata(row, metadata);
  nb::object target =
      build_knowledge_delete_target(make_snapshot(id_of(row), user_id, agent_id, merged));
  nb::object removed = co_await self.attr("_delete_knowledge_target")(target);
  if (!host::truthy(removed)) {
    nb::list removals;
    removals.append(removal_row(id_of(row), merged));
    co_await keep_failed_graph_steps(self, nb::list(), removals);
  }
  co_return nb::none();
}

// What the graph records of a memory besides its text: the metadata its caller gave it (the
// application among it), without what the store or the graph keep for themselves.
nb::dict recorded_metadata(nb::handle row, nb::handle overlay) {
  nb::dict out;
  for (auto [key, value] : strip_reserved_kg_metadata(merged_row_metadata(row, overlay))) {
    if (host::is_text(key) && dedupe::semantic::helpers::is_system_metadata_key(host::utf8(key))) {
      continue;
    }
    out[key] = value;
  }
  return out;
}

// Whether the graph, written from `written` (overlaid with `overlay`), holds what `current` says.
bool graph_records_same(nb::handle written, nb::handle overlay, nb::handle current) {
  nb::object written_text = nb::getattr(written, "content", nb::none());
  nb::object current_text = nb::getattr(current, "content", nb::none());
  int same = PyObject_RichCompareBool(written_text.ptr(), current_text.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  if (!same) return false;
  nb::dict before = recorded_metadata(written, overlay);
  nb::dict now = recorded_metadata(current, nb::none());
  same = PyObject_RichCompareBool(before.ptr(), now.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  return same == 1;
}

// A graph write that lands after a concurrent delete of its memory (another manager, another
// process) would outlive the delete's clean-up, and one that lands after a concurrent update (the
// add's or an earlier update's, with a slower extraction) would put back facts of text the memory
// no longer holds. So after writing, the memory is read again from the store, as it stands now:
// gone, the write is taken back; holding other text or metadata, the contribution is replaced
// from it (and that write checked the same way); not readable, the step is kept for the next
// run, which re-reads it. Without a store that reads rows by id, nothing is checked (said once,
// when the orchestrator is made).
host::Coro take_back_if_memory_gone(nb::object self, nb::object row, nb::object user_id,
                                    nb::object agent_id, nb::object metadata) {
  nb::object read = memory_read_by_id(self);
  if (read.is_none()) co_return nb::none();
  nb::object written = row;
  for (int round = 0;; ++round) {
    bool gone = false;
    nb::object current_row;
    std::optional<std::string> failure;
    try {
      nb::list ids;
      ids.append(id_of(written));
      nb::object current = co_await host::cached_attr("asyncio", "to_thread")(read, ids);
      current_row = current[0];
      gone = current_row.is_none();
    } catch (...) {
      failure = host::type_name(ordinary_error_or_rethrow());
    }
    if (failure) {
      logger(self).warning(kRereadFailed, id_of(row), *failure);
      co_await keep_failed_rewrite(self, written);
      co_return nb::none();
    }
    if (gone) {
      co_await remove_row_from_graph(self, row, user_id, agent_id, metadata);
      co_return nb::none();
    }
    if (!is_chunk(current_row)) co_return nb::none();
    if (graph_records_same(written, round == 0 ? metadata : nb::none(), current_row)) {
      co_return nb::none();
    }
    // Writers that keep overtaking each other are left to the next run.
    if (round >= kTakeBackRounds) {
      co_await keep_failed_rewrite(self, current_row);
      co_return nb::none();
    }
    nb::object replace = self.attr("_replace_knowledge_for_memory_row")(
        "memory_chunk"_a = current_row, "user_id"_a = user_id, "agent_id"_a = agent_id,
        "metadata"_a = nb::none());
    nb::object replaced = co_await std::move(replace);
    if (!host::truthy(replaced)) {
      co_await keep_failed_rewrite(self, current_row);
      co_return nb::none();
    }
    written = current_row;
  }
}

// The keyword arguments of the client calls: the orchestrator's own parameters, same names, same
// order.
constexpr std::array<const char*, 7> kAddKeys = {
    "user_id", "agent_id", "messages", "scopes", "metadata", "infer", "is_important"};
constexpr std::array<const char*, 9> kSearchKeys = {
    "query",    "user_id",   "agent_id",          "scopes", "metadata",
    "threshold", "top_k",    "include_important", "rerank"};
constexpr std::array<const char*, 7> kListKeys = {
    "user_id", "agent_id", "scopes", "metadata", "keywords", "page", "page_size"};
constexpr std::array<const char*, 7> kDeleteQueryKeys = {
    "query", "user_id", "agent_id", "scopes", "metadata", "threshold", "top_k"};

// a[first], a[first + 1], ... under `keys`, in order.
template <std::size_t N>
nb::dict args_dict(const host::Args& a, std::size_t first,
                   const std::array<const char*, N>& keys) {
  nb::dict out;
  for (std::size_t i = 0; i < N; ++i) out[keys[i]] = a[first + i];
  return out;
}

bool has_graph(nb::handle self) { return !self.attr("_knowledge_client").is_none(); }


host::Coro add_now(host::Args a) {
  nb::object self = a[0], user_id = a[1], agent_id = a[2], messages = a[3];
  nb::object source_id = resolve_source_id(a[5]);
  nb::dict metadata = build_add_metadata(a[5], source_id);
  nb::dict kwargs = args_dict(a, 1, kAddKeys);
  kwargs["metadata"] = metadata;
  nb::object call = call_kw(self.attr("_memory_client").attr("add"), nb::tuple(), kwargs);
  nb::object rows = co_await std::move(call);
  if (!messages.is_none() && host::truthy(messages)) {
    // The ids are the store's to give: the records follow the write at once, written while the
    // steps extract their facts; the graph writes wait for them.
    nb::object versions = nb::none();
    nb::object steps = new_call_steps();
    if (!self.attr("_text_to_graph_extractor").is_none()) {
      auto [rewrites, removals] = steps_of_rows(rows);
      if (nb::len(rewrites) > 0 || nb::len(removals) > 0) {
        versions = host::cached_attr("asyncio", "ensure_future")(
            record_for(self, steps, rewrites, removals).into_host());
      }
    }
    nb::object ingest = self.attr("_ingest_knowledge_for_memory_rows")(
        "added_chunks"_a = rows, "user_id"_a = user_id, "agent_id"_a = agent_id,
        "metadata"_a = metadata);
    co_await run_recorded(self, versions, ingest, steps);
  }
  co_return rows;
}

// A memory write and the graph step that follows it run to the end as an own task whatever the
// caller does: a caller that gives up stops waiting, not the graph step (else the graph would keep
// a deleted memory's facts, or miss an added one's). So for updates and deletes below.
host::Coro add(host::Args a) {
  if (!has_graph(a[0])) co_return co_await add_now(std::move(a));
  co_return co_await host::await_own_task(add_now(std::move(a)));
}

host::Coro update_graph_step(nb::object self, nb::object row, nb::object user_id,
                             nb::object agent_id, nb::dict patch) {
  nb::dict knowledge_metadata =
      build_knowledge_metadata_defaults(nb::getattr(row, "metadata", nb::none()));
  knowledge_metadata.update(patch);
  nb::object replace = self.attr("_replace_knowledge_for_memory_row")(
      "memory_chunk"_a = row, "user_id"_a = user_id, "agent_id"_a = agent_id,
      "metadata"_a = knowledge_metadata);
  nb::object replaced = co_await std::move(replace);
  if (host::truthy(replaced)) {
    co_await take_back_if_memory_gone(self, row, user_id, agent_id, knowledge_metadata);
  } else {
    co_await keep_failed_rewrite(self, row);
  }
  co_return nb::none();
}

// The record of an update, written before the memory is: its id and owners, no text (the replay
// reads the memory as it then stands).
nb::list update_records(nb::handle memory_id, nb::handle user_id, nb::handle agent_id) {
  nb::list out;
  if (!host::is_text(memory_id) || nb::len(memory_id) == 0) return out;
  nb::dict owners;
  if (host::is_text(user_id)) owners["user_id"] = user_id;
  if (host::is_text(agent_id)) owners["agent_id"] = agent_id;
  out.append(mod("Chunk")("id"_a = memory_id, "content"_a = "", "metadata"_a = owners));
  return out;
}

host::Coro update_now(host::Args a) {
  nb::object self = a[0];
  nb::dict patch = build_knowledge_metadata_defaults(a[3]);
  nb::object versions = nb::none();
  if (has_graph(self) && !self.attr("_text_to_graph_extractor").is_none()) {
    versions = co_await record_graph_steps(self, update_records(a[1], a[4], a[5]), nb::list());
  }
  nb::dict kwargs = cs::make_dict({{"memory_id", a[1]},
                                   {"new_content", a[2]},
                                   {"metadata", patch},
                                   {"user_id", a[4]},
                                   {"agent_id", a[5]},
                                   {"scopes", a[6]},
                                   {"is_important", a[7]}});
  nb::object call = call_kw(self.attr("_memory_client").attr("update"), nb::tuple(), kwargs);
  nb::object row = co_await std::move(call);
  if (row.is_none()) {
    // Nothing was written: the record has nothing to stand for.
    co_await run_recorded(self, versions, host::cached_attr("asyncio", "sleep")(0));
    co_return nb::none();
  }
  co_await run_recorded(self, versions,
                       update_graph_step(self, row, a[4], a[5], patch).into_host());
  co_return row;
}

host::Coro update(host::Args a) {
  if (!has_graph(a[0])) co_return co_await update_now(std::move(a));
  co_return co_await host::await_own_task(update_now(std::move(a)));
}

// The search arguments from a[first] on, with the knowledge metadata defaults filled in.
nb::dict search_kwargs_of(const host::Args& a, std::size_t first) {
  nb::dict metadata = build_knowledge_metadata_defaults(a[first + 4]);
  nb::dict kwargs = args_dict(a, first, kSearchKeys);
  kwargs["metadata"] = metadata;
  return kwargs;
}

host::Coro replay_graph_queue(nb::object self);

// The chunks of a search without hybrid retrieval: the reranking search, else the client.
nb::object plain_search_call(nb::handle self, const nb::dict& kwargs) {
  nb::object reranking = self.attr("_retrieval_reranking_search");
  if (reranking.is_none()) {
    return call_kw(self.attr("_memory_client").attr("search"), nb::tuple(), kwargs);
  }
  nb::dict with_client;
  with_client["memory_client"] = self.attr("_memory_client");
  with_client.update(kwargs);
  return call_kw(reranking.attr("search"), nb::tuple(), with_client);
}

// The memory ids a graph fact's owners stand for (the fact as a chunk, or as the traversal
// answers it); empty when it names none.
nb::list owner_memory_ids(nb::handle chunk) {
  nb::list ids;
  nb::object metadata = nb::getattr(chunk, "metadata", nb::none());
  if (!host::is_mapping(metadata)) return ids;
  nb::object kind = metadata.attr("get")(k::KG_SOURCE_KIND_METADATA_KEY);
  if (kind.is_none()) kind = nb::getattr(chunk, "source", nb::none());
  if (!host::text_equals(kind, k::KG_SOURCE_KIND_VALUE)) return ids;
  nb::object owners = metadata.attr("get")(k::KG_OWNER_SOURCE_IDS_METADATA_KEY);
  if (!PyList_Check(owners.ptr())) return ids;
  const std::string prefix = std::string(k::KG_MEMORY_ROW_SOURCE_PREFIX) + ":";
  for (nb::handle owner : owners) {
    if (!host::is_text(owner)) continue;
    std::string text = host::utf8(owner);
    if (text.starts_with(prefix) && text.size() > prefix.size()) {
      ids.append(nb::str(text.substr(prefix.size()).c_str()));
    }
  }
  return ids;
}

// Graph facts that stand for memories: those whose owners must be vouched for by the store.
nb::list facts_of_memories_left_out(nb::handle chunks) {
  nb::list kept;
  for (nb::handle chunk : chunks) {
    if (nb::len(owner_memory_ids(chunk)) == 0) kept.append(chunk);
  }
  return kept;
}

// A fact whose every owning memory is gone from this manager's collection is not served: its
// removal from the graph may have failed in another manager or process, or be waiting for the
// graph to come back. The memories are read from the store as they stand. A read that fails
// cannot vouch for any owner, so no fact of a memory is served (one warning per search): a
// deleted memory's fact must not come back while the store is away.
host::Coro without_facts_of_gone_memories(nb::object self, nb::object chunks) {
  nb::object read = memory_read_by_id(self);
  if (read.is_none() || !PyList_Check(chunks.ptr())) co_return chunks;
  nb::list ids;
  nb::object seen = new_set();
  for (nb::handle chunk : chunks) {
    for (nb::handle id : owner_memory_ids(chunk)) {
      if (add_first(seen, id)) ids.append(id);
    }
  }
  if (nb::len(ids) == 0) co_return chunks;
  nb::object gone = new_set();
  std::optional<std::string> failure;
  try {
    nb::object current = co_await host::cached_attr("asyncio", "to_thread")(read, ids);
    if (nb::len(current) != nb::len(ids)) {
      throw nb::value_error("memory read by id answered for other memories");
    }
    for (std::size_t i = 0; i < nb::len(ids); ++i) {
      if (!current[i].is_none()) continue;
      if (PySet_Add(gone.ptr(), ids[i].ptr()) < 0) throw nb::python_error();
    }
  } catch (...) {
    failure = host::type_name(ordinary_error_or_rethrow());
  }
  if (failure) {
    logger(self).warning(
        "knowledge_owner_reread_failed error_type=%s: graph facts left out of this search",
        *failure);
    co_return facts_of_memories_left_out(chunks);
  }
  nb::list kept;
  for (nb::handle chunk : chunks) {
    nb::list owners = owner_memory_ids(chunk);
    bool any_left = nb::len(owners) == 0;
    for (nb::handle id : owners) {
      if (!host::contains(gone, id)) any_left = true;
    }
    if (any_left) kept.append(chunk);
  }
  co_return kept;
}

// Whether the retriever checks the facts' owners itself, before its merge.
bool checks_facts(nb::handle hybrid) {
  return !nb::getattr(hybrid, "_facts_check", nb::none()).is_none();
}

host::Coro search(host::Args a) {
  nb::object self = a[0];
  nb::dict kwargs = search_kwargs_of(a, 1);
  nb::object hybrid = self.attr("_hybrid_retriever");
  if (!hybrid.is_none()) co_await replay_graph_queue(self);
  nb::object call = hybrid.is_none() ? plain_search_call(self, kwargs)
                                     : call_kw(hybrid.attr("search"), nb::tuple(), kwargs);
  nb::object chunks = co_await std::move(call);
  if (hybrid.is_none() || checks_facts(hybrid)) co_return chunks;
  co_return co_await without_facts_of_gone_memories(self, chunks);
}

host::Coro search_with_memory_ids(host::Args a) {
  nb::object self = a[0];
  nb::dict kwargs = search_kwargs_of(a, 1);
  nb::object hybrid = self.attr("_hybrid_retriever");
  if (!hybrid.is_none()) {
    co_await replay_graph_queue(self);
    nb::object call =
        call_kw(hybrid.attr("search_with_memory_ids"), nb::tuple(), kwargs);
    nb::object pair = co_await std::move(call);
    if (checks_facts(hybrid)) co_return pair;
    nb::object chunks = co_await without_facts_of_gone_memories(self, pair[0]);
    co_return nb::make_tuple(chunks, pair[1]);
  }
  nb::object call = plain_search_call(self, kwargs);
  nb::object chunks = co_await std::move(call);
  // On these roads every chunk is a stored memory.
  nb::list ids;
  nb::object seen = new_set();
  for (nb::handle chunk : chunks) {
    nb::object id = id_of(chunk);
    if (!host::truthy(id) || !add_first(seen, id)) continue;
    ids.append(id);
  }
  co_return nb::make_tuple(chunks, ids);
}

host::Coro list_memories(host::Args a) {
  nb::dict kwargs = args_dict(a, 1, kListKeys);
  nb::object call = call_kw(a[0].attr("_memory_client").attr("list_memories"), nb::tuple(), kwargs);
  co_return co_await std::move(call);
}

nb::dict delete_kwargs(nb::handle memory_ids, nb::handle user_id, nb::handle agent_id,
                       nb::handle scopes, nb::handle metadata) {
  return cs::make_dict({{"memory_ids", memory_ids},
                        {"user_id", user_id},
                        {"agent_id", agent_id},
                        {"scopes", scopes},
                        {"metadata", metadata}});
}

nb::list snapshot_ids(nb::handle snapshots) {
  nb::list ids;
  for (nb::handle s : snapshots) ids.append(s.attr("memory_id"));
  return ids;
}

host::Coro cleanup_best_effort(nb::object self, nb::object deleted, nb::object snapshots) {
  nb::object call = self.attr("_cleanup_deleted_knowledge_best_effort")(
      "deleted_chunks"_a = deleted, "delete_target_snapshots"_a = snapshots);
  co_await std::move(call);
  co_return nb::none();
}

nb::list removal_records(nb::handle snapshots) {
  nb::list out;
  for (nb::handle s : snapshots) out.append(removal_row(s.attr("memory_id"), s.attr("metadata")));
  return out;
}

// The delete's records (written before the memories go), then the delete and its clean-up.
host::Coro recorded_cleanup(nb::object self, nb::object deleted, nb::object snapshots,
                            nb::object versions) {
  co_await run_recorded(self, versions, cleanup_best_effort(self, deleted, snapshots).into_host());
  co_return nb::none();
}

// Deletes the rows through the client, then the snapshots' graph contributions (best effort).
// Ids the caller asked for are all sent, also those the snapshot listing did not find.
host::Coro delete_snapshot_rows(nb::object self, nb::object client, nb::object snapshots,
                                nb::object requested_ids, nb::object user_id, nb::object agent_id,
                                nb::object scopes, nb::object metadata) {
  nb::object ids = host::truthy(requested_ids)
                       ? nb::object(snapshot_ids(build_direct_delete_target_snapshots(
                             requested_ids, nb::none())))
                       : nb::object(snapshot_ids(snapshots));
  nb::object versions = co_await record_graph_steps(self, nb::list(), removal_records(snapshots));
  nb::object call = call_kw(client.attr("delete"), nb::tuple(),
                            delete_kwargs(ids, user_id, agent_id, scopes, metadata));
  nb::object deleted = co_await std::move(call);
  co_await recorded_cleanup(self, deleted, snapshots, versions);
  co_return deleted;
}

host::Coro delete_unlisted_rows(nb::object self, nb::object client, nb::dict caller_kwargs,
                                nb::object user_id, nb::object agent_id) {
  nb::object call = call_kw(client.attr("delete"), nb::tuple(), caller_kwargs);
  nb::object deleted = co_await std::move(call);
  // Nothing was captured beforehand, so the rows the client reports deleted are their own
  // snapshots: their graph contributions must not outlive them.
  nb::list fallback = build_delete_target_snapshots(deleted, nb::none(), user_id, agent_id);
  if (host::truthy(fallback)) {
    nb::object versions = co_await record_graph_steps(self, nb::list(), removal_records(fallback));
    co_await recorded_cleanup(self, deleted, fallback, versions);
  }
  co_return deleted;
}

host::Coro delete_(host::Args a) {
  nb::object self = a[0], memory_ids = a[1], user_id = a[2], agent_id = a[3], scopes = a[4],
             metadata = a[5];
  nb::object client = self.attr("_memory_client");
  nb::dict caller_kwargs = delete_kwargs(memory_ids, user_id, agent_id, scopes, metadata);
  if (self.attr("_knowledge_client").is_none()) {
    nb::object call = call_kw(client.attr("delete"), nb::tuple(), caller_kwargs);
    co_return co_await std::move(call);
  }
  nb::object resolve = self.attr("_resolve_delete_snapshots_from_list")(
      "memory_ids"_a = memory_ids, "user_id"_a = user_id, "agent_id"_a = agent_id,
      "scopes"_a = scopes, "metadata"_a = metadata);
  nb::object snapshots = co_await std::move(resolve);
  if (!host::truthy(snapshots)) {
    co_return co_await host::await_own_task(
        delete_unlisted_rows(self, client, caller_kwargs, user_id, agent_id));
  }
  co_return co_await host::await_own_task(delete_snapshot_rows(self, client, snapshots, memory_ids,
                                                          user_id, agent_id, scopes, metadata));
}

host::Coro delete_by_user_query(host::Args a) {
  nb::object self = a[0], query = a[1], user_id = a[2], agent_id = a[3], scopes = a[4],
             metadata = a[5], threshold = a[6], top_k = a[7];
  nb::object client = self.attr("_memory_client");
  if (self.attr("_knowledge_client").is_none()) {
    nb::object call = call_kw(client.attr("delete_by_user_query"), nb::tuple(),
                              args_dict(a, 1, kDeleteQueryKeys));
    co_return co_await std::move(call);
  }
  nb::object resolve = self.attr("_resolve_delete_snapshots_from_query")(
      "query"_a = query, "user_id"_a = user_id, "agent_id"_a = agent_id, "scopes"_a = scopes,
      "metadata"_a = metadata, "threshold"_a = threshold, "top_k"_a = top_k);
  nb::object snapshots = co_await std::move(resolve);
  if (!host::truthy(snapshots)) co_return nb::list();
  co_return co_await host::await_own_task(delete_snapshot_rows(self, client, snapshots, nb::none(),
                                                          user_id, agent_id, scopes, metadata));
}

host::Coro resolve_delete_snapshots_from_list(host::Args a) {
  nb::object self = a[0], memory_ids = a[1], user_id = a[2], agent_id = a[3], scopes = a[4],
             metadata = a[5];
  const bool has_ids = !memory_ids.is_none() && host::truthy(memory_ids);
  const bool has_owner = host::truthy(user_id) || host::truthy(agent_id);
  if (has_ids && !has_owner) co_return build_direct_delete_target_snapshots(memory_ids, metadata);
  if (!has_owner) co_return nb::list();
  const long page_size = nb::cast<long>(mod("_DELETE_LIST_PAGE_SIZE"));
  nb::object list = self.attr("_memory_client").attr("list_memories");
  nb::object list_scopes = snapshot_scopes(scopes);
  nb::list rows;
  nb::object seen = new_set();
  // A memory client whose pages are cut from one read of the rows up to the page's end is asked
  // for those rows whole, so a memory deleted behind the walk moves no other past it. Its
  // provider is known once the first page was read.
  bool from_start = false;
  for (long page = 1;; ++page) {
    if (page == 2) {
      nb::object provider = nb::getattr(self.attr("_memory_client"), "client", nb::none());
      from_start = host::truthy(nb::getattr(provider, "_pages_from_the_start", nb::bool_(false)));
    }
    const long ask = from_start ? page * page_size : page_size;
    nb::object call = list("user_id"_a = user_id, "agent_id"_a = agent_id,
                           "scopes"_a = list_scopes, "metadata"_a = metadata,
                           "page"_a = from_start ? 1 : page, "page_size"_a = ask);
    nb::object found = co_await std::move(call);
    if (!host::truthy(found)) break;
    bool anything_new = false;
    for (nb::handle row : found) {
      nb::object id = id_of(row);
      if (PyObject_Hash(id.ptr()) == -1) {
        // An id that cannot be remembered counts as new; its hashing error is not ours.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        anything_new = true;
        rows.append(row);
      } else if (add_first(seen, id)) {  // each memory once, whatever pages repeat
        anything_new = true;
        rows.append(row);
      }
    }
    if (static_cast<long>(nb::len(found)) < ask) break;
    // A client that ignores the page number would otherwise be paged forever.
    if (!anything_new) break;
  }
  co_return build_delete_target_snapshots(rows, memory_ids, user_id, agent_id);
}

host::Coro resolve_delete_snapshots_from_query(host::Args a) {
  nb::object self = a[0], user_id = a[2], agent_id = a[3];
  if (!host::truthy(user_id) && !host::truthy(agent_id)) co_return nb::list();
  nb::object call = self.attr("_memory_client")
                        .attr("search")("query"_a = a[1], "user_id"_a = user_id,
                                        "agent_id"_a = agent_id,
                                        "scopes"_a = snapshot_scopes(a[4]), "metadata"_a = a[5],
                                        "threshold"_a = a[6], "top_k"_a = a[7]);
  nb::object rows = co_await std::move(call);
  co_return build_delete_target_snapshots(rows, nb::none(), user_id, agent_id);
}

// What the memory write did to a row: "ADD", "UPDATE", "DELETE", "NONE", "UNKNOWN" (the store
// could not say whether the write happened), or something else.
enum class RowEvent { Upsert, Replace, Remove, Nothing, Unknown };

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

host::Coro cleanup_deleted_knowledge(nb::object self, nb::object deleted, nb::object snapshots) {
  if (self.attr("_knowledge_client").is_none()) co_return nb::none();
  nb::dict by_id;
  for (nb::handle s : snapshots) {
    nb::object id = s.attr("memory_id");
    if (host::truthy(id)) by_id[id] = s;
  }
  nb::list targets, snapshots_of_targets;
  for (nb::handle row : deleted) {
    if (!is_chunk(row)) continue;
    nb::object id = id_of(row);
    if (id.is_none() || !by_id.contains(id)) continue;
    if (row_event(row) == RowEvent::Unknown) {
      // A delete the store could not confirm: the next run replays it from the store.
      co_await keep_failed_rewrite(self, nb::borrow(row));
      continue;
    }
    targets.append(build_knowledge_delete_target(by_id[id]));
    snapshots_of_targets.append(by_id[id]);
  }
  if (nb::len(targets) == 0) co_return nb::none();
  co_await replay_graph_queue(self);
  nb::list calls;
  nb::object delete_target = self.attr("_delete_knowledge_target");
  for (nb::handle target : targets) calls.append(delete_target(target));
  nb::object outcomes = co_await gather_sharing_graph_writes(calls);
  nb::list removals;
  std::size_t i = 0;
  for (nb::handle removed : outcomes) {
    nb::handle snapshot = snapshots_of_targets[i];
    if (!host::truthy(removed)) {
      removals.append(removal_row(snapshot.attr("memory_id"), snapshot.attr("metadata")));
    }
    ++i;
  }
  co_await keep_failed_graph_steps(self, nb::list(), removals);
  co_return nb::none();
}

host::Coro cleanup_deleted_knowledge_best_effort(nb::object self, nb::object deleted,
                                                 nb::object snapshots) {
  std::optional<std::string> failure;
  try {
    nb::object call = self.attr("_cleanup_deleted_knowledge")(
        "deleted_chunks"_a = deleted, "delete_target_snapshots"_a = snapshots);
    co_await std::move(call);
  } catch (...) {
    failure = host::type_name(ordinary_error_or_rethrow());
  }
  if (failure) {
    logger(self).warning(kCleanupWarning, *failure);
    // Their records stay queued: the next replay removes what the clean-up left.
    nb::object steps = mod("_GRAPH_CALL_STEPS").attr("get")();
    if (!steps.is_none()) {
      for (nb::handle s : snapshots) add_first(steps.attr("failed"), s.attr("memory_id"));
    }
  }
  co_return nb::none();
}

// The removal target of a deleted memory as the queue keeps it (its id and stored partition).
nb::object removal_target_of(nb::handle row) {
  nb::list one;
  one.append(row);
  nb::list snapshots = build_delete_target_snapshots(one, nb::none(), nb::none(), nb::none());
  if (nb::len(snapshots) == 0) return nb::none();
  return build_knowledge_delete_target(snapshots[0]);
}

// One queued step, redone from the memory as it stands now (the load re-read it): a removal for a
// memory that is gone, a replacement from its current text for one that is there. False when the
// graph refused or is still away.
host::Coro replay_queued_step(nb::object self, nb::object record) {
  nb::object memory = record.attr("memory");
  if (host::text_equals(record.attr("action"), "delete")) {
    nb::object target = removal_target_of(memory);
    if (target.is_none()) co_return true;
    bool done = true;
    try {
      co_await in_graph_write_slot(self.attr("_knowledge_client").attr("delete_contribution"),
                                   target);
    } catch (...) {
      ordinary_error_or_rethrow();
      done = false;
    }
    co_return done;
  }
  nb::object replace = self.attr("_replace_knowledge_for_memory_row")(
      "memory_chunk"_a = memory, "user_id"_a = nb::none(), "agent_id"_a = nb::none(),
      "metadata"_a = nb::none());
  nb::object replaced = co_await std::move(replace);
  co_return host::truthy(replaced);
}

// Marks an orchestrator's queue replay as running for as long as the frame that runs it lives:
// however the replay ends (done, failed, cancelled, or its coroutine dropped unfinished), the next
// call may replay again.
class ReplayMark {
 public:
  explicit ReplayMark(nb::handle self) : self_(nb::borrow(self)) {
    nb::setattr(self_, kQueueReplayingAttr, nb::bool_(true));
  }
  ReplayMark(const ReplayMark&) = delete;
  ReplayMark& operator=(const ReplayMark&) = delete;
  ~ReplayMark() {
    // May run while an exception is being raised: that one is kept, and a failure here is not
    // ours to raise.
    PyObject* raised = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(self_.ptr(), kQueueReplayingAttr, Py_False) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
  }

 private:
  nb::object self_;
};

// The graph steps left undone wait in the retry store, the one queue that outlives the process;
// an orchestrator redoes a batch of them before its next graph call (a write or a search), and
// maintenance redoes them too. A new orchestrator looks once (a process that ended with steps
// queued is mended by the next one); after that it looks only while it has queued steps itself.
// The replay stops at the first step that fails (the graph is still away) and after one step's
// time in all, so a caller never waits on the queue longer than on its own step.
host::Coro replay_graph_queue(nb::object self) {
  nb::object client = self.attr("_knowledge_client");
  nb::object store = self.attr("_graph_retry_store");
  if (client.is_none() || store.is_none()) co_return nb::none();
  if (host::truthy(nb::getattr(self, kQueueIdleAttr, nb::bool_(false)))) co_return nb::none();
  if (host::truthy(nb::getattr(self, kQueueReplayingAttr, nb::bool_(false)))) co_return nb::none();
  nb::object loop_time = host::cached_attr("asyncio", "get_running_loop")().attr("time");
  nb::object retry_after = nb::getattr(self, kQueueRetryAfterAttr, nb::none());
  if (PyFloat_Check(retry_after.ptr()) &&
      nb::cast<double>(loop_time()) < PyFloat_AsDouble(retry_after.ptr())) {
    co_return nb::none();
  }
  nb::object count = nb::getattr(store, "_count_maintenance_mutation_retries_sync", nb::none());
  nb::object load = nb::getattr(store, "load_maintenance_mutation_retries", nb::none());
  nb::object resolve = nb::getattr(store, "resolve_maintenance_mutation_retries", nb::none());
  if (load.is_none() || resolve.is_none()) co_return nb::none();
  const nb::object marks = nb::getattr(self, kQueueMarksAttr, nb::int_(0));
  ReplayMark replaying(self);
  const double deadline =
      nb::cast<double>(loop_time()) + nb::cast<double>(mod("_GRAPH_STEP_TIMEOUT_SECONDS"));
  bool drained = false;
  std::optional<std::string> failure;
  try {
    bool any = true;
    if (!count.is_none()) {
      nb::object queued = co_await host::cached_attr("asyncio", "to_thread")(count);
      any = nb::cast<long long>(queued) > 0;
    }
    nb::object records = nb::list();
    if (any) records = co_await load(nb::int_(kQueueReplayBatch));
    // The store's answer is walked through a copy of our own: nothing else changes it meanwhile.
    nb::list batch = host::list_copy(records);
    nb::list done;
    bool stopped = false, contended = false;
    const double bound = nb::cast<double>(mod("_GRAPH_STEP_TIMEOUT_SECONDS"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch.ptr()); ++i) {
      nb::object record = nb::borrow(PyList_GET_ITEM(batch.ptr(), i));
      const double started = nb::cast<double>(loop_time());
      if (started >= deadline) {
        stopped = true;  // the rest waits for the next call
        break;
      }
      bool ok = false;
      try {
        nb::object step = host::cached_attr("asyncio", "wait_for")(
            replay_queued_step(self, record), nb::float_(deadline - started));
        ok = host::truthy(co_await std::move(step));
      } catch (...) {
        ordinary_error_or_rethrow();
      }
      if (!ok) {
        stopped = true;
        // A step that failed only after a whole bound met contention, not a graph known to be
        // away (which the knowledge client skips at no cost until its own back-off ends).
        contended = nb::cast<double>(loop_time()) - started >= bound - 1.0;
        break;
      }
      done.append(record.attr("record_id"));
    }
    if (nb::len(done) > 0) co_await resolve(done);
    drained = !stopped && static_cast<long>(nb::len(batch)) < kQueueReplayBatch;
    if (contended) {
      const double pause = nb::cast<double>(mod("_GRAPH_QUEUE_REPLAY_BACKOFF_SECONDS"));
      nb::setattr(self, kQueueRetryAfterAttr, nb::float_(nb::cast<double>(loop_time()) + pause));
    }
  } catch (...) {
    failure = host::type_name(ordinary_error_or_rethrow());
  }
  if (failure) {
    logger(self).debug("knowledge_graph_queue_replay_failed error_type=%s", *failure);
    co_return nb::none();
  }
  // Idle only when nothing was queued here while the replay ran.
  if (drained && nb::getattr(self, kQueueMarksAttr, nb::int_(0)).equal(marks)) {
    nb::setattr(self, kQueueIdleAttr, nb::bool_(true));
  }
  co_return nb::none();
}

host::Coro delete_knowledge_target(nb::object self, nb::object target) {
  nb::object client = self.attr("_knowledge_client");
  if (client.is_none()) co_return true;
  nb::object error;
  try {
    co_await in_graph_write_slot(client.attr("delete_contribution"), target);
  } catch (...) {
    error = ordinary_error_or_rethrow();
  }
  if (!error.is_valid()) co_return true;
  // A removal left undone serves a deleted memory's facts: never only a debug line.
  logger(self).warning(kDeleteFailed, target.attr("memory_id"), target.attr("source_id"), error);
  co_return false;
}

host::Coro ingest_knowledge_for_memory_rows(nb::object self, nb::object added_chunks,
                                            nb::object user_id, nb::object agent_id,
                                            nb::object metadata) {
  if (self.attr("_text_to_graph_extractor").is_none() ||
      self.attr("_knowledge_client").is_none() || !host::truthy(added_chunks)) {
    co_return nb::none();
  }
  co_await replay_graph_queue(self);
  nb::list calls;
  nb::object ingest = self.attr("_ingest_knowledge_for_memory_row");
  for (nb::handle row : added_chunks) {
    // Acknowledgement and error chunks are no stored memory; every other row is dispatched on
    // the event the write reported for it.
    if (!is_chunk(row) || !clients::mem0::core::mem0_response_processor::is_memory_chunk(row) ||
        !host::truthy(id_of(row))) {
      continue;
    }
    calls.append(ingest("memory_chunk"_a = row, "user_id"_a = user_id, "agent_id"_a = agent_id,
                        "metadata"_a = metadata));
  }
  if (nb::len(calls) == 0) co_return nb::none();
  co_await gather_sharing_graph_writes(calls);
  co_return nb::none();
}

// Extraction, contribution building and the graph write of one row; the caller guards it.
host::Coro write_contribution(nb::object self, nb::object row, nb::object user_id,
                              nb::object agent_id, nb::object metadata, nb::object source_id,
                              const char* write) {
  nb::list messages = build_chunk_messages(row);
  nb::object extract = self.attr("_text_to_graph_extractor")
                           .attr("extract")("messages"_a = messages, "user_id"_a = user_id,
                                            "agent_id"_a = agent_id, "metadata"_a = metadata,
                                            "source_id"_a = source_id);
  nb::object payload = co_await std::move(extract);
  nb::object contribution = mod("GraphContributionFactory")
                                .attr("build")("source_id"_a = source_id, "user_id"_a = user_id,
                                               "agent_id"_a = agent_id, "payload"_a = payload,
                                               "metadata"_a = metadata);
  co_await in_graph_write_slot(self.attr("_knowledge_client").attr(write), contribution);
  co_return nb::none();
}


host::Coro dispatch_row(nb::object self, nb::object row, nb::object user_id, nb::object agent_id,
                        nb::object metadata, nb::object source_id) {
  const RowEvent event = row_event(row);
  if (event == RowEvent::Nothing) co_return nb::none();
  if (event == RowEvent::Unknown) {
    // Whether the memory is stored, changed or gone is the store's to say: the next maintenance
    // run replays the row from what the store then holds.
    co_await keep_failed_rewrite(self, row);
    co_return nb::none();
  }
  if (event == RowEvent::Remove) {
    co_await remove_row_from_graph(self, row, user_id, agent_id, metadata);
    co_return nb::none();
  }
  if (!is_ingestable_memory_chunk(row)) co_return nb::none();
  nb::dict merged = merged_row_metadata(row, metadata);
  nb::dict contribution_metadata = build_chunk_knowledge_metadata(merged, row, source_id);
  co_await write_contribution(self, row, user_id, agent_id, contribution_metadata, source_id,
                              event == RowEvent::Replace ? "replace_contribution"
                                                         : "upsert_contribution");
  co_await take_back_if_memory_gone(self, row, user_id, agent_id, metadata);
  co_return nb::none();
}

// One row of a memory write into the graph. The memory is stored already, so nothing here may
// fail the write: any failure, preparing the row included, is one warning.
host::Coro ingest_knowledge_for_memory_row(nb::object self, nb::object row, nb::object user_id,
                                           nb::object agent_id, nb::object metadata) {
  nb::object source_id = nb::str("");
  nb::object failure;
  try {
    source_id = build_memory_row_source_id(id_of(row));
    co_await dispatch_row(self, row, user_id, agent_id, metadata, source_id);
  } catch (...) {
    failure = ordinary_error_or_rethrow();
  }
  if (failure.is_valid()) {
    log_graph_failure(logger(self), failure, kIngestionFailed, source_id,
                      host::type_name(failure));
    co_await keep_failed_rewrite(self, row);
  }
  co_return nb::none();
}

host::Coro replace_knowledge_for_memory_row(nb::object self, nb::object row, nb::object user_id,
                                            nb::object agent_id, nb::object metadata) {
  if (self.attr("_text_to_graph_extractor").is_none() ||
      self.attr("_knowledge_client").is_none()) {
    co_return true;
  }
  if (!is_ingestable_memory_chunk(row)) co_return true;
  nb::object source_id = nb::str("");
  nb::object error;
  try {
    nb::tuple identity = resolve_knowledge_identity(row, user_id, agent_id);
    if (identity[0].is_none() || identity[1].is_none()) {
      logger(self).warning(kReplaceSkipped, id_of(row));
      co_return true;
    }
    source_id = build_memory_row_source_id(id_of(row));
    nb::dict merged = merged_row_metadata(row, metadata);
    nb::dict contribution_metadata = build_chunk_knowledge_metadata(merged, row, source_id);
    co_await write_contribution(self, row, identity[0], identity[1], contribution_metadata,
                                source_id, "replace_contribution");
  } catch (...) {
    error = ordinary_error_or_rethrow();
  }
  if (!error.is_valid()) co_return true;
  log_graph_failure(logger(self), error, kReplaceFailed, id_of(row), source_id, error);
  co_return false;
}

// ---- maintenance synchronisation ------------------------------------------------------------

host::Coro retry_maintenance_knowledge_operation(nb::object self, nb::object action,
                                                 nb::object memory, nb::object operation) {
  const long attempts = nb::cast<long>(mod("_MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS"));
  for (long attempt = 1; attempt <= attempts; ++attempt) {
    nb::object call = operation(memory);
    nb::object ok = co_await std::move(call);
    if (host::truthy(ok)) co_return true;
    if (attempt < attempts) {
      nb::object pause = host::import_attr("asyncio", "sleep")(
          mod("_MAINTENANCE_KNOWLEDGE_SYNC_RETRY_DELAY_SECONDS"));
      co_await std::move(pause);
    }
  }
  logger(self).warning(kSyncFailed, action, id_of(memory), attempts);
  co_return false;
}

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
    if (nb::len(results) != end - begin) {
      host::raise(nb::handle(PyExc_ValueError)("maintenance results do not match their rows"));
    }
    size_t i = begin;
    for (nb::handle ok : results) {
      (host::truthy(ok) ? synchronized : failed).append(rows[i++]);
    }
  }
  co_return nb::make_tuple(synchronized, failed);
}

nb::object make_row_operation(const char* name, std::function<nb::object(nb::handle)> impl) {
  return host::make_function(
      detail::spec(kModule, name, "One row's graph synchronisation.", {arg("memory")}),
      [impl = std::move(impl)](host::Args& a) { return impl(a[0]); });
}

host::Coro synchronize_updated(nb::object self, nb::object memories) {
  nb::list unique = unique_maintenance_memories(memories);
  nb::object replace = self.attr("_replace_knowledge_for_memory_row");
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
      nb::list snapshots = build_delete_target_snapshots(one, nb::none(), nb::none(), nb::none());
      for (nb::handle snapshot : snapshots) {
        targets[snapshot.attr("memory_id")] = build_knowledge_delete_target(snapshot);
      }
      unique.append(rows_by_id[id_of(row)]);
    } catch (...) {
      failure = host::type_name(ordinary_error_or_rethrow());
    }
    if (failure) {
      logger(self).warning(kSyncPrepareFailed, id_of(row), *failure);
      unprepared.append(row);
    }
  }
  nb::object delete_target = self.attr("_delete_knowledge_target");
  nb::object operation = make_row_operation("delete", [delete_target, targets](nb::handle row) {
    return delete_target(targets.attr("__getitem__")(id_of(row)));
  });
  nb::object call = self.attr("_run_maintenance_knowledge_operations")(
      "action"_a = "delete", "memories"_a = unique, "operation"_a = operation);
  nb::object outcome = co_await std::move(call);
  nb::list failed = host::list_copy(outcome[1]);
  for (nb::handle row : unprepared) failed.append(row);
  co_return nb::make_tuple(outcome[0], failed);
}

host::Coro synchronize_maintenance_mutations(nb::object self, nb::object updated,
                                             nb::object deleted) {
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

// ---- the reconciling pass --------------------------------------------------------------------

// Every owner identity of a memory row the graph holds, on records and relationships alike.
constexpr const char* kMemoryOwnerKeys =
    "CALL () {\n"
    "  MATCH (n:GraphNode) UNWIND coalesce(n.kg_owners, []) AS key RETURN key\n"
    "  UNION\n"
    "  MATCH ()-[r]->() UNWIND coalesce(r.kg_owners, []) AS key RETURN key\n"
    "}\n"
    "WITH DISTINCT key WHERE key CONTAINS $prefix\n"
    "RETURN key\n";
// Memories read from the store in one request.
constexpr long kReconcileReadBatch = 500;
// A memory the pass wrote again that owns no fact (its text yields none) is marked on its owner
// ledger with its text's digest and collection: the next pass leaves it alone until the text
// changes, and drops the mark once the memory is gone.
constexpr const char* kCheckedMarks =
    "MATCH (o:GraphOwner) WITH o, properties(o) AS p WHERE p.kg_checked_in = $collection\n"
    "RETURN o.source_id AS source, p.kg_checked AS digest\n";
constexpr const char* kMarkChecked =
    "UNWIND $marks AS mark\n"
    "MERGE (o:GraphOwner {source_id: mark.source})\n"
    "WITH o, mark WHERE size(coalesce(o.records, [])) = 0\n"
    "SET o.kg_checked = mark.digest, o.kg_checked_in = $collection\n";
constexpr const char* kDropMarks =
    "UNWIND $sources AS source\n"
    "MATCH (o:GraphOwner {source_id: source}) WHERE properties(o).kg_checked_in = $collection\n"
    "REMOVE o.kg_checked, o.kg_checked_in\n"
    "WITH o WHERE size(coalesce(o.records, [])) = 0\n"
    "DELETE o\n";

// Who reads a text's facts: the graph model and every setting its answer depends on. A mark made
// under one is no mark under another: a model replaced, its endpoint or options changed, looks
// again at the texts an earlier one found no fact in.
nb::str extraction_identity(nb::handle self) {
  nb::object extractor = self.attr("_text_to_graph_extractor");
  nb::object transformer = nb::getattr(extractor, "_transformer", nb::none());
  nb::object invoker = nb::getattr(transformer, "lm_invoker", nb::none());
  nb::object http = nb::getattr(invoker, "_http", nb::none());
  nb::list parts;
  for (nb::handle part : {nb::handle(extractor), nb::handle(transformer), nb::handle(invoker)}) {
    parts.append(host::type_name(part));
  }
  for (const char* name : {"allowed_nodes", "allowed_relationships", "strict_mode",
                           "use_structured_output", "json_mode", "call_hyperparameters"}) {
    parts.append(nb::make_tuple(name, nb::getattr(transformer, name, nb::none())));
  }
  for (const char* name : {"model_name", "model_id", "default_hyperparameters", "json_mode",
                           "response_schema"}) {
    parts.append(nb::make_tuple(name, nb::getattr(invoker, name, nb::none())));
  }
  parts.append(nb::make_tuple("base_url", nb::getattr(http, "base_url", nb::none())));
  return nb::str(host::cached_attr("json", "dumps")(parts, "sort_keys"_a = true,
                                                    "default"_a = host::cached_attr("builtins",
                                                                                    "repr")));
}

// The mark of a memory's text read under one extraction identity.
nb::str text_digest(nb::handle row, nb::handle identity) {
  nb::object content = nb::getattr(row, "content", nb::str(""));
  if (!host::is_text(content)) content = nb::str("");
  nb::object data = (nb::str(content) + nb::str("\x1f") + nb::str(identity))
                        .attr("encode")("utf-8", "surrogatepass");
  return nb::str(host::cached_attr("hashlib", "sha256")(data).attr("hexdigest")());
}

// The memory id of a memory row's source id, or None for another kind of source.
nb::object memory_id_of_source(nb::handle source, const std::string& prefix) {
  if (!host::is_text(source)) return nb::none();
  std::string text = host::utf8(source);
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return nb::none();
  return nb::str(text.substr(prefix.size()).c_str());
}

// The graph against the store. Facts of memories the store no longer holds are removed (their
// removal may have died with its process); memories written within `since` that own no fact are
// written again from the store, at most `limit` of them (their steps may never have been
// recorded), unless an earlier pass found the same text yields no fact. Only this manager's
// collection is looked at. Answers the ids mended and those whose mend failed (kept in the queue
// for the next run).
host::Coro reconcile_with_store(nb::object self, nb::object since, nb::object limit,
                                nb::object store_arg) {
  nb::list removed, rewritten, failed;
  auto answer = [&] {
    return cs::make_dict({{"removed_facts_of", removed},
                          {"rewritten", rewritten},
                          {"failed", failed}});
  };
  nb::object client = self.attr("_knowledge_client");
  nb::object store = store_arg.is_none() ? nb::object(self.attr("_graph_retry_store")) : store_arg;
  nb::object read =
      store.is_none() ? nb::none() : nb::getattr(store, kReadMemoriesById, nb::none());
  if (client.is_none() || read.is_none()) co_return answer();
  // What the pass could not mend waits in the queue for the next run.
  auto keep = [&](nb::list rewrites, nb::list removals) -> nb::object {
    nb::object persist = nb::getattr(store, "persist_maintenance_mutation_failures", nb::none());
    if (persist.is_none()) return nb::none();
    return persist(mod("MemoryMaintenanceMutationResult")("failed_updated_memories"_a = rewrites,
                                                          "failed_deleted_memories"_a = removals));
  };
  nb::object collection = nb::getattr(client, "_collection", nb::none());
  nb::object collection_text = host::is_text(collection) ? collection : nb::str("");
  const std::string prefix = std::string(k::KG_MEMORY_ROW_SOURCE_PREFIX) + ":";
  nb::dict params;
  params["prefix"] = nb::str(prefix.c_str());
  nb::object query = client.attr("_run_query")(kMemoryOwnerKeys, params);
  nb::object keys = co_await std::move(query);
  // memory id -> (user, agent) of the owner identity
  nb::dict owners;
  for (nb::handle row : keys) {
    nb::object key = row["key"];
    if (!stores::graph_data_store_knowledge_client::identity_key_in_collection(key, collection)) {
      continue;
    }
    nb::object parsed = stores::graph_data_store_knowledge_client::safe_parse_identity_key(key);
    if (parsed.is_none()) continue;
    nb::object id = memory_id_of_source(parsed[0], prefix);
    if (id.is_none()) continue;
    if (!owners.contains(id)) owners[id] = nb::make_tuple(parsed[1], parsed[2]);
  }
  // memory id -> digest of the text an earlier pass found yields no fact
  nb::dict checked;
  nb::dict mark_params;
  mark_params["collection"] = collection_text;
  nb::object marks_query = client.attr("_run_query")(kCheckedMarks, mark_params);
  nb::object marks = co_await std::move(marks_query);
  for (nb::handle row : marks) {
    nb::object id = memory_id_of_source(row["source"], prefix);
    if (!id.is_none()) checked[id] = row["digest"];
  }
  nb::object to_thread = nb::borrow(host::cached_attr("asyncio", "to_thread"));
  nb::list looked_at = nb::borrow<nb::list>(host::list_copy(owners.attr("keys")()));
  for (nb::handle id : checked.attr("keys")()) {
    if (!owners.contains(id)) looked_at.append(id);
  }
  nb::list marks_of_gone;
  for (auto [begin, end] : batch_ranges(nb::len(looked_at), kReconcileReadBatch)) {
    nb::list ids;
    for (size_t i = begin; i < end; ++i) ids.append(looked_at[i]);
    nb::object current = co_await to_thread(read, ids);
    for (size_t i = 0; i < nb::len(ids); ++i) {
      if (!current[i].is_none()) continue;
      nb::object id = ids[i];
      if (checked.contains(id)) marks_of_gone.append(build_memory_row_source_id(id));
      if (!owners.contains(id)) continue;
      nb::tuple who = nb::borrow<nb::tuple>(owners[id]);
      nb::object target = build_knowledge_delete_target(
          make_snapshot(id, who[0], who[1], nb::dict()));
      nb::object gone = co_await self.attr("_delete_knowledge_target")(target);
      if (host::truthy(gone)) {
        removed.append(id);
      } else {
        nb::list removals;
        removals.append(removal_row(id, cs::make_dict({{"user_id", who[0]}, {"agent_id", who[1]}})));
        nb::object kept = keep(nb::list(), removals);
        if (!kept.is_none()) co_await std::move(kept);
        failed.append(id);
      }
    }
  }
  if (nb::len(marks_of_gone) > 0) {
    nb::dict drop = cs::make_dict({{"sources", marks_of_gone}, {"collection", collection_text}});
    nb::object dropping = client.attr("_run_query")(kDropMarks, drop);
    co_await std::move(dropping);
  }
  nb::object scan = nb::getattr(store, "scan_page", nb::none());
  if (scan.is_none() || self.attr("_text_to_graph_extractor").is_none()) co_return answer();
  nb::object since_time = since;
  if (host::is_text(since)) {
    since_time = host::cached_attr("datetime", "datetime").attr("fromisoformat")(since);
  }
  // Every memory of the look-back is looked at; the ones that own no fact are read again (by id,
  // as the rest of the pass reads them) and at most `limit` of them written again.
  const size_t bound = nb::cast<size_t>(limit);
  nb::str identity = extraction_identity(self);
  nb::list new_marks;
  for (long page = 1; nb::len(rewritten) + nb::len(failed) < bound; ++page) {
    nb::object listed = co_await scan("page"_a = page, "page_size"_a = kReconcileReadBatch,
                                      "lookback_since"_a = since_time);
    if (listed.is_none() || !host::truthy(listed)) break;
    nb::list missing;
    for (nb::handle row : listed) {
      nb::object id = nb::getattr(row, "id", nb::none());
      if (host::is_text(id) && !owners.contains(id)) missing.append(id);
    }
    if (nb::len(missing) == 0) continue;
    nb::object rows = co_await to_thread(read, missing);
    for (nb::handle row : rows) {
      if (nb::len(rewritten) + nb::len(failed) >= bound) break;
      if (row.is_none() || !is_chunk(row)) continue;
      nb::str digest = text_digest(row, identity);
      nb::object id = id_of(row);
      if (checked.contains(id) && nb::object(checked[id]).equal(digest)) continue;
      nb::object replace = self.attr("_replace_knowledge_for_memory_row")(
          "memory_chunk"_a = row, "user_id"_a = nb::none(), "agent_id"_a = nb::none(),
          "metadata"_a = nb::none());
      nb::object done = co_await std::move(replace);
      if (host::truthy(done)) {
        rewritten.append(id);
        new_marks.append(cs::make_dict({{"source", build_memory_row_source_id(id)},
                                        {"digest", digest}}));
      } else {
        nb::list rewrites;
        rewrites.append(row);
        nb::object kept = keep(rewrites, nb::list());
        if (!kept.is_none()) co_await std::move(kept);
        failed.append(id);
      }
    }
  }
  if (nb::len(new_marks) > 0) {
    // Only a ledger left empty takes the mark: a memory that now owns facts needs none.
    nb::dict mark = cs::make_dict({{"marks", new_marks}, {"collection", collection_text}});
    nb::object marking = client.attr("_run_query")(kMarkChecked, mark);
    co_await std::move(marking);
  }
  co_return answer();
}

// ---- the class ------------------------------------------------------------------------------

nb::object init(host::Args& a) {
  nb::handle self = a[0];
  nb::object memory_client = a[1], reranking = a[2], extractor = a[3], knowledge_client = a[4],
             seed_resolver = a[5], graph_retry_store = a[6];
  self.attr("_memory_client") = memory_client;
  self.attr("_retrieval_reranking_search") = reranking;
  self.attr("_text_to_graph_extractor") = extractor;
  self.attr("_knowledge_client") = knowledge_client;
  nb::object resolver =
      host::truthy(seed_resolver) ? seed_resolver : build_seed_resolver(extractor);
  self.attr("_seed_resolver") = resolver;
  self.attr("_logger") = cs::class_named_logger(self);
  nb::object hybrid = build_hybrid_retriever(memory_client, knowledge_client, reranking, resolver);
  self.attr("_hybrid_retriever") = hybrid;
  self.attr("_graph_retry_store") = graph_retry_store;
  if (!hybrid.is_none() && !memory_read_by_id(self).is_none()) {
    hybrid.attr("_facts_check") = self.attr("_without_facts_of_gone_memories");
  }
  if (!graph_retry_store.is_none() && memory_read_by_id(self).is_none()) {
    logger(self).info(
        "knowledge_memory_read_by_id_unavailable store_type=%s: graph writes are not checked "
        "against concurrent deletes and updates, nor served facts against deleted memories",
        host::type_name(graph_retry_store));
  }
  return nb::none();
}

// Required keyword-only parameters named by `keys`.
template <std::size_t N>
std::vector<host::Param> kwonly_params(const std::array<const char*, N>& keys) {
  std::vector<host::Param> params;
  for (const char* key : keys) params.push_back(kwonly(key));
  return params;
}

std::vector<host::Param> search_params() {
  nb::object none = nb::none();
  return {arg("self"),
          arg("query"),
          opt("user_id", none),
          opt("agent_id", none),
          opt("scopes", none),
          opt("metadata", none),
          opt("threshold", nb::float_(0.3)),
          opt("top_k", nb::int_(10)),
          opt("include_important", nb::bool_(false)),
          opt("rerank", nb::bool_(false))};
}

nb::object make_class() {
  nb::object none = nb::none();
  detail::ClassBuilder cls(kClass, kModule);
  cls.method("__init__",
             {arg("self"), kwonly("memory_client"), kwonly("retrieval_reranking_search", none),
              kwonly("text_to_graph_extractor", none), kwonly("knowledge_client", none),
              kwonly("seed_resolver", none), kwonly("graph_retry_store", none)},
             init,
             "Wrap one memory client; with a knowledge client the graph follows its rows and "
             "searches go through hybrid retrieval. With a retry store, graph steps that fail "
             "or time out after their memory write are kept there, and redone before the next "
             "graph call and by the next maintenance run.");
  cls.async_method(
      "add",
      {arg("self"), arg("user_id"), arg("agent_id"), opt("messages", none), opt("scopes", none),
       opt("metadata", none), opt("infer", nb::bool_(true)), opt("is_important", nb::bool_(false))},
      [](host::Args a) { return add(std::move(a)); },
      "Add memories, then ingest every added row into the knowledge graph.");
  cls.async_method(
      "update",
      {arg("self"), arg("memory_id"), opt("new_content", none), opt("metadata", none),
       opt("user_id", none), opt("agent_id", none), opt("scopes", none),
       opt("is_important", none)},
      [](host::Args a) { return update(std::move(a)); },
      "Update one memory, then replace its graph contribution.");
  cls.async_method(
      "synchronize_maintenance_mutations",
      {arg("self"), kwonly("updated_memories"), kwonly("deleted_memories")},
      [](host::Args a) { return synchronize_maintenance_mutations(a[0], a[1], a[2]); },
      "Mirror rows that maintenance updated or deleted into the knowledge graph.");
  cls.async_method(
      "_synchronize_updated_maintenance_memories", {arg("self"), arg("memories")},
      [](host::Args a) { return synchronize_updated(a[0], a[1]); });
  cls.async_method(
      "_synchronize_deleted_maintenance_memories", {arg("self"), arg("memories")},
      [](host::Args a) { return synchronize_deleted(a[0], a[1]); });
  cls.async_method(
      "_run_maintenance_knowledge_operations",
      {arg("self"), kwonly("action"), kwonly("memories"), kwonly("operation")},
      [](host::Args a) { return run_maintenance_knowledge_operations(a[0], a[1], a[2], a[3]); });
  cls.async_method(
      "_retry_maintenance_knowledge_operation",
      {arg("self"), kwonly("action"), kwonly("memory"), kwonly("operation")},
      [](host::Args a) { return retry_maintenance_knowledge_operation(a[0], a[1], a[2], a[3]); });
  cls.async_method(
      "reconcile_with_store",
      {arg("self"), kwonly("since"), kwonly("limit", nb::int_(1000)), kwonly("store", none)},
      [](host::Args a) { return reconcile_with_store(a[0], a[1], a[2], a[3]); },
      "Mend the graph from the store: remove the facts of memories it no longer holds, write "
      "again memories written since `since` that own no fact (at most `limit`; a text found to "
      "yield no fact is not written again). Answers the "
      "ids mended and those left to the queue.");
  cls.async_method("search", search_params(), [](host::Args a) { return search(std::move(a)); },
                   "Search memories, through hybrid retrieval when a graph is configured.");
  cls.async_method(
      "search_with_memory_ids", search_params(),
      [](host::Args a) { return search_with_memory_ids(std::move(a)); },
      "The search's chunks and the ids of the stored memories among them.");
  cls.async_method(
      "list_memories",
      {arg("self"), opt("user_id", none), opt("agent_id", none), opt("scopes", none),
       opt("metadata", none), opt("keywords", none), opt("page", nb::int_(1)),
       opt("page_size", nb::int_(100))},
      [](host::Args a) { return list_memories(std::move(a)); }, "List stored memories.");
  cls.async_method(
      "delete",
      {arg("self"), opt("memory_ids", none), opt("user_id", none), opt("agent_id", none),
       opt("scopes", none), opt("metadata", none)},
      [](host::Args a) { return delete_(std::move(a)); },
      "Delete memories and detach their graph contributions.");
  cls.async_method(
      "delete_by_user_query",
      {arg("self"), arg("query"), opt("user_id", none), opt("agent_id", none),
       opt("scopes", none), opt("metadata", none), opt("threshold", nb::float_(0.3)),
       opt("top_k", nb::int_(10))},
      [](host::Args a) { return delete_by_user_query(std::move(a)); },
      "Delete the memories a search finds and detach their graph contributions.");
  cls.static_method(
      "_build_hybrid_retriever",
      {kwonly("memory_client"), kwonly("knowledge_client"), kwonly("retrieval_reranking_search"),
       kwonly("seed_resolver")},
      [](host::Args& a) { return build_hybrid_retriever(a[0], a[1], a[2], a[3]); });
  cls.async_method(
      "_resolve_delete_snapshots_from_list",
      {arg("self"), kwonly("memory_ids"), kwonly("user_id"), kwonly("agent_id"), kwonly("scopes"),
       kwonly("metadata")},
      [](host::Args a) { return resolve_delete_snapshots_from_list(std::move(a)); });
  cls.async_method(
      "_resolve_delete_snapshots_from_query",
      {arg("self"), kwonly("query"), kwonly("user_id"), kwonly("agent_id"), kwonly("scopes"),
       kwonly("metadata"), kwonly("threshold"), kwonly("top_k")},
      [](host::Args a) { return resolve_delete_snapshots_from_query(std::move(a)); });
  cls.async_method(
      "_without_facts_of_gone_memories", {arg("self"), arg("facts")},
      [](host::Args a) { return without_facts_of_gone_memories(a[0], a[1]); },
      "The facts without those whose every owning memory is gone from the store.");
  cls.async_method(
      "_cleanup_deleted_knowledge",
      {arg("self"), kwonly("deleted_chunks"), kwonly("delete_target_snapshots")},
      [](host::Args a) { return cleanup_deleted_knowledge(a[0], a[1], a[2]); });
  cls.async_method(
      "_cleanup_deleted_knowledge_best_effort",
      {arg("self"), kwonly("deleted_chunks"), kwonly("delete_target_snapshots")},
      [](host::Args a) { return cleanup_deleted_knowledge_best_effort(a[0], a[1], a[2]); });
  cls.static_method(
      "_build_delete_target_snapshots",
      {kwonly("chunks"), kwonly("memory_ids"), kwonly("user_id"), kwonly("agent_id")},
      [](host::Args& a) -> nb::object {
        return build_delete_target_snapshots(a[0], a[1], a[2], a[3]);
      });
  cls.static_method("_build_direct_delete_target_snapshots",
                    {kwonly("memory_ids"), kwonly("metadata")}, [](host::Args& a) -> nb::object {
                      return build_direct_delete_target_snapshots(a[0], a[1]);
                    });
  cls.static_method("_build_knowledge_delete_target", {arg("snapshot")},
                    [](host::Args& a) { return build_knowledge_delete_target(a[0]); });
  cls.async_method("_delete_knowledge_target", {arg("self"), arg("delete_target")},
                   [](host::Args a) { return delete_knowledge_target(a[0], a[1]); });
  cls.static_method("_build_memory_add_kwargs", kwonly_params(kAddKeys),
                    [](host::Args& a) -> nb::object { return args_dict(a, 0, kAddKeys); });
  cls.static_method("_build_search_kwargs", kwonly_params(kSearchKeys),
                    [](host::Args& a) -> nb::object { return search_kwargs_of(a, 0); });
  cls.static_method("_build_list_memories_kwargs", kwonly_params(kListKeys),
                    [](host::Args& a) -> nb::object { return args_dict(a, 0, kListKeys); });
  cls.static_method("_build_seed_resolver", {arg("text_to_graph_extractor")},
                    [](host::Args& a) { return build_seed_resolver(a[0]); });
  cls.static_method("_resolve_source_id", {arg("metadata")},
                    [](host::Args& a) { return resolve_source_id(a[0]); });
  cls.static_method("_build_add_metadata", {arg("metadata"), arg("source_id")},
                    [](host::Args& a) -> nb::object { return build_add_metadata(a[0], a[1]); });
  cls.static_method(
      "_build_knowledge_metadata_defaults", {arg("metadata")},
      [](host::Args& a) -> nb::object { return build_knowledge_metadata_defaults(a[0]); });
  cls.static_method("_strip_reserved_kg_metadata", {arg("metadata")},
                    [](host::Args& a) -> nb::object { return strip_reserved_kg_metadata(a[0]); });
  cls.async_method(
      "_ingest_knowledge_for_memory_rows",
      {arg("self"), kwonly("added_chunks"), kwonly("user_id"), kwonly("agent_id"),
       kwonly("metadata")},
      [](host::Args a) { return ingest_knowledge_for_memory_rows(a[0], a[1], a[2], a[3], a[4]); });
  cls.async_method(
      "_ingest_knowledge_for_memory_row",
      {arg("self"), kwonly("memory_chunk"), kwonly("user_id"), kwonly("agent_id"),
       kwonly("metadata")},
      [](host::Args a) { return ingest_knowledge_for_memory_row(a[0], a[1], a[2], a[3], a[4]); });
  cls.async_method(
      "_replace_knowledge_for_memory_row",
      {arg("self"), kwonly("memory_chunk"), kwonly("user_id"), kwonly("agent_id"),
       kwonly("metadata")},
      [](host::Args a) { return replace_knowledge_for_memory_row(a[0], a[1], a[2], a[3], a[4]); });
  cls.static_method(
      "_is_ingestable_memory_chunk", {arg("memory_chunk")},
      [](host::Args& a) -> nb::object { return nb::bool_(is_ingestable_memory_chunk(a[0])); });
  cls.static_method("_build_memory_row_source_id", {arg("memory_id")},
                    [](host::Args& a) -> nb::object { return build_memory_row_source_id(a[0]); });
  cls.static_method("_build_chunk_messages", {arg("memory_chunk")},
                    [](host::Args& a) -> nb::object { return build_chunk_messages(a[0]); });
  cls.static_method(
      "_build_chunk_knowledge_metadata",
      {kwonly("metadata"), kwonly("memory_chunk"), kwonly("source_id")},
      [](host::Args& a) -> nb::object { return build_chunk_knowledge_metadata(a[0], a[1], a[2]); });
  cls.static_method(
      "_resolve_knowledge_identity",
      {kwonly("memory_chunk"), kwonly("user_id"), kwonly("agent_id")},
      [](host::Args& a) -> nb::object { return resolve_knowledge_identity(a[0], a[1], a[2]); });
  cls.static_method("_metadata_string_or_none", {arg("metadata"), arg("key")},
                    [](host::Args& a) { return metadata_string_or_none(a[0], a[1]); });
  return cls.build(
      "Routes memory operations to one memory client and keeps an optional knowledge graph in "
      "step with the rows it adds, updates and deletes.");
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Knowledge orchestration around one memory client.";
  nb::tuple reserved_keys = nb::make_tuple(k::KG_GRAPH_NAMESPACE_METADATA_KEY);
  nb::object reserved = nb::steal(PyFrozenSet_New(reserved_keys.ptr()));
  if (!reserved.is_valid()) throw nb::python_error();
  m.attr("_RESERVED_KG_METADATA_KEYS") = reserved;
  m.attr("_GRAPH_STEP_TIMEOUT_SECONDS") = kGraphStepSeconds;
  m.attr("_GRAPH_QUEUE_REPLAY_BACKOFF_SECONDS") = kQueueReplayBackoffSeconds;
  m.attr("_GRAPH_WRITE_SLOTS") = host::import_attr("contextvars", "ContextVar")(
      "vorn_memory_graph_write_slots", "default"_a = nb::none());
  // The record of the write being run, while it is still being written: its graph writes wait.
  m.attr("_GRAPH_RECORD_GATE") = host::import_attr("contextvars", "ContextVar")(
      "vorn_memory_graph_record_gate", "default"_a = nb::none());
  // The graph steps of the write being run: which were recorded, and which failed (kept again).
  m.attr("_GRAPH_CALL_STEPS") = host::import_attr("contextvars", "ContextVar")(
      "vorn_memory_graph_call_steps", "default"_a = nb::none());
  m.attr("_DELETE_LIST_PAGE_SIZE") = kDeleteListPageSize;
  m.attr("_KNOWLEDGE_DELETE_CLEANUP_WARNING_TEMPLATE") = kCleanupWarning;
  m.attr("_MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS") = kMaintenanceSyncMaxAttempts;
  m.attr("_MAINTENANCE_KNOWLEDGE_SYNC_RETRY_DELAY_SECONDS") = kMaintenanceSyncRetryDelaySeconds;
  m.attr("_MAINTENANCE_KNOWLEDGE_SYNC_CONCURRENCY") = kMaintenanceSyncConcurrency;
  m.attr("KG_GRAPH_NAMESPACE_METADATA_KEY") = k::KG_GRAPH_NAMESPACE_METADATA_KEY;
  m.attr("KG_DEFAULT_GRAPH_NAMESPACE") = k::KG_DEFAULT_GRAPH_NAMESPACE;
  m.attr("KG_SOURCE_ID_METADATA_KEY") = k::KG_SOURCE_ID_METADATA_KEY;
  m.attr("KG_MEMORY_ROW_SOURCE_PREFIX") = k::KG_MEMORY_ROW_SOURCE_PREFIX;
  m.attr("MEMORY_ID_METADATA_KEY") = k::MEMORY_ID_METADATA_KEY;

  // Collaborators, bound with the module.
  for (auto [module, name] : {
           std::pair{"vorn_core.schema", "Chunk"},
           std::pair{"vorn_inference.schema", "Message"},
           std::pair{"vorn_memory.utils.memory_partition", "resolve_memory_partition"},
           std::pair{"vorn_memory.memory_maintenance.mutation", "MemoryMaintenanceMutationResult"},
           std::pair{"vorn_memory.knowledge.models.schema", "KnowledgeDeleteTarget"},
           std::pair{"vorn_memory.knowledge.extractors.contribution_factory",
                     "GraphContributionFactory"},
           std::pair{"vorn_memory.knowledge.extractors.text_to_graph_seed_resolver",
                     "TextToGraphKnowledgeSeedResolver"},
           std::pair{"vorn_memory.knowledge.retrieval.hybrid_retrieval", "HybridMemoryRetriever"},
       }) {
    m.attr(name) = host::import_attr(module, name);
  }

  m.attr("_MemoryDeleteTargetSnapshot") = host::make_record(
      "_MemoryDeleteTargetSnapshot",
      {host::RecordField{"memory_id"}, host::RecordField{"user_id"},
       host::RecordField{"agent_id"}, host::RecordField{"metadata"}},
      kModule);
  m.attr("_unique_maintenance_memories") = host::make_function(
      detail::spec(kModule, "_unique_maintenance_memories",
                   "The first row of every non-empty id, in order; other elements are dropped.",
                   {arg("memories")}),
      [](host::Args& a) -> nb::object { return unique_maintenance_memories(a[0]); });
  m.attr(kClass) = make_class();
}

void bind_package(nb::module_& m) {
  m.doc() = "Knowledge orchestration.";
  host::reexport(m, host::import(kModule), {kClass}, /*set_all=*/true);
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator
