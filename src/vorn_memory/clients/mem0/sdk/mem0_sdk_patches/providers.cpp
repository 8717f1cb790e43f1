// The engine's factory registrations of the system's providers, the embedder creation override and
// the relaxed engine configuration: the Elasticsearch override and the inference-provider layer.
#include <utility>

#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

namespace {
namespace bd = vorn_memory::detail;
// Redirects the engine's class-level lookups to the system's own classes and can put the earlier
// values back. Each install step reads what is in place, writes the replacement and returns the
// old value as a stash, which the matching restore step takes back. Registry entries are edited
// inside the factories' shared dictionaries, while the embedder factory's create and the two
// MemoryConfig bindings are replaced as attributes. The inference layer chains the two factory
// entries, the configuration classes and the create override into one stash, while the
// Elasticsearch entry is installed and restored on its own.
constexpr const char* kBuildConfigQualname = "_build_vorn_inference_memory_config_class.<locals>.";
}  // namespace

// --- provider registrations ----------------------------------------------------------------------

nb::object factory(const char* name) { return this_module().attr(name); }

// The non-empty provider text of one section, or None; never raises for a mapping or None.
nb::object extract_provider(nb::handle config, const char* section_key) {
  // None and an empty mapping both end here, before any lookup is tried.
  if (!host::truthy(config)) return nb::none();
  nb::object section = lookup(config, section_key);
  if (!section.is_valid() || !host::is_mapping(section)) return nb::none();
  nb::object provider = lookup(section, "provider");
  // A provider that is not text or is empty counts as absent: {"llm": {"provider": ""}} gives None
  // for "llm", while {"llm": {"provider": "openai"}} gives "openai".
  if (!provider.is_valid() || !host::is_text(provider) || !host::truthy(provider))
    return nb::none();
  return provider;
}

// Must run before the entry is overwritten. The separate flag tells a key that was absent from one
// that was present with the value None, and restoring treats the two differently.
nb::object capture_factory_provider_stash(nb::handle factory_cls, nb::handle key) {
  nb::object registry = factory_cls.attr("provider_to_class");
  bool has = host::contains(registry, key);
  nb::object previous = has ? nb::object(registry[key]) : nb::none();
  return this_module().attr("_FactoryProviderStash")(has, previous);
}

// Installs stack: a second install on the same key records the first one's value as its previous
// one. Stashes therefore have to be restored newest first to arrive back at the engine's own
// entry.
nb::object install_factory_provider_override(nb::handle factory_cls, nb::handle key,
                                             nb::handle value) {
  nb::object stash = capture_factory_provider_stash(factory_cls, key);
  factory_cls.attr("provider_to_class")[key] = value;
  return stash;
}

// Writes the recorded state back whatever the entry holds by now, so a change made to the same key
// after the install is lost.
void restore_factory_provider_entry(nb::handle factory_cls, nb::handle key, nb::handle stash) {
  nb::object registry = factory_cls.attr("provider_to_class");
  if (host::truthy(stash.attr("had_key"))) {
    registry[key] = stash.attr("previous");
    return;
  }
  // The key was absent before the install, so it is removed rather than set to None. The check
  // lets the restore pass when the entry is already gone, where a bare delete would raise
  // KeyError.
  if (host::contains(registry, key)) nb::del(registry[key]);
}

nb::object install_elasticsearch_override() {
  return install_factory_provider_override(factory("VectorStoreFactory"),
                                           nb::str(kElasticsearchProvider),
                                           nb::str(kElasticsearchVectorClass));
}

void restore_elasticsearch_override(nb::handle stash) {
  restore_factory_provider_entry(factory("VectorStoreFactory"), nb::str(kElasticsearchProvider),
                                 stash);
}

nb::tuple install_vorn_inference_factories() {
  // Imported before either registry is touched, so an import failure leaves both factories as they
  // were.
  nb::object llm_config = host::import_attr(kVornInferenceModule, "VornInferenceLlmConfig");
  nb::str key(kVornInferenceProvider);
  nb::object llm_factory = factory("LlmFactory");
  nb::object embedder_factory = factory("EmbedderFactory");
  // The two registries take different shapes: the LLM entry pairs the class path with its
  // configuration class, the embedder entry is the class path alone.
  nb::object llm_stash = install_factory_provider_override(
      llm_factory, key, nb::make_tuple(kVornInferenceLlmClass, llm_config));
  try {
    nb::object embedder_stash = install_factory_provider_override(
        embedder_factory, key, nb::str(kVornInferenceEmbedderClass));
    return nb::make_tuple(llm_stash, embedder_stash);
  } catch (...) {
    // Only the LLM entry needs undoing here: the embedder install writes its entry as its last
    // change, so a failure there has left nothing to restore.
    roll_back({[&] { restore_factory_provider_entry(llm_factory, key, llm_stash); }});
    throw;
  }
}

// --- embedder creation override ------------------------------------------------------------------

namespace {

// The adapter configuration for the inference embedder, keeping the caller's invoker object.
nb::object inference_embedder_config(nb::handle config) {
  nb::object config_cls =
      host::import_attr(kVornInferenceEmbeddingModule, "VornInferenceEmbedderConfig");
  // Unpacking a shallow dict copy passes the values on as the same objects, which is how an
  // invoker in the mapping reaches the adapter configuration.
  if (host::is_mapping(config)) return config_cls(**builtin("dict")(config));
  if (host::isinstance(config, config_cls)) return nb::borrow(config);
  // Other objects are turned into keyword arguments, through model_dump when they have a callable
  // one and otherwise through dict(), which needs a mapping or key and value pairs.
  nb::object dump = nb::getattr(config, "model_dump", nb::none());
  nb::object payload = !dump.is_none() && PyCallable_Check(dump.ptr()) ? dump()
                                                                       : builtin("dict")(config);
  return config_cls(**builtin("dict")(payload));
}

nb::object create_embedder(nb::handle kept, nb::handle cls, nb::handle provider_name,
                           nb::handle config, nb::handle vector_config) {
  // The OpenAI embedding goes through the library's own invoker, so its settings reach the
  // request and its calls are bounded and logged like every other model call.
  bool openai = host::text_equals(provider_name, "openai") && host::is_mapping(config);
  // An "openai" provider whose configuration is not a mapping also takes this path to the kept
  // create. That one is a plain function, so cls is passed explicitly.
  if (!openai && !host::text_equals(provider_name, kVornInferenceProvider))
    return kept(cls, provider_name, config, vector_config);
  nb::object load_class = host::import_attr("mem0.utils.factory", "load_class");
  // The entry is read from the registry on each call, and for "openai" too, since both routes
  // build the same embedder class. With the entry gone, an "openai" call is refused with
  // "Unsupported Embedder provider: openai". The vector_config argument is used on neither route.
  nb::object entry = cls.attr("provider_to_class").attr("get")(kVornInferenceProvider);
  if (!host::truthy(entry))
    host::raise_value_error("Unsupported Embedder provider: " + host::str(provider_name));
  nb::object embedder_cls = load_class(entry);
  if (openai) {
    return embedder_cls(
        host::import_attr(kVornInferenceEmbeddingModule, "_openai_embedder_config")(config));
  }
  return embedder_cls(inference_embedder_config(config));
}

}  // namespace

nb::object install_embedder_create_override() {
  nb::object embedder_factory = factory("EmbedderFactory");
  // Reading create from the class gives a bound method, and __func__ is the plain function beneath
  // it. The plain form is needed twice: create_embedder passes cls itself, and the restore wraps
  // the function in a new classmethod.
  nb::object kept = embedder_factory.attr("create").attr("__func__");
  nb::object create = host::make_function(
      bd::spec(kModule, "create",
               "Build an embedder; the inference provider keeps the caller's invoker object.",
               {bd::arg("cls"), bd::arg("provider_name"), bd::arg("config"),
                bd::opt("vector_config")},
               "_install_vorn_inference_embedder_factory_create_patch.<locals>.create"),
      [kept](host::Args& a) -> nb::object {
        const nb::object &cls = a[0], &provider_name = a[1], &config = a[2],
                         &vector_config = a[3];
        return create_embedder(kept, cls, provider_name, config, vector_config);
      });
  embedder_factory.attr("create") = builtin("classmethod")(create);
  return kept;
}

// Expects the plain function returned by the install; without the classmethod wrapper, a call on
// the class would not receive cls.
void restore_embedder_create(nb::handle kept) {
  factory("EmbedderFactory").attr("create") = builtin("classmethod")(kept);
}

// --- relaxed engine memory configuration ---------------------------------------------------------

namespace {

Names provider_names(nb::handle providers) {
  Names out;
  for (nb::handle p : providers) out.push_back(host::str(p));
  return out;
}

// A section record over the engine's own whose check of `config` accepts the given providers and
// hands the value back untouched, invoker objects included. Same-named, it replaces the engine's
// check rather than running beside it.
nb::object relaxed_section_class(const char* name, nb::handle base, Names providers,
                                 std::string refusal) {
  // For "VornInferenceLlmConfig" the check is named
  // "_build_vorn_inference_memory_config_class.<locals>.VornInferenceLlmConfig.validate_config",
  // as if the class had been defined inside that function.
  std::string qualname = std::string(kBuildConfigQualname) + name;
  nb::object check = host::make_function(
      bd::spec(kModule, "validate_config",
               "Accept the section's configuration for a known provider.",
               {bd::arg("cls"), bd::arg("value"), bd::arg("values")},
               qualname + ".validate_config"),
      [providers = std::move(providers),
       refusal = std::move(refusal)](host::Args& a) -> nb::object {
        const nb::object &value = a[1], &values = a[2];
        // Pydantic's data holds the fields validated so far, so provider has to be declared before
        // config in the base section. A provider that failed its own validation is missing there,
        // get returns None and the configuration is refused.
        nb::object provider = values.attr("data").attr("get")("provider");
        if (host::is_text(provider) && contains_name(providers, host::utf8(provider)))
          return value;
        host::raise_value_error(refusal + host::str(provider));
      });
  nb::dict ns;
  ns["validate_config"] = host::field_validator(check, {"config"});
  nb::object cls = host::make_model(name, nb::make_tuple(base), nb::dict(), ns, kModule);
  cls.attr("__qualname__") = qualname;
  return cls;
}

}  // namespace

nb::object build_memory_config_class() {
  nb::object memory_config = host::import_attr("mem0.configs.base", "MemoryConfig");
  nb::object embedder_config = host::import_attr("mem0.embeddings.configs", "EmbedderConfig");
  nb::object llm_config = host::import_attr("mem0.llms.configs", "LlmConfig");
  // The names are copied into the checks when the class is built, so a later change to either
  // supported list has no effect on a class that already exists.
  Names llm_providers = provider_names(
      host::import_attr(kVornInferenceModule, "VORN_INFERENCE_SUPPORTED_LLM_PROVIDERS"));
  Names embedder_providers = provider_names(
      host::import_attr(kVornInferenceEmbeddingModule, "VornInferenceAwareEmbedderConfig")
          .attr("SUPPORTED_PROVIDERS"));

  // This section record shares its name with the adapter configuration registered in the LLM
  // factory, but it is a separate class built over the engine's LlmConfig.
  nb::object relaxed_llm =
      relaxed_section_class("VornInferenceLlmConfig", llm_config, std::move(llm_providers),
                            "Unsupported LLM provider: ");
  nb::object relaxed_embedder =
      relaxed_section_class("VornInferenceEmbedderConfig", embedder_config,
                            std::move(embedder_providers), "Unsupported embedding provider: ");

  nb::object field = host::import_attr("pydantic", "Field");
  nb::dict annotations;
  // Pydantic needs an annotation to redefine an inherited field. The annotation makes given
  // sections validate against the relaxed classes, and the default factory makes omitted ones use
  // them as well.
  annotations["llm"] = relaxed_llm;
  annotations["embedder"] = relaxed_embedder;
  nb::dict ns;
  ns["llm"] = field(nb::arg("description") = "Configuration for the language model",
                    nb::arg("default_factory") = relaxed_llm);
  ns["embedder"] = field(nb::arg("description") = "Configuration for the embedding model",
                         nb::arg("default_factory") = relaxed_embedder);
  nb::object cls = host::make_model("VornInferenceMemoryConfig", nb::make_tuple(memory_config),
                                    annotations, ns, kModule);
  cls.attr("__qualname__") = std::string(kBuildConfigQualname) + "VornInferenceMemoryConfig";
  return cls;
}

nb::object install_memory_config_patch() {
  nb::object base_module = host::import("mem0.configs.base");
  nb::object base_binding = base_module.attr("MemoryConfig");
  nb::object main_module = host::import("mem0.memory.main");
  // Built while both bindings are still the old ones, so the new class derives from the class it
  // replaces and a failed build changes nothing.
  nb::object relaxed = build_memory_config_class();
  // The main module holds its own reference to the class, so replacing only the base module's
  // would not reach it. Both are recorded separately because they need not be the same object.
  nb::object stash = this_module().attr("_MemoryConfigPatchStash")(
      base_binding, main_module.attr("MemoryConfig"));
  set_on_both("MemoryConfig", base_module, relaxed, main_module, relaxed);
  return stash;
}

void restore_memory_config_references(nb::handle stash) {
  host::import("mem0.configs.base").attr("MemoryConfig") = stash.attr("configs_base_memory_config");
  host::import("mem0.memory.main").attr("MemoryConfig") = stash.attr("memory_main_memory_config");
}

// --- the inference-provider layer ----------------------------------------------------------------

// All of the layer or none of it: a step that fails undoes the steps before it, because a layer
// that fails is never recorded and so could never be restored later.
nb::object install_vorn_inference_layer() {
  nb::str key(kVornInferenceProvider);
  // Stands outside the try block because it undoes its own LLM entry when the embedder entry
  // fails.
  nb::tuple entries = install_vorn_inference_factories();
  nb::object llm_stash = entries[0];
  nb::object embedder_stash = entries[1];
  std::vector<std::function<void()>> undo{
      [&] { restore_factory_provider_entry(factory("LlmFactory"), key, llm_stash); },
      [&] { restore_factory_provider_entry(factory("EmbedderFactory"), key, embedder_stash); }};
  try {
    nb::object memory_config = install_memory_config_patch();
    undo.push_back([&] { restore_memory_config_references(memory_config); });
    nb::object kept_create = install_embedder_create_override();
    return this_module().attr("_VornInferencePatchStash")(llm_stash, embedder_stash,
                                                           memory_config, kept_create);
  } catch (...) {
    roll_back(undo);
    throw;
  }
}

// A field that is None is skipped, so that part of the engine is left as it stands.
void restore_vorn_inference_layer(nb::handle stash) {
  nb::str key(kVornInferenceProvider);
  StepRunner steps;
  nb::object llm = stash.attr("llm_provider");
  if (!llm.is_none())
    steps.run([&] { restore_factory_provider_entry(factory("LlmFactory"), key, llm); });
  nb::object embedder = stash.attr("embedder_provider");
  if (!embedder.is_none())
    steps.run([&] { restore_factory_provider_entry(factory("EmbedderFactory"), key, embedder); });
  nb::object memory_config = stash.attr("memory_config");
  if (!memory_config.is_none()) steps.run([&] { restore_memory_config_references(memory_config); });
  nb::object create = stash.attr("embedder_create");
  if (!create.is_none()) steps.run([&] { restore_embedder_create(create); });
  // Comes after the last step, so a recorded failure reaches the caller only once the remaining
  // parts have been tried.
  steps.rethrow_first();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue
