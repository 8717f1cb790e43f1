// The engine's embedder for the provider "vorn_inference": one invoker call per text, its
// awaitable resolved on the background loop, the output normalised to one vector.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_embedding {

inline constexpr const char* kModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding";

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_embedding
