// Turns whatever an embedding invoker returned into the one vector of floats the engine expects.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_embedding_normalizer {

inline constexpr const char* kModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding_normalizer";

nb::object normalize_single_embedding_output(nb::handle value);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_embedding_normalizer
