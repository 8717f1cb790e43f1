// MemoryManagerConfig, the immutable configuration object, and MemoryManagerConfigBuilder, the
// fluent root builder that assembles one.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::builder::memory_manager::config {

inline constexpr const char* kModule = "vorn_memory.builder.memory_manager.config";

void bind(nb::module_& m);

}  // namespace vorn_memory::builder::memory_manager::config
