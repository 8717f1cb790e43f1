// Client constants: the hashing pepper and the lengths that tell time-filter input forms apart.
#pragma once

#include <cstddef>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::clients::constants {

inline constexpr std::string_view PEPPER = "vaxo_lunder_fickle_TORVA_8163";
inline constexpr std::size_t DATETIME_FULL_LENGTH = 19;    // "YYYY-MM-DD HH:mm:ss"
inline constexpr std::size_t DATETIME_NO_SEC_LENGTH = 16;  // "YYYY-MM-DD HH:mm"
inline constexpr std::size_t DATE_ONLY_LENGTH = 10;        // "YYYY-MM-DD"
inline constexpr std::size_t TIME_ONLY_LENGTH = 8;         // "HH:mm:ss"

inline constexpr const char* EXPORTS[] = {"DATE_ONLY_LENGTH", "DATETIME_FULL_LENGTH",
                                          "DATETIME_NO_SEC_LENGTH", "PEPPER", "TIME_ONLY_LENGTH"};

// Publishes the constants and their export list (the `vorn_memory.clients` package re-exports it).
void bind(nb::module_& m);

}  // namespace vorn_memory::clients::constants
