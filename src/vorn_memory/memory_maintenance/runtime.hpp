// Scheduled maintenance wiring: which stores of a manager's configuration can be maintained, the
// registration of their schedulers, and one maintenance run (lease, graph mirrors and their
// durable retries, retention and deduplication, history pruning, clean-up).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::runtime {

inline constexpr const char* kModule = "vorn_memory.memory_maintenance.runtime";

inline constexpr int _MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE = 100;

// HTTP statuses a retry-store failure is expected to clear from (501 is not one).
bool is_transient_retry_store_status(long long status);

// SQLite contention, from the error text already lower-cased.
bool is_sqlite_contention_text(std::string_view lowered);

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

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::runtime
