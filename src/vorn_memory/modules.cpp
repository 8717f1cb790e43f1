#include "vorn_memory/modules.hpp"

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/http/mem0_client.hpp"
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
#include "vorn_memory/clients/mem0/package.hpp"

namespace vorn_memory {

void bind_all(nb::module_& root) {
  (void)root;
  // Engine base client and remote clients, then the engine-client packages.
  {
    namespace mem0 = clients::mem0;
    auto bind_clients = [&](const char* name, void (*bind)(nb::module_&)) {
      nb::module_ mod = host::submodule(root, name);
      bind(mod);
    };
    bind_clients("vorn_memory.clients.mem0.core.mem0_base_client", &mem0::core::mem0_base_client::bind);
    bind_clients("vorn_memory.clients.mem0.http.mem0_self_hosted_client",
                 &mem0::http::mem0_self_hosted_client::bind);
    bind_clients("vorn_memory.clients.mem0.http.mem0_client", &mem0::http::mem0_client::bind);
    bind_clients("vorn_memory.clients.mem0.core", &mem0::package::bind_core);
    bind_clients("vorn_memory.clients.mem0.http", &mem0::package::bind_http);
    bind_clients("vorn_memory.clients.mem0", &mem0::package::bind);
  }
}

}  // namespace vorn_memory
