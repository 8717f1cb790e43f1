// The boolean texts of the engine's backend options.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorn_memory/backends/mem0/config_compiler.hpp"

namespace cc = vorn_memory::backends::mem0::config_compiler;

namespace {

// Checks which texts count as true or false when an option is read as a boolean. A table pairs
// each text with its result, and one loop runs bool_from_text over it.
struct Case {
  std::string text;
  // nullopt means the text is no boolean at all, which keeps a typo such as "truee" apart from a
  // real false.
  std::optional<bool> expected;
};

TEST(FacadeConfigCompiler, BooleanTextsAreCaseInsensitiveAndStrict) {
  const std::vector<Case> cases = {
      {"1", true},
      {"true", true},
      {"TRUE", true},
      {"Yes", true},
      {"oN", true},
      {"0", false},
      {"false", false},
      {"False", false},
      {"NO", false},
      {"OFF", false},
      {"y", std::nullopt},
      {"n", std::nullopt},
      {"2", std::nullopt},
      {"", std::nullopt},
      {"truee", std::nullopt},
      {"1.0", std::nullopt},
      {"t rue", std::nullopt},
      {" on", std::nullopt},  // trimming is the caller's (the host's) job
      {"enabled", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cc::bool_from_text(c.text), c.expected) << "text: '" << c.text << "'";
  }
}

}  // namespace
