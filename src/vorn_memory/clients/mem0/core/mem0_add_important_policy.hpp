// Importance of memories: marking metadata on add and update, and ordering result lists so that
// important memories come first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::core::mem0_add_important_policy {

// 0001-01-01T00:00:00+00:00: the ordering key of a missing, empty or unreadable time.
std::int64_t earliest_time_micros();
// The ordering key of a time text: unreadable text gives the earliest time.
std::int64_t time_order_key(std::string_view text);

// YYYY-MM-DDTHH:MM:SS.ffffff+00:00, the fraction left out when the microseconds are zero.
std::string format_marking_time(std::int64_t epoch_micros);
std::string current_marking_time();

// Indices in result order: important entries first, then the others; each group by descending
// key, ties in input order.
std::vector<std::size_t> importance_order(const std::vector<bool>& important,
                                          const std::vector<std::int64_t>& keys);

// The importance rule: the boolean true, or a text equal to "true" in any letter case.
bool is_important_value(nb::handle value);
// A chunk's metadata value for `key`: from a non-empty nested "metadata" mapping when it holds a
// value that is not none there, else from the top level.
nb::object nested_metadata_value(nb::handle metadata, const char* key);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_add_important_policy
