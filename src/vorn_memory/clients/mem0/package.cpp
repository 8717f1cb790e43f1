/*
 * Assembles the package's public names from a base, a remote and an in-process client module. The
 * in-process module is optional: when it is not found, its names are left out of both the module
 * and `__all__`, and the other two are exported as usual.
 */
#include "vorn_memory/clients/mem0/package.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::package {

namespace {

constexpr const char* kBaseModule = "vorn_memory.clients.mem0.core.mem0_base_client";
constexpr const char* kClientModule = "vorn_memory.clients.mem0.http.mem0_client";
constexpr const char* kSdkModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_client";

// The in-process client's module, when the extension has it.
nb::object sdk_module() {
  nb::object modules = host::import_attr("sys", "modules");
  // Looks the module up in `sys.modules` and does not import it, so it counts as present only if
  // registered before bind runs.
  if (!host::contains(modules, kSdkModule)) return nb::none();
  nb::object mod = modules[kSdkModule];
  if (!nb::hasattr(mod, "Mem0SDKClient")) return nb::none();
  return mod;
}

}  // namespace

void bind(nb::module_& m) {
  nb::object sdk = sdk_module();
  nb::list all;
  // Tested apart from the class, since sdk_module vouches only for `Mem0SDKClient`.
  if (!sdk.is_none() && nb::hasattr(sdk, "DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE")) {
    host::reexport(m, sdk, {"DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE"});
    all.append("DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE");
  }
  host::reexport(m, host::import(kBaseModule), {"Mem0BaseClient"});
  all.append("Mem0BaseClient");
  host::reexport(m, host::import(kClientModule), {"Mem0Client"});
  all.append("Mem0Client");
  if (!sdk.is_none()) {
    host::reexport(m, sdk, {"Mem0SDKClient"});
    all.append("Mem0SDKClient");
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::clients::mem0::package
