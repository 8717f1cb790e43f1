// A host integer as a C++ count.
#pragma once

#include "host/common.hpp"

namespace host {

// operator.index(value) as a 64-bit integer, saturated at the range's ends (a count beyond it is
// "more than anything" to C++ code). Raises the host's TypeError for a value with no __index__.
long long saturating_index(nb::handle value);

}  // namespace host
