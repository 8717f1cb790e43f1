// Finding the first JSON object or array inside a model's prose answer. Plain rules over UTF-8
// that accept exactly what the host's json reader accepts (NaN, Infinity and -Infinity included,
// no control characters inside strings), so the host decodes only the value found.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorn_memory::clients::mem0::sdk::json_scan {

// Offset of the leftmost "{" or "[" at which a complete JSON value begins, or nullopt. Scans
// forward from `from`. Every bracket's value is decoded at most once: a failed or finished
// container is remembered, so a later candidate inside it costs nothing.
std::optional<std::size_t> first_json_container(std::string_view text, std::size_t from = 0);

// One past the end of the JSON value that begins exactly at `start`, or nullopt.
std::optional<std::size_t> json_value_end(std::string_view text, std::size_t start);

// The number of code points in UTF-8 text (lone surrogates written in their three-byte form
// count as one), i.e. the host str index of a byte offset.
std::size_t code_point_count(std::string_view utf8);

}  // namespace vorn_memory::clients::mem0::sdk::json_scan
