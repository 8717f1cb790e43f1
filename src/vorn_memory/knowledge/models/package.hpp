// The package vorn_memory.knowledge.models: the records, minus the delete target.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::knowledge::models::package {

void bind(nb::module_& m);

}  // namespace vorn_memory::knowledge::models::package
