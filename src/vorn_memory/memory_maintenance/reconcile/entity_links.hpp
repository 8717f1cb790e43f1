// The entity-links part of the reconciling pass: the engine's entity index against the store.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

// A delete whose clean-up died with its process leaves entity entries linking its memory; a
// memory deleted by another client (the stock engine on the same indices) leaves its note.
// Reads: every memory id the entity index links or keeps a note for, each looked up in the store
//   by id.
// Mends: unlinks the memories the store no longer holds, and removes their notes.
// Reports: (MemoryEntityLinksMendResult naming the unlinked memories and those whose notes went,
//   None or the "entity_links" failure), both lists logged; a failure is a warning.
host::Coro reconcile_entity_links(nb::object memory_client, nb::object store);

}  // namespace vorn_memory::memory_maintenance::reconcile
