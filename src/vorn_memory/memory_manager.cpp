#include "vorn_memory/memory_manager.hpp"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <memory>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/named_args.hpp"
#include "vorn_memory/detail/request_checks.hpp"
#include "vorn_memory/memory_maintenance/reconcile/queue.hpp"

namespace vorn_memory::memory_manager {

namespace {

using namespace nb::literals;
using detail::arg;
using detail::kwonly;
using detail::opt;
using host::Param;

constexpr const char* kClass = "MemoryManager";

host::FunctionSpec method_spec(const char* name, const char* doc, std::vector<Param> params) {
  params.insert(params.begin(), arg("self"));
  return detail::spec(kModule, name, doc, std::move(params), std::string(kClass) + "." + name);
}

// The parameter names of a method, "self" first.
std::shared_ptr<const std::vector<std::string>> method_names(const std::vector<Param>& params) {
  std::vector<std::string> names{"self"};
  for (const Param& p : params) names.push_back(p.name);
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

// What the client route answers when the client reports a provider failure.
enum class OnProviderError { EmptyList, None };

// A provider failure the facade answers with an empty result. Refused credentials are not one:
// every call would read as an empty memory while the error names the settings to check.
bool contained_provider_failure(nb::python_error& e) {
  return e.matches(host::cached_attr("vorn_memory.errors", "BaseMemoryProviderError")) &&
         !e.matches(host::cached_attr("vorn_memory.errors", "Mem0AuthError"));
}

// The client route: the one awaited client call is the only thing a provider failure is turned
// into an empty result for.
host::Coro call_client(nb::object self, const char* operation, nb::dict kwargs,
                       OnProviderError fallback) {
  nb::object result;
  bool provider_failed = false;
  try {
    nb::object method = self.attr("_client").attr(operation);
    result = co_await host::call_kw(method, kwargs);
  } catch (nb::python_error& e) {
    if (!contained_provider_failure(e)) throw;
    provider_failed = true;
  }
  if (provider_failed) {
    if (fallback == OnProviderError::None) co_return nb::none();
    co_return nb::list();
  }
  co_return result;
}

// The knowledge orchestrator's operation of the same name, when the manager has one; no handler
// surrounds it, so its failures reach the caller.
nb::object orchestrator_of(nb::handle self) {
  return nb::getattr(self, "_knowledge_orchestrator", nb::none());
}

host::Coro call_orchestrator(nb::object orchestrator, const char* operation, nb::dict kwargs) {
  nb::object orchestrated = host::call_kw(orchestrator.attr(operation), kwargs);
  co_return co_await std::move(orchestrated);
}

// The manager's operations under way, each a future of its loop that is done when the operation
// has answered: aclose lets the engine go only after those of its own loop (a search is no own
// task, so nothing else waits for it, and it would answer an empty list from a closed store).
constexpr const char* kInFlight = "_operations_in_flight";

class InFlight {
 public:
  explicit InFlight(nb::handle self) {
    nb::object running = nb::getattr(self, kInFlight, nb::none());
    if (running.is_none()) {
      running = nb::set();
      nb::setattr(self, kInFlight, running);
    }
    done_ = host::cached_attr("asyncio", "get_running_loop")().attr("create_future")();
    running.attr("add")(done_);
    running_ = running;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // The frame ends under the GIL (answered, failed, cancelled or collected); a loop already
  // closed cannot take the result, and nobody waits on it then.
  ~InFlight() {
    try {
      running_.attr("discard")(done_);
      if (!host::truthy(done_.attr("done")())) done_.attr("set_result")(nb::none());
    } catch (nb::python_error&) {
    }
  }

 private:
  nb::object running_;
  nb::object done_;
};

// Waits until the operations the running loop has under way have answered.
host::Coro operations_answered(nb::object self) {
  nb::object running = nb::getattr(self, kInFlight, nb::none());
  if (running.is_none()) co_return nb::none();
  nb::object loop = host::cached_attr("asyncio", "get_running_loop")();
  nb::list waiting;
  for (nb::handle done : host::list_copy(running)) {  // other loops' threads change the set
    if (done.attr("get_loop")().is(loop) && !host::truthy(done.attr("done")()))
      waiting.append(done);
  }
  if (nb::len(waiting) > 0) co_await host::cached_attr("asyncio", "wait")(waiting);
  co_return nb::none();
}

// While aclose releases what the manager built for the loop (the graph store's driver, the
// extraction model's and the retry store's connections), an operation that begins waits for it
// to end and then makes them again, rather than meeting them closed halfway through.
constexpr const char* kClosing = "_closing_gate";

host::Coro closing_passed(nb::object self) {
  nb::object gate = nb::getattr(self, kClosing, nb::none());
  if (gate.is_none() || host::truthy(gate.attr("done")())) co_return nb::none();
  // Shielded: a caller that gives up must not cancel the gate for the others.
  co_await host::cached_attr("asyncio", "shield")(
      host::cached_attr("asyncio", "wrap_future")(gate));
  co_return nb::none();
}

// Opens the gate however the close ends.
class ClosingGate {
 public:
  explicit ClosingGate(nb::object self) : self_(std::move(self)) {
    gate_ = host::import_attr("concurrent.futures", "Future")();
    nb::setattr(self_, kClosing, gate_);
  }
  ClosingGate(const ClosingGate&) = delete;
  ClosingGate& operator=(const ClosingGate&) = delete;
  ~ClosingGate() {
    try {
      if (nb::getattr(self_, kClosing, nb::none()).is(gate_)) {
        nb::setattr(self_, kClosing, nb::none());
      }
      if (!host::truthy(gate_.attr("done")())) gate_.attr("set_result")(nb::none());
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("opening a closed manager to its next operations");
    }
  }

 private:
  nb::object self_;
  nb::object gate_;
};

// The orchestrator route when there is an orchestrator, else the client route.
host::Coro route(nb::object self, const char* operation, nb::dict kwargs,
                 OnProviderError fallback) {
  co_await closing_passed(self);
  InFlight in_flight(self);
  nb::object orchestrator = orchestrator_of(self);
  if (!orchestrator.is_none()) {
    co_return co_await call_orchestrator(orchestrator, operation, kwargs);
  }
  co_return co_await call_client(self, operation, kwargs, fallback);
}

nb::object strip_reserved(nb::handle metadata) {
  return host::import_attr("vorn_memory.utils.metadata",
                           "strip_reserved_memory_metadata")(metadata);
}

nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

// The guardrail's answer for one write (it fails closed on its own).
host::Coro allow_write(nb::object self, const char* gate, const char* content_key,
                       nb::object user_id, nb::object agent_id, nb::object content) {
  nb::object guardrail = co_await self.attr("_get_memory_input_guardrail")();
  nb::dict kwargs;
  kwargs["guardrail"] = guardrail;
  kwargs["user_id"] = user_id;
  kwargs["agent_id"] = agent_id;
  kwargs[content_key] = content;
  nb::object allowed = co_await host::call_kw(module_attr(gate), kwargs);
  co_return nb::bool_(host::truthy(allowed));
}

using Names = std::vector<std::string>;

// The memory operations check their arguments where they enter: a wrong-typed identifier,
// message list or metadata never reaches the guardrail, the orchestrator or the client.
// `scopes` leaves here as a set of MemoryScope members (or None).
void check_scope_identifiers(detail::NamedArgs& args, const char* operation,
                             detail::MetadataUse use = detail::MetadataUse::Conditions) {
  detail::check_identifier(args["user_id"], "user_id", operation);
  detail::check_identifier(args["agent_id"], "agent_id", operation);
  detail::check_metadata(args["metadata"], "metadata", operation, use);
  args["scopes"] = detail::checked_scopes(args["scopes"], "scopes", operation);
}

// A search's threshold and result count, as the engine takes them.
void check_search_limits(detail::NamedArgs& args, const char* operation) {
  args["threshold"] = detail::checked_threshold(args["threshold"], "threshold", operation);
  args["top_k"] = detail::checked_count(args["top_k"], "top_k", operation, 0, true);
}

host::Coro add(host::Args a, const Names* names) {
  detail::NamedArgs args(a, *names);
  check_scope_identifiers(args, "memory.add", detail::MetadataUse::Add);
  detail::check_messages(args["messages"], "messages", "memory.add");
  detail::check_flag(args["is_important"], "is_important", "memory.add");
  nb::object self = args["self"];
  // The library owns "retrieved_at": no caller writes it.
  args["metadata"] = strip_reserved(args["metadata"]);
  nb::object allowed = co_await allow_write(self, "allow_memory_add", "messages", args["user_id"],
                                            args["agent_id"], args["messages"]);
  if (!host::truthy(allowed)) co_return nb::list();
  nb::dict kwargs = args.keywords(
      {"user_id", "agent_id", "messages", "scopes", "metadata", "infer", "is_important"});
  co_return co_await route(self, "add", kwargs, OnProviderError::EmptyList);
}

host::Coro search(host::Args a, const Names* names) {
  detail::NamedArgs args(a, *names);
  check_scope_identifiers(args, "memory.search");
  check_search_limits(args, "memory.search");
  nb::object self = args["self"];
  // The similarity reranker keeps at least one result; without reranking its limit does not
  // apply.
  if (host::truthy(args["rerank"]) && !self.attr("_retrieval_reranking_search").is_none()) {
    detail::checked_count(args["top_k"], "top_k", "memory.search", 1, true);
  }
  co_await closing_passed(self);
  InFlight in_flight(self);
  nb::dict kwargs = args.keywords({"query", "user_id", "agent_id", "scopes", "metadata",
                                   "threshold", "top_k", "include_important", "rerank"});
  nb::object orchestrator = orchestrator_of(self);
  nb::object reranking = self.attr("_retrieval_reranking_search");
  nb::object results;
  nb::object ids;
  if (!orchestrator.is_none()) {
    nb::object with_ids = nb::getattr(orchestrator, "search_with_memory_ids", nb::none());
    if (PyCallable_Check(with_ids.ptr())) {
      // Only the stored memories among the results get their retrieval time recorded.
      nb::object searched_with_ids = host::call_kw(with_ids, kwargs);
      nb::object pair = co_await std::move(searched_with_ids);
      nb::object items = nb::steal(PySequence_Fast(pair.ptr(), "search_with_memory_ids must "
                                                               "return a pair"));
      if (!items.is_valid()) throw nb::python_error();
      if (PySequence_Fast_GET_SIZE(items.ptr()) != 2) {
        host::raise_value_error(
            "search_with_memory_ids must return a pair of results and memory ids");
      }
      results = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 0));
      ids = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 1));
    } else {
      results = co_await call_orchestrator(orchestrator, "search", kwargs);
    }
  } else if (!reranking.is_none()) {
    // Provider failures reach the caller on this route.
    nb::dict with_client;
    with_client["memory_client"] = self.attr("_client");
    with_client.update(kwargs);
    results = co_await host::call_kw(reranking.attr("search"), with_client);
  } else {
    bool provider_failed = false;
    try {
      results = co_await host::call_kw(self.attr("_client").attr("search"), kwargs);
    } catch (nb::python_error& e) {
      if (!contained_provider_failure(e)) throw;
      provider_failed = true;
    }
    if (provider_failed) co_return nb::list();
  }
  // Retrieval times are written in the background; the search does not wait for them.
  if (!ids.is_valid()) ids = module_attr("extract_vector_memory_ids")(results);
  self.attr("_retrieval_touch_batcher").attr("enqueue")(ids);
  co_return results;
}

host::Coro list_memories(host::Args a, const Names* names) {
  detail::NamedArgs args(a, *names);
  check_scope_identifiers(args, "memory.list_memories");
  args["page"] = detail::checked_count(args["page"], "page", "memory.list_memories", 1, false);
  args["page_size"] =
      detail::checked_count(args["page_size"], "page_size", "memory.list_memories", 1, false);
  nb::dict kwargs = args.keywords(
      {"user_id", "agent_id", "scopes", "metadata", "keywords", "page", "page_size"});
  co_return co_await route(args["self"], "list_memories", kwargs, OnProviderError::EmptyList);
}

host::Coro delete_(host::Args a, const Names* names) {
  detail::NamedArgs args(a, *names);
  detail::check_identifier_list(args["memory_ids"], "memory_ids", "memory.delete");
  check_scope_identifiers(args, "memory.delete");
  nb::dict kwargs = args.keywords({"memory_ids", "user_id", "agent_id", "scopes", "metadata"});
  co_return co_await route(args["self"], "delete", kwargs, OnProviderError::EmptyList);
}

host::Coro delete_by_user_query(host::Args a, const Names* names) {
  detail::NamedArgs args(a, *names);
  check_scope_identifiers(args, "memory.delete_by_user_query");
  std::tie(args["threshold"], args["top_k"]) = detail::checked_delete_limits(
      args["threshold"], args["top_k"], "memory.delete_by_user_query");
  nb::dict kwargs = args.keywords(
      {"query", "user_id", "agent_id", "scopes", "metadata", "threshold", "top_k"});
  co_return co_await route(args["self"], "delete_by_user_query", kwargs,
                           OnProviderError::EmptyList);
}

host::Coro update(host::Args a, const Names* names) {
  detail::NamedArgs args(a, *names);
  detail::check_identifier(args["memory_id"], "memory_id", "memory.update");
  check_scope_identifiers(args, "memory.update", detail::MetadataUse::Update);
  detail::check_flag(args["is_important"], "is_important", "memory.update");
  nb::object self = args["self"];
  args["metadata"] = strip_reserved(args["metadata"]);
  nb::object allowed = co_await allow_write(self, "allow_memory_update", "new_content",
                                            args["user_id"], args["agent_id"],
                                            args["new_content"]);
  if (!host::truthy(allowed)) co_return nb::none();
  nb::dict kwargs = args.keywords(
      {"memory_id", "new_content", "metadata", "user_id", "agent_id", "scopes", "is_important"});
  co_return co_await route(self, "update", kwargs, OnProviderError::None);
}

host::Coro release_loop_resources(nb::object self) {
  // The client, the reranking search and the guardrail stay usable after aclose. Writes whose
  // callers gave up finish first: an owner that leaves the loop next (asyncio.run) would cancel
  // them halfway.
  co_await host::finish_own_tasks();
  co_await self.attr("_retrieval_touch_batcher").attr("aclose")();
  self.attr("_run_finalizer")("_retrieval_touch_batcher_finalizer");
  // The engine the running loop holds for the client (its store connections, its history file)
  // goes now, not when the loop closes: a long-lived loop outlives many managers. The client
  // builds it again if the manager is used after this; an operation still on it keeps it.
  co_await operations_answered(self);
  // And what those operations left running when their callers gave up.
  co_await host::finish_own_tasks();
  nb::object release_engine = nb::getattr(self.attr("_client"), "_release_loop_engine", nb::none());
  if (!release_engine.is_none()) co_await release_engine();
  // So do its graph store and extraction model, when the manager built them.
  nb::object orchestrator = orchestrator_of(self);
  if (!orchestrator.is_none()) {
    nb::object release_graph = nb::getattr(orchestrator, "_release_loop_resources", nb::none());
    if (!release_graph.is_none()) co_await release_graph();
  }
  // And the connections of the graph's retry store it built (the orchestrator was handed it).
  nb::object retry_store = nb::getattr(self, "_built_graph_retry_store", nb::none());
  nb::object release_store = nb::getattr(retry_store, "release_connections", nb::none());
  if (!release_store.is_none()) co_await release_store();
  co_return nb::none();
}

host::Coro aclose(host::Args a) {
  nb::object self = a[0];
  co_await closing_passed(self);  // a close already under way ends first
  {
    ClosingGate closing(self);
    co_await release_loop_resources(self);
  }
  // Releasing the last owner of a scheduler stops its pass at the pass's next safe point, which
  // can take seconds (bounded): the release runs in a thread of its own, the loop goes on, and a
  // caller that gives up leaves it running to its end.
  nb::object pending = nb::getattr(self, "_memory_maintenance_scheduler_finalizer", nb::none());
  if (host::isinstance(pending, host::cached_attr("weakref", "finalize")) &&
      host::truthy(pending.attr("alive"))) {
    nb::object release = host::import_attr("functools", "partial")(
        self.attr("_run_finalizer"), "_memory_maintenance_scheduler_finalizer");
    co_await host::shared_start(self, "memory_maintenance_release", release,
                                "vorn-memory-maintenance-release");
  }
  co_return nb::none();
}

host::Coro get_memory_input_guardrail(host::Args a) {
  nb::object self = a[0];
  if (host::truthy(self.attr("_memory_input_guardrail_initialized"))) {
    co_return self.attr("_memory_input_guardrail");
  }
  // The build belongs to the manager, not to the first writer: one build in a thread of its own
  // for every writer on any loop; a writer that gives up leaves it running for the next one, and
  // a failed build is tried again by the next write (which still fails closed meanwhile).
  nb::object build = host::import_attr("functools", "partial")(
      self.attr("_build_memory_input_guardrail"), self.attr("_memory_input_guardrail_config"));
  nb::object guardrail = co_await host::shared_start(self, "memory_input_guardrail", build,
                                                     "vorn-memory-guardrail-build");
  if (!host::truthy(self.attr("_memory_input_guardrail_initialized"))) {
    self.attr("_memory_input_guardrail") = guardrail;
    self.attr("_memory_input_guardrail_initialized") = true;
  }
  co_return self.attr("_memory_input_guardrail");
}

nb::object build_retrieval_reranking_search(nb::handle self, nb::handle config) {
  if (config.is_none()) return nb::none();
  nb::object config_cls =
      host::import_attr("vorn_memory.builder.memory_manager.config", "MemoryManagerConfig");
  nb::object payload =
      host::isinstance(config, config_cls) ? config.attr("to_dict")() : nb::borrow(config);
  if (!host::is_mapping(payload)) return nb::none();
  nb::object section = module_attr("extract_retrieval_reranker_config")(payload);
  if (section.is_none()) return nb::none();
  nb::dict kwargs;
  kwargs["run_awaitable"] = self.attr("_client").attr("get_retrieval_reranker_awaitable_runner")();
  nb::object reranker =
      host::call_kw(module_attr("RetrievalReranker"), nb::make_tuple(section), kwargs);
  return module_attr("RetrievalRerankingSearch")(reranker);
}

nb::object build_knowledge_orchestrator(nb::handle self, nb::handle config) {
  nb::object section = host::import_attr("vorn_memory.builder.memory_manager.shared",
                                         "extract_knowledge_graph_config")(config);
  if (!host::truthy(section)) return nb::none();
  // The extractor is built before the knowledge client; both read the configuration as given.
  nb::object extractor = host::import_attr("vorn_memory.knowledge.builders",
                                           "build_default_text_to_graph_extractor")(config);
  nb::object knowledge_client =
      host::import_attr("vorn_memory.knowledge.builders", "build_default_knowledge_client")(config);
  // The manager built the retry store, so its aclose closes the store's connections.
  nb::object retry_store = memory_maintenance::reconcile::graph_retry_store_for(config);
  nb::setattr(self, "_built_graph_retry_store", retry_store);
  return host::import_attr("vorn_memory.knowledge.orchestration", "MemoryKnowledgeOrchestrator")(
      "memory_client"_a = self.attr("_client"), "text_to_graph_extractor"_a = extractor,
      "knowledge_client"_a = knowledge_client,
      "retrieval_reranking_search"_a = self.attr("_retrieval_reranking_search"),
      "graph_retry_store"_a = retry_store);
}

nb::object maintenance_attr(const char* name) {
  return host::import_attr("vorn_memory.memory_maintenance.runtime", name);
}

// Scheduled maintenance of the configured stores; the finalizer releases the registration once,
// at aclose or when the manager is collected, and never refers to the manager.
void register_memory_maintenance(nb::handle self, const detail::NamedArgs& args) {
  self.attr("_memory_maintenance_scheduler_finalizer") = nb::none();
  nb::dict kwargs = args.keywords({"api_key", "instruction", "host", "config"});
  kwargs["settings"] = args["maintenance_settings"];
  nb::object scheduler_key =
      host::call_kw(maintenance_attr("register_memory_maintenance_scheduler"), kwargs);
  if (host::truthy(scheduler_key)) {
    self.attr("_memory_maintenance_scheduler_finalizer") = host::cached_attr("weakref", "finalize")(
        self, maintenance_attr("release_memory_maintenance_scheduler"), scheduler_key);
  }
}

nb::object make_class() {
  nb::object none = nb::none();
  nb::object threshold = nb::float_(0.3);
  nb::object top_k = nb::int_(10);
  nb::object no = nb::bool_(false);
  nb::dict ns;
  ns["__doc__"] =
      "The memory library's entry point: resolves one memory client from an API key, an "
      "instruction, a host and a configuration, and routes the memory operations to it.";

  std::vector<Param> init_params{kwonly("api_key", none),          kwonly("instruction", none),
                                 kwonly("host", none),             kwonly("config", none),
                                 kwonly("use_knowledge_graph", none),
                                 kwonly("maintenance_settings", none)};
  auto init_names = method_names(init_params);
  ns["__init__"] = host::make_function(
      method_spec("__init__",
                  "Resolve the memory client: a configuration object or non-empty mapping selects "
                  "the configured backend, otherwise the remote client is built from the API key "
                  "(or MEM0_API_KEY) and host.",
                  std::move(init_params)),
      [init_names](host::Args& a) -> nb::object {
        detail::NamedArgs args(a, *init_names);
        nb::object self = args["self"];
        nb::object config = args["config"];
        self.attr("_warn_deprecated_use_knowledge_graph")(args["use_knowledge_graph"]);
        nb::object client = self.attr("_resolve_client")(args["api_key"], args["instruction"],
                                                         args["host"], config);
        self.attr("_client") = client;
        self.attr(kInFlight) = nb::set();
        nb::object batcher = module_attr("RetrievalTouchBatcher")("memory_client"_a = client);
        self.attr("_retrieval_touch_batcher") = batcher;
        // Closes the batcher at collection when aclose was never awaited.
        self.attr("_retrieval_touch_batcher_finalizer") =
            host::cached_attr("weakref", "finalize")(self, batcher.attr("close"));
        // Lets go of the engine the running loops hold for the client when the manager is
        // collected without aclose; it holds the client, never the manager.
        self.attr("_client_engine_finalizer") = nb::none();
        nb::object release_soon = nb::getattr(client, "_release_loop_engines_soon", nb::none());
        if (!release_soon.is_none()) {
          nb::object finalizer = host::cached_attr("weakref", "finalize")(self, release_soon);
          finalizer.attr("atexit") = false;  // no loop runs at exit; their close drains them
          self.attr("_client_engine_finalizer") = finalizer;
        }
        // The guardrail is built on the first write; its configuration is not read here.
        self.attr("_memory_input_guardrail_config") = config;
        self.attr("_memory_input_guardrail") = nb::none();
        self.attr("_memory_input_guardrail_initialized") = false;
        self.attr("_retrieval_reranking_search") =
            self.attr("_build_retrieval_reranking_search")(config);
        // After the reranking search, which the orchestrator receives.
        self.attr("_knowledge_orchestrator") =
            self.attr("_build_knowledge_orchestrator")("config"_a = config);
        register_memory_maintenance(self, args);
        return nb::none();
      });

  ns["aclose"] = host::make_async_function(
      method_spec("aclose", "Release the background resources the manager owns.", {}),
      [](host::Args& a) { return aclose(a); });

  ns["_run_finalizer"] = host::make_function(
      method_spec("_run_finalizer",
                  "Run the weak finalizer held in the named attribute if it is still pending.",
                  {arg("attribute_name")}),
      [](host::Args& a) -> nb::object {
        nb::object value = nb::getattr(a[0], a[1], nb::none());
        if (host::isinstance(value, host::cached_attr("weakref", "finalize")) &&
            host::truthy(value.attr("alive"))) {
          value();
        }
        return nb::none();
      });

  ns["_warn_deprecated_use_knowledge_graph"] = host::make_function(
      method_spec("_warn_deprecated_use_knowledge_graph",
                  "Warn that the retired use_knowledge_graph argument is ignored.",
                  {arg("use_knowledge_graph")}),
      [](host::Args& a) -> nb::object {
        // No host frame stands for the constructor, so level 1 names the caller's constructor
        // call itself.
        if (!a[1].is_none()) {
          host::warn(nb::handle(PyExc_DeprecationWarning), kUseKnowledgeGraphDeprecation, 1);
        }
        return nb::none();
      });

  std::vector<Param> resolve_params{opt("api_key", none), opt("instruction", none),
                                    opt("host", none), opt("config", none)};
  auto resolve_names = method_names(resolve_params);
  ns["_resolve_client"] = host::make_function(
      method_spec("_resolve_client", "Return the memory client for the constructor arguments.",
                  std::move(resolve_params)),
      [resolve_names](host::Args& a) -> nb::object {
        detail::NamedArgs args(a, *resolve_names);
        // Looked up on the module at call time, like any module-level name.
        return host::import_attr(kModule, "build_from_env")(args["api_key"], args["instruction"],
                                                            args["host"], args["config"]);
      });

  ns["_build_knowledge_orchestrator"] = host::make_function(
      method_spec("_build_knowledge_orchestrator",
                  "The knowledge orchestrator around the client when the configuration has a "
                  "knowledge-graph section, else None.",
                  {kwonly("config")}),
      [](host::Args& a) { return build_knowledge_orchestrator(a[0], a[1]); });
  ns["_build_retrieval_reranking_search"] = host::make_function(
      method_spec("_build_retrieval_reranking_search",
                  "The reranking search for a configuration with a local similarity reranker "
                  "section, else None.",
                  {arg("config")}),
      [](host::Args& a) { return build_retrieval_reranking_search(a[0], a[1]); });
  ns["_build_memory_input_guardrail"] = host::make_function(
      method_spec("_build_memory_input_guardrail",
                  "Build the memory input guardrail (blocking; run in a worker thread).",
                  {arg("config")}),
      [](host::Args& a) { return module_attr("build_memory_input_guardrail")(a[1]); });
  ns["_get_memory_input_guardrail"] = host::make_async_function(
      method_spec("_get_memory_input_guardrail",
                  "The memory input guardrail, built once on the first write.", {}),
      [](host::Args& a) { return get_memory_input_guardrail(a); });

  // Each operation's blocking steps run on the workers of its lane: reads never queue behind
  // writes.
  auto operation = [&ns](const char* name, const char* doc, std::vector<Param> params,
                        host::Coro (*body)(host::Args, const std::vector<std::string>*)) {
    auto names = method_names(params);
    const std::string_view op(name);
    const host::Lane lane =
        op == "search" || op == "list_memories" ? host::Lane::Read : host::Lane::Write;
    ns[name] = host::make_async_function(
        method_spec(name, doc, std::move(params)),
        [names, body, lane](host::Args& a) { return host::in_lane(lane, body(a, names.get())); });
  };
  operation("add",
            "Store memories derived from the messages for the user and the agent and return the "
            "chunks created.",
            {arg("user_id"), arg("agent_id"), opt("messages", none), opt("scopes", none),
             opt("metadata", none), opt("infer", nb::bool_(true)), opt("is_important", no)},
            add);
  operation("search", "Return the memories that match the query.",
            {arg("query"), opt("user_id", none), opt("agent_id", none), opt("scopes", none),
             opt("metadata", none), opt("threshold", threshold), opt("top_k", top_k),
             opt("include_important", no), opt("rerank", no)},
            search);
  operation("list_memories", "Return one page of stored memories.",
            {opt("user_id", none), opt("agent_id", none), opt("scopes", none),
             opt("metadata", none), opt("keywords", none), opt("page", nb::int_(1)),
             opt("page_size", nb::int_(100))},
            list_memories);
  operation("delete", "Delete memories and return the chunks of the deleted memories.",
            {opt("memory_ids", none), opt("user_id", none), opt("agent_id", none),
             opt("scopes", none), opt("metadata", none)},
            delete_);
  operation("delete_by_user_query",
            "Delete the memories a search for the query finds and return them.",
            {arg("query"), opt("user_id", none), opt("agent_id", none), opt("scopes", none),
             opt("metadata", none), opt("threshold", threshold), opt("top_k", top_k)},
            delete_by_user_query);
  operation("update", "Update one memory and return its chunk, or None.",
            {arg("memory_id"), opt("new_content", none), opt("metadata", none),
             opt("user_id", none), opt("agent_id", none), opt("scopes", none),
             opt("is_important", none)},
            update);

  return host::make_class(kClass, nb::tuple(), ns, kModule);
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "The memory manager facade.";
  m.attr("build_from_env") =
      host::import_attr("vorn_memory.builder.build_memory_client", "build_from_env");
  for (auto [module, name] :
       {std::pair{"vorn_memory.utils.retrieval", "RetrievalTouchBatcher"},
        std::pair{"vorn_memory.utils.retrieval", "extract_vector_memory_ids"},
        std::pair{"vorn_memory.clients.retrieval_reranker", "RetrievalReranker"},
        std::pair{"vorn_memory.clients.retrieval_reranker", "RetrievalRerankingSearch"},
        std::pair{"vorn_memory.clients.retrieval_reranker", "extract_retrieval_reranker_config"},
        std::pair{"vorn_memory.guardrails.memory_input_guardrail", "allow_memory_add"},
        std::pair{"vorn_memory.guardrails.memory_input_guardrail", "allow_memory_update"},
        std::pair{"vorn_memory.guardrails.memory_input_guardrail",
                  "build_memory_input_guardrail"}}) {
    m.attr(name) = host::import_attr(module, name);
  }
  m.attr(kClass) = make_class();
}

}  // namespace vorn_memory::memory_manager
