// The reconciling pass: the store is the truth, and every copy derived from it (the engine's
// history rows, the retry queue's rows, the graph's owners and facts, the entity links) is brought
// in step with it, one part per copy. Each part says what it reads from the store, what it mends
// and what it reports; the two stages below run them, in this order, once per maintenance pass:
//
//   1. `before_changes`, before retention and deduplication touch the store: the queue. Its rows
//      are mirrors of earlier changes the graph and the engine still owe; replayed first, those
//      phases judge memories whose copies are in step, and a memory they delete or merge away is
//      not given its queued facts back afterwards.
//   2. `run`, after them: the history, the graph and the entity index (and, first, the queue for a
//      pass run by hand, which has no stage before its changes).
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

// The first stage: one batch of the retry queue (`retry_store`) replayed
// through the run's mirrors (`coordinator`: the engine beside the store, then the graph). Nothing
// to do when either is None. Answers the failures of its parts (a list, empty when none failed);
// the rows still queued stay for the next run. Never raises an ordinary error.
host::Coro before_changes(nb::object coordinator, nb::object retry_store);

// The second stage, the reconciling pass of one maintenance job run (its `_memory_client`,
// `_scanner`, `_config` and `_knowledge`): the history first, then, with a store that keeps the
// queue, the graph and the entity index. A scheduled run hands over its graph in `_knowledge`, its
// first stage done; a pass run by hand builds its graph from `_config` and runs the first stage
// here, before the graph. Answers (the history's MemoryHistoryMendResult, the failures of its
// phases: a list, empty when none failed, the entity index's MemoryEntityLinksMendResult). A lost
// lease or a stop passes.
host::Coro run(nb::object job, nb::object lookback_days, nb::object renew_lease);

}  // namespace vorn_memory::memory_maintenance::reconcile
