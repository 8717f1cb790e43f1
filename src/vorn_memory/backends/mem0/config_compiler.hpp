// The engine-native configuration: its root keys, how a mapping is recognised as native, and the
// compiler that turns the public sections and backend options into it.
#pragma once

#include <optional>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::backends::mem0::config_compiler {

inline constexpr const char* kModule = "vorn_memory.backends.mem0.config_compiler";

inline constexpr const char* VERSION_KEY = "version";
inline constexpr const char* HISTORY_DB_PATH_KEY = "history_db_path";
inline constexpr const char* DISABLE_GRAPH_KEY = "vorn_disable_mem0_graph";
inline constexpr const char* BACKEND_DISABLE_GRAPH_KEY = "disable_graph";
inline constexpr const char* VECTOR_STORE_KEY = "vector_store";
inline constexpr const char* EMBEDDER_KEY = "embedder";
inline constexpr const char* LLM_KEY = "llm";
inline constexpr const char* RERANKER_KEY = "reranker";
inline constexpr const char* GRAPH_STORE_KEY = "graph_store";
inline constexpr const char* PUBLIC_MEMORY_STORE_KEY = "memory_store";
inline constexpr const char* PUBLIC_EMBEDDING_KEY = "embedding";

inline constexpr const char* PUBLIC_MEMORY_CONFIG_SECTIONS[] = {PUBLIC_MEMORY_STORE_KEY,
                                                                PUBLIC_EMBEDDING_KEY, LLM_KEY};
inline constexpr const char* MEM0_NATIVE_KEYS[] = {
    VERSION_KEY,  VECTOR_STORE_KEY,    EMBEDDER_KEY,    LLM_KEY,
    RERANKER_KEY, HISTORY_DB_PATH_KEY, GRAPH_STORE_KEY, DISABLE_GRAPH_KEY};

struct SectionPair {
  const char* public_name;
  const char* native_name;
};
inline constexpr SectionPair PUBLIC_TO_NATIVE_SECTIONS[] = {
    {PUBLIC_MEMORY_STORE_KEY, VECTOR_STORE_KEY},
    {PUBLIC_EMBEDDING_KEY, EMBEDDER_KEY},
    {LLM_KEY, LLM_KEY},
    {RERANKER_KEY, RERANKER_KEY},
};

// The root options read from a backend-options mapping (and from the root of a plain public
// mapping, where the configuration documents them).
inline constexpr const char* BACKEND_OPTION_KEYS[] = {VERSION_KEY, HISTORY_DB_PATH_KEY,
                                                      BACKEND_DISABLE_GRAPH_KEY};

inline constexpr const char* TRUE_BOOLEAN_VALUES[] = {"1", "true", "yes", "on"};
inline constexpr const char* FALSE_BOOLEAN_VALUES[] = {"0", "false", "no", "off"};

// A boolean option's text after the host has trimmed it: case-insensitive membership in the two
// tables above; nullopt for any other text.
std::optional<bool> bool_from_text(std::string_view trimmed);

// ----- host side -------------------------------------------------------------------------------

bool looks_like_mem0_native_config(nb::handle config);
bool has_public_sections(nb::handle config);
nb::dict compile_public_payload_to_mem0_config(nb::handle payload, nb::handle backend_options);
// A copy of a caller's native mapping, key for key: runtime objects of the engine's sections are
// kept by identity, as they are for the public sections.
nb::dict clone_mem0_native_config(nb::handle config);
// The three root options found at the root of a plain public mapping.
nb::dict root_backend_options(nb::handle config);
bool parse_bool_option(nb::handle value, nb::handle option_name);

void bind(nb::module_& m);

}  // namespace vorn_memory::backends::mem0::config_compiler
