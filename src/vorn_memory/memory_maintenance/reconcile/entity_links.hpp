// The entity-links part of the reconciling pass: the engine's entity index against the store.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

// A delete whose clean-up died with its process leaves entity entries linking its memory.
// Reads: every memory id the entity index links, each looked up in the store by id.
// Mends: unlinks the memories the store no longer holds.
// Reports: the unlinked ids, logged; a failure is a warning. Answers None, or the "entity_links"
//   failure.
host::Coro reconcile_entity_links(nb::object memory_client, nb::object store);

}  // namespace vorn_memory::memory_maintenance::reconcile
