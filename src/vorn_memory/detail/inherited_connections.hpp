// The library's holders of connections that a child made by fork lets go of and opens anew (the
// store's Elasticsearch clients are registered where they are built, in elasticsearch/connection).
#pragma once

#include "host/common.hpp"

namespace vorn_memory::detail {

// The engine's history database (connection, lock, path): a child opens its own connection on
// the same file with a new lock. The parent's handle is kept, never closed, in the child: closing
// it there would roll back, or checkpoint, on the parent's behalf.
void reopen_history_in_child(nb::handle database);

// A graph data store's drivers, one per loop: a child opens new ones.
void drop_graph_drivers_in_child(nb::handle store);

// A model invoker's HTTP clients, one per loop: a child opens new ones.
void drop_model_clients_in_child(nb::handle invoker);

}  // namespace vorn_memory::detail
