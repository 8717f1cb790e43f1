/*
 * Builds the Python class that memory clients derive from, as a namespace dict handed to
 * host::make_abstract_class. The storage operations go in through abstract_operation, which pairs
 * each signature with a body that raises NotImplementedError. The two hooks go in as ordinary
 * methods with working defaults, so a subclass may leave them alone. The signatures and default
 * values given here are what callers see, so changing one changes the interface.
 */
#include "vorn_memory/clients/memory_client.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/specs.hpp"

namespace vorn_memory::clients::memory_client {

namespace {

constexpr const char* kModule = "vorn_memory.clients.memory_client";
constexpr const char* kClass = "BaseMemoryClient";

using detail::arg;
using detail::opt;
using host::Param;

// Reached only when an implementation delegates to the base operation.
host::Coro not_implemented() {
  host::raise(nb::handle(PyExc_NotImplementedError)());
  // The co_return makes this function a coroutine, as its Coro return type needs. The raise above
  // it ends the call before a value is returned.
  co_return nb::none();
}

// Builds one abstract async method. It puts self in front of the listed parameters, so callers
// give just the operation's own, and derives the qualified name, for example
// BaseMemoryClient.search. Marking the result abstract comes last, because it wraps the finished
// function.
nb::object abstract_operation(const char* name, const char* doc, std::vector<Param> params) {
  params.insert(params.begin(), arg("self"));
  nb::object fn = host::make_async_function(
      detail::spec(kModule, name, doc, std::move(params), std::string(kClass) + "." + name),
      [](host::Args&) { return not_implemented(); });
  return host::abstract_method(fn);
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "The abstract memory client interface.";
  nb::object none = nb::none();
  // The defaults shared by search and delete_by_user_query come from one place, so both start from
  // a threshold of 0.3 and a top_k of 10.
  auto threshold = [] { return nb::cast(0.3); };
  auto top_k = [] { return nb::cast(10); };
  nb::dict ns;
  ns["__doc__"] =
      "Abstract asynchronous interface of a memory client: add, search, list, delete, delete by "
      "query and update memories, with hooks for retrieval bookkeeping and awaitable running.";

  // This hook is synchronous and not abstract: a subclass that does not override it answers None.
  ns["get_retrieval_reranker_awaitable_runner"] = host::make_function(
      detail::spec(kModule, "get_retrieval_reranker_awaitable_runner",
                   "Return a runner for awaitables that must run on a loop the provider owns, or "
                   "None when the caller's event loop is safe.",
                   {arg("self")}, std::string(kClass) + ".get_retrieval_reranker_awaitable_runner"),
      [](host::Args&) { return nb::none(); });

  // A plain function that returns the coroutine of asyncio.sleep(0), so the caller still has to
  // await the result. The arguments are ignored here.
  ns["touch_retrieved_at"] = host::make_function(
      detail::spec(kModule, "touch_retrieved_at",
                   "Return an awaitable that records the latest retrieval time of the given "
                   "memories. The default records nothing: it yields once to the event loop and "
                   "completes with None.",
                   {arg("self"), arg("memory_ids"), arg("retrieved_at")},
                   std::string(kClass) + ".touch_retrieved_at"),
      [](host::Args&) { return host::import_attr("asyncio", "sleep")(0); });

  ns["add"] = abstract_operation(
      "add",
      "Add memories derived from the messages and return the chunks of the memories created.",
      {arg("user_id"), arg("agent_id"), opt("messages", none), opt("scopes", none),
       opt("metadata", none), opt("infer", nb::bool_(true)),
       opt("is_important", nb::bool_(false))});
  ns["search"] = abstract_operation(
      "search", "Search memories and return the matching chunks.",
      {arg("query"), opt("user_id", none), opt("agent_id", none), opt("scopes", none),
       opt("metadata", none), opt("threshold", threshold()), opt("top_k", top_k()),
       opt("include_important", nb::bool_(false)), opt("rerank", nb::bool_(false))});
  ns["list_memories"] = abstract_operation(
      "list_memories", "Return one page of the scope's memories.",
      {opt("user_id", none), opt("agent_id", none), opt("scopes", none), opt("metadata", none),
       opt("keywords", none), opt("page", nb::cast(1)), opt("page_size", nb::cast(100))});
  ns["delete"] = abstract_operation(
      "delete", "Delete memories and return one chunk per memory actually deleted.",
      {opt("memory_ids", none), opt("user_id", none), opt("agent_id", none), opt("scopes", none),
       opt("metadata", none)});
  ns["delete_by_user_query"] = abstract_operation(
      "delete_by_user_query",
      "Delete the memories a search finds and return the chunks of the deleted memories.",
      {arg("query"), opt("user_id", none), opt("agent_id", none), opt("scopes", none),
       opt("metadata", none), opt("threshold", threshold()), opt("top_k", top_k())});
  // Here is_important defaults to None, not False as in add, so an implementation can tell a flag
  // that was left out from one set to False.
  ns["update"] = abstract_operation(
      "update",
      "Update one memory and return its chunk, or None when it is not found or the "
      "update fails.",
      {arg("memory_id"), opt("new_content", none), opt("metadata", none), opt("user_id", none),
       opt("agent_id", none), opt("scopes", none), opt("is_important", none)});

  // The class is created after the dict has been filled, and the same constant names both the
  // class and the module attribute.
  m.attr(kClass) = host::make_abstract_class(kClass, nb::tuple(), ns, kModule);
}

}  // namespace vorn_memory::clients::memory_client
