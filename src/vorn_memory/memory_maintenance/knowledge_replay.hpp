// Where a manager keeps the graph steps that failed after their memory write: the retry queue of
// its maintenance store, which the next maintenance run replays.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::memory_maintenance::knowledge_replay {

// The maintenance store of the configuration when it offers the retry queue, else None. A store
// that cannot be built is a warning and None: the manager works on, its failed graph steps
// logged only.
nb::object graph_retry_store_for(nb::handle config);

// The reconciling pass of one maintenance run: the graph of the run's orchestrator against the
// store (see `reconcile_with_store`), over the run's look-back. What it mended is logged by id;
// a pass that fails is a warning, the run goes on. Answers None, or the phase's failure when it
// failed or left memories to mend.
host::Coro reconcile_graph(nb::object orchestrator, nb::object store, nb::object lookback_days);

// Entity entries that link memories the store no longer holds lose those links (a delete whose
// clean-up died with its process). Logged by id; a failure is a warning. Answers None, or the
// phase's failure.
host::Coro reconcile_entity_links(nb::object memory_client, nb::object store);

// The reconciling pass of one maintenance job run (its `_memory_client`, `_scanner`, `_config`
// and `_knowledge`): the graph and the entity index against the store. Without a store that keeps
// the queue it does nothing. Answers the failures of its phases (a list, empty when none failed).
host::Coro reconcile_pass(nb::object job, nb::object lookback_days, nb::object renew_lease);

}  // namespace vorn_memory::memory_maintenance::knowledge_replay
