// The memory input guardrail: its configuration (builder payload or environment), its build
// over a spaCy model and vorn_guardrail's phrase matcher, and the fail-closed check before every
// memory add and update.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::guardrails::memory_input_guardrail {

inline constexpr const char* kModule = "vorn_memory.guardrails.memory_input_guardrail";

inline constexpr const char* kProvider = "vorn_guardrail_phrase_matcher";
inline constexpr const char* kUpdatePrefix = "update: ";
inline constexpr const char* kShortEventFormat =
    "Memory input guardrail %s for user_id=%s agent_id=%s request_kind=%s content_length=%s "
    "reason=%s";
inline constexpr const char* kLongEventFormat =
    "Memory input guardrail %s for user_id=%s agent_id=%s request_kind=%s message_count=%s "
    "content_length=%s reason=%s";

// "off" or "disabled" in any letter case, untrimmed. No character outside ASCII lower-cases to
// one of their letters, so ASCII folding is the host's full lower-casing here.
bool is_disabled_provider(std::string_view value);

// A text longer than the phrase matcher takes (spaCy refuses a million characters and more) is
// screened in pieces of this many characters.
inline constexpr std::size_t SCREENING_PIECE_LENGTH = 100000;
inline constexpr std::size_t kNoBreak = static_cast<std::size_t>(-1);

// The position of a word break in [from, to), or kNoBreak.
using FindBreak = std::function<std::size_t(std::size_t, std::size_t)>;

// [begin, end) pieces covering a text of `length` characters, each at most `piece` long, cut
// after the last word break that leaves more than `overlap` characters, and each after the first
// starting at the first word break `overlap` characters before the previous cut: any run of at
// most `overlap` / 2 characters that starts at a word break lies whole in one piece.
// `piece` must exceed 2 * `overlap`.
std::vector<std::pair<std::size_t, std::size_t>> screening_pieces(std::size_t length,
                                                                  std::size_t piece,
                                                                  std::size_t overlap,
                                                                  const FindBreak& last_break,
                                                                  const FindBreak& first_break);

void bind(nb::module_& m);

}  // namespace vorn_memory::guardrails::memory_input_guardrail
