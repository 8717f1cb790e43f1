// The guardrail's switch-off values and the pieces a long text is screened in, without a host.
#include <gtest/gtest.h>

#include <string>

#include "vorn_memory/guardrails/memory_input_guardrail.hpp"

namespace g = vorn_memory::guardrails::memory_input_guardrail;

namespace {

TEST(GuardrailSwitchOff, OffOrDisabledInAnyCaseButNotPadded) {
  for (const char* on : {"off", "OFF", "Off", "disabled", "DISABLED", "DisAbled"}) {
    EXPECT_TRUE(g::is_disabled_provider(on)) << on;
  }
  for (const char* not_off : {" off", "off ", "of", "offf", "disable", "",
                              "vorn_guardrail_phrase_matcher",
                              "\xE2\x84\xAA"}) {  // KELVIN SIGN: lower-cases to "k"
    EXPECT_FALSE(g::is_disabled_provider(not_off)) << not_off;
  }
}

// Every run of at most overlap / 2 characters that starts at a word break lies whole in one
// piece; pieces are never longer than asked, cover the text, and move forward.
TEST(GuardrailScreeningPieces, EveryShortRunFromAWordBreakLiesInOnePiece) {
  struct Case {
    std::string text;
    std::size_t piece, overlap;
  };
  const std::string words = [] {
    std::string t;
    for (int i = 0; i < 400; ++i) t += (i % 7 == 0 ? "verylongword " : "ab ");
    return t;
  }();
  const Case cases[] = {
      {words, 60, 20},
      {words, 41, 20},
      {std::string(500, 'x'), 50, 10},  // no word break: cut where the piece is full
      {"short text", 100, 10},          // one piece
      {words.substr(0, 120), 120, 20},  // exactly one piece long
  };
  for (const Case& c : cases) {
    const std::string& t = c.text;
    auto last = [&](std::size_t from, std::size_t to) -> std::size_t {
      if (from >= to) return g::kNoBreak;
      const std::size_t at = t.rfind(' ', to - 1);
      return at == std::string::npos || at < from ? g::kNoBreak : at;
    };
    auto first = [&](std::size_t from, std::size_t to) -> std::size_t {
      const std::size_t at = t.find(' ', from);
      return at == std::string::npos || at >= to ? g::kNoBreak : at;
    };
    const auto pieces = g::screening_pieces(t.size(), c.piece, c.overlap, last, first);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().first, 0u);
    EXPECT_EQ(pieces.back().second, t.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].second - pieces[i].first, c.piece);
      if (i > 0) {
        EXPECT_GT(pieces[i].first, pieces[i - 1].first);
      }
    }
    const bool has_breaks = t.find(' ') != std::string::npos;
    if (!has_breaks) continue;
    for (std::size_t start = 0; start < t.size(); ++start) {
      if (start > 0 && t[start - 1] != ' ') continue;  // runs start at a word break
      const std::size_t end = std::min(t.size(), start + c.overlap / 2);
      bool inside = false;
      for (const auto& [b, e] : pieces) inside = inside || (b <= start && end <= e);
      EXPECT_TRUE(inside) << "run at " << start << " (piece " << c.piece << ")";
    }
  }
}

}  // namespace

