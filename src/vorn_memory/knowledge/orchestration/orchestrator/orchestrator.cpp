// The public operations: add, update, search, list and delete, with their argument handling.
#include "vorn_memory/knowledge/orchestration/orchestrator/orchestrator.hpp"

#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;

namespace {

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

}  // namespace

// A memory write and the graph step that follows it run to the end as an own task whatever the
// caller does: a caller that gives up stops waiting, not the graph step (else the graph would keep
// a deleted memory's facts, or miss an added one's). So for updates and deletes below.
host::Coro add(host::Args a) {
  if (!has_graph(a[0])) co_return co_await add_now(std::move(a));
  co_return co_await host::await_own_task(add_now(std::move(a)));
}

namespace {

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
    // Nothing was written: the call's own record has nothing to stand for (one that took the
    // place of a queued step's record stays: the store answers no version for it).
    co_await run_recorded(self, versions, host::cached_attr("asyncio", "sleep")(0));
    co_return nb::none();
  }
  co_await run_recorded(self, versions,
                       update_graph_step(self, row, a[4], a[5], patch).into_host());
  co_return row;
}

}  // namespace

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

namespace {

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

// Whether the retriever checks the facts' owners itself, before its merge.
bool checks_facts(nb::handle hybrid) {
  return !nb::getattr(hybrid, "_facts_check", nb::none()).is_none();
}

}  // namespace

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

namespace {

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

}  // namespace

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

host::Coro release_loop_resources(nb::object self) {
  for (const char* name : {"_text_to_graph_extractor", "_knowledge_client"}) {
    nb::object part = nb::getattr(self, name, nb::none());
    if (!part.is_none()) co_await host::release_with_owner(part);
  }
  co_return nb::none();
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
