/*
 * Answers three questions about a manager configuration: can its store be maintained, which
 * scanner serves it, and what is its scheduler key. Each answer starts by reducing the
 * configuration, a manager object or a plain mapping, to one copied store section, and a
 * configuration without a section counts as unsupported. The support check and the scanner builder
 * share one provider test, so they agree on what can be served. The scheduler key skips that test
 * and hands the section to the identity module, so other providers can have a key too.
 */
#include "vorn_memory/memory_maintenance/store/factory.hpp"

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/store/identity.hpp"

namespace vorn_memory::memory_maintenance::store::factory {

namespace {

using namespace nb::literals;
namespace shared = builder::memory_manager::shared;

constexpr const char* kPublicMemoryStoreKey = "memory_store";
constexpr const char* kNativeVectorStoreKey = "vector_store";
constexpr const char* kElasticsearchProvider = "elasticsearch";

// Methods are called through the str type itself, with the text as argument, so a str subclass
// that overrides strip or lower cannot change the outcome.
nb::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

nb::object section_entry(nb::handle mapping, const char* key) {
  return mapping.attr("get")(key);
}

}  // namespace

// Returns None for an unsupported type instead of raising, which lets callers treat it like a
// configuration that was never given.
nb::object config_to_dict(nb::handle config) {
  if (config.is_none()) return nb::none();
  nb::object config_cls =
      host::import_attr("vorn_memory.builder.memory_manager", "MemoryManagerConfig");
  if (host::isinstance(config, config_cls)) {
    return config.attr("to_dict")();
  }
  if (host::is_mapping(config)) return shared::clone_memory_config_payload(config);
  return nb::none();
}

// Example: with "memory_store" set to None and "vector_store" set to a mapping, the loop passes
// over the first and copies the second. An empty mapping under "memory_store" still ends the
// search.
nb::object resolve_vector_store_payload(nb::handle config) {
  nb::object payload = config_to_dict(config);
  if (payload.is_none()) return nb::none();
  for (const char* key : {kPublicMemoryStoreKey, kNativeVectorStoreKey}) {
    nb::object section = section_entry(payload, key);
    // The first section that is a mapping decides, even for a provider maintenance cannot serve.
    if (host::is_mapping(section)) return shared::clone_memory_config_payload(section);
  }
  return nb::none();
}

bool provider_is_elasticsearch(nb::handle section) {
  nb::object provider = section_entry(section, "provider");
  // A missing provider arrives here as None, and str.strip would raise a TypeError on it, so the
  // type test has to come first.
  if (!PyUnicode_Check(provider.ptr())) return false;
  // Trimming and lowering make " Elasticsearch " match, while a longer name such as
  // "elasticsearch2" does not.
  nb::object normalized = str_type().attr("lower")(str_type().attr("strip")(provider));
  return PyUnicode_CompareWithASCIIString(normalized.ptr(), kElasticsearchProvider) == 0;
}

void bind(nb::module_& m) {
  using detail::arg;
  m.doc() = "Maintenance store support, scanner and scheduler key from a manager configuration.";
  m.attr("_PUBLIC_MEMORY_STORE_KEY") = kPublicMemoryStoreKey;
  m.attr("_NATIVE_VECTOR_STORE_KEY") = kNativeVectorStoreKey;
  m.attr("_ELASTICSEARCH_PROVIDER") = kElasticsearchProvider;

  // Each public operation looks the resolver up by name so a patched resolver is honoured.
  auto resolve = [](nb::handle config) {
    return host::import_attr(kModule, "_resolve_vector_store_payload")(config);
  };
  m.attr("_config_to_dict") = host::make_function(
      detail::spec(kModule, "_config_to_dict", "", {arg("config")}),
      [](host::Args& a) { return config_to_dict(a[0]); });
  m.attr("_resolve_vector_store_payload") = host::make_function(
      detail::spec(kModule, "_resolve_vector_store_payload", "", {arg("config")}),
      [](host::Args& a) { return resolve_vector_store_payload(a[0]); });
  m.attr("supports_memory_maintenance_store_scanner_from_manager_config") = host::make_function(
      detail::spec(kModule, "supports_memory_maintenance_store_scanner_from_manager_config",
                   "Whether the configured vector store can be maintained.", {arg("config")}),
      [resolve](host::Args& a) -> nb::object {
        nb::object section = resolve(a[0]);
        // The None test must stay on the left: the provider test calls get on the section, which
        // None does not have.
        return nb::bool_(!section.is_none() && provider_is_elasticsearch(section));
      });
  m.attr("build_memory_maintenance_store_scanner_from_manager_config") = host::make_function(
      detail::spec(kModule, "build_memory_maintenance_store_scanner_from_manager_config",
                   "A fresh maintenance scanner for the configured store, or None when it is not "
                   "supported.",
                   {arg("config")}),
      [resolve](host::Args& a) -> nb::object {
        nb::object section = resolve(a[0]);
        // Returning before the import means another provider gets its None without the scanner
        // module being loaded.
        if (section.is_none() || !provider_is_elasticsearch(section)) return nb::none();
        nb::object scanner_cls = host::import_attr(
            "vorn_memory.memory_maintenance.store.elasticsearch",
            "ElasticsearchMemoryMaintenanceScanner");
        // The scanner receives the whole section, provider name included, and not just its inner
        // config.
        return scanner_cls("vector_store"_a = section);
      });
  m.attr("build_memory_maintenance_scheduler_key_from_manager_config") = host::make_function(
      detail::spec(kModule, "build_memory_maintenance_scheduler_key_from_manager_config",
                   "The scheduler key of the configured store, or None.", {arg("config")}),
      [resolve](host::Args& a) -> nb::object {
        nb::object section = resolve(a[0]);
        // No provider test follows. The identity function gives None itself when the section names
        // no usable provider.
        if (section.is_none()) return nb::none();
        return host::import_attr(identity::kModule,
                                 "build_memory_maintenance_scheduler_key_from_vector_store_config")(
            section);
      });
}

}  // namespace vorn_memory::memory_maintenance::store::factory
