// The knowledge layer's backend-neutral records: extraction payloads, graph contributions, delete
// targets, facts and traversal seeds (immutable validated records).
#pragma once

#include "host/common.hpp"

namespace vorn_memory::knowledge::models::schema {

inline constexpr const char* kModule = "vorn_memory.knowledge.models.schema";

// Builds a record class by name from this module (call time: no host object is kept).
nb::object record(const char* name);

void bind(nb::module_& m);

}  // namespace vorn_memory::knowledge::models::schema
