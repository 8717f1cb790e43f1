// The orchestrator class and its module, as the host sees them.
#include "host/context_vars.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"
#include "vorn_memory/knowledge/orchestration/orchestrator/orchestrator.hpp"
#include "vorn_memory/memory_maintenance/reconcile/graph.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator {

namespace {

using namespace nb::literals;
using namespace glue;
using detail::arg;
using detail::kwonly;
using detail::opt;

// Required keyword-only parameters named by `keys`.
template <std::size_t N>
std::vector<host::Param> kwonly_params(const std::array<const char*, N>& keys) {
  // The parameters keep the order of the array, and that order is the contract with the handler:
  // args_dict and search_kwargs_of read the values back by position. With kAddKeys, a[0] is
  // user_id and a[6] is is_important, so the signature and the handler must be given the same
  // array.
  std::vector<host::Param> params;
  for (const char* key : keys) params.push_back(kwonly(key));
  return params;
}

// Shared by both search methods so that their signatures cannot drift apart. After self, the order
// is that of kSearchKeys: a[1 + i] holds the value of kSearchKeys[i], for example threshold is key
// 5 and sits in a[6]. A parameter added here needs its key at the same place in that array.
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

// Registers each method with its parameter list and a handler that reads the arguments by index.
// The index is the place in the list, keyword-only and omitted parameters included, with self at 0
// for instance methods and the first real parameter at 0 for static ones. The arguments are all
// host objects, so an index that no longer fits its list still compiles and passes the wrong value
// on.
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
  // Async handlers take Args by value, and the coroutines behind them take their parameters by
  // value too. A coroutine can be suspended after the handler has returned, so it must own what it
  // uses; a reference to the caller's arguments would dangle at the first resume. The static
  // methods finish within the call and can take Args by reference.
  cls.async_method(
      "_release_loop_resources", {arg("self")},
      [](host::Args a) { return release_loop_resources(a[0]); },
      "Release what the extractor and the knowledge client hold for the running loop.");
  // From a[1] on, the parameters follow kAddKeys in order, so a change to one list must be made in
  // the other.
  cls.async_method(
      "add",
      {arg("self"), arg("user_id"), arg("agent_id"), opt("messages", none), opt("scopes", none),
       opt("metadata", none), opt("infer", nb::bool_(true)), opt("is_important", nb::bool_(false))},
      [](host::Args a) { return add(std::move(a)); },
      "Add memories, then ingest every added row into the knowledge graph.");
  // The default of is_important is none here, not false as in add: an omitted flag stays distinct
  // from an explicit false.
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
  // Only since has no default among the keyword arguments, so a caller must choose the start of
  // the window. The handler passes the orchestrator on as the first argument, because the routine
  // belongs to the maintenance code and not to this class.
  cls.async_method(
      "reconcile_with_store",
      {arg("self"), kwonly("since"), kwonly("limit", nb::int_(1000)), kwonly("store", none)},
      [](host::Args a) {
        return memory_maintenance::reconcile::reconcile_with_store(a[0], a[1], a[2], a[3]);
      },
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
  // The order after self is that of kListKeys. The default page size is a literal of its own:
  // changing kDeleteListPageSize does not change it.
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
  // The order after self is that of kDeleteQueryKeys. The defaults for threshold and top_k repeat
  // those of search_params, so a call that leaves them out asks for the same cut as a plain
  // search; change them together to keep that.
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
  // Ids without a user or agent become snapshots directly, with no read of the memory client; with
  // neither ids nor an owner the answer is empty. Otherwise the owner's rows are listed page by
  // page until a page is empty, is shorter than asked or brings nothing new, and are then narrowed
  // to the ids. With 250 rows and pages of 100, the third page has 50 rows and ends the walk; a
  // client read from the start is asked for 100, 200 and 300 rows, and stops at 250.
  cls.async_method(
      "_resolve_delete_snapshots_from_list",
      {arg("self"), kwonly("memory_ids"), kwonly("user_id"), kwonly("agent_id"), kwonly("scopes"),
       kwonly("metadata")},
      [](host::Args a) { return resolve_delete_snapshots_from_list(std::move(a)); });
  // Without a user or agent no search is made and the answer is empty, so a query alone selects
  // nothing. Otherwise the snapshots come from the rows the search returns, within threshold and
  // top_k; scopes left at none mean user and assistant together.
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
  // Rows that are not chunks, have an empty id or repeat an id already taken are dropped, so the
  // first row of an id decides its snapshot. If memory_ids names anything, other ids are dropped
  // as well; none or an empty list restricts nothing. Rows a, b, a with memory_ids holding a give
  // one snapshot.
  cls.static_method(
      "_build_delete_target_snapshots",
      {kwonly("chunks"), kwonly("memory_ids"), kwonly("user_id"), kwonly("agent_id")},
      [](host::Args& a) -> nb::object {
        // The function returns a list; the explicit return type turns it into the general object
        // type, as in the other static handlers whose functions return a dict, string or tuple.
        return build_delete_target_snapshots(a[0], a[1], a[2], a[3]);
      });
  // Here no row is at hand, so user and agent are none in each snapshot and the metadata is the
  // caller's, copied anew for each id. Empty and repeated ids are skipped: m1, an empty string,
  // m1, m2 give snapshots for m1 and m2.
  cls.static_method("_build_direct_delete_target_snapshots",
                    {kwonly("memory_ids"), kwonly("metadata")}, [](host::Args& a) -> nb::object {
                      return build_direct_delete_target_snapshots(a[0], a[1]);
                    });
  // The source id is derived from the snapshot's memory id with the same helper that is published
  // below as _build_memory_row_source_id. The snapshot's metadata goes through the knowledge
  // defaults before it reaches the target.
  cls.static_method("_build_knowledge_delete_target", {arg("snapshot")},
                    [](host::Args& a) { return build_knowledge_delete_target(a[0]); });
  cls.async_method("_delete_knowledge_target", {arg("self"), arg("delete_target")},
                   [](host::Args a) { return delete_knowledge_target(a[0], a[1]); });
  cls.static_method("_build_memory_add_kwargs", kwonly_params(kAddKeys),
                    [](host::Args& a) -> nb::object { return args_dict(a, 0, kAddKeys); });
  // Unlike the add and list builders, which copy the arguments under their keys unchanged, this
  // one goes through search_kwargs_of, which also fills in the knowledge metadata defaults.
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
  // This method and the two after it share one argument order: chunk or chunks in a[1], then user,
  // agent and metadata.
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
  // The answer is a pair with the user id first and the agent id second;
  // build_delete_target_snapshots reads it by those positions.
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

// The attributes set here are more than exports: mod() looks names up on this module at call time.
// Renaming one therefore breaks its users when they run, not when they compile, and replacing one
// affects the calls that follow.
void bind(nb::module_& m) {
  m.doc() = "Knowledge orchestration around one memory client.";
  // The single key is wrapped in a tuple because PyFrozenSet_New iterates over its argument; a
  // bare string would give a set of its characters.
  nb::tuple reserved_keys = nb::make_tuple(k::KG_GRAPH_NAMESPACE_METADATA_KEY);
  // The call returns a new reference, or null with a host error set. Stealing takes over that
  // reference without raising its count, and the check has to come before the set is used.
  nb::object reserved = nb::steal(PyFrozenSet_New(reserved_keys.ptr()));
  if (!reserved.is_valid()) throw nb::python_error();
  m.attr("_RESERVED_KG_METADATA_KEYS") = reserved;
  m.attr("_GRAPH_STEP_TIMEOUT_SECONDS") = kGraphStepSeconds;
  m.attr("_GRAPH_QUEUE_REPLAY_BACKOFF_SECONDS") = kQueueReplayBackoffSeconds;
  // A context variable rather than a plain attribute: a value set in one asyncio task is not seen
  // by its sibling tasks, so concurrent writes do not overwrite each other's state.
  m.attr("_GRAPH_WRITE_SLOTS") = host::context_var("vorn_memory_graph_write_slots");
  // The record of the write being run, while it is still being written: its graph writes wait.
  m.attr("_GRAPH_RECORD_GATE") = host::context_var("vorn_memory_graph_record_gate");
  // The graph steps of the write being run: which were recorded, and which failed (kept again).
  m.attr("_GRAPH_CALL_STEPS") = host::context_var("vorn_memory_graph_call_steps");
  // The constant is only the starting value. The delete listing reads this attribute on each call,
  // so a changed attribute takes effect with the next delete.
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
           // std::pair deduces const char* for both members whatever the length of the literals,
           // which gives the elements the one common type a braced list needs.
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
    // Each class or function is bound under its own name, and the helpers ask for exactly that
    // name, such as Chunk in is_chunk or KnowledgeDeleteTarget in build_knowledge_delete_target.
    m.attr(name) = host::import_attr(module, name);
  }

  // make_snapshot fills these fields by keyword and build_knowledge_delete_target reads them by
  // attribute, so a renamed field must change in both.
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
  // Importing the module first makes sure that its class exists before it is passed on. Only the
  // class is re-exported; the settings and helpers stay on the module itself.
  host::reexport(m, host::import(kModule), {kClass}, /*set_all=*/true);
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator
