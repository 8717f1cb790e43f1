// A chat history processor that lets a language model pick the relevant message pairs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::chat_history_manager::chat_history_processor::
    lm_based_chat_history_processor {

inline constexpr const char* kModule =
    "vorn_memory.chat_history_manager.chat_history_processor.lm_based_chat_history_processor";
inline constexpr const char* DEFAULT_LM_OUTPUT_KEY = "relevant_pair_ids";
inline constexpr long long DEFAULT_BATCH_SIZE = 5;

// One pair as the model sees it, under its identifier.
std::string render_pair(std::string_view id, std::string_view user_text,
                        std::string_view assistant_text);

// [begin, end) of each batch of `count` pairs, in order; no batch when `batch_size` is negative.
// Throws std::invalid_argument for a batch size of zero.
struct Batch {
  std::size_t begin;
  std::size_t end;
};
std::vector<Batch> batches(std::size_t count, long long batch_size);

// Positions (within the batch) of the pairs the model named, in the model's order. Entries that
// are not an identifier of this batch are dropped; a pair named twice is kept once, so a
// repetitive answer cannot duplicate history.
std::vector<std::size_t> selected_positions(const std::vector<std::string>& batch_ids,
                                            const std::vector<std::optional<std::string>>& answer);

void bind(nb::module_& m);

}  // namespace vorn_memory::chat_history_manager::chat_history_processor::lm_based_chat_history_processor
