// The host names of the base client's module: its records and the Mem0BaseClient class.
#include <string>

#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client_ops.hpp"

namespace vorn_memory::clients::mem0::core::mem0_base_client {

namespace ops {

namespace {

// Publishes the base client to the host: the two parameter records and the Mem0BaseClient class,
// whose methods are mostly thin adapters that pick arguments out of host::Args and hand them to
// functions in ops. The six public operations (add, search, list_memories, delete,
// delete_by_user_query, update) each build a body coroutine and pass it to guarded with the
// method's name and an operation name. The underscored methods are the steps and hooks, some of
// which a subclass replaces. bind collects everything in one ClassBuilder and builds the class
// last, on top of the imported BaseMemoryClient.
constexpr const char* MEM0_SHARED_CLASS_DOC_ATTRIBUTES = R"(
    Attributes:
        instruction: The memory-extraction instruction sent with every add; the library's
            default extraction prompt when none or empty is given.
        timeout_sec: Time limit in seconds that subclasses apply to their provider set-up.
        app_id: The engine application identifier, when initialisation finds one; sent with
            every add and added to every filter tree.
)";

// Parameter slots of the bindings below, by name, in the order of their parameter lists.
namespace add_arg {
// Slots must follow the order of the parameter list in the matching binding, here self = 0 up to
// is_important = 7. Arguments are looked up by position and handed on as host objects, so a
// parameter added or moved on one side only would still compile and pass the wrong value. The
// enums are unscoped so that they index without a cast, and each sits in its own namespace because
// names such as self and metadata repeat.
enum : std::size_t { self, user_id, agent_id, messages, scopes, metadata, infer, is_important };
}
namespace search_arg {
// threshold is slot 6 and top_k slot 7, next to each other and both numbers, so swapping them
// would go unnoticed until results change.
enum : std::size_t {
  self,
  query,
  user_id,
  agent_id,
  scopes,
  metadata,
  threshold,
  top_k,
  include_important,
  rerank,
};
}
namespace list_memories_arg {
enum : std::size_t { self, user_id, agent_id, scopes, metadata, keywords, page, page_size };
}
namespace delete_arg {
// memory_ids takes slot 1, which moves the identifiers one place on compared with list_memories:
// user_id is slot 2 here and slot 1 there.
enum : std::size_t { self, memory_ids, user_id, agent_id, scopes, metadata };
}
namespace delete_by_user_query_arg {
enum : std::size_t { self, query, user_id, agent_id, scopes, metadata, threshold, top_k };
}
namespace update_arg {
// metadata (3) comes before the identifiers (4 and 5) here, unlike in the other public operations,
// so slots cannot be copied over from them.
enum : std::size_t {
  self,
  memory_id,
  new_content,
  metadata,
  user_id,
  agent_id,
  scopes,
  is_important,
};
}
namespace add_helper_arg {
// metadata is slot 4 and scopes slot 5, the reverse of add, where scopes is 4 and metadata 5.
enum : std::size_t {
  self,
  user_id,
  agent_id,
  base_params,
  metadata,
  scopes,
  has_multiple_scopes,
  is_important,
};
}
namespace search_by_query_arg {
// scopes is slot 2, ahead of user_id and agent_id, whereas search has it after them in slot 4.
enum : std::size_t { self, query, scopes, user_id, agent_id, metadata, threshold, top_k, rerank };
}
namespace build_update_payload_arg {
enum : std::size_t { self, memory_id, existing_memory, new_content, metadata, is_important };
}
namespace resolve_delete_targets_arg {
// Keyword-only parameters take slots too, in the order they are listed, so these numbers hold
// although callers pass the values by name.
enum : std::size_t { self, memory_ids, user_id, agent_id, scopes, metadata };
}
namespace resolve_update_target_arg {
enum : std::size_t { self, memory_id, user_id, agent_id, scopes };
}
namespace get_important_memories_arg {
enum : std::size_t { self, user_id, agent_id, scopes, metadata };
}
namespace add_identifiers_to_params_arg {
// The enumerator named scope shares its name with the helper function scope(...) that the binding
// calls. Writing the namespace in front of each slot keeps the two apart; a using-directive for
// this namespace would make the name ambiguous.
enum : std::size_t { self, call_params, scope, user_id, agent_id, has_multiple_scopes };
}
namespace build_call_metadata_arg {
enum : std::size_t { self, scope, user_id, agent_id, metadata };
}

}  // namespace

}  // namespace ops

// The records and the class become module attributes as they are made. An exception on the way,
// such as a failed import of the base class, leaves bind before Mem0BaseClient is set on the
// module.
void bind(nb::module_& m) {
  using namespace ops;
  m.doc() = "The engine base client shared by every memory client of the mem0 engine.";
  nb::object none = nb::none();

  m.attr("_MEM0_BASE_CLIENT_EXCEPTIONS") = cs::handled_failure_kinds();
  // The same text ends the class docstring built at the bottom of bind, so an edit to the constant
  // changes both.
  m.attr("MEM0_SHARED_CLASS_DOC_ATTRIBUTES") = MEM0_SHARED_CLASS_DOC_ATTRIBUTES;
  // Fields listed by name alone must be given by the caller; those paired with a value fall back
  // to it. A caller that sets no error_context therefore gets the general failure text.
  m.attr("_BuildFiltersParams") =
      host::make_record("_BuildFiltersParams",
                        {{"user_id"},
                         {"agent_id"},
                         {"scopes"},
                         {"metadata", none},
                         {"keywords", none},
                         {"error_context", nb::str("Filter validation failed")}},
                        kModule);
  m.attr("ScopedOperationParams") = host::make_record("ScopedOperationParams",
                                                      {{"method_name"},
                                                       {"user_id"},
                                                       {"agent_id"},
                                                       {"scopes"},
                                                       {"default_scopes"},
                                                       {"log_kwargs", none}},
                                                      kModule);

  detail::ClassBuilder cls(kClass, kModule);
  cls.attr("_DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE", nb::int_(100));
  cls.attr("_DEFAULT_MEMORIES_PAGE_SIZE", nb::int_(100));
  cls.attr("_SENDS_DEFAULT_INSTRUCTION", nb::bool_(true));
  // Taken from the C++ constant, so the host attribute and C++ code that uses MAX_SCOPE_PAGES
  // start from one number. With pages of 100 rows, 1000 pages come to at most 100,000 rows.
  cls.attr("_MAX_SCOPE_PAGES", nb::int_(MAX_SCOPE_PAGES));

  // Both settings are keyword-only, so a positional argument cannot be taken for the instruction
  // or for the 30 second default time limit.
  cls.method("__init__",
             {arg("self"), kwonly("instruction", none), kwonly("timeout_sec", nb::int_(30))},
             construct);
  // A subclass supplies the real set-up; reaching this body raises NotImplementedError. The
  // co_return after the raise is never reached but has to stay, because it is what makes the
  // lambda a coroutine.
  cls.async_method("_init_client", {arg("self")}, [](host::Args&) -> host::Coro {
    host::raise(nb::handle(PyExc_NotImplementedError)());
    co_return nb::none();
  });
  // Replaces the entry just added with one marked abstract. get reads the method back from the
  // builder, so this line must come after the async_method call above.
  cls.attr("_init_client", host::abstract_method(cls.get("_init_client")));
  cls.async_method("_ensure_initialized", {arg("self")},
                   [](host::Args& a) { return ensure_initialized(a[0]); });
  // Turns a provider failure into the library's own error and returns it without raising; raising
  // is left to _raise_normalized_error. The log line carries the operation, the error code and the
  // type name of the original error, but not its message text.
  cls.method("_normalize_provider_error", {arg("self"), arg("operation"), arg("error")},
             [](host::Args& a) {
               // Looked up on each call, not while the module loads, so binding this module does
               // not itself import the errors module.
               nb::object resolve =
                   host::import_attr("vorn_memory.clients.mem0.errors", "resolve_mem0_error");
               nb::dict kw;
               kw["operation"] = a[1];
               nb::object normalized = host::call_kw(resolve, nb::make_tuple(a[2]), kw);
               cs::logger_of(a[0]).error(
                   "memory_provider_operation_failed operation=%s error_code=%s error_type=%s",
                   a[1], normalized.attr("code"), host::type_name(a[2]));
               return normalized;
             });
  // Expects the error that _normalize_provider_error returned. None means the caller got here
  // without storing one, which is reported as an AssertionError and not as a provider failure. The
  // final return is there only to give the lambda its object return type.
  cls.method("_raise_normalized_error", {arg("self"), arg("normalized_error")}, [](host::Args& a) {
    if (a[1].is_none()) {
      host::raise(nb::handle(PyExc_AssertionError)(
          "Normalized provider error must be set after exception handling."));
    }
    host::raise_bare(a[1]);
    return nb::object();
  });
  cls.method("_log_method_start", {arg("self"), arg("method_name"), varkw("kwargs")},
             log_method_start);
  cls.method("_log_method_success", {arg("self"), arg("method_name")}, [](host::Args& a) {
    std::string line = "[" + host::str(a[1]) + "] Completed successfully";
    cs::logger_of(a[0]).info(line.c_str());
    return nb::object(nb::none());
  });
  // Logs at warning level and names only the type of the error, so the text of the exception stays
  // out of this line.
  cls.method(
      "_log_method_error", {arg("self"), arg("method_name"), arg("error")}, [](host::Args& a) {
        cs::logger_of(a[0]).warning("[%s] Failed with error_type=%s", a[1], host::type_name(a[2]));
        return nb::object(nb::none());
      });
  cls.method("_handle_error",
             {arg("self"), arg("method_name"), arg("error"), opt("default_return")},
             [](host::Args& a) {
               // Called through the host object, not directly in C++, so a subclass that overrides
               // _log_method_error is respected.
               a[0].attr("_log_method_error")(a[1], a[2]);
               // The error is not raised again: the caller goes on with default_return in place of
               // a result.
               return a[3];
             });
  cls.method("_build_filters", {arg("self"), arg("params")}, build_filters);
  // Brings the provider's reply shapes down to the rows. {"results": [r1]} gives [r1], {"id": 1}
  // gives an empty list, a bare [r1] comes back as the same object, and None or an empty reply
  // gives a new empty list.
  cls.method("_extract_response_items", {arg("self"), arg("result")}, [](host::Args& a) {
    nb::object result = a[1];
    // The mapping test has to come first: a non-empty mapping is truthy, so the last line would
    // otherwise return the mapping itself as if it were the rows.
    if (host::is_mapping(result)) {
      if (host::truthy(result.attr("__contains__")("results")))
        return nb::object(result["results"]);
      return nb::object(nb::list());
    }
    return host::truthy(result) ? result : nb::object(nb::list());
  });
  cls.method("_process_retrieved_items", {arg("self"), arg("items")}, process_retrieved_items);
  // Joins both lists into a new one, query hits ahead of important chunks, so neither input is
  // changed. Duplicates, such as an important memory that the query also found, are handled by
  // dedupe_chunks across the joined list.
  cls.method("_merge_query_and_important_chunks",
             {arg("self"), arg("query_chunks"), arg("important_chunks")}, [](host::Args& a) {
               nb::list combined;
               for (nb::handle c : a[1]) combined.append(c);
               for (nb::handle c : a[2]) combined.append(c);
               nb::object deduped =
                   host::import_attr("vorn_memory.clients.utils", "dedupe_chunks")(combined);
               // Sorting comes after the duplicates are dealt with, so the order returned is the
               // one set by this client's own important_policy.
               return a[0].attr("important_policy").attr("sort_chunks_by_importance")(deduped);
             });
  // Static, so there is no self and slot 0 is the results argument.
  cls.static_method("_memory_records_from_results", {arg("results")},
                    [](host::Args& a) { return memory_records_from_results(a[0]); });
  cls.async_method("_prepare_scoped_operation", {arg("self"), arg("params")},
                   [](host::Args& a) { return prepare_scoped_operation(a[0], a[1]); });
  cls.async_method(
      "_resolve_delete_targets",
      {arg("self"), kwonly("memory_ids"), kwonly("user_id"), kwonly("agent_id"), kwonly("scopes"),
       kwonly("metadata")},
      [](host::Args& a) {
        return resolve_delete_targets(
            a[resolve_delete_targets_arg::self], a[resolve_delete_targets_arg::memory_ids],
            a[resolve_delete_targets_arg::user_id], a[resolve_delete_targets_arg::agent_id],
            a[resolve_delete_targets_arg::scopes], a[resolve_delete_targets_arg::metadata]);
      });
  // Takes no metadata, unlike _resolve_delete_targets: the target of an update is looked up by its
  // identifier, the user and agent identifiers and the scopes.
  cls.async_method(
      "_resolve_update_target",
      {arg("self"), kwonly("memory_id"), kwonly("user_id"), kwonly("agent_id"), kwonly("scopes")},
      [](host::Args& a) {
        return resolve_update_target(
            a[resolve_update_target_arg::self], a[resolve_update_target_arg::memory_id],
            a[resolve_update_target_arg::user_id], a[resolve_update_target_arg::agent_id],
            a[resolve_update_target_arg::scopes]);
      });
  cls.method("_build_update_payload",
             {arg("self"), kwonly("memory_id"), kwonly("existing_memory"), kwonly("new_content"),
              kwonly("metadata"), kwonly("is_important")},
             [](host::Args& a) {
               return build_update_payload(
                   a[build_update_payload_arg::self], a[build_update_payload_arg::memory_id],
                   a[build_update_payload_arg::existing_memory],
                   a[build_update_payload_arg::new_content], a[build_update_payload_arg::metadata],
                   a[build_update_payload_arg::is_important]);
             });
  cls.async_method(
      "add",
      {arg("self"), arg("user_id"), arg("agent_id"), opt("messages"), opt("scopes"),
       opt("metadata"), opt("infer", nb::bool_(true)), opt("is_important", nb::bool_(false))},
      [](host::Args& a) {
        // The body's coroutine is created first and handed to guarded, which is in charge of
        // running it. The method name and the operation name are separate arguments because one
        // does not always follow from the other: list_memories goes with memory.list.
        return guarded(a[add_arg::self], "add", "memory.add", false,
                       add_body(a[add_arg::self], a[add_arg::user_id], a[add_arg::agent_id],
                                a[add_arg::messages], a[add_arg::scopes], a[add_arg::metadata],
                                a[add_arg::infer], a[add_arg::is_important]));
      },
      "Adds memories from the messages, once per scope, and returns the chunks the engine "
      "reports.");
  // Records who speaks to whom in one scope. For the user scope with user u1 and agent a1 the
  // result is source u1 and target a1; for any other scope the two are swapped. A new dict is
  // built on each call, so the caller's metadata is left unchanged.
  cls.method("_build_call_metadata",
             {arg("self"), arg("scope"), arg("user_id"), arg("agent_id"), arg("metadata")},
             [](host::Args& a) {
               const bool is_user = a[build_call_metadata_arg::scope].equal(scope("USER"));
               nb::dict out =
                   cs::make_dict({{"source", is_user ? a[build_call_metadata_arg::user_id]
                                                     : a[build_call_metadata_arg::agent_id]},
                                  {"target", is_user ? a[build_call_metadata_arg::agent_id]
                                                     : a[build_call_metadata_arg::user_id]}});
               // Merged last, so a caller's key replaces one of the same name set above, source
               // and target included. None and empty metadata both skip the merge.
               if (!a[build_call_metadata_arg::metadata].is_none() &&
                   host::truthy(a[build_call_metadata_arg::metadata]))
                 out.attr("update")(a[build_call_metadata_arg::metadata]);
               return nb::object(out);
             });
  // Writes into the caller's call_params in place and returns None. The caller must therefore pass
  // a dict that belongs to this one scope's call, or identifiers from one scope could stay behind
  // in the next.
  cls.method(
      "_add_identifiers_to_params",
      {arg("self"), arg("call_params"), arg("scope"), arg("user_id"), arg("agent_id"),
       arg("has_multiple_scopes")},
      [](host::Args& a) {
        // Any value not equal to the USER member counts as the assistant scope; nothing is
        // rejected here, so scopes need to be checked earlier.
        const ScopeKind kind = a[add_identifiers_to_params_arg::scope].equal(scope("USER"))
                                   ? ScopeKind::User
                                   : ScopeKind::Assistant;
        // add_identifier_placement decides which keys are set. The entry names the key and the
        // source separately, so an engine key need not hold the identifier of the same name. Keys
        // without an entry are left as they were.
        for (const IdentifierEntry& e : add_identifier_placement(
                 kind, host::truthy(a[add_identifiers_to_params_arg::has_multiple_scopes]))) {
          a[add_identifiers_to_params_arg::call_params][e.key] =
              e.source == IdentifierSource::User ? a[add_identifiers_to_params_arg::user_id]
                                                 : a[add_identifiers_to_params_arg::agent_id];
        }
        return nb::object(nb::none());
      });
  // has_multiple_scopes is passed in because the placement of identifiers depends on whether the
  // whole add covers more than one scope, which a single scope's call cannot tell by itself.
  cls.async_method("_add_helper",
                   {arg("self"), arg("user_id"), arg("agent_id"), arg("base_params"),
                    opt("metadata"), opt("scopes"), opt("has_multiple_scopes", nb::bool_(false)),
                    opt("is_important", nb::bool_(false))},
                   [](host::Args& a) {
                     return add_helper(a[add_helper_arg::self], a[add_helper_arg::user_id],
                                       a[add_helper_arg::agent_id], a[add_helper_arg::base_params],
                                       a[add_helper_arg::metadata], a[add_helper_arg::scopes],
                                       a[add_helper_arg::has_multiple_scopes],
                                       a[add_helper_arg::is_important]);
                   });
  cls.async_method(
      "_search_by_query",
      {arg("self"), arg("query"), arg("scopes"), arg("user_id"), arg("agent_id"), arg("metadata"),
       arg("threshold"), arg("top_k"), opt("rerank", nb::bool_(false))},
      [](host::Args& a) {
        return search_by_query(a[search_by_query_arg::self], a[search_by_query_arg::query],
                               a[search_by_query_arg::scopes], a[search_by_query_arg::user_id],
                               a[search_by_query_arg::agent_id], a[search_by_query_arg::metadata],
                               a[search_by_query_arg::threshold], a[search_by_query_arg::top_k],
                               a[search_by_query_arg::rerank]);
      });
  // Ignores what was asked and answers False. A subclass whose backend can rerank overrides this
  // to pass the request on.
  cls.method("_backend_rerank_flag", {arg("self"), arg("rerank")},
             [](host::Args&) { return nb::object(nb::bool_(false)); });
  cls.async_method("_get_important_memories",
                   {arg("self"), arg("user_id"), arg("agent_id"), arg("scopes"), arg("metadata")},
                   [](host::Args& a) {
                     return get_important_memories(a[get_important_memories_arg::self],
                                                   a[get_important_memories_arg::user_id],
                                                   a[get_important_memories_arg::agent_id],
                                                   a[get_important_memories_arg::scopes],
                                                   a[get_important_memories_arg::metadata]);
                   });
  // Unlike add, the identifiers are optional in the signature, so whether enough of them were
  // given is not settled by argument binding.
  cls.async_method(
      "search",
      {arg("self"), arg("query"), opt("user_id"), opt("agent_id"), opt("scopes"), opt("metadata"),
       opt("threshold", nb::float_(0.3)), opt("top_k", nb::int_(10)),
       opt("include_important", nb::bool_(false)), opt("rerank", nb::bool_(false))},
      [](host::Args& a) {
        return guarded(
            a[search_arg::self], "search", "memory.search", false,
            search_body(a[search_arg::self], a[search_arg::query], a[search_arg::user_id],
                        a[search_arg::agent_id], a[search_arg::scopes], a[search_arg::metadata],
                        a[search_arg::threshold], a[search_arg::top_k],
                        a[search_arg::include_important], a[search_arg::rerank]));
      },
      "Searches the scope's memories; with include_important, important memories come first.");
  // The page size default is written here as a literal 100, apart from the class attribute
  // _DEFAULT_MEMORIES_PAGE_SIZE. Changing one does not change the other.
  cls.async_method(
      "list_memories",
      {arg("self"), opt("user_id"), opt("agent_id"), opt("scopes"), opt("metadata"),
       opt("keywords"), opt("page", nb::int_(1)), opt("page_size", nb::int_(100))},
      [](host::Args& a) {
        return guarded(a[list_memories_arg::self], "list_memories", "memory.list", false,
                       list_body(a[list_memories_arg::self], a[list_memories_arg::user_id],
                                 a[list_memories_arg::agent_id], a[list_memories_arg::scopes],
                                 a[list_memories_arg::metadata], a[list_memories_arg::keywords],
                                 a[list_memories_arg::page], a[list_memories_arg::page_size]));
      },
      "Returns one page of the scope's memories, important ones first.");
  // Every parameter but self is optional, so a call can name memories directly or describe them by
  // identifiers, scopes and metadata.
  cls.async_method(
      "delete",
      {arg("self"), opt("memory_ids"), opt("user_id"), opt("agent_id"), opt("scopes"),
       opt("metadata")},
      [](host::Args& a) {
        return guarded(
            a[delete_arg::self], "delete", "memory.delete", false,
            delete_body(a[delete_arg::self], a[delete_arg::memory_ids], a[delete_arg::user_id],
                        a[delete_arg::agent_id], a[delete_arg::scopes], a[delete_arg::metadata]));
      },
      "Deletes memories of the scope and returns one chunk per memory actually deleted.");
  // Uses plain positions 0 to 4, which must match the parameter list just above in the same way as
  // the named slots do.
  cls.async_method("_get_all_memories_in_scope",
                   {arg("self"), arg("user_id"), arg("agent_id"), arg("scopes"), opt("metadata")},
                   [](host::Args& a) { return get_all_in_scope(a[0], a[1], a[2], a[3], a[4]); });
  // threshold 0.3 and top_k 10 equal the defaults of search, so a delete that leaves them out
  // works with the same limits as a plain search. Changing them here changes how much a call
  // without limits can delete.
  cls.async_method(
      "delete_by_user_query",
      {arg("self"), arg("query"), opt("user_id"), opt("agent_id"), opt("scopes"), opt("metadata"),
       opt("threshold", nb::float_(0.3)), opt("top_k", nb::int_(10))},
      [](host::Args& a) {
        return guarded(
            a[delete_by_user_query_arg::self], "delete_by_user_query",
            "memory.delete_by_user_query", false,
            delete_by_query_body(
                a[delete_by_user_query_arg::self], a[delete_by_user_query_arg::query],
                a[delete_by_user_query_arg::user_id], a[delete_by_user_query_arg::agent_id],
                a[delete_by_user_query_arg::scopes], a[delete_by_user_query_arg::metadata],
                a[delete_by_user_query_arg::threshold], a[delete_by_user_query_arg::top_k]));
      },
      "Deletes the memories that a search for the query finds.");
  // is_important has no False default here, in contrast to add, so leaving it out is not the same
  // as asking for the mark to be removed.
  cls.async_method(
      "update",
      {arg("self"), arg("memory_id"), opt("new_content"), opt("metadata"), opt("user_id"),
       opt("agent_id"), opt("scopes"), opt("is_important")},
      [](host::Args& a) {
        // The only one of the six guarded calls that passes true as the fourth argument; the
        // others pass false.
        return guarded(
            a[update_arg::self], "update", "memory.update", true,
            update_body(a[update_arg::self], a[update_arg::memory_id], a[update_arg::new_content],
                        a[update_arg::metadata], a[update_arg::user_id], a[update_arg::agent_id],
                        a[update_arg::scopes], a[update_arg::is_important]));
      },
      "Updates one memory of the scope and returns its chunk, or None.");
  // The base does nothing with the payload and gives None, one of the results update is documented
  // to return. A subclass overrides this hook to work with its own provider.
  cls.async_method("_handle_update",
                   {arg("self"), arg("memory_id"), arg("update_payload"), arg("new_content")},
                   [](host::Args&) -> host::Coro { co_return nb::none(); });

  // The first part is wrapped in std::string because two C string pointers cannot be joined with
  // +. The variable also keeps the text alive while build reads it through c_str.
  std::string doc =
      std::string(
          "Base of the memory clients of the mem0 engine: add, search, list, update and "
          "delete over a provider client created on first use.\n") +
      MEM0_SHARED_CLASS_DOC_ATTRIBUTES;
  // Imported while this module is still being set up, so memory_client must be able to load
  // without needing Mem0BaseClient, which does not exist until the next line.
  nb::object base = host::import_attr("vorn_memory.clients.memory_client", "BaseMemoryClient");
  // Has to stay last: the class is made from what the builder holds at this point, so methods and
  // attributes are registered above it.
  m.attr(kClass) = cls.build(doc.c_str(), nb::make_tuple(base));
}

}  // namespace vorn_memory::clients::mem0::core::mem0_base_client
