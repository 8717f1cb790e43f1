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
  if (port.empty() || host_has_port(host)) return std::string(host);
  // The port belongs right after the authority, ahead of any path ("https://es.local/prefix"
  // is "https://es.local:9200/prefix"); a bare trailing slash is no path.
  std::size_t authority = 0;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) authority = scheme + 3;
  std::size_t rest = host.find_first_of("/?#", authority);
  if (rest == std::string_view::npos) rest = host.size();
  std::string_view tail = host.substr(rest);
  if (tail.find_first_not_of('/') == std::string_view::npos) tail = {};
  std::string out(host.substr(0, rest));
  out += ':';
  out += port;
  out += tail;
  return out;
}

}  // namespace vorn_memory::detail
