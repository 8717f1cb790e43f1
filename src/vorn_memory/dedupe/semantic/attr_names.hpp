// Attribute names and metadata keys semantic deduplication reads for every row, as interned host
// strings. A lookup by C string makes a new host string each time, which also misses the host's
// attribute caches.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "host/common.hpp"

namespace vorn_memory::dedupe::semantic::attr_names {

struct Names {
  nb::handle metadata, id, content, score;                           // rows
  nb::handle scope, user_id, agent_id, source, target, value;        // targets
  nb::handle memory_count, over_limit, pending_memories, processed_memory_ids;  // partitions
  nb::handle strategy, client, retain_decisions, mutation_coordinator, lookback_since;  // the job
  nb::handle get, scopes, metadata_filter;
  nb::handle search, update, delete_;  // client methods
  nb::handle role, updated_at, created_at, is_important;  // stored metadata keys
};
// Made at first use and kept for the process.
const Names& names();

// obj.name() for an interned name, without a bound method in between.
nb::object call_method(nb::handle obj, nb::handle name);

// Keyword names of one call site, interned once. A call by keyword names in C strings makes
// every name anew at each call.
class Keywords {
 public:
  Keywords(std::initializer_list<const char*> names);
  // obj.method(name0=values[0], ...), the values in the order of the names.
  nb::object call_method(nb::handle obj, nb::handle method,
                         std::initializer_list<nb::handle> values) const;

 private:
  PyObject* names_ = nullptr;  // a tuple, held for the process
  std::size_t count_ = 0;
};

// mapping.get(key), straight from the dict for an exact dict.
nb::object get(nb::handle mapping, nb::handle key);

// list.append / set.add, straight to the host's own for exact lists and sets.
void append(nb::handle list, nb::handle item);
void add(nb::handle set, nb::handle item);

}  // namespace vorn_memory::dedupe::semantic::attr_names
