// The memory-aware language-model component: the request and response records carried between
// the engine side and a component, the abstract base over the maker's LMComponent, and the
// default component that renders memory messages into the two prompt variables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::llm::memory_component {

inline constexpr const char* kModule = "vorn_memory.llm.memory_component";

// One memory message as the prompt sees it: its role (already lower-cased) and content text.
struct PromptMessage {
  std::string role;
  std::string content;
};

// (system instruction, message-batch text): system contents joined by blank lines (empty ones
// dropped), every other message as "role: content", joined the same way.
std::pair<std::string, std::string> format_prompt(const std::vector<PromptMessage>& messages);

void bind(nb::module_& m);

}  // namespace vorn_memory::llm::memory_component
