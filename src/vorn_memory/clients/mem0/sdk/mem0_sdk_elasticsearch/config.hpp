// The engine store's config module: the editable defaults of its Elasticsearch store, published
// for callers that build their own index bodies or read the store's choices.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch_config {

inline constexpr const char* kModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch_config";

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch_config
