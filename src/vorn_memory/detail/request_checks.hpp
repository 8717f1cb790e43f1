// Type checks of a memory request's arguments where they enter the library: a wrong-typed
// identifier, message list or metadata is refused with MemoryInputError naming the parameter,
// before any engine or store is called. The caller's values are never echoed in the error.
#pragma once

#include "host/host.hpp"

namespace vorn_memory::detail {

// Text or None.
void check_identifier(nb::handle value, const char* parameter, const char* operation);
// None, or a list (or tuple) of identifiers, each text.
void check_identifier_list(nb::handle value, const char* parameter, const char* operation);
// None, or a list (or tuple) of message records (objects with `role` and `contents`).
void check_messages(nb::handle value, const char* parameter, const char* operation);
// None or a mapping.
void check_metadata(nb::handle value, const char* parameter, const char* operation);

}  // namespace vorn_memory::detail
