/*
 * Copies the compile-time client constants onto the host module and builds `__all__` from the
 * header's list.
 */
#include "vorn_memory/clients/constants.hpp"

#include <string>

#include "host/host.hpp"

namespace vorn_memory::clients::constants {

void bind(nb::module_& m) {
  m.attr("PEPPER") = host::text(PEPPER);
  m.attr("DATETIME_FULL_LENGTH") = DATETIME_FULL_LENGTH;
  m.attr("DATETIME_NO_SEC_LENGTH") = DATETIME_NO_SEC_LENGTH;
  m.attr("DATE_ONLY_LENGTH") = DATE_ONLY_LENGTH;
  m.attr("TIME_ONLY_LENGTH") = TIME_ONLY_LENGTH;
  nb::list all;
  // Each listed name needs its attribute set above, or a star import of the module raises
  // AttributeError.
  for (const char* name : EXPORTS) all.append(name);
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::clients::constants
