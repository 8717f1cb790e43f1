// The graph writes that follow memory rows: ingestion, replacement, removal, and the re-read
// that takes back a write its memory has overtaken.
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"
#include "vorn_memory/dedupe/semantic/helpers.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;

namespace {

constexpr const char* kIngestionFailed = "knowledge_ingestion_failed source_id=%s error_type=%s";
constexpr const char* kReplaceFailed = "Knowledge replace failed for memory_id=%s source_id=%s: %s";
constexpr const char* kReplaceSkipped =
    "Knowledge replace skipped for memory_id=%s because canonical identity could not be resolved";
constexpr const char* kDeleteFailed = "Knowledge delete failed for memory_id=%s source_id=%s: %s";
constexpr const char* kRereadFailed = "knowledge_memory_reread_failed memory_id=%s error_type=%s";
constexpr int kTakeBackRounds = 4;

}  // namespace

namespace {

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

}  // namespace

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
  logger(self).warning(kDeleteFailed, target.attr("memory_id"), target.attr("source_id"),
                       host::error_text(error));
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

namespace {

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

}  // namespace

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
  log_graph_failure(logger(self), error, kReplaceFailed, id_of(row), source_id,
                    host::error_text(error));
  co_return false;
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
