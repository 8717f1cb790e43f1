// The engine's language-model adapter for the provider "vorn_inference" and the normalisation
// of the inference library's native outputs into the text (or JSON text) the engine parses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference {

inline constexpr const char* kModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference";
inline constexpr const char* kFactsKey = "facts";
inline constexpr const char* kMemoryKey = "memory";

// The adapters' own copy of an invoker's extra keywords: a new dict, empty for None or empty.
nb::object copy_invoke_kwargs(nb::handle value);

// A type error of a keyword invocation that reads like an older, positional-only invoke.
bool is_legacy_positional_invoke_error(std::string_view message);

// The contract the prompt's markers point at, from the lower-cased prompt text: the facts
// markers first, then the memory markers.
std::optional<std::string> detect_marker_contract(std::string_view lowered_prompt);

// One engine request's native output as the engine's text.
nb::object extract_text_from_lm_output(nb::object lm_output, nb::handle messages,
                                       nb::handle response_format, nb::handle configured_contract);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference
