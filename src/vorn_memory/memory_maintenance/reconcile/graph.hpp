// The graph part of the reconciling pass: the graph's owners and facts against the store.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

// The graph of an orchestrator (`self`) against the store (`store_arg`, else the orchestrator's
// retry store).
// Reads: the memory owners the graph holds in this manager's collection, each looked up in the
//   store by id; the memories written since `since`, a page at a time.
// Mends: removes the facts of memories the store no longer holds; writes again, at most `limit`,
//   memories that own no fact, unless an earlier pass found that their text yields none (a digest
//   mark on the owner ledger). What it cannot mend waits in the queue for the next run.
// Reports: {"removed_facts_of", "rewritten", "failed"}, by memory id.
host::Coro reconcile_with_store(nb::object self, nb::object since, nb::object limit,
                                nb::object store_arg);

// The graph part of one pass: the run's orchestrator against the store, over the run's look-back
// (see `reconcile_with_store`, which reads and mends). Reports: what it mended, logged by id; a
// pass that fails is a warning, the run goes on. Answers None, or the "graph_reconcile" failure
// when it failed or left memories to mend.
host::Coro reconcile_graph(nb::object orchestrator, nb::object store, nb::object lookback_days);

}  // namespace vorn_memory::memory_maintenance::reconcile
