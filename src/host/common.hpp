#pragma once

#include <nanobind/nanobind.h>
// Every translation unit must see the same std::string caster: nb::cast<std::string> is an inline
// template, and a unit without it would instantiate the failing generic one (an ODR violation
// the linker resolves arbitrarily).
#include <nanobind/stl/string.h>

namespace nb = nanobind;
