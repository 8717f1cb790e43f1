// A chat history processor that keeps the message pairs similar enough to the user message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::chat_history_manager::chat_history_processor::
    similarity_based_chat_history_processor {

inline constexpr const char* kModule =
    "vorn_memory.chat_history_manager.chat_history_processor."
    "similarity_based_chat_history_processor";
inline constexpr double DEFAULT_THRESHOLD = 0.8;

// One pair as it is embedded.
std::string render_pair(std::string_view user_text, std::string_view assistant_text);

// Positions whose score reaches the threshold, in input order. Throws std::length_error when the
// scores do not match the pairs one to one: a short or long score list must never silently drop
// or misattribute history.
std::vector<std::size_t> retained_positions(const std::vector<double>& scores,
                                            std::size_t pair_count, double threshold);

void bind(nb::module_& m);

}  // namespace vorn_memory::chat_history_manager::chat_history_processor::similarity_based_chat_history_processor
