// The lane a library call's blocking steps belong to, kept in a context variable: the call's tasks
// and the worker threads of its jobs see it (host::in_lane routes the jobs by it).
#pragma once

#include "host/common.hpp"
#include "host/context_vars.hpp"

namespace host {

enum class Lane {
  Host,   // the loop's default executor, the host's own
  Read,   // the library's reads: a search, a listing, a get
  Write,  // the library's writes: an add, an update, a delete
};

// The lane of the library call the current context belongs to (Host outside any).
Lane current_lane();

// Sets the lane for the life of the guard in the current context.
class LaneScope {
 public:
  explicit LaneScope(Lane lane);

 private:
  ContextVarScope scope_;
};

}  // namespace host
