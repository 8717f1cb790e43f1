// Bulk deletes of the in-process engine client; so far the error by which the store's bulk
// delete reports what it had acknowledged before a batch without a trustworthy answer.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete {

inline constexpr const char* kModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete";

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete
