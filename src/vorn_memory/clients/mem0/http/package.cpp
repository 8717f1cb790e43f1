/*
 * Fills a package module by re-exporting one class from each of two client modules; `__all__` is
 * written out separately, so a new export needs adding in both places.
 */
#include "vorn_memory/clients/mem0/http/package.hpp"

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::http::package {

void bind(nb::module_& m) {
  host::reexport(m, host::import("vorn_memory.clients.mem0.http.mem0_self_hosted_client"),
                 {"AsyncSelfHostedMemoryClient"});
  host::reexport(m, host::import("vorn_memory.clients.mem0.http.mem0_client"), {"Mem0Client"});
  nb::list all;
  all.append("AsyncSelfHostedMemoryClient");
  all.append("Mem0Client");
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::clients::mem0::http::package
