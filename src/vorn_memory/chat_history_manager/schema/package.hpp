// The `vorn_memory.chat_history_manager.schema` package: the public schema names.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::chat_history_manager::schema::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::chat_history_manager::schema::package
