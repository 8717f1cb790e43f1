// Raising host errors from C++, and turning C++ exceptions into host errors.
#pragma once

#include "host/common.hpp"

namespace host {

// Raises `exc` (an exception instance) as is.
[[noreturn]] void raise(nb::object exc);
// Raises `exc` with no cause and no context attached (__suppress_context__ set).
[[noreturn]] void raise_bare(nb::object exc);
// `raise exc from cause`.
[[noreturn]] void raise_from(nb::object exc, nb::handle cause);

// Sets the host error indicator from the C++ exception in flight (call from a catch(...) block):
// nb::python_error is restored, nanobind's builtin exceptions keep their type, std::exception
// becomes RuntimeError(what()).
void set_error_from_current_exception() noexcept;

}  // namespace host
