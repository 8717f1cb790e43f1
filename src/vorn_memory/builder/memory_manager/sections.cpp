/*
 * Builds the Python classes behind the root builder's section attributes. A method here checks its
 * arguments, gathers them in a new mapping and passes that to the root builder, which copies and
 * stores it; no settings are kept in the section builders themselves. Store, embedding, language
 * model and reranker become provider sections that are replaced whole, the guardrail becomes a
 * backend option that is replaced, and the knowledge graph becomes one that is merged. The writing
 * methods return what the root returns, which for MemoryManagerConfigBuilder is the root itself,
 * so a chain goes on from the root and not from the section.
 */
#include "vorn_memory/builder/memory_manager/sections.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/named_args.hpp"
#include "vorn_memory/detail/rules.hpp"

namespace vorn_memory::builder::memory_manager::sections {

namespace {

using detail::arg;
using detail::kwonly;
using detail::opt;
using detail::varkw;

// Shared by embedding.register and reranker.similarity_based, so both refuse a missing invoker
// with the same words.
constexpr const char* kEmInvokerRequired = "em_invoker must be provided";
constexpr const char* kModelNoLongerSupported =
    "`embedding.register(..., model=...)` is no longer supported. Configure the model on the EM "
    "invoker itself, then pass that invoker to `embedding.register(em_invoker, embedding_dims=..., "
    "invoke_kwargs=...)`.";

nb::object root(nb::handle self) { return self.attr("_root_builder"); }

namespace rules = detail::rules;
// Settings are checked where they are written, by the same rules the built configuration is
// checked by, so a value no request can use is refused at the line that gave it.
constexpr const char* kConfigure = "memory.configure";

// A new mapping of the argument's entries; None and empty mappings give {}.
nb::dict entries_or_empty(nb::handle h) {
  // The truth test comes first, so a falsy value of any type gives {} without reaching dict_of.
  if (h.is_none() || !host::truthy(h)) return nb::dict();
  return shared::dict_of(h);
}

nb::list list_of(nb::handle h) {
  // Takes any iterable, so a tuple or a set of node names also ends as a list. The call returns a
  // new reference, which steal takes over; a null result means a Python error is already set, and
  // python_error carries it on.
  PyObject* r = PySequence_List(h.ptr());
  if (!r) throw nb::python_error();
  return nb::steal<nb::list>(r);
}

// In a method signature this runs once, while the class is being made, so the default is fixed
// from then on. Inside a method body, as in enable(), it runs again at each call.
nb::object defaults(const char* field) {
  return host::import_attr(shared::kModule, "DEFAULTS").attr(field);
}

nb::object set_provider_config(nb::handle self, const char* section, nb::handle provider,
                               nb::handle options) {
  // Reached as a Python attribute, so any object with the methods of RootBuilderProtocol can serve
  // as the root.
  return root(self).attr("set_provider_config")(section, provider, options);
}

using detail::ClassBuilder;

// A class whose only state is the attributes it names in __slots__.
ClassBuilder slotted(const char* name, std::initializer_list<const char*> slots) {
  ClassBuilder c(name, kModule);
  c.slots(slots);
  return c;
}

// Gives a class the constructor that takes the root builder. The class must list `_root_builder`
// in its slots; the knowledge graph builder does not, and has its own constructor.
void root_builder_init(ClassBuilder& spec) {
  detail::named_method(
      spec, "__init__", {arg("self"), arg("root_builder")},
      [](const detail::NamedArgs& a) -> nb::object {
        a["self"].attr("_root_builder") = a["root_builder"];
        return nb::none();
      },
      "Keep the root builder through which every write goes.");
}

nb::object root_builder_protocol() {
  // Describes for type checkers what a section builder needs from its root. The names and
  // parameters must stay the same as those of the methods on MemoryManagerConfigBuilder, which
  // does not inherit from this class.
  nb::object protocol = host::import_attr("typing", "Protocol");
  nb::dict ns;
  // Adds one method to the namespace: `self` followed by the given required parameters, with a
  // body that returns None, because a protocol method gives just the signature.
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
  // The metaclass is taken from the Protocol object itself, so the class is made as a protocol
  // without naming a private part of typing.
  return host::make_class("RootBuilderProtocol", nb::make_tuple(protocol), ns, kModule,
                          nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(protocol.ptr()))));
}

// ----- store, embedding, language model --------------------------------------------------------

nb::object store_builder() {
  ClassBuilder c = slotted("MemoryManagerStoreBuilder", {"_root_builder"});
  root_builder_init(c);
  // The arguments are keywords, and the first four have no default. No value is checked in this
  // method; the root checks its sections when it builds.
  detail::named_method(
      c, "elasticsearch",
      {arg("self"), kwonly("host"), kwonly("port"), kwonly("collection_name"),
       kwonly("embedding_model_dims"), kwonly("user", nb::none()), kwonly("password", nb::none()),
       kwonly("auto_create_index", defaults("elasticsearch_auto_create_index")),
       kwonly("use_ssl", defaults("elasticsearch_use_ssl")),
       kwonly("verify_certs", defaults("elasticsearch_verify_certs"))},
      [](const detail::NamedArgs& a) -> nb::object {
        nb::dict o;
        o["host"] = a["host"];
        o["port"] = a["port"];
        o["collection_name"] = a["collection_name"];
        o["embedding_model_dims"] = a["embedding_model_dims"];
        o["auto_create_index"] = a["auto_create_index"];
        o["use_ssl"] = a["use_ssl"];
        o["verify_certs"] = a["verify_certs"];
        // Credentials that are None are left out, so the section has no such key instead of a key
        // holding None. The two are judged separately: a user without a password is written as it
        // is.
        if (!a["user"].is_none()) o["user"] = a["user"];
        if (!a["password"].is_none()) o["password"] = a["password"];
        return set_provider_config(a["self"], "memory_store", nb::str("elasticsearch"), o);
      },
      "Write an Elasticsearch memory store section.");
  detail::named_method(
      c, "register", {arg("self"), arg("provider"), opt("config", nb::none())},
      [](const detail::NamedArgs& a) -> nb::object {
        // The name is normalized before the write, and the normalized form is what the section
        // stores. Leaving out `config` gives a section with an empty options mapping.
        nb::str provider = shared::normalize_provider_name(a["provider"], nb::str("memory store"));
        return set_provider_config(a["self"], "memory_store", provider,
                                   entries_or_empty(a["config"]));
      },
      "Write a memory store section of any provider.");
  return c.build();
}

nb::object embedding_builder() {
  ClassBuilder c = slotted("MemoryManagerEmbeddingBuilder", {"_root_builder"});
  root_builder_init(c);
  detail::named_method(
      c, "openai",
      {arg("self"), kwonly("model", defaults("openai_embedder_model")),
       kwonly("api_key", nb::none()), kwonly("base_url", nb::none()),
       kwonly("dimensions", nb::none()), kwonly("timeout", nb::none()),
       kwonly("max_retries", nb::none())},
      [](const detail::NamedArgs& a) -> nb::object {
        // `model` has a default and is written in any case, so it is checked with the extra false.
        // The settings below default to None, which means "leave it out", and are checked without
        // it.
        rules::check_setting(a["model"], "embedding.openai.model", rules::kModelName, kConfigure,
                             false);
        rules::check_setting(a["dimensions"], "embedding.openai.dimensions", rules::kDimensions,
                             kConfigure);
        rules::check_setting(a["timeout"], "embedding.openai.timeout", rules::kTimeout, kConfigure);
        rules::check_setting(a["max_retries"], "embedding.openai.max_retries", rules::kRetries,
                             kConfigure);
        // The checks are all done by now, so a refused value leaves the section stored earlier
        // untouched.
        nb::dict o;
        o["model"] = a["model"];
        if (!a["api_key"].is_none()) o["api_key"] = a["api_key"];
        // The engine's own names for the server and the vector size.
        if (!a["base_url"].is_none()) o["openai_base_url"] = a["base_url"];
        // dimensions=256 is stored as embedding_dims: 256, the same key that register() writes, so
        // the vector size has one name in the section whichever method wrote it.
        if (!a["dimensions"].is_none()) o["embedding_dims"] = a["dimensions"];
        if (!a["timeout"].is_none()) o["timeout"] = a["timeout"];
        if (!a["max_retries"].is_none()) o["max_retries"] = a["max_retries"];
        return set_provider_config(a["self"], "embedding", nb::str("openai"), o);
      },
      "Write an OpenAI embedding section: the model, the server, the dimensions sent with "
      "each request, and the call's time limit and retries.");
  detail::named_method(
      c, "register",
      {arg("self"), arg("em_invoker"), kwonly("embedding_dims", nb::none()),
       kwonly("invoke_kwargs", nb::none()), varkw("kwargs")},
      [](const detail::NamedArgs& a) -> nb::object {
        // The invoker is tested before the extra keywords, so a call with None and an unknown
        // keyword fails with the ValueError, not the TypeError.
        if (a["em_invoker"].is_none()) host::raise_value_error(kEmInvokerRequired);
        // Unknown keywords are collected in `kwargs` instead of being refused by the signature, so
        // that the retired `model` keyword can be answered with advice on what to do.
        a["self"].attr("_validate_register_kwargs")(a["kwargs"]);
        rules::check_setting(a["embedding_dims"], "embedding.register.embedding_dims",
                             rules::kDimensions, kConfigure);
        // The invoker goes into the check together with its arguments, so this has to come after
        // the test for None.
        rules::check_invoke_kwargs(a["em_invoker"], a["invoke_kwargs"],
                                   "embedding.register.invoke_kwargs", kConfigure);
        nb::dict o;
        o["em_invoker"] = a["em_invoker"];
        if (!a["embedding_dims"].is_none()) o["embedding_dims"] = a["embedding_dims"];
        nb::dict kwargs = entries_or_empty(a["invoke_kwargs"]);
        // An empty mapping is left out, so invoke_kwargs={} and no invoke_kwargs give the same
        // section.
        if (nb::len(kwargs) > 0) o["invoke_kwargs"] = kwargs;
        // The provider name differs from that of openai(). The last of the two calls wins, and
        // none of the options of the other remain.
        return set_provider_config(a["self"], "embedding", nb::str("vorn_inference"), o);
      },
      "Write an embedding section over an embedding invoker.");
  detail::named_method(
      c, "_validate_register_kwargs", {arg("self"), arg("register_kwargs")},
      [](const detail::NamedArgs& a) -> nb::object {
        nb::handle extra = a["register_kwargs"];
        if (nb::len(extra) == 0) return nb::none();
        // Tested before the general message, so `model` gets its own advice even when other
        // unknown keywords come with it.
        if (host::contains(extra, std::string_view("model"))) {
          host::raise_type_error(kModelNoLongerSupported);
        }
        std::vector<std::string> names;
        for (nb::handle k : extra) names.push_back(host::str(k));
        // Sorted so that the text does not depend on the order of the arguments: foo=1, bar=2 is
        // reported as "bar, foo".
        std::sort(names.begin(), names.end());
        std::string joined;
        // The separator goes before every name but the first, so a single name stands without a
        // comma.
        for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
        host::raise_type_error("Unexpected keyword argument(s) for `embedding.register`: " +
                               joined +
                               ". Supported keywords are: `embedding_dims`, `invoke_kwargs`.");
      },
      "Refuse keyword arguments that register does not take.");
  return c.build();
}

nb::object llm_builder() {
  ClassBuilder c = slotted("MemoryManagerLLMBuilder", {"_root_builder"});
  root_builder_init(c);
  detail::named_method(
      c, "register",
      {arg("self"), arg("lm_invoker"), kwonly("model", nb::none()),
       kwonly("temperature", nb::float_(0.1)), kwonly("invoke_kwargs", nb::none()),
       kwonly("max_tokens", nb::none()), kwonly("json_mode", nb::bool_(true))},
      [](const detail::NamedArgs& a) -> nb::object {
        // The text is the constant that bind() also puts on the module; the text-to-graph builder
        // and enable() use the same one.
        if (a["lm_invoker"].is_none()) host::raise_value_error(_LM_INVOKER_REQUIRED_ERROR);
        rules::check_setting(a["model"], "llm.register.model", rules::kModelName, kConfigure);
        rules::check_setting(a["max_tokens"], "llm.register.max_tokens", rules::kTokenLimit,
                             kConfigure);
        rules::check_invoke_kwargs(a["lm_invoker"], a["invoke_kwargs"],
                                   "llm.register.invoke_kwargs", kConfigure);
        nb::dict o;
        o["lm_invoker"] = a["lm_invoker"];
        // Written at every call, with 0.1 when the caller gives none. Model and token limit below
        // are left out when None.
        o["temperature"] = a["temperature"];
        if (!a["model"].is_none()) o["model"] = a["model"];
        if (!a["max_tokens"].is_none()) o["max_tokens"] = a["max_tokens"];
        // Written only when off: a section without it asks for JSON.
        rules::check_setting(a["json_mode"], "llm.register.json_mode", rules::kFlag, kConfigure,
                             false);
        // Compares with the False object itself, so True leaves no key in the section. The flag
        // was checked on the line before, and until the final write the mapping is local, so a
        // refusal this late still changes nothing.
        if (a["json_mode"].ptr() == Py_False) o["json_mode"] = a["json_mode"];
        nb::dict kwargs = entries_or_empty(a["invoke_kwargs"]);
        if (nb::len(kwargs) > 0) o["invoke_kwargs"] = kwargs;
        return a["self"].attr("_set_llm_config")(o);
      },
      "Write a language-model section over a language-model invoker.");
  detail::named_method(
      c, "register_component", {arg("self"), arg("lm_component")},
      [](const detail::NamedArgs& a) -> nb::object {
        // The component is checked before anything is written. A refusal therefore leaves in place
        // an invoker registered earlier, while success replaces that invoker's whole section.
        a["self"].attr("_validate_lm_component_registration")(a["lm_component"]);
        nb::dict o;
        // The section holds the component alone: temperature, model and token limit are not taken
        // here and are not written.
        o["lm_component"] = a["lm_component"];
        return a["self"].attr("_set_llm_config")(o);
      },
      "Write a language-model section over a pipeline component.");
  detail::named_method(
      c, "_set_llm_config", {arg("self"), arg("config")},
      [](const detail::NamedArgs& a) -> nb::object {
        // Both registration methods end here with the same provider name, so what tells their
        // sections apart is the key inside: `lm_invoker` or `lm_component`.
        return set_provider_config(a["self"], "llm", nb::str("vorn_inference"), a["config"]);
      },
      "Write the language-model section's options.");
  detail::named_method(
      c, "_validate_lm_component_registration", {arg("self"), arg("lm_component")},
      [](const detail::NamedArgs& a) -> nb::object {
        // The validator's module is looked up when a component is registered, not when this module
        // is bound. Its result is dropped; it refuses a component by raising.
        host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_component_runner",
                          "validate_lm_component")(a["lm_component"]);
        return nb::none();
      },
      "Check a component before it is written.");
  return c.build();
}

// ----- reranker and guardrail ------------------------------------------------------------------

nb::object reranker_builder() {
  ClassBuilder c = slotted("MemoryManagerRerankerBuilder", {"_root_builder"});
  root_builder_init(c);
  detail::named_method(
      c, "llm_reranker",
      {arg("self"), kwonly("llm_provider", nb::str("openai")), kwonly("model", nb::none()),
       kwonly("api_key", nb::none()), kwonly("top_k", nb::none()),
       kwonly("temperature", nb::float_(0.0)), kwonly("max_tokens", nb::int_(100)),
       kwonly("scoring_prompt", nb::none()), kwonly("llm_config", nb::none())},
      [](const detail::NamedArgs& a) -> nb::object {
        nb::str provider =
            shared::normalize_provider_name(a["llm_provider"], nb::str("reranker LLM"));
        // Held in locals because most of them are written twice, once for the nested model and
        // once for the reranker itself.
        nb::object model = a["model"], api_key = a["api_key"], top_k = a["top_k"],
                   temperature = a["temperature"], max_tokens = a["max_tokens"],
                   scoring_prompt = a["scoring_prompt"];
        nb::dict nested = entries_or_empty(a["llm_config"]);
        // Explicit arguments win over llm_config, and these two have defaults, so they always win.
        // With llm_config={"temperature": 0.7, "model": "m"} and nothing else, the nested mapping
        // ends with temperature 0.0, max_tokens 100 and model "m". To change the temperature, pass
        // it as the argument.
        nested["temperature"] = temperature;
        nested["max_tokens"] = max_tokens;
        // None leaves what llm_config gave. In the example above "m" stays in the nested mapping,
        // while the outer options get no `model` key.
        if (!model.is_none()) nested["model"] = model;
        if (!api_key.is_none()) nested["api_key"] = api_key;
        // The nested model has the same provider and config shape as a section of its own;
        // `provider` here names the language model, and the outer provider stays "llm_reranker".
        nb::dict llm;
        llm["provider"] = provider;
        llm["config"] = nested;
        nb::dict o;
        o["llm"] = llm;
        o["temperature"] = temperature;
        o["max_tokens"] = max_tokens;
        if (!model.is_none()) o["model"] = model;
        if (!api_key.is_none()) o["api_key"] = api_key;
        // The result count and the prompt belong to the reranker, so they go into the outer
        // options and not into the nested model's.
        if (!top_k.is_none()) o["top_k"] = top_k;
        if (!scoring_prompt.is_none()) o["scoring_prompt"] = scoring_prompt;
        return set_provider_config(a["self"], "reranker", nb::str("llm_reranker"), o);
      },
      "Write a language-model reranker section, passed on to the engine.");
  detail::named_method(
      c, "register", {arg("self"), arg("provider"), opt("config", nb::none())},
      [](const detail::NamedArgs& a) -> nb::object {
        // Takes the same route as the store's register(): normalized name, copied options, and a
        // section that replaces any reranker written before.
        nb::str provider = shared::normalize_provider_name(a["provider"], nb::str("reranker"));
        return set_provider_config(a["self"], "reranker", provider, entries_or_empty(a["config"]));
      },
      "Write a reranker section of any provider.");
  detail::named_method(
      c, "similarity_based",
      {arg("self"), arg("em_invoker"), kwonly("top_k", nb::none()),
       kwonly("invoke_kwargs", nb::none())},
      [](const detail::NamedArgs& a) -> nb::object {
        if (a["em_invoker"].is_none()) host::raise_value_error(kEmInvokerRequired);
        rules::check_invoke_kwargs(a["em_invoker"], a["invoke_kwargs"],
                                   "reranker.similarity_based.invoke_kwargs", kConfigure);
        nb::dict o;
        o["em_invoker"] = a["em_invoker"];
        // None leaves the key out. The range test is for integers: 0 and -1 are refused and 1
        // passes; a Python bool counts as an integer, so False is refused as 0. A value of another
        // type goes on to the root as given.
        if (!a["top_k"].is_none()) {
          // A count below 1 would keep nothing, or all but a few results.
          if (PyLong_Check(a["top_k"].ptr()) && a["top_k"] < nb::int_(1))
            host::raise_value_error("retrieval similarity reranker top_k must be at least 1");
          o["top_k"] = a["top_k"];
        }
        // Unlike the other builders, an empty mapping is written as given.
        if (!a["invoke_kwargs"].is_none()) o["invoke_kwargs"] = shared::dict_of(a["invoke_kwargs"]);
        return set_provider_config(a["self"], "reranker", nb::str("vorn_retrieval_similarity"), o);
      },
      "Write the local embedding-similarity reranker section.");
  return c.build();
}

nb::object guardrail_builder() {
  ClassBuilder c = slotted("MemoryManagerGuardrailBuilder", {"_root_builder"});
  root_builder_init(c);
  detail::named_method(
      c, "phrase_matcher",
      {arg("self"), kwonly("banned_phrases", nb::none()), kwonly("model_name", nb::none())},
      [](const detail::NamedArgs& a) -> nb::object {
        nb::dict options;
        // The phrases go through the shared normalizer, and the test below looks at its result, so
        // a list that comes back empty leaves no `banned_phrases` key.
        nb::list phrases = shared::normalize_guardrail_phrase_list(a["banned_phrases"]);
        if (nb::len(phrases) > 0) options["banned_phrases"] = phrases;
        if (!a["model_name"].is_none()) {
          // Stripped before the test, so "  m  " is stored as "m" and a name of blanks alone is
          // refused. None skips the block and leaves the key out.
          nb::object name = a["model_name"].attr("strip")();
          if (!host::truthy(name))
            host::raise_value_error("model_name must be a non-empty string");
          options["model_name"] = name;
        }
        // Has the shape of a provider section but is stored as a backend option, so it does not
        // appear among the configuration's sections.
        nb::dict value;
        value["provider"] = "vorn_guardrail_phrase_matcher";
        value["config"] = options;
        // Set, not merged: a second call replaces the first, and its phrases are not added to the
        // earlier ones.
        return root(a["self"]).attr("set_backend_option")("memory_input_guardrail", value);
      },
      "Write the phrase-matcher memory input guardrail option.");
  return c.build();
}

// ----- knowledge graph -------------------------------------------------------------------------

nb::object merge_knowledge_graph(nb::handle root_builder, nb::handle partial) {
  // Merging is what lets the text-to-graph options and the graph data store be written by separate
  // calls in either order. With a plain set, the second call would drop the first one's half.
  return root_builder.attr("merge_backend_option")("knowledge_graph", partial);
}

nb::object text_to_graph_builder() {
  ClassBuilder c = slotted("MemoryManagerKnowledgeGraphTextToGraphBuilder", {"_root_builder"});
  root_builder_init(c);
  detail::named_method(
      c, "register",
      {arg("self"), arg("lm_invoker"), kwonly("model_id", nb::none()),
       kwonly("credentials", nb::none()), kwonly("config", nb::none()),
       kwonly("allowed_nodes", nb::none()), kwonly("allowed_relationships", nb::none()),
       kwonly("strict_mode", defaults("knowledge_graph_strict_mode")),
       kwonly("use_structured_output", defaults("knowledge_graph_use_structured_output"))},
      [](const detail::NamedArgs& a) -> nb::object {
        if (a["lm_invoker"].is_none()) host::raise_value_error(_LM_INVOKER_REQUIRED_ERROR);
        nb::dict p;
        // These three keys are in the payload at every call. The optional ones below are left out
        // when None, and since the payload is merged, a key left out does not overwrite one
        // written before with None.
        p["lm_invoker"] = a["lm_invoker"];
        p["strict_mode"] = a["strict_mode"];
        p["use_structured_output"] = a["use_structured_output"];
        if (!a["model_id"].is_none()) p["model_id"] = a["model_id"];
        if (!a["credentials"].is_none()) p["credentials"] = a["credentials"];
        // Copied into a new mapping, and an empty one is kept: the test here is for None, not for
        // emptiness as with invoke_kwargs in the embedding and language-model sections.
        if (!a["config"].is_none()) p["config"] = shared::dict_of(a["config"]);
        if (!a["allowed_nodes"].is_none()) p["allowed_nodes"] = list_of(a["allowed_nodes"]);
        if (!a["allowed_relationships"].is_none())
          p["allowed_relationships"] = list_of(a["allowed_relationships"]);
        nb::dict partial;
        // The wrapper key limits the merge to this half of the option; `graph_data_store` is not
        // in the payload.
        partial["text_to_graph"] = p;
        return a["self"].attr("_merge_knowledge_graph_payload")(partial);
      },
      "Write the text-to-graph options over a language-model invoker.");
  detail::named_method(
      c, "openai",
      {arg("self"), kwonly("model_id"), kwonly("api_key", nb::none()),
       kwonly("base_url", nb::none()), kwonly("allowed_nodes", nb::none()),
       kwonly("allowed_relationships", nb::none()),
       kwonly("strict_mode", defaults("knowledge_graph_strict_mode")),
       kwonly("use_structured_output", defaults("knowledge_graph_use_structured_output")),
       kwonly("temperature", nb::none()), kwonly("max_tokens", nb::int_(2000)),
       kwonly("timeout", nb::none()), kwonly("max_retries", nb::none()),
       kwonly("json_mode", nb::bool_(true))},
      [](const detail::NamedArgs& a) -> nb::object {
        // The start of the setting names given to the checks: with "timeout" added it reads
        // knowledge_graph.text_to_graph.openai.timeout. It is turned into a std::string at each
        // use because two character pointers cannot be added.
        constexpr const char* at = "knowledge_graph.text_to_graph.openai.";
        rules::check_setting(a["model_id"], std::string(at) + "model_id", rules::kModelName,
                             kConfigure, false);
        rules::check_setting(a["max_tokens"], std::string(at) + "max_tokens", rules::kTokenLimit,
                             kConfigure);
        rules::check_setting(a["timeout"], std::string(at) + "timeout", rules::kTimeout,
                             kConfigure);
        rules::check_setting(a["max_retries"], std::string(at) + "max_retries", rules::kRetries,
                             kConfigure);
        rules::check_setting(a["json_mode"], std::string(at) + "json_mode", rules::kFlag,
                             kConfigure, false);
        nb::dict kwargs;
        // The caller's `model_id` is the invoker's `model_name`. In this method it goes to the
        // invoker alone and is not written into the graph options.
        kwargs["model_name"] = a["model_id"];
        if (!a["api_key"].is_none()) kwargs["api_key"] = a["api_key"];
        if (!a["base_url"].is_none()) kwargs["base_url"] = a["base_url"];
        // Sent with every graph request; a temperature left out leaves the server's own.
        nb::dict hyper;
        // Tested against None and not for truth, so a temperature of 0 is sent. With the defaults
        // the mapping is {"max_tokens": 2000}; with temperature=0 it holds both entries.
        if (!a["temperature"].is_none()) hyper["temperature"] = a["temperature"];
        if (!a["max_tokens"].is_none()) hyper["max_tokens"] = a["max_tokens"];
        // Both settings must be None for the mapping to be empty, and then the argument is not
        // passed at all.
        if (nb::len(hyper) > 0) kwargs["default_hyperparameters"] = hyper;
        if (!a["timeout"].is_none()) kwargs["timeout"] = a["timeout"];
        if (!a["max_retries"].is_none()) kwargs["max_retries"] = a["max_retries"];
        // Passed only when changed: the invoker asks for JSON by default and judges the value.
        if (a["json_mode"].ptr() != Py_True) kwargs["json_mode"] = a["json_mode"];
        // Imported inside the call, so the OpenAI invoker's module is needed just by hosts that
        // take this route.
        nb::object cls =
            host::import_attr("vorn_inference.lm_invoker.openai_lm_invoker", "OpenAILMInvoker");
        nb::dict p;
        // The invoker is created here and not when the configuration is built, so an error from
        // its constructor comes out of this call, before the root has been changed.
        p["lm_invoker"] = host::call_kw(cls, nb::tuple(), kwargs);
        p["strict_mode"] = a["strict_mode"];
        p["use_structured_output"] = a["use_structured_output"];
        if (!a["allowed_nodes"].is_none()) p["allowed_nodes"] = list_of(a["allowed_nodes"]);
        if (!a["allowed_relationships"].is_none())
          p["allowed_relationships"] = list_of(a["allowed_relationships"]);
        nb::dict partial;
        // The same payload shape as register() writes, so whatever reads the option finds an
        // invoker under `lm_invoker` in both cases.
        partial["text_to_graph"] = p;
        return a["self"].attr("_merge_knowledge_graph_payload")(partial);
      },
      "Write the text-to-graph options over a new OpenAI language-model invoker.");
  detail::named_method(
      c, "_merge_knowledge_graph_payload", {arg("self"), arg("payload")},
      [](const detail::NamedArgs& a) -> nb::object {
        // Both methods above reach the root through this one, which is called as a Python
        // attribute.
        return merge_knowledge_graph(root(a["self"]), a["payload"]);
      },
      "Merge a partial knowledge-graph payload into the option.");
  return c.build();
}

nb::object data_store_builder() {
  ClassBuilder c = slotted("MemoryManagerKnowledgeGraphDataStoreBuilder", {"_root_builder"});
  root_builder_init(c);
  detail::named_method(
      c, "neo4j",
      {arg("self"), kwonly("uri"), kwonly("user"), kwonly("password"),
       kwonly("max_connection_pool_size",
              defaults("knowledge_graph_neo4j_max_connection_pool_size"))},
      [](const detail::NamedArgs& a) -> nb::object {
        // All four settings are written at every call, so a second call replaces the whole
        // connection, and a pool size not given goes back to the default. The values are stored
        // without a check.
        nb::dict cfg;
        cfg["uri"] = a["uri"];
        cfg["user"] = a["user"];
        cfg["password"] = a["password"];
        cfg["max_connection_pool_size"] = a["max_connection_pool_size"];
        // Provider and options are kept apart, as in the sections, under the key that enable() and
        // this method share with no other writer here.
        nb::dict store;
        store["provider"] = "neo4j";
        store["config"] = cfg;
        nb::dict partial;
        partial["graph_data_store"] = store;
        return merge_knowledge_graph(root(a["self"]), partial);
      },
      "Write the Neo4j graph data store settings.");
  return c.build();
}

nb::object knowledge_graph_builder() {
  ClassBuilder c =
      slotted("MemoryManagerKnowledgeGraphBuilder", {"text_to_graph", "graph_data_store"});
  detail::named_method(
      c, "__init__", {arg("self"), arg("root_builder")},
      [](const detail::NamedArgs& a) -> nb::object {
        // The two parts get the root itself, not this object, so their writes go straight to the
        // root. That is why this class keeps no `_root_builder`. The classes are looked up when an
        // instance is made, by which time bind() must have set them.
        a["self"].attr("text_to_graph") =
            host::import_attr(kModule, "MemoryManagerKnowledgeGraphTextToGraphBuilder")(
                a["root_builder"]);
        a["self"].attr("graph_data_store") =
            host::import_attr(kModule, "MemoryManagerKnowledgeGraphDataStoreBuilder")(
                a["root_builder"]);
        return nb::none();
      },
      "Create the text-to-graph and graph data store builders.");
  detail::named_method(
      c, "enable", {arg("self"), kwonly("lm_invoker"), kwonly("graph_store")},
      [](const detail::NamedArgs& a) -> nb::object {
        // Both arguments are checked before either half is written, so a wrong graph_store does
        // not leave the text-to-graph options changed.
        nb::handle self = a["self"], invoker = a["lm_invoker"], store = a["graph_store"];
        if (invoker.is_none()) host::raise_value_error(_LM_INVOKER_REQUIRED_ERROR);
        if (store.is_none()) host::raise_value_error("graph_store must be provided");
        nb::object record_cls = host::import_attr(
            "vorn_memory.builder.memory_manager.knowledge_graph", "Neo4jGraphStoreConfig");
        // A plain mapping with the right keys is refused too, because the last step needs the
        // record's to_config_dict().
        if (!host::isinstance(store, record_cls)) {
          host::raise_type_error("graph_store must be a Neo4jGraphStoreConfig instance");
        }
        nb::dict kwargs;
        // Passed explicitly and read from DEFAULTS at this call, whereas the defaults in
        // register()'s signature were read when the class was made.
        kwargs["strict_mode"] = defaults("knowledge_graph_strict_mode");
        kwargs["use_structured_output"] = defaults("knowledge_graph_use_structured_output");
        // The result is dropped because the second write returns the root as well. If that second
        // write raises, this first half stays stored.
        host::call_kw(self.attr("text_to_graph").attr("register"), nb::make_tuple(invoker),
                        kwargs);
        // The record's mapping is unpacked into keyword arguments, so its keys must be exactly the
        // keywords that neo4j() takes.
        return host::call_kw(self.attr("graph_data_store").attr("neo4j"), nb::tuple(),
                               store.attr("to_config_dict")());
      },
      "Turn the knowledge graph on with an invoker and Neo4j settings.");
  return c.build();
}

}  // namespace

// Puts the finished classes on the module. Building them reads DEFAULTS for the signatures, so the
// shared module must be importable before this runs.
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
  // This list governs star imports alone. The root builder and the knowledge graph builder fetch
  // classes by attribute, so a class does not have to be listed here for them to find it.
  nb::list all;
  for (const char* name : {"MemoryManagerEmbeddingBuilder", "MemoryManagerKnowledgeGraphBuilder",
                           "MemoryManagerKnowledgeGraphDataStoreBuilder", "MemoryManagerLLMBuilder",
                           "MemoryManagerRerankerBuilder", "MemoryManagerStoreBuilder"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::builder::memory_manager::sections
