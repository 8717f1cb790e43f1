// The library's readings of setting text (environment values, stored flags): integers and the
// yes/no words.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace vorn_memory::detail {

// What a value beyond 64 bits gives: nothing, or the nearest 64-bit bound (still a number, and
// outside every bound a setting has).
enum class IntOverflow { Reject, Saturate };

// Base 10, surrounding ASCII white space ignored, an optional sign, single underscores between
// digits, leading zeros allowed. nullopt when the text is not such an integer (or, with Reject,
// does not fit in 64 bits).
std::optional<long long> parse_int(std::string_view text,
                                   IntOverflow overflow = IntOverflow::Reject);

// The yes/no words, lower case. A reader that accepts fewer by contract passes its own tables.
inline constexpr std::array<const char*, 5> kTrueWords = {"1", "true", "yes", "y", "on"};
inline constexpr std::array<const char*, 5> kFalseWords = {"0", "false", "no", "n", "off"};

// true or false for a word of the tables in any ASCII case, nullopt for other text. The caller
// trims as its contract says.
std::optional<bool> bool_word(std::string_view text,
                              std::span<const char* const> true_words = kTrueWords,
                              std::span<const char* const> false_words = kFalseWords);

}  // namespace vorn_memory::detail
