#include "vorn_memory/detail/endpoint.hpp"

namespace vorn_memory::detail {

bool host_has_port(std::string_view host) {
  std::string_view authority = host;
  if (auto scheme = authority.find("://"); scheme != std::string_view::npos) {
    authority.remove_prefix(scheme + 3);
  }
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 literal holds colons of its own; only a colon after its closing bracket is a port.
  if (auto bracket = authority.rfind(']'); bracket != std::string_view::npos) {
    authority.remove_prefix(bracket + 1);
  }
  return authority.find(':') != std::string_view::npos;
}

std::string endpoint_url(std::string_view host, std::string_view port) {
  std::string out(host);
  if (!port.empty() && !host_has_port(host)) {
    // A trailing slash would put the port after the path.
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += ':';
    out += port;
  }
  return out;
}

}  // namespace vorn_memory::detail
