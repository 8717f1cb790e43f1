/*
 * Passes the known names to Python's difflib, asks for one match at most, and turns an empty
 * result into an empty string.
 */
#include "vorn_memory/detail/closest_name.hpp"

#include "host/host.hpp"

namespace vorn_memory::detail {

std::string closest_name(std::string_view name, const std::vector<std::string>& known) {
  nb::list candidates;
  for (const std::string& k : known) candidates.append(host::text(k));
  nb::object found = host::import_attr("difflib", "get_close_matches")(
      host::text(std::string(name)), candidates, 1, 0.6);
  if (nb::len(found) == 0) return "";
  return host::utf8(found[0]);
}

}  // namespace vorn_memory::detail
