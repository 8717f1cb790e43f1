/*
 * Finds the adapter that serves a configuration and has it build the client. bind stores a tuple
 * of adapters as a module attribute; each resolution reads it back, asks the adapters in tuple
 * order and stops at the first that accepts. Building a client goes through the same resolution,
 * so a configuration that is refused raises ValueError before an adapter is asked to build.
 */
#include "vorn_memory/backends/resolver.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::backends::resolver {

namespace {

using detail::arg;
using detail::kwonly;

}  // namespace

nb::object resolve_config_backend_adapter(nb::handle config) {
  // Read from the module on every call: the registry is the module's one source of adapters.
  nb::object adapters = host::import_attr(kModule, "_CONFIG_BACKEND_ADAPTERS");
  for (nb::handle adapter : adapters) {
    if (host::truthy(adapter.attr("can_handle_config")(config))) return nb::borrow(adapter);
  }
  std::string message = "No configured memory backend adapter can handle the provided config";
  // A plain mapping that holds some of the required sections but not all: name what it lacks,
  // since nothing fills a mapping's sections from the environment.
  if (PyDict_Check(config.ptr())) {
    std::string missing;
    bool any = false;
    for (const char* key : {"memory_store", "embedding", "llm"}) {
      if (host::contains(config, key)) {
        any = true;
      } else {
        // The first missing name opens the quotes and later ones add a comma: a mapping with only
        // "embedding" gives "memory_store", "llm".
        missing += (missing.empty() ? "\"" : ", \"") + std::string(key) + "\"";
      }
    }
    // A mapping with none of the three sections, or with all of them, keeps the general message.
    if (any && !missing.empty()) {
      message += ": it lacks the required section " + missing;
      if (!host::contains(config, "llm")) {
        message += " (\"llm\" is required even when every add uses infer=False, which never "
                   "calls the model)";
      }
    }
  }
  throw nb::value_error(message.c_str());
}

nb::object build_configured_memory_client(nb::handle config, nb::handle instruction,
                                          nb::handle timeout_sec) {
  nb::object adapter = resolve_config_backend_adapter(config);
  nb::dict kwargs;
  kwargs["config"] = config;
  kwargs["instruction"] = instruction;
  kwargs["timeout_sec"] = timeout_sec;
  // Passed by keyword, so an adapter's build_configured_client must accept exactly these three
  // names.
  return host::call_kw(adapter.attr("build_configured_client"),
                                                  nb::tuple(), kwargs);
}

void bind(nb::module_& m) {
  m.doc() = "Resolution of a memory configuration to the backend adapter that serves it.";
  nb::object mem0_adapter =
      host::import_attr("vorn_memory.backends.mem0.adapter", "Mem0BackendAdapter");
  // The adapter is created once, here, and serves every later resolution. Tuple order is the order
  // of preference.
  m.attr("_CONFIG_BACKEND_ADAPTERS") = nb::make_tuple(mem0_adapter());
  m.attr("resolve_config_backend_adapter") = host::make_function(
      detail::spec(kModule, "resolve_config_backend_adapter",
                   "Return the first registered backend adapter that accepts the configuration.",
                   {arg("config")}),
      [](host::Args& a) -> nb::object { return resolve_config_backend_adapter(a[0]); });
  m.attr("build_configured_memory_client") = host::make_function(
      detail::spec(kModule, "build_configured_memory_client",
                   "Build the configured memory client of the backend that accepts the "
                   "configuration.",
                   {kwonly("config"), kwonly("instruction", nb::none()),
                    kwonly("timeout_sec", nb::int_(30))}),
      [](host::Args& a) -> nb::object { return build_configured_memory_client(a[0], a[1], a[2]); });
}

}  // namespace vorn_memory::backends::resolver
