#include <gtest/gtest.h>

#include <string>

#include "host/text.hpp"

namespace {

// The host's str.strip(): every code point for which str.isspace() is true, nothing else.
TEST(HostText, StripUsesTheHostsWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  plain  ", "plain"},
      {"\u2003sat\u2003", "sat"},
      {"\u00a0\u3000x y\u205f\u0085", "x y"},
      {"\x1c\x1f 12 \t\n", "12"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not space for the host
      {"\xed\xa0\x80 lone", "\xed\xa0\x80 lone"},            // lone surrogate, three-byte form
      {"\u2003", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(host::strip_utf8(c.in), c.out) << c.in;
}

TEST(HostText, IsSpaceMatchesTheHostTable) {
  for (char32_t c : {0x09, 0x0d, 0x1c, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x200a, 0x2028, 0x2029,
                     0x202f, 0x205f, 0x3000}) {
    EXPECT_TRUE(host::is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x0e, 0x21, 0x84, 0x180e, 0x200b, 0x2060, 0xfeff, 0xd800}) {
    EXPECT_FALSE(host::is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
