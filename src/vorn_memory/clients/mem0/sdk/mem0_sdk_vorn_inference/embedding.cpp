/*
 * Gives the engine an embedder that turns text into a vector by calling an embedding invoker. A
 * config object carries the invoker and its extra arguments; the embedder copies both from it at
 * construction and then checks that an invoker is there. For a text, control runs from `embed` or
 * `embed_batch` through `embed_one` to the invoker's `invoke`, on to the background loop if the
 * result is awaitable, and then to the normaliser. Texts embedded for an add or update are also
 * handed on for lemmatising once their vectors exist. A separate path builds an OpenAI invoker and
 * wraps it in the same config class.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/embedding.hpp"

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/engine_steps.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/embedding_normalizer.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/mem0_sdk_vorn_inference.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/runtime.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/inherited_connections.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_embedding {

namespace {

namespace runtime = mem0_sdk_vorn_inference_runtime;
namespace normalizer = mem0_sdk_vorn_inference_embedding_normalizer;
using detail::arg;
using detail::opt;
using detail::varkw;
using support::attr_or_none;
using support::is_callable;

constexpr const char* kDefaultModelName = "vorn_inference";

nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

// None and empty text count as unset. Other values count as set, so 0 or an empty list passes.
bool set_and_not_empty(nb::handle value) {
  if (value.is_none()) return false;
  return !(host::is_text(value) && nb::len(value) == 0);
}

// Reads with `get`, so a missing key and a key set to None look the same to the callers.
nb::object entry(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }

// The section `embedding.openai(...)` writes, served by the library's own OpenAI invoker: the
// model, the base URL (else OPENAI_BASE_URL) and the dimensions reach every request, and the
// call's time limit and attempts bound it like every other model call.
nb::object openai_embedder_config(nb::handle config) {
  nb::dict kw;
  nb::object model = entry(config, "model");
  kw["model_name"] =
      set_and_not_empty(model) ? model : nb::object(nb::str("text-embedding-3-small"));
  nb::object api_key = entry(config, "api_key");
  if (set_and_not_empty(api_key)) kw["api_key"] = api_key;
  nb::object base_url = entry(config, "openai_base_url");
  // The environment is consulted when the section has no usable URL. If both are empty, `base_url`
  // is left out of the call altogether, so the invoker falls back on its own default.
  if (!set_and_not_empty(base_url)) {
    base_url = host::import_attr("os", "environ").attr("get")("OPENAI_BASE_URL");
  }
  if (set_and_not_empty(base_url)) kw["base_url"] = base_url;
  nb::object dims = entry(config, "embedding_dims");
  // The dimensions go to two places: into the invoker's default hyperparameters, so requests carry
  // them, and into the adapter config below, so the engine knows the vector size. Both are skipped
  // when the section has none.
  if (!dims.is_none()) {
    nb::dict hyper;
    hyper["dimensions"] = dims;
    kw["default_hyperparameters"] = hyper;
  }
  // Tested against None and not for truth, so an explicit 0, such as `max_retries` 0, still
  // reaches the invoker.
  for (const char* key : {"timeout", "max_retries"}) {
    nb::object value = entry(config, key);
    if (!value.is_none()) kw[key] = value;
  }
  nb::object invoker = host::call_kw(
      host::import_attr("vorn_inference.em_invoker.openai_em_invoker", "OpenAIEMInvoker"),
      nb::tuple(), kw);
  nb::dict out;
  out["em_invoker"] = invoker;
  // Reuses the resolved name, so the config's label matches the model the invoker was built with
  // even when the default was taken.
  out["model"] = kw["model_name"];
  if (!dims.is_none()) out["embedding_dims"] = dims;
  return host::call_kw(module_attr("VornInferenceEmbedderConfig"), nb::tuple(), out);
}

// VornInferenceEmbedderConfig.__init__(self, em_invoker=None, model=None, api_key=None,
//                                     embedding_dims=None, invoke_kwargs=None, **kwargs)
nb::object config_init(host::Args& a) {
  // These indexes follow the parameter order given to `config.method("__init__", ...)` in `bind`;
  // change both together, or arguments land in the wrong fields.
  enum Param : size_t { kSelf, kEmInvoker, kModel, kApiKey, kEmbeddingDims, kInvokeKwargs, kExtra };
  nb::handle self = a[kSelf];
  nb::handle em_invoker = a[kEmInvoker];
  nb::object label = nb::borrow(a[kModel]);
  // The label is the given model, else the invoker's `model_id`, else its `model_name`, else the
  // module default. With no model, an empty `model_id` and a `model_name` of "m1", the label
  // becomes "m1".
  if (!set_and_not_empty(label)) {
    nb::object model_id = attr_or_none(em_invoker, "model_id");
    nb::object model_name = attr_or_none(em_invoker, "model_name");
    if (set_and_not_empty(model_id)) {
      label = model_id;
    } else if (set_and_not_empty(model_name)) {
      label = model_name;
    } else {
      label = module_attr("_DEFAULT_MODEL_NAME");
    }
  }
  nb::dict kw;
  kw["model"] = label;
  kw["api_key"] = a[kApiKey];
  kw["embedding_dims"] = a[kEmbeddingDims];
  // A keyword matching a named parameter is bound to that parameter, so the extras cannot replace
  // the three entries above. They pass to the base initialiser as given.
  kw.attr("update")(a[kExtra]);
  nb::object base_init =
      host::import_attr("mem0.configs.embeddings.base", "BaseEmbedderConfig").attr("__init__");
  host::call_kw(base_init, nb::make_tuple(self), kw);
  // Stored without a check, so a config may exist with no invoker; the embedder's
  // `_validate_config` is what refuses it.
  self.attr("em_invoker") = em_invoker;
  self.attr("invoke_kwargs") = mem0_sdk_vorn_inference::copy_invoke_kwargs(a[kInvokeKwargs]);
  return nb::none();
}

nb::object embedder_init(host::Args& a) {
  nb::handle self = a[0];
  nb::object config = a[1];
  // A dict is spread into keyword arguments of the config class. None and ready config objects go
  // on to the base initialiser unchanged.
  if (PyDict_Check(config.ptr())) {
    config = host::call_kw(module_attr("VornInferenceEmbedderConfig"), config);
  }
  host::import_attr("mem0.embeddings.base", "EmbeddingBase").attr("__init__")(self, config);
  // Read back from `self` because the base initialiser decides what is finally kept as `config`.
  nb::object stored = self.attr("config");
  self.attr("em_invoker") = stored.attr("em_invoker");  // a config without the field fails here
  detail::drop_model_clients_in_child(self.attr("em_invoker"));
  self.attr("invoke_kwargs") = mem0_sdk_vorn_inference::copy_invoke_kwargs(attr_or_none(stored, "invoke_kwargs"));
  // Called as a Python attribute, so a subclass override takes effect, and last, so the override
  // can rely on the fields set above.
  self.attr("_validate_config")();
  return nb::none();
}

// Makes one call as `invoke(content, extra)`, both positional. Empty or None extra arguments are
// both passed as None. An awaitable result is resolved before returning, so callers get a finished
// output whether the invoker is synchronous or not.
nb::object invoke_em_invoker(nb::handle em_invoker, nb::handle content, nb::handle invoke_kwargs) {
  nb::object invoke = attr_or_none(em_invoker, "invoke");
  if (!is_callable(invoke))
    host::raise_value_error("em_invoker must expose a callable 'invoke' method");
  nb::object extra = (invoke_kwargs.is_none() || !host::truthy(invoke_kwargs))
                         ? nb::object(nb::none())
                         : nb::borrow(invoke_kwargs);
  // The invoker is host code, not the library's own work.
  nb::object result = host::call_as_host([&]() -> nb::object { return invoke(content, extra); });
  if (host::is_awaitable(result)) return runtime::run_awaitable_sync(std::move(result));
  return result;
}

nb::object embed_one(nb::handle self, nb::handle text) {
  nb::object output;
  // The try block covers the invoker call alone; errors from the normaliser are not examined as
  // credential refusals.
  try {
    output = invoke_em_invoker(self.attr("em_invoker"), text, self.attr("invoke_kwargs"));
  } catch (nb::python_error& e) {
    // Returns normally when the error is not a credentials refusal, and the bare `throw` then
    // passes on the original Python exception.
    runtime::raise_if_credentials_refused(e.value(), "embedding model", "embedding");
    throw;
  }
  return normalizer::normalize_single_embedding_output(output);
}

bool is_action(nb::handle action, const char* name) { return host::text_equals(action, name); }

}  // namespace

// Imports from the normaliser's module and from mem0 while binding, so those must be importable by
// then. The config class is published on the module because `embedder_init` and
// `openai_embedder_config` look it up there by name.
void bind(nb::module_& m) {
  m.doc() = "The memory engine's embedder over the maker's embedding invokers.";
  m.attr("_DEFAULT_MODEL_NAME") = kDefaultModelName;
  m.attr("_DEFAULT_EMBEDDING_PROVIDER") = kDefaultModelName;
  m.attr("_VECTOR_ATTRIBUTE_CANDIDATES") =
      host::import_attr(normalizer::kModule, "_VECTOR_ATTRIBUTE_CANDIDATES");
  m.attr("normalize_single_embedding_output") =
      host::import_attr(normalizer::kModule, "normalize_single_embedding_output");

  // Includes the default model name, which serves as the provider name too.
  nb::set providers;
  for (const char* name : {"openai", "ollama", "huggingface", "azure_openai", "gemini", "vertexai",
                           "together", "lmstudio", "langchain", "aws_bedrock", "fastembed",
                           kDefaultModelName}) {
    providers.add(nb::str(name));
  }
  detail::ClassBuilder aware("VornInferenceAwareEmbedderConfig", kModule);
  aware.attr("SUPPORTED_PROVIDERS", providers);
  m.attr("VornInferenceAwareEmbedderConfig") =
      aware.build("The embedder providers the relaxed engine configuration accepts.");

  detail::ClassBuilder config("VornInferenceEmbedderConfig", kModule);
  config.method("__init__",
                {arg("self"), opt("em_invoker"), opt("model"), opt("api_key"),
                 opt("embedding_dims"), opt("invoke_kwargs"), varkw("kwargs")},
                config_init,
                "The embedding invoker, its extra arguments and the engine's embedder fields.");
  m.attr("VornInferenceEmbedderConfig") = config.build(
      "Configuration of the engine's vorn_inference embedder.",
      nb::make_tuple(host::import_attr("mem0.configs.embeddings.base", "BaseEmbedderConfig")));

  detail::ClassBuilder embedder("Mem0VornInferenceEmbedder", kModule);
  embedder.method("__init__", {arg("self"), opt("config")}, embedder_init,
                  "Builds the embedder from a VornInferenceEmbedderConfig, a dict of its "
                  "parameters, or None.");
  embedder.method(
      "_validate_config", {arg("self")},
      [](host::Args& a) -> nb::object {
        nb::object config = a[0].attr("config");
        // A config lacking the field and one holding None get the same ValueError.
        if (attr_or_none(config, "em_invoker").is_none())
          host::raise_value_error("`em_invoker` parameter is required");
        return nb::none();
      },
      "Requires an embedding invoker.");
  embedder.method(
      "embed", {arg("self"), arg("text"), opt("memory_action")},
      [](host::Args& a) -> nb::object {
        // Embedding comes first, so a failed invoker call raises before anything is queued for
        // lemmatising. Other actions, or none, skip that step.
        nb::object vector = embed_one(a[0], a[1]);
        // A write embeds the text it then stores (and lemmatises on the caller's loop).
        if (is_action(a[2], "add") || is_action(a[2], "update")) {
          mem0_sdk_patches::lemmatize_ahead(nb::make_tuple(a[1]));
        }
        return vector;
      },
      "One vector of floats for the text.");
  embedder.method(
      "embed_batch", {arg("self"), arg("texts"), opt("memory_action", nb::str("add"))},
      [](host::Args& a) -> nb::object {
        nb::list vectors;
        // Calls the invoker once per text, one after another. If the third of five texts fails,
        // the exception discards the first two vectors and the last two are not tried.
        for (nb::handle text : host::list_copy(a[1])) vectors.append(embed_one(a[0], text));
        // An add embeds in one batch the texts it then stores.
        if (is_action(a[2], "add") || is_action(a[2], "update")) {
          mem0_sdk_patches::lemmatize_ahead(a[1]);
        }
        return vectors;
      },
      "One vector of floats per text, in order.");
  m.attr("Mem0VornInferenceEmbedder") = embedder.build(
      "The memory engine's embedder over the maker's embedding invokers.",
      nb::make_tuple(host::import_attr("mem0.embeddings.base", "EmbeddingBase")));

  m.attr("_openai_embedder_config") = host::make_function(
      detail::spec(kModule, "_openai_embedder_config",
                   "The adapter configuration over a new OpenAI embedding invoker for the "
                   "options of an \"openai\" embedding section.",
                   {arg("config")}),
      [](host::Args& a) { return openai_embedder_config(a[0]); });

  m.attr("_invoke_em_invoker") = host::make_function(
      detail::spec(kModule, "_invoke_em_invoker",
                   "One embedding invoker call, its awaitable resolved on the background loop.",
                   {arg("em_invoker"), arg("content"), arg("invoke_kwargs")}),
      [](host::Args& a) { return invoke_em_invoker(a[0], a[1], a[2]); });
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_embedding
