// The reconciling pass: the store is the truth, and every copy derived from it (the engine's
// history rows, the retry queue's rows, the graph's owners and facts, the entity links) is brought
// in step with it, one part per copy. Each part says what it reads from the store, what it mends
// and what it reports; this entry runs them in order, once per maintenance pass.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

// The reconciling pass of one maintenance job run (its `_memory_client`, `_scanner`, `_config`
// and `_knowledge`): the history first, then, with a store that keeps the queue, the queue (a pass
// run by hand; a scheduled run replayed it before its phases), the graph and the entity index.
// Answers (the history's MemoryHistoryMendResult, the failures of its phases: a list, empty when
// none failed). A lost lease or a stop passes.
host::Coro run(nb::object job, nb::object lookback_days, nb::object renew_lease);

}  // namespace vorn_memory::memory_maintenance::reconcile
