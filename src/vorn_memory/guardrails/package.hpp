// vorn_memory.guardrails: the public names of the memory input guardrail.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::guardrails::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::guardrails::package
