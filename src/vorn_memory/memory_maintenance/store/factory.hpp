// Which maintenance store a manager configuration names: its support answer, its scanner and
// its scheduler key. Only the scanner builder reaches the Elasticsearch client package.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::store::factory {

inline constexpr const char* kModule = "vorn_memory.memory_maintenance.store.factory";

// A copy of the store section ("memory_store" first, then "vector_store"), or None.
nb::object resolve_vector_store_payload(nb::handle config);
nb::object config_to_dict(nb::handle config);
bool provider_is_elasticsearch(nb::handle section);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::store::factory
