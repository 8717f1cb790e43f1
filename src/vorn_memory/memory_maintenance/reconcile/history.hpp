// The history part of the reconciling pass: the engine's history rows against the store.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

// How old a write must be before its history counts as finished (the runtime's
// `_HISTORY_MEND_SETTLE_SECONDS`, read when a pass runs).
inline constexpr double kHistoryMendSettleSeconds = 300.0;

// A write whose outcome stayed unknown, a history file locked at the time or a death leaves the
// engine's history behind the store.
// Reads: the store's rows of the last days (a week's writes and a day), a page at a time.
// Mends: through the engine client, the ADD and UPDATE rows its history lacks, and the DELETE rows
//   of memories the store no longer holds (the rows queued while the history file was locked
//   among them).
// Reports: (the ids mended as a MemoryHistoryMendResult, with the recent writes whose rows the
//   history lacks, left to a later pass; its error type or None); a failure is a warning. A lost
//   lease or a stop passes.
host::Coro mend_history(nb::object memory_client, nb::object scanner, nb::object renew_lease);

}  // namespace vorn_memory::memory_maintenance::reconcile
