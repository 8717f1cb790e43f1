// The queue part of the reconciling pass: the rows of the retry queue, graph steps and engine
// mirrors that failed after their memory write, replayed through the run's mirrors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

// HTTP statuses a retry-store failure is expected to clear from (501 is not one).
bool is_transient_retry_store_status(long long status);

// One loaded retry record, as the resolution rule sees it.
struct RetryRef {
  std::string memory_id;  // empty: the snapshot has no id
  std::string action;     // "replace" or "delete"
};

// Indices into `retries` of the records whose memory was synchronised under the record's own
// action. An id synchronised both ways counts as deleted.
std::vector<std::size_t> successful_retry_indices(const std::vector<std::string>& synced_updated,
                                                  const std::vector<std::string>& synced_deleted,
                                                  const std::vector<RetryRef>& retries);

// The HTTP status a retry-store error carries, or None.
nb::object retry_store_status_code(nb::handle error);
// Whether a retry-store failure is expected to clear by itself.
bool is_transient_retry_store_error(nb::handle error);
// One retry-store failure, logged by kind: a warning when transient, else an error.
void log_retry_store_failure(nb::handle operation, nb::handle error);
// The scanner itself when it offers the whole retry-store contract, else None.
nb::object resolve_retry_store(nb::handle scanner);
// The retry queue a manager built from `config` keeps its failed graph steps in: its maintenance
// store when that offers the whole contract a run replays from, else None. A store that cannot be
// built is a warning and None: the manager works on, its failed graph steps logged only.
nb::object graph_retry_store_for(nb::handle config);
// The record ids of `retries` whose memory `result` synchronised under their own action.
nb::list successful_record_ids(nb::handle retries, nb::handle result);

// One batch of the retry queue through `coordinator`.
// Reads: the batch of queued rows, each a memory as its step kept it, once every record written
//   so far is visible (a writer that died a moment ago left its records unrefreshed).
// Mends: redoes each row's mirror (a replacement or a removal, from the store as it stands) and
//   resolves the records whose memory was synchronised under their own action.
// Reports: logs what it loaded and resolved; answers None, or the "graph_replay" failure when a
//   row stays queued or the queue could not be read. Never raises an ordinary error.
host::Coro replay_queue(nb::object coordinator, nb::object retry_store);

}  // namespace vorn_memory::memory_maintenance::reconcile
