/*
 * Checks a key character by character and an address through httpx's own parser, each giving a
 * plain yes or no.
 */
#include "vorn_memory/detail/remote_settings.hpp"

#include "host/host.hpp"

namespace vorn_memory::detail {

bool header_safe(nb::handle key) {
  if (!host::is_text(key)) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(key.ptr(), i);
    // A tab inside the key passes here ("a\tb"), while one at an end is caught below; DEL (0x7F)
    // is refused.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  // An empty key passes, and leaving here keeps the reads at 0 and n - 1 in range.
  if (n == 0) return true;
  // HTTP drops blanks at either end of a header value, so such a key never arrives whole.
  const Py_UCS4 first = PyUnicode_READ_CHAR(key.ptr(), 0);
  const Py_UCS4 last = PyUnicode_READ_CHAR(key.ptr(), n - 1);
  return first != ' ' && first != '\t' && last != ' ' && last != '\t';
}

bool http_address(nb::handle url) {
  try {
    nb::object parsed = host::import_attr("httpx", "URL")(url);
    nb::object scheme = parsed.attr("scheme");
    nb::object port = parsed.attr("port");
    // No port in the address is fine; port 0 is refused.
    const bool port_ok =
        port.is_none() || (nb::cast<long long>(port) >= 1 && nb::cast<long long>(port) <= 65535);
    return (host::text_equals(scheme, "http") || host::text_equals(scheme, "https")) &&
           host::truthy(parsed.attr("host")) && port_ok;
  } catch (nb::python_error& e) {
    // Only a parse failure means "no"; another host error goes on to the caller.
    if (!e.matches(host::import_attr("httpx", "InvalidURL"))) throw;
    return false;
  }
}

}  // namespace vorn_memory::detail
