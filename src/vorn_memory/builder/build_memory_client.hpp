// The client factory: a memory client by provider name, or from a configuration and the
// environment.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::builder::build_memory_client {

inline constexpr const char* kModule = "vorn_memory.builder.build_memory_client";

inline constexpr const char* TIMEOUT_SEC_ENV = "TIMEOUT_SEC";
inline constexpr const char* MEMORY_PROVIDER_ENV = "MEMORY_PROVIDER";
inline constexpr const char* MEM0_API_KEY_ENV = "MEM0_API_KEY";
inline constexpr int DEFAULT_TIMEOUT_SEC = 30;

nb::object build_from_env(nb::handle api_key, nb::handle instruction, nb::handle host_url,
                          nb::handle config);

void bind(nb::module_& m);
// vorn_memory.builder: the factory's two names beside the configuration names.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::builder::build_memory_client
