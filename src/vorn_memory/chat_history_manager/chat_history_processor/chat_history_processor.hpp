// The chat history processor contract, and the pair rendering both shipped processors share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::chat_history_manager::chat_history_processor::chat_history_processor {

inline constexpr const char* kModule =
    "vorn_memory.chat_history_manager.chat_history_processor.chat_history_processor";

// The text parts of one message, one line each.
std::string join_text_parts(const std::vector<std::string>& parts);

// The text of a pair's user message and of its assistant message (non-text parts skipped).
// Raises ValueError when the pair is not exactly two messages; a message without `contents`
// raises the host's AttributeError.
std::pair<std::string, std::string> pair_texts(nb::handle message_pair);
// The two messages of a pair; ValueError for any other count.
nb::tuple pair_messages(nb::handle message_pair);

void bind(nb::module_& m);

}  // namespace vorn_memory::chat_history_manager::chat_history_processor::chat_history_processor
