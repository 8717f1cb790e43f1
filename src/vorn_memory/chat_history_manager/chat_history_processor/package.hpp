// The `vorn_memory.chat_history_manager.chat_history_processor` package: the two processors.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::chat_history_manager::chat_history_processor::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::chat_history_manager::chat_history_processor::package
