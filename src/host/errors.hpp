// Raising host errors from C++, and turning C++ exceptions into host errors.
#pragma once

#include <string_view>

#include "host/common.hpp"

namespace host {

// Raises `exc` (an exception instance) as is; like `raise exc` it records the exception being
// handled, if any, as __context__.
[[noreturn]] void raise(nb::object exc);
// Raises `exc` with no cause and no context attached (__suppress_context__ set), even while a host
// exception is being handled.
[[noreturn]] void raise_bare(nb::object exc);
// `raise exc from cause`.
[[noreturn]] void raise_from(nb::object exc, nb::handle cause);

// Sets the host error indicator from the C++ exception in flight (call from a catch(...) block):
// nb::python_error is restored, nanobind's builtin exceptions keep their type, anything else goes
// through nanobind's translators as a bound function's exception would (std::exception becomes
// RuntimeError(what()), exceptions registered with nb::exception<T> their host class).
void set_error_from_current_exception() noexcept;

// An Exception, as opposed to cancellation and exit requests, which callers let pass.
bool is_ordinary_error(nb::handle error);

}  // namespace host

namespace host {

// Raises ValueError/TypeError with a message that may hold any host text (UTF-8 in, surrogatepass).
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);

}  // namespace host
