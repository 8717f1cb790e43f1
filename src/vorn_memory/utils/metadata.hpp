// Metadata keys that belong to the library alone and never come from a caller.
#pragma once

#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::utils::metadata {

inline constexpr std::string_view MEMORY_RETRIEVED_AT_METADATA_KEY = "retrieved_at";
inline constexpr std::string_view kReservedKeys[] = {MEMORY_RETRIEVED_AT_METADATA_KEY};

bool is_reserved_key(std::string_view key);

void bind(nb::module_& m);

}  // namespace vorn_memory::utils::metadata
