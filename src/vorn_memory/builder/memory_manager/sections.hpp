// The section builders of the fluent configuration builder. Each writes only through its root
// builder's three root operations and returns what they return: the root builder itself.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::builder::memory_manager::sections {

inline constexpr const char* kModule = "vorn_memory.builder.memory_manager.sections";
inline constexpr const char* _LM_INVOKER_REQUIRED_ERROR = "lm_invoker must be provided";

void bind(nb::module_& m);

}  // namespace vorn_memory::builder::memory_manager::sections
