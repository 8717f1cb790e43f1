// The engine store's listing cursor is kept between pages only while nothing was written to the
// index since it was taken; this process's writes are counted here, per index.
#pragma once

#include <string>

namespace vorn_memory::detail::elasticsearch {

// How many writes this process began on the index so far.
unsigned long long write_generation(const std::string& index);
// Counts a write to the index (before it is sent and again once it is done).
void note_write(const std::string& index);

}  // namespace vorn_memory::detail::elasticsearch
