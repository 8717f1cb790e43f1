// The library's rule for a store endpoint given as a host and an optional port.
#pragma once

#include <string>
#include <string_view>

namespace vorn_memory::detail {

// True when the authority of `host` ("http://es.local:9200/x", "es.local:9200", "[::1]:9200")
// already names a port.
bool host_has_port(std::string_view host);

// `host` with ":port" after its authority when the host names no port of its own and `port` is
// not empty ("https://es.local/prefix" and 9200 give "https://es.local:9200/prefix"); a host that
// has a port keeps it ("http://es.local:9200" stays as it is).
std::string endpoint_url(std::string_view host, std::string_view port);

}  // namespace vorn_memory::detail
