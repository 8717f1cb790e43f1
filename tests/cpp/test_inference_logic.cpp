// Plain-data rules of the inference adapters and the memory component.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/mem0_sdk_vorn_inference.hpp"
#include "vorn_memory/llm/memory_component.hpp"

namespace inf = vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference;
namespace mc = vorn_memory::llm::memory_component;

// Checks three text rules: which invoke error calls for a positional retry, which contract a
// prompt's markers name, and how messages become one prompt. The tests share no state and pass
// plain values straight to the functions.
TEST(InferenceLegacyInvoke, OnlyTheThreeFragmentsCallForThePositionalRetry) {
  EXPECT_TRUE(inf::is_legacy_positional_invoke_error(
      "invoke() got an unexpected keyword argument 'input'"));
  // The function's name plays no part for an unexpected keyword: f() qualifies as well as
  // invoke().
  EXPECT_TRUE(inf::is_legacy_positional_invoke_error("f() got an unexpected keyword argument 'x'"));
  EXPECT_TRUE(inf::is_legacy_positional_invoke_error(
      "invoke() missing 1 required positional argument: 'payload'"));
  // Matching is case-sensitive, so the same phrase with capital initials is refused.
  EXPECT_FALSE(inf::is_legacy_positional_invoke_error("Got An Unexpected Keyword Argument"));
  EXPECT_FALSE(inf::is_legacy_positional_invoke_error("missing 1 required positional argument: 'x'"));
  EXPECT_FALSE(inf::is_legacy_positional_invoke_error(""));
}

// Bare "facts" or "memory" is no marker, though "facts key" counts without quotes.
TEST(InferenceMarkers, FactsMarkersWinOverMemoryMarkers) {
  struct Case {
    const char* prompt;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"return json with \"facts\"", "facts"},
      {"use the facts key", "facts"},
      {"'facts' or \"event\"", "facts"},
      {"each item has an 'event'", "memory"},
      {"the \"memory\" list", "memory"},
      {"facts and memory without quotes", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(inf::detect_marker_contract(c.prompt), c.expected) << c.prompt;
}

TEST(MemoryPrompt, SystemPartsAndMessageLinesAreJoinedByBlankLines) {
  // The empty system part is dropped, so A and C stand one blank line apart; the empty assistant
  // message still keeps its "assistant: " line.
  auto [system, text] = mc::format_prompt(
      {{"system", "A"}, {"user", "B"}, {"system", ""}, {"system", "C"}, {"assistant", ""}});
  EXPECT_EQ(system, "A\n\nC");
  EXPECT_EQ(text, "user: B\n\nassistant: ");
  auto [empty_system, empty_text] = mc::format_prompt({});
  EXPECT_EQ(empty_system, "");
  EXPECT_EQ(empty_text, "");
}
