// Whoever built a resource owns its close. A builder that makes a resource for an owner (the
// graph store of a knowledge client, the model of an extractor) says so here; the owner then
// releases it with itself, on a running loop too. A resource the owner was handed (a store the
// host shares between clients, the host's model) stays its builder's: the owner only lets go.
#pragma once

#include "host/common.hpp"
#include "host/loop_state.hpp"

namespace vorn_memory::detail {

void mark_built_for(nb::handle owner, nb::handle resource);

// What becomes of the owner's loop registration for `resource` when the owner goes.
host::WhenOwnerGoes when_owner_goes(nb::handle owner, nb::handle resource);

}  // namespace vorn_memory::detail
