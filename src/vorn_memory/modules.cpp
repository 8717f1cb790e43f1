/*
 * Builds the package's module tree by pairing each dotted Python name with the C++ function that
 * fills it. Names bound through `bind_module` are filled on the spot, while lazily registered ones
 * keep their bind function waiting until that name is first imported. Control runs straight down
 * `bind_all`, and the order of the eager lines matters, because a bind function may read names
 * that earlier lines published. The root's own public names come last, since they are imported
 * from the modules bound before them.
 */
#include "vorn_memory/modules.hpp"

#include "host/host.hpp"
#include "vorn_memory/backends/base.hpp"
#include "vorn_memory/backends/mem0/adapter.hpp"
#include "vorn_memory/backends/mem0/config_compiler.hpp"
#include "vorn_memory/backends/mem0/defaults.hpp"
#include "vorn_memory/backends/package.hpp"
#include "vorn_memory/backends/resolver.hpp"
#include "vorn_memory/builder/build_memory_client.hpp"
#include "vorn_memory/builder/default_resolver.hpp"
#include "vorn_memory/builder/memory_manager/config.hpp"
#include "vorn_memory/builder/memory_manager/knowledge_graph.hpp"
#include "vorn_memory/builder/memory_manager/package.hpp"
#include "vorn_memory/builder/memory_manager/sections.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/chat_history_manager/package.hpp"
#include "vorn_memory/clients/constants.hpp"
#include "vorn_memory/clients/mem0/core/mem0_add_important_policy.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/core/mem0_chunk_creator.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_builder.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_enhancer.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_strategy.hpp"
#include "vorn_memory/clients/mem0/core/mem0_message_mapper.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/clients/mem0/core/mem0_schema.hpp"
#include "vorn_memory/clients/mem0/core/package.hpp"
#include "vorn_memory/clients/mem0/errors.hpp"
#include "vorn_memory/clients/mem0/http/mem0_client.hpp"
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
#include "vorn_memory/clients/mem0/http/package.hpp"
#include "vorn_memory/clients/mem0/package.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/mem0_sdk_client.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/config.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_component_runner.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/embedding.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/embedding_normalizer.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/mem0_sdk_vorn_inference.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/runtime.hpp"
#include "vorn_memory/clients/memory_client.hpp"
#include "vorn_memory/clients/package.hpp"
#include "vorn_memory/clients/retrieval_reranker.hpp"
#include "vorn_memory/clients/utils.hpp"
#include "vorn_memory/dedupe/package.hpp"
#include "vorn_memory/dedupe/semantic/helpers.hpp"
#include "vorn_memory/dedupe/semantic/job.hpp"
#include "vorn_memory/dedupe/semantic/models.hpp"
#include "vorn_memory/dedupe/semantic/strategy.hpp"
#include "vorn_memory/detail/elasticsearch/own_calls.hpp"
#include "vorn_memory/enums.hpp"
#include "vorn_memory/errors.hpp"
#include "vorn_memory/guardrails/memory_input_guardrail.hpp"
#include "vorn_memory/guardrails/package.hpp"
#include "vorn_memory/knowledge/builders/default_builder.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/contracts/base.hpp"
#include "vorn_memory/knowledge/contracts/package.hpp"
#include "vorn_memory/knowledge/extractors/contribution_factory.hpp"
#include "vorn_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "vorn_memory/knowledge/extractors/vorn_misc_text_to_graph_extractor.hpp"
#include "vorn_memory/knowledge/models/package.hpp"
#include "vorn_memory/knowledge/models/schema.hpp"
#include "vorn_memory/knowledge/orchestration/orchestrator/orchestrator.hpp"
#include "vorn_memory/knowledge/retrieval/hybrid_retrieval.hpp"
#include "vorn_memory/knowledge/runtime_cleanup.hpp"
#include "vorn_memory/knowledge/runtime_cleanup.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/graph_data_store_knowledge_client.hpp"
#include "vorn_memory/llm/memory_component.hpp"
#include "vorn_memory/llm/package.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"
#include "vorn_memory/memory_maintenance/job.hpp"
#include "vorn_memory/memory_maintenance/mutation.hpp"
#include "vorn_memory/memory_maintenance/package.hpp"
#include "vorn_memory/memory_maintenance/retention.hpp"
#include "vorn_memory/memory_maintenance/retention_utils.hpp"
#include "vorn_memory/memory_maintenance/runtime/runtime.hpp"
#include "vorn_memory/memory_maintenance/scheduler.hpp"
#include "vorn_memory/memory_maintenance/settings.hpp"
#include "vorn_memory/memory_maintenance/sqlite_history.hpp"
#include "vorn_memory/memory_maintenance/store/elasticsearch/elasticsearch.hpp"
#include "vorn_memory/memory_maintenance/store/factory.hpp"
#include "vorn_memory/memory_maintenance/store/identity.hpp"
#include "vorn_memory/memory_maintenance/store/scanner.hpp"
#include "vorn_memory/memory_manager.hpp"
#include "vorn_memory/package.hpp"
#include "vorn_memory/prompts/prompts.hpp"
#include "vorn_memory/schema.hpp"
#include "vorn_memory/utils/memory_partition.hpp"
#include "vorn_memory/utils/metadata.hpp"
#include "vorn_memory/utils/package.hpp"
#include "vorn_memory/utils/retrieval.hpp"

namespace vorn_memory {

namespace {

// Runs `bind` to completion before the next entry starts, so its names are ready for every later
// line. Nothing here catches exceptions: a bind function that throws ends `bind_all`, and the
// entries after it are not bound.
template <typename Bind>
void bind_module(nb::module_& root, const char* dotted, Bind bind) {
  // The full dotted path is passed, root name included, and not a path relative to `root`.
  nb::module_ m = host::submodule(root, dotted);
  // A name listed twice has its bind function run twice, as happens for
  // `vorn_memory.clients.mem0`, so such a function must tolerate a second run.
  bind(m);
}

// Built when first imported (see host::register_lazy): nothing that `import vorn_memory` or a
// manager without a knowledge graph needs at bind time.
template <typename Bind>
void lazy_module(nb::module_& root, const char* dotted, Bind bind) {
  // `bind` is handed over without being called here. Later eager lines therefore cannot count on
  // this module's names, and importing it from an eager bind function would defeat the delay.
  host::register_lazy(root, dotted, bind);
}

}  // namespace

// Called by the extension's entry point after `__path__` is set on the root and before
// `public_types::attach`. That later step imports several of the eager modules by name and hooks
// some of the lazy ones, so moving an entry between the two kinds affects it as well as this
// function.
void bind_all(nb::module_& root) {
  // The maintenance store's own client calls log as the library's engine builds do.
  detail::elasticsearch::set_own_calls_hold(
      &clients::mem0::sdk::mem0_sdk_patches::hold_own_engine_build);

  // Core model, client contract and shared helpers.
  bind_module(root, "vorn_memory.enums", enums::bind);
  // Stays eager because the package root re-exports its exception classes from here while
  // `package::bind` runs.
  bind_module(root, "vorn_memory.errors", errors::bind);
  // Runs `bind_doc` and not the full `bind`, so the package exists before its `errors` child is
  // bound. The full `bind` is registered lazily near the end of this function.
  bind_module(root, "vorn_memory.memory_maintenance", memory_maintenance::package::bind_doc);
  // The one maintenance submodule bound eagerly: the package root imports
  // `MemoryMaintenanceLeaseLostError` from it during import, which a lazy entry would turn into a
  // build at that moment.
  bind_module(root, "vorn_memory.memory_maintenance.errors", memory_maintenance::errors::bind);
  bind_module(root, "vorn_memory.schema", schema::bind);
  // The doubled name is intended: the outer `prompts` is the package and the inner one the module.
  // Only the inner one has a bind function here.
  bind_module(root, "vorn_memory.prompts.prompts", prompts::prompts::bind);
  bind_module(root, "vorn_memory.clients.constants", clients::constants::bind);
  // Bound between its children: `constants` is already filled at this point, while `utils` and
  // `memory_client` follow.
  bind_module(root, "vorn_memory.clients", clients::package::bind);
  bind_module(root, "vorn_memory.clients.utils", clients::utils::bind);
  // `BaseMemoryClient` comes from here. Both the package root and `public_types` import it during
  // startup, so this entry cannot become lazy without being built at once anyway.
  bind_module(root, "vorn_memory.clients.memory_client", clients::memory_client::bind);
  bind_module(root, "vorn_memory.utils", utils::package::bind);
  bind_module(root, "vorn_memory.utils.memory_partition", utils::memory_partition::bind);
  bind_module(root, "vorn_memory.utils.metadata", utils::metadata::bind);

  // Configuration model and builders.
  bind_module(root, "vorn_memory.backends.mem0.defaults", backends::mem0::defaults::bind);
  // Placed ahead of the other SDK modules so that its names are already published when the builder
  // modules after it are bound.
  bind_module(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_component_runner",
              clients::mem0::sdk::mem0_sdk_vorn_component_runner::bind);
  bind_module(root, "vorn_memory.builder.default_resolver", builder::default_resolver::bind);
  // The memory manager builder is bound from the inside out: `shared`, `knowledge_graph`,
  // `sections`, `config`, and then the package that contains them. Each step can use what the
  // earlier ones published.
  bind_module(root, "vorn_memory.builder.memory_manager.shared",
              builder::memory_manager::shared::bind);
  bind_module(root, "vorn_memory.builder.memory_manager.knowledge_graph",
              builder::memory_manager::knowledge_graph::bind);
  // `public_types` imports the section builder classes from this module by name to annotate them,
  // so a renamed module or class must be changed there too.
  bind_module(root, "vorn_memory.builder.memory_manager.sections",
              builder::memory_manager::sections::bind);
  bind_module(root, "vorn_memory.builder.memory_manager.config",
              builder::memory_manager::config::bind);
  // Follows its four submodules. The root takes `MemoryManagerConfig` and `Neo4jGraphStoreConfig`
  // from this package and not from the submodules, so both names have to be present on it once
  // this line has run.
  bind_module(root, "vorn_memory.builder.memory_manager", builder::memory_manager::package::bind);

  // Engine request and result shaping, importance policy, provider errors.
  namespace shaping = clients::mem0::core;
  // The three filter modules go in the order strategy, enhancer, builder, so the builder's bind
  // can rely on the names of the other two.
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_filter_strategy",
              shaping::mem0_filter_strategy::bind);
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_filter_enhancer",
              shaping::mem0_filter_enhancer::bind);
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_filter_builder",
              shaping::mem0_filter_builder::bind);
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_schema", shaping::mem0_schema::bind);
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_message_mapper",
              shaping::mem0_message_mapper::bind);
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_response_processor",
              shaping::mem0_response_processor::bind);
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_add_important_policy",
              shaping::mem0_add_important_policy::bind);
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_chunk_creator",
              shaping::mem0_chunk_creator::bind);
  // Sits directly under `vorn_memory.clients.mem0`, beside `core` and not in it, and is published
  // before the client modules that follow.
  bind_module(root, "vorn_memory.clients.mem0.errors", clients::mem0::errors::bind);

  // Engine base client and remote clients, then the engine-client packages.
  namespace engine_clients = clients::mem0;
  // Comes after all the shaping modules and the provider errors, and before both remote clients,
  // so that each side finds the names it may need.
  bind_module(root, "vorn_memory.clients.mem0.core.mem0_base_client",
              engine_clients::core::mem0_base_client::bind);
  bind_module(root, "vorn_memory.clients.mem0.http.mem0_self_hosted_client",
              engine_clients::http::mem0_self_hosted_client::bind);
  // The root exports `Mem0Client` from this module, and `public_types` annotates its constructor.
  bind_module(root, "vorn_memory.clients.mem0.http.mem0_client",
              engine_clients::http::mem0_client::bind);
  // Here the packages follow their children: `core` and `http` are bound once their modules are
  // filled, and the enclosing `mem0` package after both. The lazy entries further down use the
  // opposite order, parent first.
  bind_module(root, "vorn_memory.clients.mem0.core", engine_clients::core::package::bind);
  bind_module(root, "vorn_memory.clients.mem0.http", engine_clients::http::package::bind);
  // First of two runs of this bind function. At this point only the remote clients are bound; the
  // second run comes after the in-process SDK client has been bound.
  bind_module(root, "vorn_memory.clients.mem0", engine_clients::package::bind);

  // Retrieval reranking, retrieval-time bookkeeping and the memory input guardrail.
  bind_module(root, "vorn_memory.clients.retrieval_reranker", clients::retrieval_reranker::bind);
  bind_module(root, "vorn_memory.utils.retrieval", utils::retrieval::bind);
  // Must stay eager while `public_types` imports `MemoryInputGuardrail` and the guardrail
  // functions from it during startup.
  bind_module(root, "vorn_memory.guardrails.memory_input_guardrail",
              guardrails::memory_input_guardrail::bind);
  bind_module(root, "vorn_memory.guardrails", guardrails::package::bind);

  // Memory manager facade, backend resolution and client factory.
  bind_module(root, "vorn_memory.backends.base", backends::base::bind);
  bind_module(root, "vorn_memory.backends.mem0.config_compiler",
              backends::mem0::config_compiler::bind);
  bind_module(root, "vorn_memory.backends.mem0.adapter", backends::mem0::adapter::bind);
  // `backends::package` supplies two bind functions: `bind_mem0` for this nested package, and
  // `bind` for the outer `backends` package after the resolver is in place.
  bind_module(root, "vorn_memory.backends.mem0", backends::package::bind_mem0);
  bind_module(root, "vorn_memory.backends.resolver", backends::resolver::bind);
  bind_module(root, "vorn_memory.backends", backends::package::bind);
  // One header serves two Python names. `bind` fills this module, and `bind_package` on the next
  // line fills the enclosing `vorn_memory.builder` package, so the module has to come first.
  bind_module(root, "vorn_memory.builder.build_memory_client", builder::build_memory_client::bind);
  bind_module(root, "vorn_memory.builder", builder::build_memory_client::bind_package);
  // Bound after the configuration, guardrail, backend and client factory modules, so the facade
  // can draw on all of them. The root re-exports `MemoryManager` from here.
  bind_module(root, "vorn_memory.memory_manager", memory_manager::bind);

  // Elasticsearch vector store for the engine; the store module loads the client package, so it
  // is built when first imported (the engine imports it by its class path).
  bind_module(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete",
              clients::mem0::sdk::mem0_sdk_bulk_delete::bind);
  // The Python name is flat: this is a sibling of `mem0_sdk_elasticsearch` and not a child of it,
  // although the header lies in a folder of that name. Binding it eagerly therefore leaves the
  // store module unbuilt.
  bind_module(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch_config",
              clients::mem0::sdk::mem0_sdk_elasticsearch_config::bind);
  // The dotted name is part of a contract, since the engine finds the store by class path.
  // Renaming it means changing every configuration that carries that path.
  host::register_lazy(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch",
                      clients::mem0::sdk::mem0_sdk_elasticsearch::bind);

  // Inference adapters, memory language-model component and loop runtime.
  namespace sdk = clients::mem0::sdk;
  // Eager, unlike the three inference adapters registered below, so its names are already
  // published whenever one of them is built.
  bind_module(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_runtime",
              sdk::mem0_sdk_vorn_inference_runtime::bind);
  bind_module(root, "vorn_memory.llm.memory_component", llm::memory_component::bind);
  // The package follows its `memory_component` module. The root imports its four language-model
  // names from the package, while `public_types` goes to the module for the classes it annotates.
  bind_module(root, "vorn_memory.llm", llm::package::bind);
  // The engine's model and embedder adapters: the engine imports them by class path when it is
  // built, so they are built when first imported.
  lazy_module(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference",
              sdk::mem0_sdk_vorn_inference::bind);
  // Another flat name: the normalizer, the embedding adapter and the main inference module are
  // siblings, so importing one by path does not pass through another as its parent package.
  lazy_module(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding_normalizer",
              sdk::mem0_sdk_vorn_inference_embedding_normalizer::bind);
  lazy_module(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding",
              sdk::mem0_sdk_vorn_inference_embedding::bind);

  // Engine runtime patches: built on first import, because loading them loads the engine.
  host::register_lazy(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_patches",
                      clients::mem0::sdk::mem0_sdk_patches::bind);

  // Engine SDK client and bulk delete; the engine-client package then lists the in-process
  // client beside the remote ones.
  bind_module(root, "vorn_memory.clients.mem0.sdk.mem0_sdk_client", sdk::mem0_sdk_client::bind);
  // Uses `bind_package` from the SDK client's header. It comes after the eagerly bound SDK
  // modules, while the lazy ones, such as the patches, may still be unbuilt when it runs, so it
  // cannot assume their names.
  bind_module(root, "vorn_memory.clients.mem0.sdk", sdk::mem0_sdk_client::bind_package);
  bind_module(root, "vorn_memory.clients.mem0", engine_clients::package::bind);

  // Chat history manager: built on first import only.
  chat_history_manager::package::register_lazy(root);

  // Knowledge graph, semantic deduplication and the maintenance jobs: built when first imported,
  // each package before its children. The Elasticsearch maintenance store reaches the client
  // package when built.
  namespace maintenance = memory_maintenance;
  namespace kg = knowledge;
  // From here on the entries only register. No bind function in this block runs during `bind_all`,
  // so errors inside one surface at the first import of its module and not when the package is
  // imported.
  lazy_module(root, "vorn_memory.dedupe", dedupe::package::bind);
  lazy_module(root, "vorn_memory.dedupe.semantic", dedupe::package::bind_semantic);
  lazy_module(root, "vorn_memory.dedupe.semantic.helpers", dedupe::semantic::helpers::bind);
  lazy_module(root, "vorn_memory.dedupe.semantic.job", dedupe::semantic::job::bind);
  lazy_module(root, "vorn_memory.dedupe.semantic.models", dedupe::semantic::models::bind);
  lazy_module(root, "vorn_memory.dedupe.semantic.strategy", dedupe::semantic::strategy::bind);
  // The bind function for the `knowledge` package itself lives with the contracts package, under
  // the name `bind_knowledge`.
  lazy_module(root, "vorn_memory.knowledge", knowledge::contracts::package::bind_knowledge);
  // A pattern repeated below for extractors, orchestration, retrieval and stores: one namespace
  // offers `bind_package` for the package and `bind` for a module inside it. Swapping the two
  // would fill the wrong Python name.
  lazy_module(root, "vorn_memory.knowledge.builders", kg::builders::default_builder::bind_package);
  lazy_module(root, "vorn_memory.knowledge.builders.default_builder",
              kg::builders::default_builder::bind);
  lazy_module(root, "vorn_memory.knowledge.constants", knowledge::constants::bind);
  lazy_module(root, "vorn_memory.knowledge.contracts", knowledge::contracts::package::bind);
  lazy_module(root, "vorn_memory.knowledge.contracts.base", knowledge::contracts::base::bind);
  lazy_module(root, "vorn_memory.knowledge.extractors",
              knowledge::extractors::contribution_factory::bind_package);
  lazy_module(root, "vorn_memory.knowledge.extractors.contribution_factory",
              knowledge::extractors::contribution_factory::bind);
  lazy_module(root, "vorn_memory.knowledge.extractors.text_to_graph_seed_resolver",
              knowledge::extractors::text_to_graph_seed_resolver::bind);
  lazy_module(root, "vorn_memory.knowledge.extractors.vorn_misc_text_to_graph_extractor",
              knowledge::extractors::vorn_misc_text_to_graph_extractor::bind);
  lazy_module(root, "vorn_memory.knowledge.models", knowledge::models::package::bind);
  lazy_module(root, "vorn_memory.knowledge.models.schema", knowledge::models::schema::bind);
  lazy_module(root, "vorn_memory.knowledge.orchestration",
              kg::orchestration::orchestrator::bind_package);
  // `public_types` attaches its annotations to this module through a hook keyed by the same dotted
  // string. If the name changes here but not there, the two no longer refer to the same module.
  lazy_module(root, "vorn_memory.knowledge.orchestration.orchestrator",
              kg::orchestration::orchestrator::bind);
  lazy_module(root, "vorn_memory.knowledge.retrieval",
              kg::retrieval::hybrid_retrieval::bind_package);
  lazy_module(root, "vorn_memory.knowledge.retrieval.hybrid_retrieval",
              kg::retrieval::hybrid_retrieval::bind);
  lazy_module(root, "vorn_memory.knowledge.runtime_cleanup", knowledge::runtime_cleanup::bind);
  lazy_module(root, "vorn_memory.knowledge.stores",
              knowledge::stores::graph_data_store_knowledge_client::bind_package);
  lazy_module(root, "vorn_memory.knowledge.stores.graph_data_store_knowledge_client",
              knowledge::stores::graph_data_store_knowledge_client::bind);
  // Second entry for this name. `bind_doc` has already run on it near the top, and this one leaves
  // the full `bind` for the lazy build.
  lazy_module(root, "vorn_memory.memory_maintenance", maintenance::package::bind);
  // The job, retention, settings and store factory modules each have an annotation hook in
  // `public_types`, keyed by the exact name given here.
  lazy_module(root, "vorn_memory.memory_maintenance.job", maintenance::job::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.mutation", maintenance::mutation::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.retention", maintenance::retention::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.retention_utils",
              maintenance::retention_utils::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.runtime", maintenance::runtime::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.scheduler", maintenance::scheduler::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.settings", maintenance::settings::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.sqlite_history",
              maintenance::sqlite_history::bind);
  // The four `store` modules are registered under their full paths, and no entry here gives
  // `vorn_memory.memory_maintenance.store` a bind function of its own.
  lazy_module(root, "vorn_memory.memory_maintenance.store.elasticsearch",
              memory_maintenance::store::elasticsearch::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.store.factory",
              memory_maintenance::store::factory::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.store.identity",
              memory_maintenance::store::identity::bind);
  lazy_module(root, "vorn_memory.memory_maintenance.store.scanner",
              maintenance::store::scanner::bind);

  // Last: the package root re-exports from every module above.
  package::bind(root);
}

}  // namespace vorn_memory
