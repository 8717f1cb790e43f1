/*
 * Fills two package modules with names re-exported from the modules that define them, so loading
 * either package first imports those modules.
 */
#include "vorn_memory/backends/package.hpp"

#include "host/host.hpp"

namespace vorn_memory::backends::package {

void bind(nb::module_& m) {
  m.doc() = "Internal memory backends: the adapter contract, the engine adapter and the resolver.";
  host::reexport(m, host::import("vorn_memory.backends.base"), {"BaseMemoryBackendAdapter"});
  host::reexport(m, host::import("vorn_memory.backends.mem0"), {"Mem0BackendAdapter"});
  host::reexport(m, host::import("vorn_memory.backends.resolver"),
                 {"build_configured_memory_client", "resolve_config_backend_adapter"});
  // Star imports read this list, so it has to be kept in step with the re-exports above: a name
  // missing here would not be brought in.
  nb::list all;
  for (const char* name : {"BaseMemoryBackendAdapter", "Mem0BackendAdapter",
                           "build_configured_memory_client", "resolve_config_backend_adapter"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

void bind_mem0(nb::module_& m) {
  m.doc() = "The in-process memory engine backend.";
  host::reexport(m, host::import("vorn_memory.backends.mem0.adapter"), {"Mem0BackendAdapter"},
                 true);
}

}  // namespace vorn_memory::backends::package
