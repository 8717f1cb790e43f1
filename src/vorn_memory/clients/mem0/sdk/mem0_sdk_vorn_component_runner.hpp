// Running language-model pipeline components for the engine; so far the check of a component that
// the configuration builder accepts.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_component_runner {

inline constexpr const char* kModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_component_runner";

// Returns when the object is an acceptable component; raises the host value error otherwise.
// Never calls the component.
void validate_lm_component(nb::handle lm_component);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_component_runner
