/*
 * Turns setting text into an integer or a yes/no answer, with nullopt for text that is neither.
 * The two readers share no state, and only the integer one trims white space.
 */
#include "vorn_memory/detail/setting_text.hpp"

#include <cstddef>
#include <limits>
#include <string>

namespace vorn_memory::detail {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<long long> parse_int(std::string_view text, IntOverflow overflow) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // With a digit at both ends, the underscore test below can read i - 1 and i + 1 without leaving
  // the text.
  if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) return std::nullopt;
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // The syntax is checked in full before a too-large value is judged.
  bool too_large = false;
  // Accumulate as a negative number so the most negative 64-bit value parses too.
  long long acc = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (!is_digit(text[i - 1]) || !is_digit(text[i + 1])) return std::nullopt;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    int d = c - '0';
    // Division truncates toward zero, so this holds exactly when acc * 10 - d would fall below
    // kMin. At acc = -922337203685477580, a next digit 8 lands on kMin and 9 is too large.
    if (too_large || acc < (kMin + d) / 10) {
      too_large = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  // Positive 9223372036854775808 accumulates to kMin, which has no positive 64-bit counterpart.
  if (!negative && acc == kMin) too_large = true;
  if (too_large) {
    if (overflow == IntOverflow::Reject) return std::nullopt;
    return negative ? kMin : kMax;
  }
  return negative ? acc : -acc;
}

std::optional<bool> bool_word(std::string_view text, std::span<const char* const> true_words,
                              std::span<const char* const> false_words) {
  // Only the input is lowered, so a table passed in must hold lower-case words.
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* t : true_words) {
    if (lowered == t) return true;
  }
  for (const char* f : false_words) {
    if (lowered == f) return false;
  }
  return std::nullopt;
}

}  // namespace vorn_memory::detail
