// The `vorn_memory.chat_history_manager` package. It is built only when the host imports it, so
// importing the library pulls in neither the SQL toolkit nor the table definitions.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::chat_history_manager::package {

inline constexpr const char* kPackage = "vorn_memory.chat_history_manager";

// Publishes the package's one public name.
void bind(nb::module_& m);

// Makes the package importable; its modules are built on first import.
void register_lazy(nb::module_& root);

}  // namespace vorn_memory::chat_history_manager::package
