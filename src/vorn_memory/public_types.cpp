/*
 * Attaches type annotations to the package's public classes and functions, as texts that spell
 * Python types by dotted name. `attach` is the entry: it annotates classes in eagerly bound
 * modules at once, and leaves a hook for each lazily built module so that its classes are
 * annotated only once they exist. The helpers share the type texts and a few parameter lists, so
 * signatures that must agree are written once. A signature changed in a bind function has to be
 * changed here as well, since the texts are maintained by hand.
 */
#include "vorn_memory/public_types.hpp"

#include <string>
#include <vector>

#include "host/annotations.hpp"
#include "host/module_tree.hpp"

namespace vorn_memory::public_types {

namespace {

using host::Annotation;

// Type texts, spelled with the dotted names the stubs import.
constexpr const char* kAny = "typing.Any";
constexpr const char* kNone = "None";
// In the constants below, the `Opt` prefix means the text ends in `| None`. Choose by whether the
// parameter accepts None, not by whether it has a default.
constexpr const char* kStr = "str";
constexpr const char* kOptStr = "str | None";
constexpr const char* kOptInt = "int | None";
constexpr const char* kOptFloat = "float | None";
constexpr const char* kInt = "int";
constexpr const char* kFloat = "float";
constexpr const char* kBool = "bool";
constexpr const char* kOptBool = "bool | None";
constexpr const char* kChunk = "vorn_core.Chunk";
constexpr const char* kChunks = "list[vorn_core.Chunk]";
constexpr const char* kOptChunk = "vorn_core.Chunk | None";
constexpr const char* kMessages = "list[vorn_inference.Message]";
constexpr const char* kOptMessages = "list[vorn_inference.Message] | None";
constexpr const char* kScopes = "set[vorn_memory.enums.MemoryScope] | None";
// Used for parameters, where any mapping is accepted. Results use `kDict`, which promises a
// concrete dictionary.
constexpr const char* kMapping = "collections.abc.Mapping[str, typing.Any]";
constexpr const char* kOptMapping = "collections.abc.Mapping[str, typing.Any] | None";
constexpr const char* kDict = "dict[str, typing.Any]";
constexpr const char* kOptStrList = "list[str] | None";
// A single keyword may be given as a plain string, without wrapping it in a list.
constexpr const char* kKeywords = "str | list[str] | None";
// Adjacent literals join into one union, so a configuration may be a plain mapping, a built config
// object or None. The space before the closing quote of the first piece keeps the `|` apart from
// the next name.
constexpr const char* kConfig =
    "collections.abc.Mapping[str, typing.Any] | "
    "vorn_memory.builder.memory_manager.config.MemoryManagerConfig | None";
constexpr const char* kConfigType = "vorn_memory.builder.memory_manager.config.MemoryManagerConfig";
// The return type of the chaining methods. The section builders return this main builder and not
// themselves, so a call on one section can be followed directly by a call on another.
constexpr const char* kBuilder =
    "vorn_memory.builder.memory_manager.config.MemoryManagerConfigBuilder";
constexpr const char* kClient = "vorn_memory.clients.memory_client.BaseMemoryClient";
constexpr const char* kSettings =
    "vorn_memory.memory_maintenance.settings.MemoryMaintenanceSettings";
// Carries no `| None`. The one place where a scanner may be absent appends it, while the job
// constructors use the text as it stands and so require a scanner.
constexpr const char* kScanner =
    "vorn_memory.memory_maintenance.store.scanner.BaseMemoryMaintenanceStoreScanner";
// Already contains `| None`, unlike `kScanner`, so it must not have the suffix appended again.
constexpr const char* kCoordinator =
    "vorn_memory.memory_maintenance.mutation.MemoryMaintenanceMutationCoordinator | None";
// Either None or a callable that takes no arguments and returns something to await.
constexpr const char* kRenewLease =
    "collections.abc.Callable[[], collections.abc.Awaitable[typing.Any]] | None";
constexpr const char* kGuardrail =
    "vorn_memory.guardrails.memory_input_guardrail.MemoryInputGuardrail";
constexpr const char* kDecision =
    "vorn_memory.guardrails.memory_input_guardrail.MemoryInputGuardrailDecision";
constexpr const char* kLMRequest = "vorn_memory.llm.memory_component.MemoryLLMRequest";
constexpr const char* kLMResponse = "vorn_memory.llm.memory_component.MemoryLLMResponse";

// One method's signature as data, so that whole groups can be passed to `annotate_class` or reused
// between classes.
struct Method {
  const char* name;
  // Listed without the receiver: a method that takes nothing else, such as `aclose`, has an empty
  // list here.
  std::vector<Annotation> params;
  // Held as a string and not a pointer, because some return types are joined at run time.
  std::string returns;
};

// Takes the methods one at a time by name, so a class can be annotated in several calls covering
// different methods, as the manager and the orchestrator are.
void annotate_class(nb::handle cls, const std::vector<Method>& methods) {
  for (const Method& m : methods) host::annotate_method(cls, m.name, m.params, m.returns);
}

// Imports the module as well as reading the name. Using it on a lazily built module during
// `attach` would trigger that build, which is why those modules are handled through hooks.
nb::object attr(const char* module, const char* name) { return host::import_attr(module, name); }

// The memory operations share one shape across the client contract, the facade and the
// orchestrator; callers switch between them freely.
std::vector<Method> memory_operations() {
  // Builds a new list on each call. Position matters as well as content: `orchestrator` takes the
  // entry at index 1 as `search`, so new operations belong after it. The shapes differ on purpose:
  // `add` requires both identifiers while the others accept None for them, and `update` yields one
  // chunk or None where the rest yield a list.
  return {
      {"add",
       {{"user_id", kStr}, {"agent_id", kStr}, {"messages", kOptMessages}, {"scopes", kScopes},
        {"metadata", kOptMapping}, {"infer", kBool}, {"is_important", kBool}},
       kChunks},
      {"search",
       {{"query", kStr}, {"user_id", kOptStr}, {"agent_id", kOptStr}, {"scopes", kScopes},
        {"metadata", kOptMapping}, {"threshold", kOptFloat}, {"top_k", kOptInt},
        {"include_important", kBool}, {"rerank", kBool}},
       kChunks},
      {"list_memories",
       {{"user_id", kOptStr}, {"agent_id", kOptStr}, {"scopes", kScopes},
        {"metadata", kOptMapping}, {"keywords", kKeywords}, {"page", kInt}, {"page_size", kInt}},
       kChunks},
      {"delete",
       {{"memory_ids", kOptStrList}, {"user_id", kOptStr}, {"agent_id", kOptStr},
        {"scopes", kScopes}, {"metadata", kOptMapping}},
       kChunks},
      {"delete_by_user_query",
       {{"query", kStr}, {"user_id", kOptStr}, {"agent_id", kOptStr}, {"scopes", kScopes},
        {"metadata", kOptMapping}, {"threshold", kOptFloat}, {"top_k", kOptInt}},
       kChunks},
      {"update",
       {{"memory_id", kStr}, {"new_content", kOptStr}, {"metadata", kOptMapping},
        {"user_id", kOptStr}, {"agent_id", kOptStr}, {"scopes", kScopes},
        {"is_important", kOptBool}},
       kOptChunk},
  };
}

// Covers the facade, the abstract client and one remote client. The first two receive the shared
// operations first and their own methods in a further call.
void manager_and_clients() {
  nb::object manager = attr("vorn_memory.memory_manager", "MemoryManager");
  annotate_class(manager, memory_operations());
  // One text is joined at run time. `kSettings` is wrapped in `std::string` first because two
  // character pointers cannot be added.
  annotate_class(manager, {{"__init__",
                            {{"api_key", kOptStr},
                             {"instruction", kOptStr},
                             {"host", kOptStr},
                             {"config", kConfig},
                             {"use_knowledge_graph", kOptBool},
                             {"maintenance_settings", std::string(kSettings) + " | None"}},
                            kNone},
                           {"aclose", {}, kNone}});

  nb::object base = attr("vorn_memory.clients.memory_client", "BaseMemoryClient");
  annotate_class(base, memory_operations());
  // The first method's text describes either None or a function that takes an awaitable and
  // returns its outcome directly. The second returns an awaitable, so its result has to be
  // awaited.
  annotate_class(
      base, {{"get_retrieval_reranker_awaitable_runner",
              {},
              "collections.abc.Callable[[collections.abc.Awaitable[typing.Any]], typing.Any] | "
              "None"},
             {"touch_retrieved_at",
              {{"memory_ids", "list[str]"}, {"retrieved_at", kStr}},
              "collections.abc.Awaitable[None]"}});

  // Only the constructor is annotated here; the shared operations are applied to the base class
  // and not repeated for this one.
  annotate_class(attr("vorn_memory.clients.mem0.http.mem0_client", "Mem0Client"),
                 {{"__init__",
                   {{"api_key", kStr},
                    {"instruction", kOptStr},
                    {"timeout_sec", kInt},
                    {"host", kOptStr}},
                   kNone}});

}

// Runs as a hook after the orchestrator's module has been built, and reads the class from the
// module it is given.
void orchestrator(nb::module_& m) {
  nb::object orchestrator = m.attr("MemoryKnowledgeOrchestrator");
  annotate_class(orchestrator, memory_operations());
  // Index 1 is `search` in the shared list. The parameters are copied into a named vector because
  // the list is a temporary that is gone at the end of this statement; a reference into it would
  // dangle.
  std::vector<Annotation> search_params = memory_operations()[1].params;
  // `search_with_memory_ids` takes exactly the parameters of `search` but returns a pair: the
  // chunks and a list of string identifiers. Reusing the copied list keeps the two in step when
  // `search` gains a parameter.
  annotate_class(
      orchestrator,
      {{"__init__",
        {{"memory_client", kClient},
         {"retrieval_reranking_search",
          "vorn_memory.clients.retrieval_reranker.RetrievalRerankingSearch | None"},
         {"text_to_graph_extractor",
          "vorn_memory.knowledge.contracts.base.BaseTextToGraphExtractor | None"},
         {"knowledge_client", "vorn_memory.knowledge.contracts.base.BaseKnowledgeClient | None"},
         {"seed_resolver",
          "vorn_memory.knowledge.contracts.base.BaseKnowledgeSeedResolver | None"}},
        kNone},
       {"search_with_memory_ids", search_params, "tuple[list[vorn_core.Chunk], list[str]]"},
       {"synchronize_maintenance_mutations",
        {{"updated_memories", kChunks}, {"deleted_memories", kChunks}},
        "vorn_memory.memory_maintenance.mutation.MemoryMaintenanceMutationResult"}});
}

// Both functions are declared to return the base client type, so callers depend on the shared
// contract and not on a particular provider's class.
void factory() {
  host::annotate(attr("vorn_memory.builder.build_memory_client", "build_memory_client"),
                 {{"provider", "str | vorn_memory.enums.MemoryProviderType"}, {"kwargs", kAny}},
                 kClient);
  // Every parameter here accepts None, in contrast to `build_memory_client`, which needs a
  // provider.
  host::annotate(attr("vorn_memory.builder.build_memory_client", "build_from_env"),
                 {{"api_key", kOptStr}, {"instruction", kOptStr}, {"host", kOptStr},
                  {"config", kConfig}},
                 kClient);
}

// Describes the config object, its main builder and the section builders. The classes come from
// two modules, `config` and `sections`, hence the two module names held in `m` and `s`.
void configuration() {
  const char* m = "vorn_memory.builder.memory_manager.config";
  annotate_class(attr(m, "MemoryManagerConfig"),
                 {{"__init__",
                   {{"config", kMapping},
                    {"backend_key", "str | vorn_memory.enums.MemoryProviderType"},
                    {"backend_options", kOptMapping}},
                   kNone},
                  {"builder", {}, kBuilder},
                  {"to_dict", {}, kDict},
                  {"get_backend_key", {}, kStr},
                  {"get_backend_options", {}, kDict}});

  // `build_config` yields a plain dictionary while `build` yields the config object; the three
  // setters return the builder so that calls can be chained.
  nb::object builder = attr(m, "MemoryManagerConfigBuilder");
  annotate_class(builder, {{"__init__", {}, kNone},
                           {"conversation_store_path",
                            {{"conversation_store_path", kStr}},
                            kBuilder},
                           {"build_config", {}, kDict},
                           {"build", {}, kConfigType},
                           {"set_provider_config",
                            {{"section", kStr}, {"provider", kStr}, {"config", kMapping}},
                            kBuilder},
                           {"set_backend_option", {{"key", kStr}, {"value", kAny}}, kBuilder},
                           {"merge_backend_option",
                            {{"key", kStr}, {"value", kMapping}},
                            kBuilder}});

  // Section builders are instance attributes; the class annotations tell checkers their types.
  const char* s = "vorn_memory.builder.memory_manager.sections";
  // Joins the module path and a class name with a dot: `section("MemoryManagerLLMBuilder")` gives
  // `vorn_memory.builder.memory_manager.sections.MemoryManagerLLMBuilder`. The pointer is captured
  // by value, and the result is a string of its own.
  auto section = [s](const char* name) { return std::string(s) + "." + name; };
  // Keys are the attribute names as written on a builder instance, and values are type names as
  // strings, so no section class has to be imported to fill this mapping.
  nb::dict builder_fields;
  builder_fields["memory_store"] = section("MemoryManagerStoreBuilder");
  builder_fields["embedding"] = section("MemoryManagerEmbeddingBuilder");
  builder_fields["llm"] = section("MemoryManagerLLMBuilder");
  builder_fields["reranker"] = section("MemoryManagerRerankerBuilder");
  builder_fields["guardrail"] = section("MemoryManagerGuardrailBuilder");
  builder_fields["knowledge_graph"] = section("MemoryManagerKnowledgeGraphBuilder");
  // Assigns the whole mapping at once, replacing any annotations the class held, so all six fields
  // must be in it beforehand.
  builder.attr("__annotations__") = builder_fields;

  // `register` takes a provider name and an optional mapping, which leaves room for stores that
  // have no method of their own; `elasticsearch` spells out its settings as typed parameters.
  annotate_class(attr(s, "MemoryManagerStoreBuilder"),
                 {{"elasticsearch",
                   {{"host", kStr},
                    {"port", kInt},
                    {"collection_name", kStr},
                    {"embedding_model_dims", kInt},
                    {"user", kOptStr},
                    {"password", kOptStr},
                    {"auto_create_index", kBool},
                    {"use_ssl", kBool},
                    {"verify_certs", kBool}},
                   kBuilder},
                  {"register", {{"provider", kStr}, {"config", kOptMapping}}, kBuilder}});
  // Here `register` takes an invoker object and not a provider name, so its shape differs from the
  // store builder's method of the same name.
  annotate_class(attr(s, "MemoryManagerEmbeddingBuilder"),
                 {{"openai",
                   {{"model", kStr},
                    {"api_key", kOptStr},
                    {"base_url", kOptStr},
                    {"dimensions", kOptInt},
                    {"timeout", kOptFloat},
                    {"max_retries", kOptInt}},
                   kBuilder},
                  {"register",
                   {{"em_invoker", kAny},
                    {"embedding_dims", kOptInt},
                    {"invoke_kwargs", kOptMapping},
                    {"kwargs", kAny}},
                   kBuilder}});
  annotate_class(attr(s, "MemoryManagerLLMBuilder"),
                 {{"register",
                   {{"lm_invoker", kAny},
                    {"model", kOptStr},
                    {"temperature", kFloat},
                    {"invoke_kwargs", kOptMapping},
                    {"max_tokens", kOptInt}},
                   kBuilder},
                  {"register_component", {{"lm_component", kAny}}, kBuilder}});
  // `top_k` accepts None in both reranker methods that have it, while `max_tokens` must be an
  // integer.
  annotate_class(attr(s, "MemoryManagerRerankerBuilder"),
                 {{"llm_reranker",
                   {{"llm_provider", kStr},
                    {"model", kOptStr},
                    {"api_key", kOptStr},
                    {"top_k", kOptInt},
                    {"temperature", kFloat},
                    {"max_tokens", kInt},
                    {"scoring_prompt", kOptStr},
                    {"llm_config", kOptMapping}},
                   kBuilder},
                  {"register", {{"provider", kStr}, {"config", kOptMapping}}, kBuilder},
                  {"similarity_based",
                   {{"em_invoker", kAny}, {"top_k", kOptInt}, {"invoke_kwargs", kOptMapping}},
                   kBuilder}});
  annotate_class(attr(s, "MemoryManagerGuardrailBuilder"),
                 {{"phrase_matcher",
                   {{"banned_phrases", "collections.abc.Sequence[str] | None"},
                    {"model_name", kOptStr}},
                   kBuilder}});

  // This section has two nested builders of its own, so it gets field annotations as well as
  // method ones.
  nb::object graph = attr(s, "MemoryManagerKnowledgeGraphBuilder");
  nb::dict graph_fields;
  graph_fields["text_to_graph"] = section("MemoryManagerKnowledgeGraphTextToGraphBuilder");
  graph_fields["graph_data_store"] = section("MemoryManagerKnowledgeGraphDataStoreBuilder");
  graph.attr("__annotations__") = graph_fields;
  // Returns the main configuration builder, so chaining leaves the graph section after this call.
  annotate_class(graph, {{"enable",
                          {{"lm_invoker", kAny},
                           {"graph_store",
                            "vorn_memory.builder.memory_manager.knowledge_graph."
                            "Neo4jGraphStoreConfig"}},
                          kBuilder}});
  // Four parameters common to both ways of setting up graph extraction, kept in one list so that
  // `register` and `openai` cannot diverge.
  std::vector<Annotation> graph_shape = {{"allowed_nodes", kOptStrList},
                                         {"allowed_relationships", kOptStrList},
                                         {"strict_mode", kBool},
                                         {"use_structured_output", kBool}};
  std::vector<Annotation> registered = {{"lm_invoker", kAny},
                                        {"model_id", kOptStr},
                                        {"credentials", kAny},
                                        {"config", kOptMapping}};
  // Appended after the specific parameters, giving 4 + 4 = 8 for `register`.
  registered.insert(registered.end(), graph_shape.begin(), graph_shape.end());
  std::vector<Annotation> openai = {
      {"model_id", kStr}, {"api_key", kOptStr}, {"base_url", kOptStr}};
  // The shared four go in the middle here and the model settings follow, giving 3 + 4 + 4 = 11
  // parameters for `openai`. Keep the two inserts in this order if the list is to read like the
  // signature.
  openai.insert(openai.end(), graph_shape.begin(), graph_shape.end());
  openai.insert(openai.end(), {{"temperature", kOptFloat},
                               {"max_tokens", kOptInt},
                               {"timeout", kOptFloat},
                               {"max_retries", kOptInt}});
  annotate_class(attr(s, "MemoryManagerKnowledgeGraphTextToGraphBuilder"),
                 {{"register", registered, kBuilder}, {"openai", openai, kBuilder}});
  annotate_class(attr(s, "MemoryManagerKnowledgeGraphDataStoreBuilder"),
                 {{"neo4j",
                   {{"uri", kStr},
                    {"user", kStr},
                    {"password", kStr},
                    {"max_connection_pool_size", kInt}},
                   kBuilder}});
}

// Annotates the guardrail class, its two read-only views and the module's free functions.
void guardrail() {
  const char* m = "vorn_memory.guardrails.memory_input_guardrail";
  nb::object cls = attr(m, "MemoryInputGuardrail");
  annotate_class(cls, {{"__init__",
                        {{"engine", kAny}, {"effective_phrases", "tuple[str, ...]"},
                         {"model_name", kStr}},
                        kNone},
                       {"check_messages", {{"messages", kOptMessages}}, kDecision},
                       {"check_text", {{"content", kStr}}, kDecision}});
  // Properties are read from the class dictionary to reach the property object itself. Its `fget`
  // is the getter function, which is what can carry a return type.
  nb::object ns = cls.attr("__dict__");
  host::annotate(ns["effective_phrases"].attr("fget"), {}, "tuple[str, ...]");
  host::annotate(ns["model_name"].attr("fget"), {}, kStr);
  // Joined once and used three times: both checks accept a missing guardrail, and the build
  // function may return None in place of one.
  std::string optional_guardrail = std::string(kGuardrail) + " | None";
  // Both identifiers are required strings for an add, but optional in the update check below,
  // matching the shared `add` and `update` operations.
  host::annotate(attr(m, "allow_memory_add"),
                 {{"guardrail", optional_guardrail}, {"user_id", kStr}, {"agent_id", kStr},
                  {"messages", kOptMessages}},
                 kBool);
  host::annotate(attr(m, "allow_memory_update"),
                 {{"guardrail", optional_guardrail}, {"user_id", kOptStr}, {"agent_id", kOptStr},
                  {"new_content", kOptStr}},
                 kBool);
  host::annotate(attr(m, "build_memory_input_guardrail"), {{"config", kConfig}},
                 optional_guardrail);
}

// Runs as a hook on the settings module, since that module is built only when first imported.
void maintenance_settings(nb::module_& m) {
  nb::object settings = m.attr("MemoryMaintenanceSettings");
  annotate_class(settings,
                 {{"from_env", {{"env", "collections.abc.Mapping[str, str] | None"}}, kSettings},
                  {"should_run_at", {{"current_time", "datetime.datetime | None"}}, kBool},
                  {"scheduled_run_at", {{"current_time", "datetime.datetime"}},
                   "datetime.datetime"}});
  // `enabled` is a property, so the annotation goes on its getter, as for the guardrail's
  // properties.
  host::annotate(settings.attr("__dict__")["enabled"].attr("fget"), {}, kBool);
}

// The run parameters the dedupe job shares with the combined maintenance job.
std::vector<Annotation> dedupe_run_params() {
  // Returned by value, so each job can append its own parameters without affecting the other.
  return {{"similarity_threshold", kFloat},
          {"max_candidates_per_anchor", kInt},
          {"max_target_memories", kInt},
          {"lookback_days", kInt}};
}

void maintenance_job(nb::module_& m) {
  std::vector<Annotation> job_run = dedupe_run_params();
  // The combined job adds four parameters to the four shared ones, for eight in all: the retention
  // setting, one switch for each kind of work, and the lease callback.
  job_run.insert(job_run.end(), {{"retention_days", kInt},
                                 {"retention_enabled", kBool},
                                 {"dedupe_enabled", kBool},
                                 {"renew_lease", kRenewLease}});
  annotate_class(m.attr("MemoryMaintenanceJob"),
                 {{"__init__",
                   {{"memory_client", kClient}, {"scanner", kScanner},
                    {"mutation_coordinator", kCoordinator}},
                   kNone},
                  {"run",
                   job_run,
                   "vorn_memory.memory_maintenance.job.MemoryMaintenanceRunResult"}});
}

// Separate from the combined job: it takes no memory client, only a scanner and an optional
// coordinator.
void retention_job(nb::module_& m) {
  annotate_class(m.attr("MemoryRetentionJob"),
                 {{"__init__", {{"scanner", kScanner}, {"mutation_coordinator", kCoordinator}},
                   kNone},
                  {"run",
                   {{"retention_days", kInt},
                    {"run_started_at", "datetime.datetime | None"},
                    {"renew_lease", kRenewLease}},
                   "vorn_memory.memory_maintenance.retention.MemoryRetentionRunResult"}});
}

void dedupe_job(nb::module_& m) {
  std::vector<Annotation> dedupe_run = dedupe_run_params();
  // The deduplication job adds just the lease callback to the shared four, so `run` has five
  // parameters.
  dedupe_run.push_back({"renew_lease", kRenewLease});
  annotate_class(m.attr("SemanticMemoryDedupeJob"),
                 {{"__init__",
                   {{"memory_client", kClient},
                    {"scanner", kScanner},
                    {"strategy", kAny},
                    {"retain_decisions", kBool},
                    {"mutation_coordinator", kCoordinator}},
                   kNone},
                  {"run", dedupe_run, kAny}});
}

// All three functions accept the same configuration forms. The first and last may return None, so
// callers have to handle a configuration that yields no scanner or no key.
void store_factory(nb::module_& m) {
  host::annotate(m.attr("build_memory_maintenance_store_scanner_from_manager_config"),
                 {{"config", kConfig}}, std::string(kScanner) + " | None");
  host::annotate(m.attr("supports_memory_maintenance_store_scanner_from_manager_config"),
                 {{"config", kConfig}}, kBool);
  host::annotate(m.attr("build_memory_maintenance_scheduler_key_from_manager_config"),
                 {{"config", kConfig}}, kOptStr);
}

void language_model() {
  const char* m = "vorn_memory.llm.memory_component";
  // `run_memory` on the base class may return a response or an awaitable of one, so code written
  // against the base must handle both. The text is joined from `kLMResponse` twice, which keeps
  // the two halves the same type.
  annotate_class(attr(m, "BaseMemoryLMComponent"),
                 {{"build_request",
                   {{"messages", "collections.abc.Sequence[typing.Any]"},
                    {"response_format", kAny},
                    {"tools", "list[typing.Any] | None"},
                    {"tool_choice", kAny},
                    {"runtime_kwargs", kOptMapping}},
                   kLMRequest},
                  {"execute",
                   {{"messages", "collections.abc.Sequence[typing.Any]"},
                    {"response_format", kAny},
                    {"tools", "list[typing.Any] | None"},
                    {"tool_choice", kAny},
                    {"kwargs", kAny}},
                   kLMResponse},
                  {"run_memory", {{"request", kLMRequest}},
                   std::string(kLMResponse) + " | collections.abc.Awaitable[" + kLMResponse + "]"},
                  {"invoke_memory_lm",
                   {{"request", kLMRequest}, {"system_instruction", kStr},
                    {"messages_text", kStr}},
                   kLMResponse}});
  // Narrows the base signature: this class returns the response directly. A narrower return type
  // remains valid for an override.
  annotate_class(attr(m, "MemoryLMComponent"),
                 {{"run_memory", {{"request", kLMRequest}}, kLMResponse}});
}

// Ignores the module it is handed and imports the class by path: the hook is keyed to the
// `chat_history_manager` package, while the class lives in the module of the same name inside it.
void chat_history(nb::module_&) {
  annotate_class(
      attr("vorn_memory.chat_history_manager.chat_history_manager", "ChatHistoryManager"),
      {{"__init__",
        {{"data_store", "vorn_datastore.BaseSQLDataStore"},
         {"order_by", kStr},
         {"processor",
          "vorn_memory.chat_history_manager.chat_history_processor.chat_history_processor."
          "BaseChatHistoryProcessor | None"},
         {"fallback_to_original_history", kBool}},
        kNone},
       {"retrieve",
        {{"conversation_id", kStr},
         {"organization_id", kStr},
         {"user_message", kOptStr},
         {"pair_limit", kInt},
         {"last_message_id", kOptStr}},
        kMessages},
       {"store",
        {{"conversation_id", kStr},
         {"organization_id", kStr},
         {"user_message", kStr},
         {"assistant_message", kStr},
         {"user_message_id", kOptStr},
         {"assistant_message_id", kOptStr},
         {"parent_id", kOptStr},
         {"is_active", kBool},
         {"feedback", kOptStr},
         {"source", kOptStr},
         {"user_metadata", kOptMapping},
         {"assistant_metadata", kOptMapping}},
        kNone},
       {"update",
        {{"conversation_id", kStr},
         {"message_id", kStr},
         {"content", kOptStr},
         {"is_active", kOptBool},
         {"feedback", kOptStr},
         {"source", kOptStr},
         {"metadata", kOptMapping}},
        kNone}});
}

}  // namespace

// Must run after `bind_all`: the five direct calls import modules bound there, and the hooks name
// modules registered there. Each hook's string has to match the registered name exactly. To
// annotate a class in a lazy module, add a hook; a direct call would import that module during
// startup.
void attach(nb::module_&) {
  manager_and_clients();
  factory();
  configuration();
  guardrail();
  language_model();
  // Modules built on first import are annotated as they are built.
  host::after_lazy_build("vorn_memory.knowledge.orchestration.orchestrator", orchestrator);
  host::after_lazy_build("vorn_memory.memory_maintenance.settings", maintenance_settings);
  host::after_lazy_build("vorn_memory.memory_maintenance.job", maintenance_job);
  host::after_lazy_build("vorn_memory.memory_maintenance.retention", retention_job);
  host::after_lazy_build("vorn_memory.dedupe.semantic.job", dedupe_job);
  host::after_lazy_build("vorn_memory.memory_maintenance.store.factory", store_factory);
  host::after_lazy_build("vorn_memory.chat_history_manager", chat_history);
}

}  // namespace vorn_memory::public_types
