// Module attributes loaded on first use (the module-level __getattr__ hook): a name that would
// pull in an optional stack (a database driver, a model library) is imported only when something
// reads it. Once loaded it is an ordinary attribute, so tests may still replace it by name.
#pragma once

#include <string>
#include <vector>

#include "host/common.hpp"

namespace host {

struct LazyAttr {
  std::string name;    // the attribute of `m`
  std::string module;  // where it comes from
  std::string attr;    // its name there
};

// Installs m.__getattr__ serving `attrs`; any other missing name raises AttributeError as a
// module would.
void lazy_module_attrs(nb::module_& m, std::vector<LazyAttr> attrs);

}  // namespace host
