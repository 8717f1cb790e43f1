// The "did you mean" of a misspelt setting or section name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn_memory::detail {

// The known name closest to `name` (difflib's ratio of at least 0.6), or "" when none is.
std::string closest_name(std::string_view name, const std::vector<std::string>& known);

}  // namespace vorn_memory::detail
