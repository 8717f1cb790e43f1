// The host names of the client module and the Mem0SDKClient class.
#include <set>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/runtime_cleanup.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

using detail::arg;
using detail::kwonly;
using detail::opt;

// Builds one plain Python function from the module name, the text and the parameter list, and sets
// it as an attribute of `m`. The attribute assignment replaces whatever `m` held under `name`, so
// two bindings with one name would leave just the later one. `params` and `impl` are taken by
// value and moved on, so the function object owns them.
void fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
        std::function<nb::object(host::Args&)> impl) {
  m.attr(name) =
      host::make_function(detail::spec(kModule, name, doc, std::move(params)), std::move(impl));
}

// The coroutine twin of `fn`. The lambdas handed to it take `host::Args` by value and are not
// coroutines themselves: they call one and return its `Coro`, and their copy of the arguments is
// gone by then. A coroutine started this way must therefore hold its own references, as
// `record_maintenance_deletions` does by taking `nb::object` by value.
void async_fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
              std::function<host::Coro(host::Args&)> impl) {
  m.attr(name) = host::make_async_function(detail::spec(kModule, name, doc, std::move(params)),
                                           std::move(impl));
}

// Fills a list first because a Python tuple cannot grow, then converts it once. The order of the
// items is kept, and the result is immutable, so Python code that reads one of these constants
// cannot alter it in place.
nb::tuple text_tuple(std::initializer_list<const char*> items) {
  nb::list l;
  for (const char* i : items) l.append(i);
  return nb::tuple(l);
}

// Publishes the C++ constants under the names Python code reads. Each number is converted to a
// Python int here, so assigning a new value to the module attribute later does not change the C++
// constant.
void bind_constants(nb::module_& m) {
  // The same constant is the default of `min_payloads_for_parallel_parse` in the class's
  // `__init__`, so the published value and the constructor's default cannot drift apart.
  m.attr("DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE") = DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE;
  m.attr("_MIN_SDK_BULK_DELETE_TARGETS") = MIN_SDK_BULK_DELETE_TARGETS;
  m.attr("_SDK_PER_ID_DELETE_BATCH_SIZE") = SDK_PER_ID_DELETE_BATCH_SIZE;
  m.attr("_MAX_SDK_FILTER_TREE_DEPTH") = MAX_SDK_FILTER_TREE_DEPTH;
  m.attr("_TIMESTAMP_RANGE_FIELD_NAMES") = text_tuple({"created_at", "updated_at"});
  m.attr("_SDK_SCOPE_ID_KEYS") = text_tuple({"user_id", "agent_id", "run_id"});
  m.attr("_SDK_READ_FILTERS_PARAM") = "filters";
  m.attr("_SDK_READ_COUNT_PARAM_TOP_K") = "top_k";
  m.attr("_SDK_READ_COUNT_PARAM_LIMIT") = "limit";
  m.attr("_SDK_VECTOR_LIST_PARAM_OFFSET") = "offset";
  // The last three keys repeat `_SDK_SCOPE_ID_KEYS`. The two tuples are written out separately, so
  // a new scope identifier has to be added to both if it should also appear in the snapshot.
  m.attr("_SDK_DELETE_SNAPSHOT_KEYS") =
      text_tuple({"created_at", "actor_id", "role", "user_id", "agent_id", "run_id"});
  m.attr("_CUSTOM_INSTRUCTIONS_KEY") = "custom_instructions";
  m.attr("_RESOURCE_CHILD_ATTRS") =
      text_tuple({"llm", "embedding_model", "lm_invoker", "lm_component", "em_invoker", "config",
                  "vector_store", "graph_store", "graph", "client"});
  // A tuple even with one name: looping over it yields "fallback_lms", whereas looping over a bare
  // string would yield its letters.
  m.attr("_RESOURCE_SEQUENCE_ATTRS") = text_tuple({"fallback_lms"});
  // These two names come from the same C++ constants that `_register_loop_cleanup_callback` passes
  // in its options, so Python code that inspects a loop looks under the names the registration was
  // given.
  m.attr("_LOOP_CLOSE_CALLBACKS_ATTR") = kCallbacksAttr;
  m.attr("_LOOP_CLOSE_PATCHED_ATTR") = kPatchedAttr;
}

// Binds the free functions. Each lambda is a thin adapter that reads its arguments by position,
// converts them where the C++ helper wants a C++ type, and wraps a plain result for Python. The
// positions follow the parameter list beside the lambda: with {filters, depth}, `a[0]` is filters
// and `a[1]` is depth. Changing the order of such a list means changing the indexes with it.
void bind_functions(nb::module_& m) {
  fn(m, "_mend_history_rows_sync",
     "Blocking: ADD and UPDATE history rows the stored memories lack; the ids mended by event, "
     "and the recent ones left (UNSETTLED).",
     {arg("engine"), arg("memories"), arg("settled_before")},
     [](host::Args& a) { return mend_history_rows_sync(a[0], a[1], a[2]); });
  fn(m, "_mend_history_deletions_sync",
     "Blocking: DELETE history rows of memories the store no longer holds; the ids mended "
     "(DELETE) and the recent ones left (UNSETTLED).",
     {arg("engine"), arg("since"), arg("settled_before")},
     [](host::Args& a) { return mend_history_deletions_sync(a[0], a[1], a[2]); });
  fn(m, "_to_sdk_filters_impl", "Flatten one filter-tree node for the engine.",
     {arg("filters"), arg("depth")}, [](host::Args& a) -> nb::object {
       // The depth becomes a C++ int before the call, so a value that does not convert raises here
       // and `flatten_filters` is not entered.
       return flatten_filters(a[0], nb::cast<int>(a[1]));
     });
  fn(m, "_callable_accepts_param", "Whether the callable declares a parameter of this name.",
     {arg("callable_obj"), arg("param_name")}, [](host::Args& a) -> nb::object {
       // The answer rests on the names `declared_names` reports for the callable, which is not
       // called itself. `_sdk_read_contract_uses_filters_only` starts from the same helper, so the
       // two checks share one view of a signature.
       return nb::bool_(declares(declared_names(a[0]), host::utf8(a[1])));
     });
  fn(m, "_sdk_read_contract_uses_filters_only",
     "Whether an engine read takes its identifiers only inside filters.", {arg("callable_obj")},
     [](host::Args& a) -> nb::object {
       return nb::bool_(read_contract_uses_filters_only(declared_names(a[0])));
     });
  fn(m, "_sdk_result_count_param_name", "The name of an engine read's result count.",
     {arg("callable_obj")}, [](host::Args& a) { return count_param_name(a[0]); });
  fn(m, "_filters_with_root_scope_ids", "Promote the scope identifiers to the tree's root.",
     {arg("filters_payload"), arg("sdk_ids")},
     [](host::Args& a) -> nb::object { return with_root_scope_ids(a[0], a[1]); });
  fn(m, "_remaining_and_items_without_root_scope_ids",
     "The AND items that do not repeat a promoted identifier.", {arg("and_items"), arg("sdk_ids")},
     [](host::Args& a) -> nb::object { return remaining_and_items(a[0], a[1]); });
  fn(m, "_is_redundant_root_scope_item", "Whether an AND item repeats a promoted identifier.",
     {arg("item"), arg("sdk_ids")}, [](host::Args& a) -> nb::object {
       return nb::bool_(is_redundant_root_item(a[0], a[1]));
     });
  fn(m, "_filters_without_and_branch", "The tree's entries other than AND.",
     {arg("filters_payload")}, [](host::Args& a) -> nb::object { return without_and_branch(a[0]); });
  fn(m, "_filter_tree_contains_scope_ids", "Whether the tree names a scope identifier anywhere.",
     {arg("filters")}, [](host::Args& a) -> nb::object {
       return nb::bool_(tree_contains_scope_ids(a[0]));
     });

  fn(m, "_sdk_add_messages_for_scope", "The turns one add lane sends.",
     {arg("scope"), arg("messages")}, [](host::Args& a) { return lane_messages(a[0], a[1]); });
  // The three role filters differ just in their role set. For the turns system, user, assistant,
  // this one keeps system and user, `_assistant_scope_messages` keeps system and assistant, and
  // `_assistant_scope_raw_messages` keeps assistant alone. A system turn thus belongs to both of
  // the first two selections.
  fn(m, "_user_scope_messages", "The user and system turns.", {arg("messages")},
     [](host::Args& a) -> nb::object { return messages_with_roles(a[0], {"user", "system"}); });
  fn(m, "_assistant_scope_messages", "The assistant and system turns.", {arg("messages")},
     [](host::Args& a) -> nb::object {
       return messages_with_roles(a[0], {"assistant", "system"});
     });
  fn(m, "_assistant_scope_raw_messages", "The assistant turns.", {arg("messages")},
     [](host::Args& a) -> nb::object { return messages_with_roles(a[0], {"assistant"}); });
  fn(m, "_sdk_add_identity_fields", "The identity keywords of one add lane.",
     {arg("scope"), arg("user_id"), arg("agent_id")},
     [](host::Args& a) -> nb::object { return add_identity_fields(a[0], a[1], a[2]); });
  fn(m, "_sdk_add_metadata_for_scope", "The stored metadata of one add lane.",
     {arg("scope"), arg("agent_id"), arg("call_metadata")},
     [](host::Args& a) -> nb::object { return add_metadata_for_scope(a[0], a[1], a[2]); });
  fn(m, "_effective_add_prompt_from_base", "The candidate prompt of an add.", {arg("base_params")},
     [](host::Args& a) { return effective_add_prompt(a[0]); });
  fn(m, "_should_forward_sdk_add_prompt", "Whether an add lane sends the prompt.",
     {arg("effective_prompt"), arg("has_custom_instruction"), arg("default_instruction")},
     [](host::Args& a) -> nb::object {
       // The middle argument is reduced to a bool by truthiness, so callers may pass any object as
       // the flag. The prompt and the default instruction go through as objects, because the
       // helper needs their values.
       return nb::bool_(should_forward_prompt(a[0], host::truthy(a[1]), a[2]));
     });
  fn(m, "_sdk_memory_api_result_items", "The rows of an engine answer.", {arg("result")},
     [](host::Args& a) { return result_items(a[0]); });
  fn(m, "_flatten_mem0_metadata", "Lift one nested metadata mapping to the top level.",
     {arg("metadata")}, [](host::Args& a) { return flatten_mem0_metadata(a[0]); });
  fn(m, "_format_vector_store_list_results", "Vector-store rows as engine memory items.",
     {arg("memories_result")}, [](host::Args& a) { return format_list_results(a[0]); });
  fn(m, "_sdk_memory_records_from_results", "Memory items as memory records.", {arg("results")},
     [](host::Args& a) { return records_from_results(a[0]); });
  async_fn(m, "_delete_sdk_memory_ids_in_bounded_batches",
           "Delete memories one by one through the engine, ten at a time; `later`, a set, "
           "receives the ids whose delete failed in a way the node may still apply.",
           {arg("client"), arg("memory_ids"), opt("later")},
           [](host::Args a) { return delete_ids_in_batches(a[0], a[1], a[2]); });

  fn(m, "_register_loop_cleanup_callback", "Run the clean-up when the loop closes.",
     {arg("loop"), arg("cleanup_callback"), arg("logger")}, [](host::Args& a) -> nb::object {
       // The options carry the logger, the two attribute names, the warning text and the runner.
       // The runner is looked up on the module when a clean-up is registered, not when this
       // binding is made. That is why it can be bound further down, and why a replacement set on
       // the module is used by later registrations.
       knowledge::runtime_cleanup::Options options{
           nb::borrow(a[2]), nb::str(kCallbacksAttr), nb::str(kPatchedAttr), nb::str(kSkipWarning),
           this_module().attr("_run_mem0_sdk_cleanup_callback_on_loop")};
       knowledge::runtime_cleanup::register_callback(a[0], a[1], options);
       return nb::none();
     });
  // `build_engine` is passed without a lambda because it already takes the argument pack and
  // returns an object. It blocks, so calling it directly on an event loop's thread would stall
  // that loop.
  fn(m, "_build_sdk_engine", "Install the patches and build the engine (blocking).",
     {arg("config"), arg("options"), arg("logger")}, build_engine);
  async_fn(m, "_release_engine_lease",
           "Let a closing loop's lease go; the last one releases the engine on that loop.",
           {arg("client_ref"), arg("lease")},
           [](host::Args a) { return release_engine_lease(a[0], a[1]); });
  async_fn(m, "_release_loop_lease", "Let one loop's lease go now, as at that loop's close.",
           {arg("client"), arg("loop")},
           [](host::Args a) { return release_loop_lease(a[0], a[1]); });
  async_fn(m, "_release_loop_lease_after_writes",
           "Let one loop's lease go once the writes under way on it have finished.",
           {arg("client"), arg("loop")},
           [](host::Args a) { return release_loop_lease_after_writes(a[0], a[1]); });
  // An ordinary function, unlike the other lease releases around it: the caller gets None back and
  // has nothing to await, so the outcome of the release is not reported through this call.
  fn(m, "_start_loop_lease_release", "Let the running loop's lease go in a task of that loop.",
     {arg("client"), arg("loop")}, [](host::Args& a) -> nb::object {
       start_loop_lease_release(a[0], a[1]);
       return nb::none();
     });
  // Drives a clean-up to its end from synchronous code. asyncio's `run_until_complete` raises when
  // the loop is already running or is closed, so this has to be called while the loop is stopped
  // but still open.
  fn(m, "_run_mem0_sdk_cleanup_callback_on_loop", "Run one registered clean-up on the loop.",
     {arg("loop"), arg("callback"), arg("logger")}, [](host::Args& a) -> nb::object {
       try {
         // The callback is called inside the try as well, so an error raised while it creates its
         // awaitable is handled in the same way as one raised while the loop runs it.
         a[0].attr("run_until_complete")(a[1]());
       } catch (...) {
         // The exception is fetched as a Python object while the handler is still active, because
         // the current exception is available just there. It is needed twice: to decide whether to
         // rethrow and to name its type in the log.
         nb::object error = cs::current_exception_object();
         // A bare `throw` passes on the original exception unchanged. Errors that count as
         // ordinary stop here with a warning, so a failed clean-up does not interrupt the caller
         // that is shutting the loop down. The warning names the error's type and leaves out its
         // message.
         if (!is_ordinary_error(error)) throw;
         host::Logger(a[2]).warning(
             "mem0_sdk_runtime_cleanup_failed action=loop_shutdown error_type=%s",
             host::type_name(error));
       }
       return nb::none();
     });
  // The synchronous counterpart of `_await_cleanup_callback`. The two take the same arguments and
  // differ in where an awaitable result runs: this one uses the background loop and can be called
  // from code that cannot await, while the other stays on the caller's loop.
  fn(m, "_invoke_cleanup_callback_on_background_loop",
     "Call one release; an awaitable result runs on the persistent background loop.",
     {arg("callback"), arg("logger"), arg("action_name")}, [](host::Args& a) -> nb::object {
       invoke_on_background_loop(a[0], a[1], a[2]);
       return nb::none();
     });
  async_fn(m, "_await_cleanup_callback",
           "Call one close; an awaitable result is awaited on the current loop.",
           {arg("callback"), arg("logger"), arg("action_name")},
           [](host::Args a) { return await_cleanup_callback(a[0], a[1], a[2]); });
  // Shares `collect_callbacks` with `_collect_close_callbacks`; the method name passed as the
  // second argument is the one difference. A change to how objects are reached from the root
  // therefore affects both collections.
  fn(m, "_collect_release_resources_callbacks", "The distinct releases reachable from the root.",
     {arg("root")}, [](host::Args& a) -> nb::object {
       return collect_callbacks(a[0], "release_resources");
     });
  fn(m, "_collect_close_callbacks", "The distinct closes reachable from the root.", {arg("root")},
     [](host::Args& a) -> nb::object { return collect_callbacks(a[0], "close"); });
  fn(m, "_iter_runtime_cleanup_candidates", "Every runtime object reachable from the root, once.",
     {arg("root")}, [](host::Args& a) -> nb::object { return cleanup_candidates(a[0]); });
  // The children are gathered in a local list and appended to the caller's stack afterwards, in
  // the same order. If gathering raises, the stack is left as it was. The returned bool is the
  // helper's own answer on whether it handled `current`, not a count of what was pushed.
  fn(m, "_extend_runtime_stack_from_container", "Push a container's children.",
     {arg("current"), arg("stack")}, [](host::Args& a) -> nb::object {
       nb::list pushed;
       const bool handled = extend_from_container(a[0], pushed);
       for (nb::handle v : pushed) a[1].attr("append")(v);
       return nb::bool_(handled);
     });
  // Works like the container variant, with a local list first and the caller's stack second, but
  // it returns None since there is no handled flag to report.
  fn(m, "_extend_runtime_stack_from_attributes", "Push an object's linked runtime objects.",
     {arg("current"), arg("stack")}, [](host::Args& a) -> nb::object {
       nb::list pushed;
       extend_from_attributes(a[0], pushed);
       for (nb::handle v : pushed) a[1].attr("append")(v);
       return nb::none();
     });
  fn(m, "_get_runtime_link_or_none", "One link of a runtime object, or None.",
     {arg("current"), arg("attr_name")}, [](host::Args& a) {
       return link_or_none(a[0], host::utf8(a[1]).c_str());
     });
  // Compares by object address, so [x, None, y, x] gives [x, y], while two separate objects that
  // are merely equal both stay. The first occurrence decides the position.
  fn(m, "_dedupe_objects", "The items in order, without None and without repeats by identity.",
     {arg("items")}, [](host::Args& a) -> nb::object {
       nb::list out;
       std::set<PyObject*> seen;
       for (nb::handle item : a[0]) {
         // None is tested first, so its address does not enter the set. `insert` reports in
         // `second` whether the pointer was new, which makes the lookup and the recording one
         // step.
         if (item.is_none() || !seen.insert(item.ptr()).second) continue;
         // The list also keeps the item alive. The set holds raw pointers without references, and
         // if `items` were a generator, a dropped object's address could be reused and a new
         // object mistaken for a repeat.
         out.append(item);
       }
       return out;
     });
}

// Maintenance deletes rows on the store itself; the engine's history and entity index follow
// here, as after the engine's own delete.
host::Coro record_maintenance_deletions(nb::object self, nb::object memories) {
  // This must come first: `client` is read below, and until the engine has been initialised there
  // may be none to hand over.
  co_await ensure_engine(self);
  // The Python function is looked up when the coroutine runs, not when this module is loaded, so
  // loading the bindings does not depend on that module.
  nb::object record = host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete",
                                        "record_store_deletions");
  // Reading `client` goes through the class's property and so yields the engine the current
  // operation holds. The result of `record_store_deletions` is returned unchanged.
  co_return co_await record(self.attr("client"), memories);
}

// ---- the class ---------------------------------------------------------------------------------

// The positions of each long signature's parameters, by name: a binding reads its arguments as
// `a[UpdateArg::memory_id]`, so reordering a signature cannot silently shift them.
struct BuildSdkAddParamsArg {
  // Enumerators count from zero, so self is 0, scope is 1 and call_metadata is 5. They have to
  // stand in the same order as the `arg(...)` list of the matching method in `make_client_class`.
  // A plain enum inside a struct keeps the names qualified and still converts to an index without
  // a cast.
  enum : std::size_t { self, scope, user_id, agent_id, base_params, call_metadata };
};
struct BuildSdkAssistantRawFallbackParamsArg {
  enum : std::size_t { self, user_id, agent_id, base_params, call_metadata };
};
struct BuildSdkQueryParamsArg {
  enum : std::size_t { self, scope, user_id, agent_id };
};
struct BuildSdkScopeFiltersArg {
  enum : std::size_t { self, scope, user_id, agent_id, metadata, app_id };
};
struct BuildSdkScopeReadParamsArg {
  enum : std::size_t { self, read_callable, scope, user_id, agent_id, metadata, base_params };
};
struct AddHelperArg {
  // `has_multiple_scopes` needs its place here although the binding does not pass it on: it
  // occupies index 6, which puts `is_important` at 7. Without it, `is_important` would read the
  // wrong argument.
  enum : std::size_t { self, user_id, agent_id, base_params, metadata, scopes, has_multiple_scopes, is_important };
};
struct SearchByQueryArg {
  enum : std::size_t { self, query, scopes, user_id, agent_id, metadata, threshold, top_k, rerank };
};
struct GetImportantMemoriesArg {
  enum : std::size_t { self, user_id, agent_id, scopes, metadata };
};
struct GetFormattedMemoriesPageArg {
  // `user_id` and `agent_id` hold positions 1 and 2 so that `filters_payload` is read from 3,
  // `limit` from 4 and `offset` from 5.
  enum : std::size_t { self, user_id, agent_id, filters_payload, limit, offset };
};
struct GetAllMemoriesInScopeArg {
  enum : std::size_t { self, user_id, agent_id, scopes, metadata };
};
struct ResolveDeleteTargetsArg {
  // The parameters after self are keyword-only in the matching method, yet they are still indexed
  // by their order of declaration, whatever order the caller writes them in.
  enum : std::size_t { self, memory_ids, user_id, agent_id, scopes, metadata };
};
struct ResolveUpdateTargetArg {
  enum : std::size_t { self, memory_id, user_id, agent_id, scopes };
};
struct DeleteArg {
  enum : std::size_t { self, memory_ids, user_id, agent_id, scopes, metadata };
};
struct MergeMetadataForSdkUpdateArg {
  enum : std::size_t { self, existing_memory, metadata, is_important };
};
struct UpdateArg {
  // The order differs from `DeleteArg` and `ListMemoriesArg`: here metadata stands at 3, before
  // user_id at 4 and agent_id at 5. Copying indexes from one of those methods would mix up the
  // identifiers and the metadata.
  enum : std::size_t { self, memory_id, new_content, metadata, user_id, agent_id, scopes, is_important };
};
struct ListMemoriesArg {
  enum : std::size_t { self, user_id, agent_id, scopes, metadata, keywords, page, page_size };
};

// Collects the methods on a builder and turns them into a Python class at the end. The bindings
// hold almost no logic: they pick arguments and call the free functions. Public operations are
// wrapped in `contained` and two of the reads in `outages_mapped`. Anything added to the class has
// to be registered on `c` before `build`.
nb::object make_client_class() {
  detail::ClassBuilder c(kClass, kModule);
  nb::object none = nb::none();
  // All parameters after self are keyword-only, and `config` is the one without a default.
  // `construct` receives the whole argument pack, in the order self, config, instruction,
  // timeout_sec, min_payloads_for_parallel_parse.
  c.method("__init__",
           {arg("self"), kwonly("config"), kwonly("instruction", none),
            kwonly("timeout_sec", nb::int_(30)),
            kwonly("min_payloads_for_parallel_parse",
                   nb::int_(DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE))},
           construct);
  // An operation under way keeps seeing the engine it holds when a close takes the client's away.
  c.method("_engine_of_call", {arg("self")}, [](host::Args& a) { return engine_of(a[0]); },
           "The engine the operation under way uses.");
  c.method("_set_engine", {arg("self"), arg("engine")}, [](host::Args& a) -> nb::object {
    set_engine(a[0], a[1]);
    return nb::none();
  });
  // Must follow the two methods above, since `c.get` fetches them from the builder. The property
  // keeps what it was given here, so a subclass that overrides `_engine_of_call` does not change
  // what `client` returns. With None as the deleter, `del obj.client` raises AttributeError.
  c.attr("client", builtin("property")(c.get("_engine_of_call"), c.get("_set_engine"), nb::none(),
                                       "The memory engine."));
  c.async_method("_engine_call", {arg("self"), arg("work")},
                 [](host::Args a) { return engine_call(a[0], a[1]); },
                 "Run one operation holding the engine it uses.");
  c.async_method("_init_client", {arg("self")}, [](host::Args a) { return init_client(a[0]); },
                 "Install the engine patches and build the engine once for every caller.");
  c.async_method("_ensure_initialized", {arg("self")},
                 [](host::Args a) { return ensure_engine(a[0]); },
                 "Initialise once, and hold the engine for as long as the running loop lives.");
  // Returns the runner function itself without calling it. The attribute is read from the module
  // on each call, so a replaced runner is picked up.
  c.method(
      "get_retrieval_reranker_awaitable_runner", {arg("self")},
      [](host::Args&) { return this_module().attr("_run_awaitable_on_background_loop"); },
      "The runner that resolves awaitables on the persistent background loop.");
  c.async_method(
      "touch_retrieved_at", {arg("self"), arg("memory_ids"), arg("retrieved_at")},
      [](host::Args a) { return touch_retrieved_at(a[0], a[1], a[2]); },
      "Persist retrieval metadata through the configured vector store when supported.");
  c.async_method(
      "_record_maintenance_deletions", {arg("self"), arg("memories")},
      [](host::Args a) { return record_maintenance_deletions(a[0], a[1]); },
      "Write the engine's history row and entity clean-up of memories maintenance deleted on "
      "the store.");
  c.async_method(
      "_mend_history_from_store", {arg("self"), arg("memories"), arg("settled_before")},
      [](host::Args a) { return mend_history_from_store(a[0], a[1], a[2]); },
      "Give the engine's history the ADD and UPDATE rows it lacks for these stored memories "
      "(maintenance scan rows); returns the ids mended by event and the recent ones left.");
  c.async_method(
      "_mend_history_deletions", {arg("self"), arg("since"), arg("settled_before")},
      [](host::Args a) { return mend_history_deletions(a[0], a[1], a[2]); },
      "Give the engine's history the DELETE rows it lacks for memories it names since `since` "
      "that the store no longer holds; returns the ids mended and the recent ones left.");
  c.method(
      "_register_runtime_cleanup", {arg("self")},
      [](host::Args& a) -> nb::object {
        register_runtime_cleanup(a[0]);
        return nb::none();
      },
      "Attach one provider-local cleanup callback to the active event loop.");
  c.async_method(
      "_release_loop_engine", {arg("self")},
      [](host::Args a) {
        // asyncio's `get_running_loop` raises RuntimeError when no loop runs in the current
        // thread, so this method acts just on the loop it is called from. The work is the same as
        // in the module's `_release_loop_lease`, which takes the loop as an argument.
        return release_loop_lease(a[0], host::cached_attr("asyncio", "get_running_loop")());
      },
      "Let the running loop's hold on the engine go now; the last hold releases the engine.");
  // A plain method because a finalizer cannot await. It returns None at once to its caller and
  // gives no word on how the releases went.
  c.method(
      "_release_loop_engines_soon", {arg("self")},
      [](host::Args& a) -> nb::object {
        release_loop_leases_soon(a[0]);
        return nb::none();
      },
      "Let every running loop's hold on the engine go on that loop's thread (from a finalizer).");
  c.async_method("_cleanup_runtime_resources", {arg("self")},
                 [](host::Args a) { return cleanup_runtime_resources(a[0]); },
                 "Release Mem0 SDK runtime resources on the same loop that created them.");
  // Index 1 is the filters, as index 0 is self. The translation does not use the client.
  c.method("_to_sdk_filters", {arg("self"), arg("filters")},
           [](host::Args& a) { return to_sdk_filters(a[1]); });
  c.method("_build_sdk_add_params",
           {arg("self"), arg("scope"), arg("user_id"), arg("agent_id"), arg("base_params"),
            arg("call_metadata")},
           [](host::Args& a) { return build_add_params(a[BuildSdkAddParamsArg::self], a[BuildSdkAddParamsArg::scope], a[BuildSdkAddParamsArg::user_id], a[BuildSdkAddParamsArg::agent_id], a[BuildSdkAddParamsArg::base_params], a[BuildSdkAddParamsArg::call_metadata]); });
  c.method("_build_sdk_assistant_raw_fallback_params",
           {arg("self"), arg("user_id"), arg("agent_id"), arg("base_params"), arg("call_metadata")},
           [](host::Args& a) { return build_fallback_params(a[BuildSdkAssistantRawFallbackParamsArg::user_id], a[BuildSdkAssistantRawFallbackParamsArg::agent_id], a[BuildSdkAssistantRawFallbackParamsArg::base_params], a[BuildSdkAssistantRawFallbackParamsArg::call_metadata]); });
  c.method("_build_sdk_query_params", {arg("self"), arg("scope"), arg("user_id"), arg("agent_id")},
           [](host::Args& a) -> nb::object { return scope_query_params(a[BuildSdkQueryParamsArg::scope], a[BuildSdkQueryParamsArg::user_id], a[BuildSdkQueryParamsArg::agent_id]); });
  // A static method has no self, so the first index is `start_time` here, unlike in the
  // neighbouring methods, where index 0 is the client.
  c.static_method("_build_timestamp_range_filter", {arg("start_time"), arg("end_time")},
                  [](host::Args& a) { return timestamp_range_filter(a[0], a[1]); });
  c.method("_build_sdk_scope_filters",
           {arg("self"), arg("scope"), arg("user_id"), arg("agent_id"), arg("metadata"),
            arg("app_id")},
           [](host::Args& a) { return scope_filters(a[BuildSdkScopeFiltersArg::self], a[BuildSdkScopeFiltersArg::scope], a[BuildSdkScopeFiltersArg::user_id], a[BuildSdkScopeFiltersArg::agent_id], a[BuildSdkScopeFiltersArg::metadata], a[BuildSdkScopeFiltersArg::app_id]); });
  c.method("_build_sdk_scope_read_params",
           {arg("self"), arg("read_callable"), arg("scope"), arg("user_id"), arg("agent_id"),
            arg("metadata"), arg("base_params")},
           [](host::Args& a) {
             return scope_read_params(a[BuildSdkScopeReadParamsArg::self], a[BuildSdkScopeReadParamsArg::read_callable], a[BuildSdkScopeReadParamsArg::scope], a[BuildSdkScopeReadParamsArg::user_id], a[BuildSdkScopeReadParamsArg::agent_id], a[BuildSdkScopeReadParamsArg::metadata], a[BuildSdkScopeReadParamsArg::base_params]);
           });
  c.async_method(
      "_add_helper",
      {arg("self"), arg("user_id"), arg("agent_id"), arg("base_params"), opt("metadata"),
       opt("scopes"), opt("has_multiple_scopes", nb::bool_(false)),
       opt("is_important", nb::bool_(false))},
      [](host::Args a) { return add_helper(a[AddHelperArg::self], a[AddHelperArg::user_id], a[AddHelperArg::agent_id], a[AddHelperArg::base_params], a[AddHelperArg::metadata], a[AddHelperArg::scopes], a[AddHelperArg::is_important]); });
  c.method("_safe_process_retrieve_payload", {arg("self"), arg("payload")},
           [](host::Args& a) { return safe_parse(a[0], a[1]); });
  c.async_method("_chunks_from_retrieve_payloads_parallel", {arg("self"), arg("items")},
                 [](host::Args a) { return chunks_from_payloads(a[0], a[1]); });
  // The async function is built by hand and wrapped in Python's `staticmethod`, so a call through
  // an instance does not insert that instance as the first argument and `a[0]` is `scope_calls`.
  // The spec spells out the qualified name with the class in front, which makes the function show
  // up as a member of the class.
  c.attr("_gather_scope_items",
         host::import_attr("builtins", "staticmethod")(host::make_async_function(
             host::FunctionSpec{"_gather_scope_items", std::string(kClass) + "._gather_scope_items",
                                kModule, "", {arg("scope_calls")}},
             [](host::Args a) { return gather_scope_items(a[0]); })));
  c.async_method(
      "_search_by_query",
      {arg("self"), arg("query"), arg("scopes"), arg("user_id"), arg("agent_id"), arg("metadata"),
       arg("threshold"), arg("top_k"), opt("rerank", nb::bool_(false))},
      [](host::Args a) {
        // The search coroutine is handed to `outages_mapped` as its last argument, together with
        // the client, the operation name and the metadata. `_get_important_memories` uses the same
        // operation name, so the name alone does not tell the two reads apart.
        return outages_mapped(a[SearchByQueryArg::self], "memory.search",
                              a[SearchByQueryArg::metadata],
                              search_by_query(a[SearchByQueryArg::self], a[SearchByQueryArg::query], a[SearchByQueryArg::scopes], a[SearchByQueryArg::user_id], a[SearchByQueryArg::agent_id], a[SearchByQueryArg::metadata], a[SearchByQueryArg::threshold], a[SearchByQueryArg::top_k], a[SearchByQueryArg::rerank]));
      });
  c.async_method(
      "_get_important_memories",
      {arg("self"), arg("user_id"), arg("agent_id"), arg("scopes"), arg("metadata")},
      [](host::Args a) {
        return outages_mapped(a[GetImportantMemoriesArg::self], "memory.search",
                              a[GetImportantMemoriesArg::metadata],
                              get_important_memories(a[GetImportantMemoriesArg::self], a[GetImportantMemoriesArg::user_id], a[GetImportantMemoriesArg::agent_id], a[GetImportantMemoriesArg::scopes], a[GetImportantMemoriesArg::metadata]));
      });
  c.async_method("_get_formatted_memories_page",
                 {arg("self"), arg("user_id"), arg("agent_id"), arg("filters_payload"),
                  arg("limit"), arg("offset")},
                 [](host::Args a) { return formatted_page(a[GetFormattedMemoriesPageArg::self], a[GetFormattedMemoriesPageArg::filters_payload], a[GetFormattedMemoriesPageArg::limit], a[GetFormattedMemoriesPageArg::offset]); });
  c.async_method("_get_all_memories_in_scope",
                 {arg("self"), arg("user_id"), arg("agent_id"), arg("scopes"), opt("metadata")},
                 [](host::Args a) { return all_memories_in_scope(a[GetAllMemoriesInScopeArg::self], a[GetAllMemoriesInScopeArg::user_id], a[GetAllMemoriesInScopeArg::agent_id], a[GetAllMemoriesInScopeArg::scopes], a[GetAllMemoriesInScopeArg::metadata]); });
  c.async_method("_resolve_full_memory_after_sdk_update",
                 {arg("self"), arg("memory_id"), arg("raw_result")},
                 [](host::Args a) { return resolve_full_memory(a[0], a[1], a[2]); });
  // None of the keyword-only parameters has a default, so a caller must name every one of them,
  // passing None explicitly where a value does not apply.
  c.async_method(
      "_resolve_delete_targets",
      {arg("self"), kwonly("memory_ids"), kwonly("user_id"), kwonly("agent_id"), kwonly("scopes"),
       kwonly("metadata")},
      [](host::Args a) { return resolve_delete_targets(a[ResolveDeleteTargetsArg::self], a[ResolveDeleteTargetsArg::memory_ids], a[ResolveDeleteTargetsArg::user_id], a[ResolveDeleteTargetsArg::agent_id], a[ResolveDeleteTargetsArg::scopes], a[ResolveDeleteTargetsArg::metadata]); },
      "The memories a delete removes: the named ones read by id within the scopes, or the whole "
      "scope.");
  c.async_method(
      "_resolve_update_target",
      {arg("self"), kwonly("memory_id"), kwonly("user_id"), kwonly("agent_id"), kwonly("scopes")},
      [](host::Args a) { return resolve_update_target(a[ResolveUpdateTargetArg::self], a[ResolveUpdateTargetArg::memory_id], a[ResolveUpdateTargetArg::user_id], a[ResolveUpdateTargetArg::agent_id], a[ResolveUpdateTargetArg::scopes]); },
      "The record of the memory an update changes, read by id within the scopes, or None.");
  c.async_method(
      "delete",
      {arg("self"), opt("memory_ids"), opt("user_id"), opt("agent_id"), opt("scopes"),
       opt("metadata")},
      [](host::Args a) {
        // The third argument has the shape of the method's empty answer: a list here and in
        // `list_memories`, None in `update`. The list is created anew on each call, so callers do
        // not share one mutable object. The metadata goes both to `contained` and to the body
        // because it helps to select the memories.
        return contained(a[DeleteArg::self], "delete", nb::list(), a[DeleteArg::metadata],
                         delete_body(a[DeleteArg::self], a[DeleteArg::memory_ids], a[DeleteArg::user_id], a[DeleteArg::agent_id], a[DeleteArg::scopes], a[DeleteArg::metadata]));
      },
      "Delete memories of the scopes and return one chunk per memory whose deletion completed.");
  c.method("_merge_metadata_for_sdk_update",
           {arg("self"), arg("existing_memory"), arg("metadata"), arg("is_important")},
           [](host::Args& a) { return merge_update_metadata(a[MergeMetadataForSdkUpdateArg::self], a[MergeMetadataForSdkUpdateArg::existing_memory], a[MergeMetadataForSdkUpdateArg::metadata], a[MergeMetadataForSdkUpdateArg::is_important]); });
  c.async_method("_resolve_update_data_for_sdk", {arg("self"), arg("memory_id"), arg("new_content")},
                 [](host::Args a) { return resolve_update_data(a[0], a[1], a[2]); });
  c.async_method("_chunk_from_sdk_update_result", {arg("self"), arg("memory_id"), arg("result")},
                 [](host::Args a) { return chunk_from_update(a[0], a[1], a[2]); });
  // Just `memory_id` is required. `is_important` is declared without the False default that
  // `_add_helper` gives it; adding that default would make an omitted flag look the same as an
  // explicit False, and a plain content update could no longer be told from one that clears the
  // flag.
  c.async_method(
      "update",
      {arg("self"), arg("memory_id"), opt("new_content"), opt("metadata"), opt("user_id"),
       opt("agent_id"), opt("scopes"), opt("is_important")},
      [](host::Args a) {
        // Its metadata is written, not a condition.
        return contained(a[UpdateArg::self], "update", nb::none(), nb::none(),
                         update_body(a[UpdateArg::self], a[UpdateArg::memory_id], a[UpdateArg::new_content], a[UpdateArg::metadata], a[UpdateArg::user_id], a[UpdateArg::agent_id], a[UpdateArg::scopes], a[UpdateArg::is_important]));
      },
      "Update one memory of the scopes and return its chunk, or None.");
  // Without arguments this asks for page 1 with 100 memories. As the parameters are not
  // keyword-only, their order is part of the interface for callers who pass them by position.
  c.async_method(
      "list_memories",
      {arg("self"), opt("user_id"), opt("agent_id"), opt("scopes"), opt("metadata"),
       opt("keywords"), opt("page", nb::int_(1)), opt("page_size", nb::int_(100))},
      [](host::Args a) {
        return contained(a[ListMemoriesArg::self], "list_memories", nb::list(),
                         a[ListMemoriesArg::metadata],
                         list_body(a[ListMemoriesArg::self], a[ListMemoriesArg::user_id], a[ListMemoriesArg::agent_id], a[ListMemoriesArg::scopes], a[ListMemoriesArg::metadata], a[ListMemoriesArg::keywords], a[ListMemoriesArg::page], a[ListMemoriesArg::page_size]));
      },
      "Return one page of the scopes' memories straight from the vector store, important ones "
      "first.");

  // The base is a Python class fetched while this class is being built, so its module must be
  // importable at that moment. Methods registered above take precedence over methods of the same
  // name in the base.
  nb::object base =
      host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client", "Mem0BaseClient");
  return c.build(
      "Memory client that runs the memory engine inside the host process: the engine is "
      "created on the first operation, behind the engine runtime patches, on that operation's "
      "event loop, and its resources are released when that loop closes.",
      nb::make_tuple(base));
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
