// Request bodies of the Elasticsearch store are the library's plain-data values: filter operands
// and query vectors a caller supplied stay host objects, referred to by index into a table the
// boundary keeps, so a body built in C++ hands them to the client unchanged.
#pragma once

#include "vorn_memory/detail/value.hpp"

namespace vorn_memory::detail::elasticsearch {

using detail::from_host;
using detail::HostTable;
using detail::to_host;
using detail::Value;

}  // namespace vorn_memory::detail::elasticsearch
