// The library's rules for the settings a remote service is reached with: a key that travels in a
// request header and the address of the service. A setting that breaks them fails every request,
// which a client would report as an outage again and again, so they are checked where they enter.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::detail {

// Whether an HTTP header can carry the key: no line break, no control or non-ASCII character,
// no white space at either end. Anything but text is for the caller's own type check.
bool header_safe(nb::handle key);

// Whether the text is an http(s) address with a host name (and a port a socket can take).
bool http_address(nb::handle url);

}  // namespace vorn_memory::detail
