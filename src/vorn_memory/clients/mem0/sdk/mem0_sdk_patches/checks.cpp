// The engine-surface checks run before any patch is installed, and the local stand-in for the one
// private engine helper the client can do without.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

void assert_version_supported(const std::string& installed_version) {
  if (auto message = unsupported_version_message(installed_version)) raise_runtime_error(*message);
}

void assert_factory_provider_mapping(nb::handle factory, const std::string& name) {
  nb::object registry = nb::getattr(factory, "provider_to_class", nb::none());
  if (!PyDict_Check(registry.ptr()))
    raise_runtime_error("Incompatible Mem0 SDK: " + name + ".provider_to_class must be a dict");
}

void assert_signature_params(const std::string& name, nb::handle callable, const Names& expected,
                             const Names& optional_params) {
  if (auto message =
          signature_mismatch_message(name, parameter_names(callable), expected, optional_params))
    raise_runtime_error(*message);
}

void assert_model_fields(const std::string& name, nb::handle model_cls, const Names& fields) {
  nb::object declared = nb::getattr(model_cls, "model_fields", nb::none());
  bool ok = PyDict_Check(declared.ptr());
  for (size_t i = 0; ok && i < fields.size(); ++i)
    ok = host::contains(declared, std::string_view(fields[i]));
  if (!ok) raise_runtime_error(missing_model_fields_message(name, fields));
}

void assert_memory_config_surface(nb::handle memory_config_cls) {
  assert_model_fields("MemoryConfig", memory_config_cls, {"llm", "embedder"});
}

namespace {

// The metadata-filter preprocessing to check on an engine class. The system's own replacement
// names its instance parameter `_self`, so while it is installed the check looks at the engine
// method it replaced; a repeated install then passes as the lifecycle expects.
nb::object filters_method_to_check(nb::handle memory_cls, const char* stash_field) {
  nb::object current = memory_cls.attr("_process_metadata_filters");
  nb::object module = this_module();
  if (!current.is(module.attr("_compat_process_metadata_filters"))) return current;
  nb::object stash = module.attr("_stash");
  if (!stash.is_none()) {
    nb::object main = stash.attr("mem0_main");
    if (!main.is_none()) {
      nb::object original = main.attr(stash_field);
      if (!original.is_none()) return original;
    }
  }
  return nb::object();  // the system's replacement with no record of what it replaced
}

// A private engine name the client calls; an engine without it fails here rather than later, as
// an empty listing or a skipped clean-up.
nb::object required_surface(nb::handle owner, const char* attr, const std::string& name) {
  nb::object found = nb::getattr(owner, attr, nb::none());
  if (found.is_none()) raise_runtime_error(missing_surface_message(name));
  return found;
}

}  // namespace

void assert_compatibility() {
  std::string installed = installed_mem0ai_version();
  assert_version_supported(installed);
  nb::object configs_base = host::import("mem0.configs.base");
  nb::object memory = host::import_attr("mem0.memory.main", "Memory");
  nb::object async_memory = host::import_attr("mem0.memory.main", "AsyncMemory");
  nb::object module = this_module();
  for (const char* factory : {"VectorStoreFactory", "LlmFactory", "EmbedderFactory"})
    assert_factory_provider_mapping(module.attr(factory), factory);
  assert_signature_params("Memory.add", memory.attr("add"), expected_memory_add_params());
  assert_signature_params("AsyncMemory.add", async_memory.attr("add"),
                          expected_async_memory_add_params(), optional_async_memory_add_params());
  nb::object sync_filters = filters_method_to_check(memory, "sync_process_metadata_filters");
  if (sync_filters.is_valid())
    assert_signature_params("Memory._process_metadata_filters", sync_filters,
                            expected_process_metadata_filters_params());
  nb::object async_filters =
      filters_method_to_check(async_memory, "async_process_metadata_filters");
  if (async_filters.is_valid())
    assert_signature_params("AsyncMemory._process_metadata_filters", async_filters,
                            expected_process_metadata_filters_params());
  assert_signature_params("EmbedderFactory.create", module.attr("EmbedderFactory").attr("create"),
                          expected_embedder_factory_create_params());
  assert_memory_config_surface(configs_base.attr("MemoryConfig"));

  // Listing builds the engine's MemoryItem rows.
  assert_model_fields("MemoryItem",
                      required_surface(configs_base, "MemoryItem", "mem0.configs.base.MemoryItem"),
                      expected_memory_item_fields());
  // The bulk delete cleans entity links the way the engine's own delete does; the entity store
  // exists from the version-2 engines on.
  if (is_v2_or_newer(installed)) {
    // The insert accounting wraps the engine's add pipeline.
    required_surface(async_memory, "_add_to_vector_store", "AsyncMemory._add_to_vector_store");
    required_surface(memory, "_add_to_vector_store", "Memory._add_to_vector_store");
    const std::string name = "AsyncMemory._remove_memory_from_entity_store";
    assert_signature_params(
        name, required_surface(async_memory, "_remove_memory_from_entity_store", name),
        expected_remove_memory_from_entity_store_params());
  }
}

// The engine's own rule: aware times move to UTC, anything else is returned as it came.
nb::object normalize_iso_timestamp_to_utc(nb::handle timestamp) {
  if (!host::truthy(timestamp)) return nb::borrow(timestamp);
  nb::object parsed;
  try {
    parsed = host::cached_attr("datetime", "datetime").attr("fromisoformat")(timestamp);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return nb::borrow(timestamp);
  }
  if (parsed.attr("tzinfo").is_none()) return nb::borrow(timestamp);
  nb::object utc = host::cached_attr("datetime", "timezone").attr("utc");
  return parsed.attr("astimezone")(utc).attr("isoformat")();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

nb::object timestamp_normaliser() {
  try {
    return host::import_attr("mem0.memory.main", "_normalize_iso_timestamp_to_utc");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  return glue::this_module().attr("_normalize_iso_timestamp_to_utc");
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
