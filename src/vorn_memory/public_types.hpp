// Type annotations of the public surface: attached to the host functions once the module tree is
// built, so editors, type checkers and the stub writer see the types the callers work with.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::public_types {

// Annotates the eager modules now and the chat-history package when it is first imported.
void attach(nb::module_& root);

}  // namespace vorn_memory::public_types
