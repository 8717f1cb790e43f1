#include "vorn_memory/builder/memory_manager/sections.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::builder::memory_manager::sections {

namespace {

using detail::arg;
using detail::kwonly;
using detail::opt;
using detail::varkw;

constexpr const char* kEmInvokerRequired = "em_invoker must be provided";
constexpr const char* kModelNoLongerSupported =
    "`embedding.register(..., model=...)` is no longer supported. Configure the model on the EM "
    "invoker itself, then pass that invoker to `embedding.register(em_invoker, embedding_dims=..., "
    "invoke_kwargs=...)`.";

[[noreturn]] void raise_error(PyObject* type, const std::string& msg) {
  host::raise(nb::borrow<nb::object>(type)(msg));
}

nb::object root(nb::handle self) { return self.attr("_root_builder"); }

// A new mapping of the argument's entries; None and empty mappings give {}.
nb::dict entries_or_empty(nb::handle h) {
  if (h.is_none() || !host::truthy(h)) return nb::dict();
  return shared::dict_of(h);
}

nb::list list_of(nb::handle h) {
  PyObject* r = PySequence_List(h.ptr());
  if (!r) throw nb::python_error();
  return nb::steal<nb::list>(r);
}

nb::object defaults(const char* field) {
  return host::import_attr(shared::kModule, "DEFAULTS").attr(field);
}

nb::object set_provider_config(nb::handle self, const char* section, nb::handle provider,
                               nb::handle options) {
  return root(self).attr("set_provider_config")(section, provider, options);
}

using detail::ClassBuilder;

// A class whose only state is the attributes it names in __slots__.
ClassBuilder slotted(const char* name, std::initializer_list<const char*> slots) {
  ClassBuilder c(name, kModule);
  c.slots(slots);
  return c;
}

void root_builder_init(ClassBuilder& spec) {
  spec.method(
      "__init__", {arg("self"), arg("root_builder")},
      [](host::Args& a) -> nb::object {
        a[0].attr("_root_builder") = a[1];
        return nb::none();
      },
      "Keep the root builder through which every write goes.");
}

nb::object root_builder_protocol() {
  nb::object protocol = host::import_attr("typing", "Protocol");
  nb::dict ns;
  auto stub = [&](const char* name, std::vector<const char*> params) {
    std::vector<host::Param> ps = {arg("self")};
    for (const char* p : params) ps.push_back(arg(p));
    ns[name] = host::make_function(
        {name, std::string("RootBuilderProtocol.") + name, kModule, "", std::move(ps)},
        [](host::Args&) -> nb::object { return nb::none(); });
  };
  stub("set_provider_config", {"section", "provider", "config"});
  stub("merge_backend_option", {"key", "value"});
  stub("set_backend_option", {"key", "value"});
  return host::make_class("RootBuilderProtocol", nb::make_tuple(protocol), ns, kModule,
                          nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(protocol.ptr()))));
}

// ----- store, embedding, language model --------------------------------------------------------

nb::object store_builder() {
  ClassBuilder c = slotted("MemoryManagerStoreBuilder", {"_root_builder"});
  root_builder_init(c);
  c.method(
      "elasticsearch",
      {arg("self"), kwonly("host"), kwonly("port"), kwonly("collection_name"),
       kwonly("embedding_model_dims"), kwonly("user", nb::none()), kwonly("password", nb::none()),
       kwonly("auto_create_index", defaults("elasticsearch_auto_create_index")),
       kwonly("use_ssl", defaults("elasticsearch_use_ssl")),
       kwonly("verify_certs", defaults("elasticsearch_verify_certs"))},
      [](host::Args& a) -> nb::object {
        nb::dict o;
        o["host"] = a[1];
        o["port"] = a[2];
        o["collection_name"] = a[3];
        o["embedding_model_dims"] = a[4];
        o["auto_create_index"] = a[7];
        o["use_ssl"] = a[8];
        o["verify_certs"] = a[9];
        if (!a[5].is_none()) o["user"] = a[5];
        if (!a[6].is_none()) o["password"] = a[6];
        return set_provider_config(a[0], "memory_store", nb::str("elasticsearch"), o);
      },
      "Write an Elasticsearch memory store section.");
  c.method(
      "register", {arg("self"), arg("provider"), opt("config", nb::none())},
      [](host::Args& a) -> nb::object {
        nb::str provider = shared::normalize_provider_name(a[1], nb::str("memory store"));
        return set_provider_config(a[0], "memory_store", provider, entries_or_empty(a[2]));
      },
      "Write a memory store section of any provider.");
  return c.build();
}

nb::object embedding_builder() {
  ClassBuilder c = slotted("MemoryManagerEmbeddingBuilder", {"_root_builder"});
  root_builder_init(c);
  c.method(
      "openai",
      {arg("self"), kwonly("model", defaults("openai_embedder_model")),
       kwonly("api_key", nb::none())},
      [](host::Args& a) -> nb::object {
        nb::dict o;
        o["model"] = a[1];
        if (!a[2].is_none()) o["api_key"] = a[2];
        return set_provider_config(a[0], "embedding", nb::str("openai"), o);
      },
      "Write an embedding section served by the engine's OpenAI embedder.");
  c.method(
      "register",
      {arg("self"), arg("em_invoker"), kwonly("embedding_dims", nb::none()),
       kwonly("invoke_kwargs", nb::none()), varkw("kwargs")},
      [](host::Args& a) -> nb::object {
        if (a[1].is_none()) raise_error(PyExc_ValueError, kEmInvokerRequired);
        a[0].attr("_validate_register_kwargs")(a[4]);
        nb::dict o;
        o["em_invoker"] = a[1];
        if (!a[2].is_none()) o["embedding_dims"] = a[2];
        nb::dict kwargs = entries_or_empty(a[3]);
        if (nb::len(kwargs) > 0) o["invoke_kwargs"] = kwargs;
        return set_provider_config(a[0], "embedding", nb::str("vorn_inference"), o);
      },
      "Write an embedding section over an embedding invoker.");
  c.method(
      "_validate_register_kwargs", {arg("self"), arg("register_kwargs")},
      [](host::Args& a) -> nb::object {
        nb::handle extra = a[1];
        if (nb::len(extra) == 0) return nb::none();
        if (PySequence_Contains(extra.ptr(), nb::str("model").ptr()) == 1) {
          raise_error(PyExc_TypeError, kModelNoLongerSupported);
        }
        std::vector<std::string> names;
        for (nb::handle k : extra) names.push_back(nb::cast<std::string>(nb::str(k)));
        std::sort(names.begin(), names.end());
        std::string joined;
        for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
        raise_error(PyExc_TypeError,
                    "Unexpected keyword argument(s) for `embedding.register`: " + joined +
                        ". Supported keywords are: `embedding_dims`, `invoke_kwargs`.");
      },
      "Refuse keyword arguments that register does not take.");
  return c.build();
}

nb::object llm_builder() {
  ClassBuilder c = slotted("MemoryManagerLLMBuilder", {"_root_builder"});
  root_builder_init(c);
  c.method(
      "register",
      {arg("self"), arg("lm_invoker"), kwonly("model", nb::none()),
       kwonly("temperature", nb::float_(0.1)), kwonly("invoke_kwargs", nb::none())},
      [](host::Args& a) -> nb::object {
        if (a[1].is_none()) raise_error(PyExc_ValueError, _LM_INVOKER_REQUIRED_ERROR);
        nb::dict o;
        o["lm_invoker"] = a[1];
        o["temperature"] = a[3];
        if (!a[2].is_none()) o["model"] = a[2];
        nb::dict kwargs = entries_or_empty(a[4]);
        if (nb::len(kwargs) > 0) o["invoke_kwargs"] = kwargs;
        return a[0].attr("_set_llm_config")(o);
      },
      "Write a language-model section over a language-model invoker.");
  c.method(
      "register_component", {arg("self"), arg("lm_component")},
      [](host::Args& a) -> nb::object {
        a[0].attr("_validate_lm_component_registration")(a[1]);
        nb::dict o;
        o["lm_component"] = a[1];
        return a[0].attr("_set_llm_config")(o);
      },
      "Write a language-model section over a pipeline component.");
  c.method(
      "_set_llm_config", {arg("self"), arg("config")},
      [](host::Args& a) -> nb::object {
        return set_provider_config(a[0], "llm", nb::str("vorn_inference"), a[1]);
      },
      "Write the language-model section's options.");
  c.method(
      "_validate_lm_component_registration", {arg("self"), arg("lm_component")},
      [](host::Args& a) -> nb::object {
        host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_component_runner",
                          "validate_lm_component")(a[1]);
        return nb::none();
      },
      "Check a component before it is written.");
  return c.build();
}

// ----- reranker and guardrail ------------------------------------------------------------------

nb::object reranker_builder() {
  ClassBuilder c = slotted("MemoryManagerRerankerBuilder", {"_root_builder"});
  root_builder_init(c);
  c.method(
      "llm_reranker",
      {arg("self"), kwonly("llm_provider", nb::str("openai")), kwonly("model", nb::none()),
       kwonly("api_key", nb::none()), kwonly("top_k", nb::none()),
       kwonly("temperature", nb::float_(0.0)), kwonly("max_tokens", nb::int_(100)),
       kwonly("scoring_prompt", nb::none()), kwonly("llm_config", nb::none())},
      [](host::Args& a) -> nb::object {
        nb::str provider = shared::normalize_provider_name(a[1], nb::str("reranker LLM"));
        nb::object model = a[2], api_key = a[3], top_k = a[4], temperature = a[5],
                   max_tokens = a[6], scoring_prompt = a[7];
        nb::dict nested = entries_or_empty(a[8]);
        nested["temperature"] = temperature;
        nested["max_tokens"] = max_tokens;
        if (!model.is_none()) nested["model"] = model;
        if (!api_key.is_none()) nested["api_key"] = api_key;
        nb::dict llm;
        llm["provider"] = provider;
        llm["config"] = nested;
        nb::dict o;
        o["llm"] = llm;
        o["temperature"] = temperature;
        o["max_tokens"] = max_tokens;
        if (!model.is_none()) o["model"] = model;
        if (!api_key.is_none()) o["api_key"] = api_key;
        if (!top_k.is_none()) o["top_k"] = top_k;
        if (!scoring_prompt.is_none()) o["scoring_prompt"] = scoring_prompt;
        return set_provider_config(a[0], "reranker", nb::str("llm_reranker"), o);
      },
      "Write a language-model reranker section, passed on to the engine.");
  c.method(
      "register", {arg("self"), arg("provider"), opt("config", nb::none())},
      [](host::Args& a) -> nb::object {
        nb::str provider = shared::normalize_provider_name(a[1], nb::str("reranker"));
        return set_provider_config(a[0], "reranker", provider, entries_or_empty(a[2]));
      },
      "Write a reranker section of any provider.");
  c.method(
      "similarity_based",
      {arg("self"), arg("em_invoker"), kwonly("top_k", nb::none()),
       kwonly("invoke_kwargs", nb::none())},
      [](host::Args& a) -> nb::object {
        if (a[1].is_none()) raise_error(PyExc_ValueError, kEmInvokerRequired);
        nb::dict o;
        o["em_invoker"] = a[1];
        if (!a[2].is_none()) {
          // A count below 1 would keep nothing, or all but a few results.
          if (PyLong_Check(a[2].ptr()) && a[2] < nb::int_(1))
            raise_error(PyExc_ValueError, "retrieval similarity reranker top_k must be at least 1");
          o["top_k"] = a[2];
        }
        // Unlike the other builders, an empty mapping is written as given.
        if (!a[3].is_none()) o["invoke_kwargs"] = shared::dict_of(a[3]);
        return set_provider_config(a[0], "reranker", nb::str("vorn_retrieval_similarity"), o);
      },
      "Write the local embedding-similarity reranker section.");
  return c.build();
}

nb::object guardrail_builder() {
  ClassBuilder c = slotted("MemoryManagerGuardrailBuilder", {"_root_builder"});
  root_builder_init(c);
  c.method(
      "phrase_matcher",
      {arg("self"), kwonly("banned_phrases", nb::none()), kwonly("model_name", nb::none())},
      [](host::Args& a) -> nb::object {
        nb::dict options;
        nb::list phrases = shared::normalize_guardrail_phrase_list(a[1]);
        if (nb::len(phrases) > 0) options["banned_phrases"] = phrases;
        if (!a[2].is_none()) {
          nb::object name = a[2].attr("strip")();
          if (!host::truthy(name))
            raise_error(PyExc_ValueError, "model_name must be a non-empty string");
          options["model_name"] = name;
        }
        nb::dict value;
        value["provider"] = "vorn_guardrail_phrase_matcher";
        value["config"] = options;
        return root(a[0]).attr("set_backend_option")("memory_input_guardrail", value);
      },
      "Write the phrase-matcher memory input guardrail option.");
  return c.build();
}

// ----- knowledge graph -------------------------------------------------------------------------

nb::object merge_knowledge_graph(nb::handle root_builder, nb::handle partial) {
  return root_builder.attr("merge_backend_option")("knowledge_graph", partial);
}

nb::object text_to_graph_builder() {
  ClassBuilder c = slotted("MemoryManagerKnowledgeGraphTextToGraphBuilder", {"_root_builder"});
  root_builder_init(c);
  c.method(
      "register",
      {arg("self"), arg("lm_invoker"), kwonly("model_id", nb::none()),
       kwonly("credentials", nb::none()), kwonly("config", nb::none()),
       kwonly("allowed_nodes", nb::none()), kwonly("allowed_relationships", nb::none()),
       kwonly("strict_mode", defaults("knowledge_graph_strict_mode")),
       kwonly("use_structured_output", defaults("knowledge_graph_use_structured_output"))},
      [](host::Args& a) -> nb::object {
        if (a[1].is_none()) raise_error(PyExc_ValueError, _LM_INVOKER_REQUIRED_ERROR);
        nb::dict p;
        p["lm_invoker"] = a[1];
        p["strict_mode"] = a[7];
        p["use_structured_output"] = a[8];
        if (!a[2].is_none()) p["model_id"] = a[2];
        if (!a[3].is_none()) p["credentials"] = a[3];
        if (!a[4].is_none()) p["config"] = shared::dict_of(a[4]);
        if (!a[5].is_none()) p["allowed_nodes"] = list_of(a[5]);
        if (!a[6].is_none()) p["allowed_relationships"] = list_of(a[6]);
        nb::dict partial;
        partial["text_to_graph"] = p;
        return a[0].attr("_merge_knowledge_graph_payload")(partial);
      },
      "Write the text-to-graph options over a language-model invoker.");
  c.method(
      "openai",
      {arg("self"), kwonly("model_id"), kwonly("api_key", nb::none()),
       kwonly("base_url", nb::none()), kwonly("allowed_nodes", nb::none()),
       kwonly("allowed_relationships", nb::none()),
       kwonly("strict_mode", defaults("knowledge_graph_strict_mode")),
       kwonly("use_structured_output", defaults("knowledge_graph_use_structured_output"))},
      [](host::Args& a) -> nb::object {
        nb::dict kwargs;
        kwargs["model_name"] = a[1];
        if (!a[2].is_none()) kwargs["api_key"] = a[2];
        if (!a[3].is_none()) kwargs["base_url"] = a[3];
        nb::object cls =
            host::import_attr("vorn_inference.lm_invoker.openai_lm_invoker", "OpenAILMInvoker");
        nb::dict p;
        p["lm_invoker"] = shared::call_kw(cls, nb::tuple(), kwargs);
        p["strict_mode"] = a[6];
        p["use_structured_output"] = a[7];
        if (!a[4].is_none()) p["allowed_nodes"] = list_of(a[4]);
        if (!a[5].is_none()) p["allowed_relationships"] = list_of(a[5]);
        nb::dict partial;
        partial["text_to_graph"] = p;
        return a[0].attr("_merge_knowledge_graph_payload")(partial);
      },
      "Write the text-to-graph options over a new OpenAI language-model invoker.");
  c.method(
      "_merge_knowledge_graph_payload", {arg("self"), arg("payload")},
      [](host::Args& a) -> nb::object { return merge_knowledge_graph(root(a[0]), a[1]); },
      "Merge a partial knowledge-graph payload into the option.");
  return c.build();
}

nb::object data_store_builder() {
  ClassBuilder c = slotted("MemoryManagerKnowledgeGraphDataStoreBuilder", {"_root_builder"});
  root_builder_init(c);
  c.method(
      "neo4j",
      {arg("self"), kwonly("uri"), kwonly("user"), kwonly("password"),
       kwonly("max_connection_pool_size",
              defaults("knowledge_graph_neo4j_max_connection_pool_size"))},
      [](host::Args& a) -> nb::object {
        nb::dict cfg;
        cfg["uri"] = a[1];
        cfg["user"] = a[2];
        cfg["password"] = a[3];
        cfg["max_connection_pool_size"] = a[4];
        nb::dict store;
        store["provider"] = "neo4j";
        store["config"] = cfg;
        nb::dict partial;
        partial["graph_data_store"] = store;
        return merge_knowledge_graph(root(a[0]), partial);
      },
      "Write the Neo4j graph data store settings.");
  return c.build();
}

nb::object knowledge_graph_builder() {
  ClassBuilder c =
      slotted("MemoryManagerKnowledgeGraphBuilder", {"text_to_graph", "graph_data_store"});
  c.method(
      "__init__", {arg("self"), arg("root_builder")},
      [](host::Args& a) -> nb::object {
        a[0].attr("text_to_graph") =
            host::import_attr(kModule, "MemoryManagerKnowledgeGraphTextToGraphBuilder")(a[1]);
        a[0].attr("graph_data_store") =
            host::import_attr(kModule, "MemoryManagerKnowledgeGraphDataStoreBuilder")(a[1]);
        return nb::none();
      },
      "Create the text-to-graph and graph data store builders.");
  c.method(
      "enable", {arg("self"), kwonly("lm_invoker"), kwonly("graph_store")},
      [](host::Args& a) -> nb::object {
        nb::handle self = a[0], invoker = a[1], store = a[2];
        if (invoker.is_none()) raise_error(PyExc_ValueError, _LM_INVOKER_REQUIRED_ERROR);
        if (store.is_none()) raise_error(PyExc_ValueError, "graph_store must be provided");
        nb::object record_cls = host::import_attr(
            "vorn_memory.builder.memory_manager.knowledge_graph", "Neo4jGraphStoreConfig");
        if (!host::isinstance(store, record_cls)) {
          raise_error(PyExc_TypeError, "graph_store must be a Neo4jGraphStoreConfig instance");
        }
        nb::dict kwargs;
        kwargs["strict_mode"] = defaults("knowledge_graph_strict_mode");
        kwargs["use_structured_output"] = defaults("knowledge_graph_use_structured_output");
        shared::call_kw(self.attr("text_to_graph").attr("register"), nb::make_tuple(invoker),
                        kwargs);
        return shared::call_kw(self.attr("graph_data_store").attr("neo4j"), nb::tuple(),
                               store.attr("to_config_dict")());
      },
      "Turn the knowledge graph on with an invoker and Neo4j settings.");
  return c.build();
}

}  // namespace

void bind(nb::module_& m) {
  m.attr("_LM_INVOKER_REQUIRED_ERROR") = _LM_INVOKER_REQUIRED_ERROR;
  m.attr("RootBuilderProtocol") = root_builder_protocol();
  m.attr("MemoryManagerStoreBuilder") = store_builder();
  m.attr("MemoryManagerEmbeddingBuilder") = embedding_builder();
  m.attr("MemoryManagerLLMBuilder") = llm_builder();
  m.attr("MemoryManagerRerankerBuilder") = reranker_builder();
  m.attr("MemoryManagerGuardrailBuilder") = guardrail_builder();
  m.attr("MemoryManagerKnowledgeGraphTextToGraphBuilder") = text_to_graph_builder();
  m.attr("MemoryManagerKnowledgeGraphDataStoreBuilder") = data_store_builder();
  m.attr("MemoryManagerKnowledgeGraphBuilder") = knowledge_graph_builder();
  nb::list all;
  for (const char* name : {"MemoryManagerEmbeddingBuilder", "MemoryManagerKnowledgeGraphBuilder",
                           "MemoryManagerKnowledgeGraphDataStoreBuilder", "MemoryManagerLLMBuilder",
                           "MemoryManagerRerankerBuilder", "MemoryManagerStoreBuilder"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::builder::memory_manager::sections
