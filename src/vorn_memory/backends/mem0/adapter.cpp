/*
 * Decides whether a configuration is one the in-process engine can serve, compiles it to the
 * engine's native form and builds the client on the result. It deals with MemoryManagerConfig
 * objects, mappings with native keys and mappings with the public sections. can_handle_config only
 * answers yes or no, while _compile_config checks a plain mapping's root keys and then picks the
 * compiler. bind puts these functions on a class derived from BaseMemoryBackendAdapter, so the
 * base module must be importable when bind runs.
 */
#include "vorn_memory/backends/mem0/adapter.hpp"

#include <memory>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/backends/mem0/config_compiler.hpp"
#include "vorn_memory/backends/mem0/config_errors.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/named_args.hpp"

namespace vorn_memory::backends::mem0::adapter {

namespace {

namespace cc = config_compiler;
using detail::arg;
using detail::kwonly;

constexpr const char* kClass = "Mem0BackendAdapter";
constexpr const char* kSdkClientModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_client";

bool is_config_object(nb::handle config) {
  return host::isinstance(
      config, host::import_attr("vorn_memory.builder.memory_manager", "MemoryManagerConfig"));
}

nb::object can_handle_config(nb::handle self, nb::handle config) {
  if (is_config_object(config)) {
    // An object is matched by its backend key alone; its sections are not looked at here.
    return nb::bool_(config.attr("get_backend_key")().equal(self.attr("backend_key")));
  }
  // Only the host's own dictionaries: objects that merely behave like mappings are refused.
  if (!PyDict_Check(config.ptr())) return nb::bool_(false);
  // Either test is enough. A dictionary with only `llm` passes as native, while one with only
  // `memory_store` and `embedding` passes neither test, since `llm` is missing.
  return nb::bool_(cc::looks_like_mem0_native_config(config) || cc::has_public_sections(config));
}

nb::object compile_config(nb::handle config) {
  // An object hands over its backend options separately from its sections, and its root keys do
  // not go through check_root_keys.
  if (is_config_object(config)) {
    nb::object payload = config.attr("to_dict")();
    nb::object options = config.attr("get_backend_options")();
    return cc::compile_public_payload_to_mem0_config(payload, options);
  }
  // The resolver never hands over anything else; a direct caller gets the same clear refusal
  // rather than an error from a key lookup.
  if (!host::is_mapping(config)) {
    throw nb::value_error("Unsupported configured memory payload for Mem0 backend");
  }
  // A misspelt or missing section is named here, not left to surface as some other provider's
  // complaint when the engine is built.
  config_errors::check_root_keys(config);
  // The public test has to come first. `llm` is both a public section and a native key, so a
  // complete public mapping would pass the native test too and be copied with `memory_store` and
  // `embedding` left untranslated.
  if (cc::has_public_sections(config)) {
    // A plain mapping carries its backend options at the root, beside the sections.
    return cc::compile_public_payload_to_mem0_config(config, cc::root_backend_options(config));
  }
  if (cc::looks_like_mem0_native_config(config)) return cc::clone_mem0_native_config(config);
  // Reached by a mapping with neither kind of key, such as an empty one: check_root_keys lets it
  // through because it holds no public-only key.
  throw nb::value_error("Unsupported configured memory payload for Mem0 backend");
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "The backend adapter of the in-process memory engine.";
  nb::dict ns;
  ns["__doc__"] =
      "Backend adapter of the in-process memory engine: accepts engine-native mappings, public "
      "payloads and configuration objects with the engine's backend key, and builds the "
      "in-process client on the compiled native configuration.";
  ns["backend_key"] = host::import_attr("vorn_memory.enums", "MemoryProviderType").attr("MEM0");
  ns["can_handle_config"] = host::make_function(
      detail::spec(kModule, "can_handle_config",
                   "Return whether the in-process engine can serve the configuration.",
                   {arg("self"), arg("config")}),
      [](host::Args& a) -> nb::object { return can_handle_config(a[0], a[1]); });
  std::vector<host::Param> build_params{arg("self"), kwonly("config"),
                                        kwonly("instruction", nb::none()),
                                        kwonly("timeout_sec", nb::int_(30))};
  // The names are read before `build_params` is moved into the spec. The lambda shares ownership
  // of them, so they outlive bind.
  auto build_names =
      std::make_shared<const std::vector<std::string>>(detail::param_names(build_params));
  ns["build_configured_client"] = host::make_function(
      detail::spec(kModule, "build_configured_client",
                   "Compile the configuration and build the in-process engine client on it.",
                   std::move(build_params)),
      [build_names](host::Args& args) -> nb::object {
        detail::NamedArgs a(args, *build_names);
        // Called through the Python attribute, so a subclass that overrides _compile_config has
        // its own version used here.
        nb::object native = a["self"].attr("_compile_config")(a["config"]);
        nb::dict kwargs;
        kwargs["config"] = native;
        kwargs["instruction"] = a["instruction"];
        kwargs["timeout_sec"] = a["timeout_sec"];
        // The client class is looked up when a client is built, so binding this module does not
        // itself import the client module.
        return host::call_kw(host::import_attr(kSdkClientModule, "Mem0SDKClient"), kwargs);
      });
  ns["_compile_config"] = host::make_function(
      detail::spec(kModule, "_compile_config",
                   "Return a new engine-native configuration for a configuration object or "
                   "mapping.",
                   {arg("self"), arg("config")}),
      [](host::Args& a) -> nb::object { return compile_config(a[1]); });
  nb::object base = host::import_attr("vorn_memory.backends.base", "BaseMemoryBackendAdapter");
  m.attr(kClass) = host::make_class(kClass, nb::make_tuple(base), ns, kModule);
}

}  // namespace vorn_memory::backends::mem0::adapter
