// The stable identity of a vector store: the scheduler key every process derives alike from the
// store section, with secrets and run-time settings left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"
#include "vorn_memory/detail/value.hpp"

namespace vorn_memory::memory_maintenance::store::identity {

inline constexpr const char* kModule = "vorn_memory.memory_maintenance.store.identity";
inline constexpr const char* SCHEDULER_KEY_PREFIX = "memory-maintenance";

// A sanitised identity tree as plain data (Bool, Number, Text, List and Map values). Text keeps
// lone surrogates, so canonical_json matches the host's writer exactly.
using IdentityValue = detail::Value;

// Sorted keys, no white space, printable-ASCII output with \uXXXX escapes (surrogate pairs beyond
// the basic plane), "/" unescaped.
std::string canonical_json(const IdentityValue& value);
std::string sha256_hex(std::string_view bytes);
// "memory-maintenance:" + SHA-256 of the payload's canonical JSON.
std::string scheduler_key_for(const IdentityValue& payload);

// ---- host boundary ---------------------------------------------------------------------------
// The JSON-safe host value of a sanitised tree (str, bool, int, float, dict, list), or null.
nb::object sanitize_identity_value(nb::handle value);
nb::object sanitize_identity_field(nb::handle field_name, nb::handle value);
nb::dict build_elasticsearch_identity_config(nb::handle config);
nb::object build_identity_config(nb::handle provider, nb::handle config);
nb::dict build_scheduler_key_payload(nb::handle vector_store);
// The key, or nullopt for an unsupported section.
std::optional<std::string> scheduler_key_from_vector_store_config(nb::handle vector_store);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::store::identity
