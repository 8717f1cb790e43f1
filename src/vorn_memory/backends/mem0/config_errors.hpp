// A configuration the engine cannot take is the caller's to see: MemoryConfigurationError naming
// the fault, raised where the library first knows of it (the mapping's shape when the manager is
// built, the engine's own validation when the engine is built), never an empty answer later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/common.hpp"
#include "vorn_memory/detail/closest_name.hpp"

namespace vorn_memory::backends::mem0::config_errors {

// The root keys a plain public mapping may hold.
inline constexpr const char* PUBLIC_ROOT_KEYS[] = {
    "memory_store", "embedding", "llm", "reranker", "knowledge_graph", "memory_input_guardrail",
    "history_db_path", "version", "disable_graph"};
// Keys that only a public mapping has: one of them makes the mapping public.
inline constexpr const char* PUBLIC_ONLY_KEYS[] = {"memory_store", "embedding"};
inline constexpr const char* REQUIRED_PUBLIC_SECTIONS[] = {"memory_store", "embedding", "llm"};

using detail::closest_name;

// The root keys of a plain mapping: a public mapping must hold its three required sections and
// no key beside the known ones; a key of any mapping that is a near miss of a known section is
// refused with a "did you mean". Raises MemoryConfigurationError.
void check_root_keys(nb::handle mapping);

// The engine refused to be built from `config`: MemoryConfigurationError whose message carries
// the engine's own text, with the input echoes dropped and every secret of the configuration
// (and the credentials of any URL) masked.
[[noreturn]] void raise_engine_configuration_error(nb::handle error, nb::handle config);

// The engine's text with its input echoes dropped, the credentials of any URL and every secret
// of `config` (values under secret keys and header values; none when `config` is a null handle)
// masked: what may be shown or logged of an engine's validation failure.
std::string scrub_engine_text(nb::handle text, nb::handle config);

// `message` with every occurrence of each secret replaced by "***" (longest first).
std::string mask_secrets(std::string message, std::vector<std::string> secrets);

}  // namespace vorn_memory::backends::mem0::config_errors
