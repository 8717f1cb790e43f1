// Where a manager keeps the graph steps that failed after their memory write: the retry queue of
// its maintenance store, which the next maintenance run replays.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::knowledge_replay {

// The maintenance store of the configuration when it offers the retry queue, else None. A store
// that cannot be built is a warning and None: the manager works on, its failed graph steps
// logged only.
nb::object graph_retry_store_for(nb::handle config);

}  // namespace vorn_memory::memory_maintenance::knowledge_replay
