// The memory input guardrail: its configuration (builder payload or environment), its build
// over a spaCy model and vorn_guardrail's phrase matcher, and the fail-closed check before every
// memory add and update.
#pragma once

#include <string_view>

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

void bind(nb::module_& m);

}  // namespace vorn_memory::guardrails::memory_input_guardrail
