// Finding the first JSON object or array inside prose.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/json_scan.hpp"

namespace scan = vorn_memory::clients::mem0::sdk::json_scan;

TEST(JsonScan, TheLeftmostBracketThatOpensAValidValueWins) {
  struct Case {
    std::string text;
    std::optional<size_t> start;
  };
  const std::vector<Case> cases = {
      {"Sure! Here is {\"a\": 1} -- restart", 14},
      {"{\"a\": [1, 2] oops", 6},           // the array inside a broken object
      {"[{\"a\": 1}, 2]", 0},               // an object inside a valid array is not taken alone
      {"x [1] then {\"b\": 2}", 2},          // of two values, the first
      {"{\"k\": \"[1]\" broken", 7},          // a bracket inside a string of a broken object
      {"{[1]}", 1},                         // "[" where a key is due still starts a value
      {"[1,] [NaN, -Infinity, Infinity]", 5},
      {"[01] [1.] [1e] [-] [.5] [1.5e-3]", 24},
      {"{\"a\" 1} {\"a\":1,} {}", 17},
      {"[\"tab\tinside\"] [\"\\q\"] [\"\\u12G4\"] [\"\\u00e9\\/\"]", 33},
      {"[true, false, null, nul]", std::nullopt},
      {"no json here", std::nullopt},
      {"[[[[[[[[", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(scan::first_json_container(c.text), c.start) << c.text;
}

TEST(JsonScan, ValueEndsAndTheWhitespaceTheHostReads) {
  EXPECT_EQ(scan::json_value_end("{ \"a\" :\t[ 1 ,\r\n2 ] }tail", 0), 20u);
  EXPECT_EQ(scan::json_value_end("[1]", 1), std::nullopt);  // not a bracket
  // Only the host's four JSON blanks separate tokens; a no-break space does not.
  EXPECT_EQ(scan::json_value_end("[1,\xC2\xA0" "2]", 0), std::nullopt);
  // Text outside ASCII is fine inside strings, and lone surrogates in their three-byte form too.
  EXPECT_EQ(scan::json_value_end("[\"\xC3\xA9\xED\xA0\x80\"]", 0), 9u);
}

TEST(JsonScan, ManyBrokenCandidatesStayCheap) {
  // Each bracket's value is read once, so deep unclosed nesting does not rescan the tail.
  std::string text(200000, '[');
  text += "1";
  EXPECT_EQ(scan::first_json_container(text), std::nullopt);
  std::string later = std::string(100000, '{') + " [2]";
  EXPECT_EQ(scan::first_json_container(later), 100001u);
}

TEST(JsonScan, CodePointsOfAByteOffset) {
  EXPECT_EQ(scan::code_point_count(""), 0u);
  EXPECT_EQ(scan::code_point_count("a\xC3\xA9\xED\xA0\x80\xF0\x9F\x98\x80"), 4u);
}
