// Extraction payloads to provenance-aware graph contributions.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::knowledge::extractors::contribution_factory {

inline constexpr const char* kModule = "vorn_memory.knowledge.extractors.contribution_factory";

void bind(nb::module_& m);
// The package vorn_memory.knowledge.extractors.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::knowledge::extractors::contribution_factory
