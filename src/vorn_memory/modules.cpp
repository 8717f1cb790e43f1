#include "vorn_memory/modules.hpp"

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/core/mem0_add_important_policy.hpp"
#include "vorn_memory/clients/mem0/core/mem0_chunk_creator.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_builder.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_enhancer.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_strategy.hpp"
#include "vorn_memory/clients/mem0/core/mem0_message_mapper.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/clients/mem0/core/mem0_schema.hpp"
#include "vorn_memory/clients/mem0/errors.hpp"

namespace vorn_memory {

void bind_all(nb::module_& root) {
  (void)root;

  // Engine request and result shaping, importance policy, provider errors.
  {
    namespace core = clients::mem0::core;
    auto bind_shaping = [&](const char* name, void (*bind)(nb::module_&)) {
      nb::module_ mod = host::submodule(root, name);
      bind(mod);
    };
    bind_shaping("vorn_memory.clients.mem0.core.mem0_filter_strategy", &core::mem0_filter_strategy::bind);
    bind_shaping("vorn_memory.clients.mem0.core.mem0_filter_enhancer", &core::mem0_filter_enhancer::bind);
    bind_shaping("vorn_memory.clients.mem0.core.mem0_filter_builder", &core::mem0_filter_builder::bind);
    bind_shaping("vorn_memory.clients.mem0.core.mem0_schema", &core::mem0_schema::bind);
    bind_shaping("vorn_memory.clients.mem0.core.mem0_message_mapper", &core::mem0_message_mapper::bind);
    bind_shaping("vorn_memory.clients.mem0.core.mem0_response_processor",
                &core::mem0_response_processor::bind);
    bind_shaping("vorn_memory.clients.mem0.core.mem0_add_important_policy",
                &core::mem0_add_important_policy::bind);
    bind_shaping("vorn_memory.clients.mem0.core.mem0_chunk_creator", &core::mem0_chunk_creator::bind);
    bind_shaping("vorn_memory.clients.mem0.errors", &clients::mem0::errors::bind);
  }
}

}  // namespace vorn_memory
