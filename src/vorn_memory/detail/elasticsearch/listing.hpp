// The engine store's listing cursor is kept between pages only while this process inserted
// nothing the listing could select since it was taken. Inserts are counted here per index, and
// per owner (the rows' "user_id") where the writer knows it, so another user's keep the cursor.
#pragma once

#include <optional>
#include <string>

namespace vorn_memory::detail::elasticsearch {

// How many inserts this process began on the index so far that could add rows to `owner`'s
// listing: those of that owner's rows and those whose owner was unknown. Without an owner (a
// listing of several users), every insert counts.
unsigned long long write_generation(const std::string& index,
                                    const std::optional<std::string>& owner = std::nullopt);
// Counts an insert into the index whose rows' owner is unknown (before it is sent and again once
// it is done).
void note_write(const std::string& index);
// Counts an insert of rows of `owner` only.
void note_owned_write(const std::string& index, const std::string& owner);

}  // namespace vorn_memory::detail::elasticsearch
