// The engine base client: one implementation of add, search, list, update, delete and delete by
// query over a provider client that a subclass creates on first use. The plain rules it follows
// are in mem0_base_client_rules.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common.hpp"
#include "host/workers.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client_rules.hpp"
#include "vorn_memory/detail/request_checks.hpp"

namespace vorn_memory::clients::mem0::core::mem0_base_client {

// ---- host-side helpers that the engine's other clients share -----------------------------------

// The metadata without the library's reserved keys.
nb::object strip_reserved(nb::handle metadata);

// The checks every scoped operation makes where it enters (identifiers, metadata, scopes; see
// detail/request_checks): raises MemoryInputError, else gives the scopes as a set of MemoryScope
// members (or None). For clients that override an operation of the base.
nb::object check_scoped_request(const char* operation, nb::handle user_id, nb::handle agent_id,
                                nb::handle scopes, nb::handle metadata,
                                detail::MetadataUse use = detail::MetadataUse::Conditions);

// The workers an operation's blocking steps run on: a search's and a listing's apart from the
// writes'.
host::Lane operation_lane(std::string_view method);

// The scopes of one add in a fixed order: the user scope first.
std::vector<nb::object> ordered_scopes(nb::handle scopes);

// A ScopedOperationParams record for `_prepare_scoped_operation`.
nb::object scoped_params(const char* method, nb::handle user_id, nb::handle agent_id,
                         nb::handle scopes, nb::handle defaults, nb::handle log_kwargs);

// One page of records through the walk: kept into `records` when the outcome keeps them, and a
// walk ended by a repeated page or the cap is logged on `self`'s logger.
PageOutcome accept_page(ScopeWalk& walk, nb::handle self, nb::handle page_records,
                        nb::list& records);
// The same, where the walk reads the whole page but only `kept_records` join the result.
PageOutcome accept_page(ScopeWalk& walk, nb::handle self, nb::handle page_records,
                        nb::handle kept_records, nb::list& records);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_base_client
