// The graph part of the reconciling pass: graph owners and facts against the store.
#include "vorn_memory/memory_maintenance/reconcile/graph.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/ownership.hpp"
#include "vorn_memory/memory_maintenance/reconcile/report.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

using namespace nb::literals;

namespace {

namespace graph_client = knowledge::stores::graph_data_store_knowledge_client;

constexpr const char* kMutationModule = "vorn_memory.memory_maintenance.mutation";
constexpr const char* kConstantsModule = "vorn_memory.knowledge.constants";
constexpr const char* kGraphClientModule =
    "vorn_memory.knowledge.stores.graph_data_store_knowledge_client";
constexpr const char* kOrchestratorModule = "vorn_memory.knowledge.orchestration.orchestrator";
constexpr const char* kReadMemoriesById = "read_memories_by_id_sync";

// Every owner identity of a memory row the graph holds, on records and relationships alike, that
// may be this collection's: one naming another collection stays on the server, as the graph may
// hold many collections' facts. A key is one-line JSON with sorted members and an entry keeps its
// properties after its collection, so the text before the first `"properties":` names a
// collection only at its top level (a quote inside a JSON string is escaped).
constexpr const char* kMemoryOwnerKeys =
    "CALL () {\n"
    "  MATCH (n:GraphNode) UNWIND coalesce(n.kg_owners, []) AS key RETURN key\n"
    "  UNION\n"
    "  MATCH ()-[r]->() UNWIND coalesce(r.kg_owners, []) AS key RETURN key\n"
    "}\n"
    "WITH DISTINCT key WHERE key CONTAINS $prefix\n"
    "WITH key, split(key, '\"properties\":')[0] AS head\n"
    "WHERE $member IS NULL OR head CONTAINS $member OR NOT head CONTAINS '\"collection\":'\n"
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

// A deleted memory as the queue keeps it: the id and its owners, never its text.
nb::object removal_row(nb::handle memory_id, const nb::dict& owners) {
  return host::import_attr("vorn_core.schema", "Chunk")("id"_a = memory_id, "content"_a = "",
                                                        "metadata"_a = owners);
}

}  // namespace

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
    nb::dict out;
    out["removed_facts_of"] = removed;
    out["rewritten"] = rewritten;
    out["failed"] = failed;
    return out;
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
    return persist(host::import_attr(kMutationModule, "MemoryMaintenanceMutationResult")(
        "failed_updated_memories"_a = rewrites, "failed_deleted_memories"_a = removals));
  };
  nb::object collection = nb::getattr(client, "_collection", nb::none());
  nb::object collection_text = host::is_text(collection) ? collection : nb::str("");
  const std::string prefix =
      host::utf8(host::import_attr(kConstantsModule, "KG_MEMORY_ROW_SOURCE_PREFIX")) + ":";
  nb::object in_collection = host::import_attr(kGraphClientModule, "_identity_key_in_collection");
  // A pass removes the facts of an owner recorded under its own collection only: one that names
  // none (an older version's, or a client's built without one) may be another collection's
  // memory, which this store never held.
  nb::object recorded_here = host::import_attr(kGraphClientModule, "_identity_key_recorded_in");
  nb::object parse_key = host::import_attr(kGraphClientModule, "_safe_parse_identity_key");
  nb::object source_id_of = self.attr("_build_memory_row_source_id");
  nb::object snapshot_cls = host::import_attr(kOrchestratorModule, "_MemoryDeleteTargetSnapshot");
  nb::dict params;
  params["prefix"] = nb::str(prefix.c_str());
  params["member"] = nb::len(collection_text) > 0
                         ? graph_client::collection_member_text(collection_text)
                         : nb::none();
  nb::object query = client.attr("_run_query")(kMemoryOwnerKeys, params);
  nb::object keys = co_await std::move(query);
  // memory id -> (user, agent) of the owner identity; the ids whose facts this pass may remove
  nb::dict owners;
  nb::object removable = nb::steal(PySet_New(nullptr));
  if (!removable.is_valid()) throw nb::python_error();
  for (nb::handle row : keys) {
    nb::object key = row["key"];
    if (!host::truthy(in_collection(key, collection))) continue;
    nb::object parsed = parse_key(key);
    if (parsed.is_none()) continue;
    nb::object id = memory_id_of_source(parsed[0], prefix);
    if (id.is_none()) continue;
    if (!owners.contains(id)) owners[id] = nb::make_tuple(parsed[1], parsed[2]);
    if (host::truthy(recorded_here(key, collection)) &&
        PySet_Add(removable.ptr(), id.ptr()) < 0) {
      throw nb::python_error();
    }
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
  for (size_t begin = 0; begin < nb::len(looked_at); begin += kReconcileReadBatch) {
    nb::list ids;
    for (size_t i = begin; i < nb::len(looked_at) && i < begin + kReconcileReadBatch; ++i) {
      ids.append(looked_at[i]);
    }
    nb::object current = co_await to_thread(read, ids);
    for (size_t i = 0; i < nb::len(ids); ++i) {
      if (!current[i].is_none()) continue;
      nb::object id = ids[i];
      if (checked.contains(id)) marks_of_gone.append(source_id_of(id));
      if (!host::contains(removable, id)) continue;
      nb::tuple who = nb::borrow<nb::tuple>(owners[id]);
      nb::object target = self.attr("_build_knowledge_delete_target")(
          snapshot_cls("memory_id"_a = id, "user_id"_a = who[0], "agent_id"_a = who[1],
                       "metadata"_a = nb::dict()));
      nb::object gone = co_await self.attr("_delete_knowledge_target")(target);
      if (host::truthy(gone)) {
        removed.append(id);
      } else {
        nb::list removals;
        nb::dict owner;
        owner["user_id"] = who[0];
        owner["agent_id"] = who[1];
        removals.append(removal_row(id, owner));
        nb::object kept = keep(nb::list(), removals);
        if (!kept.is_none()) co_await std::move(kept);
        failed.append(id);
      }
    }
  }
  if (nb::len(marks_of_gone) > 0) {
    nb::dict drop;
    drop["sources"] = marks_of_gone;
    drop["collection"] = collection_text;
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
  nb::object chunk_cls = host::import_attr("vorn_core.schema", "Chunk");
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
      if (row.is_none() || !host::isinstance(row, chunk_cls)) continue;
      nb::str digest = text_digest(row, identity);
      nb::object id = nb::getattr(row, "id", nb::none());
      if (checked.contains(id) && nb::object(checked[id]).equal(digest)) continue;
      nb::object replace = self.attr("_replace_knowledge_for_memory_row")(
          "memory_chunk"_a = row, "user_id"_a = nb::none(), "agent_id"_a = nb::none(),
          "metadata"_a = nb::none());
      nb::object done = co_await std::move(replace);
      if (host::truthy(done)) {
        rewritten.append(id);
        nb::dict mark;
        mark["source"] = source_id_of(id);
        mark["digest"] = digest;
        new_marks.append(mark);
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
    nb::dict mark;
    mark["marks"] = new_marks;
    mark["collection"] = collection_text;
    nb::object marking = client.attr("_run_query")(kMarkChecked, mark);
    co_await std::move(marking);
  }
  co_return answer();
}

// Memories written within the look-back that a pass writes again at most: a bound on its
// extraction cost.
namespace {

constexpr long kReconcileRewriteLimit = 1000;

}  // namespace

host::Coro reconcile_graph(nb::object orchestrator, nb::object store, nb::object lookback_days) {
  nb::object reconcile = nb::getattr(orchestrator, "reconcile_with_store", nb::none());
  if (reconcile.is_none()) co_return nb::none();
  host::Logger log = logger();
  std::string failure;
  try {
    nb::object days = lookback_days.is_none() ? nb::object(nb::int_(8)) : lookback_days;
    nb::object datetime = host::import("datetime");
    nb::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    nb::object since = now - datetime.attr("timedelta")("days"_a = days);
    nb::object mended =
        co_await reconcile("since"_a = since, "limit"_a = nb::int_(kReconcileRewriteLimit),
                        "store"_a = store);
    log.info(
        "memory_maintenance_graph_reconciled removed_facts_of=%s rewritten=%s failed=%s",
        mended["removed_facts_of"], mended["rewritten"], mended["failed"]);
    // Memories whose mend failed wait in the queue: the pass has not done its work.
    if (host::truthy(mended["failed"])) co_return phase_failure("graph_reconcile",
                                                                         "unfinished");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = host::utf8(nb::handle(e.type()).attr("__name__"));
  }
  if (failure.empty()) co_return nb::none();
  log.warning("memory_maintenance_graph_reconcile_failed error_type=%s", failure);
  co_return phase_failure("graph_reconcile", failure);
}

}  // namespace vorn_memory::memory_maintenance::reconcile
