// The guardrail's switch-off values, without a host.
#include <gtest/gtest.h>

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

}  // namespace
