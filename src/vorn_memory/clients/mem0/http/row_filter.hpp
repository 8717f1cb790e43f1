// The engine's filter tree applied to the server's rows on the client side. A self-hosted server
// may ignore the filters of a listing (and of a search) and hand back every memory of the
// identifiers; a listing, a search or a delete narrowed by metadata, keywords or time must not take
// that answer at its word. Conditions that cannot be checked here are refused instead of passed,
// so no read or delete reaches further than the caller asked.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::http::row_filter {

// A clause of the tree the client cannot evaluate; `what` names it (a key or operator).
struct Unsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A condition whose value a row's stored value cannot be compared with (text that is no number
// against a stored number, a flag against a date, a substring test on a number): refused for
// every row, as a store refuses it for its field.
struct KindRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws Unsupported for the first clause that cannot be evaluated.
void check_supported(nb::handle tree);
// Whether one listed row satisfies the tree (check_supported first); throws KindRefused.
bool row_matches(nb::handle tree, nb::handle row);

}  // namespace vorn_memory::clients::mem0::http::row_filter
