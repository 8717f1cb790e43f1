// The store-scanner contract of scheduled maintenance: paging through every stored memory row,
// with optional capabilities that callers probe by name.
#pragma once

#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::store::scanner {

std::string build_memory_partition_lookup_key(std::string_view role, std::string_view source,
                                              std::string_view target);

// The attribute `name` of `obj` when present and callable, else a null handle.
nb::object probe_callable(nb::handle obj, const char* name);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::store::scanner
