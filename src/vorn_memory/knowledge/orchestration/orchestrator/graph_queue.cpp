// The replay of queued graph steps before an orchestrator's next graph call.
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;

namespace {

constexpr const char* kQueueRetryAfterAttr = "_graph_queue_retry_after";
constexpr const char* kQueueReplayingAttr = "_graph_queue_replaying";
// Queued graph steps a memory call redoes before its own graph step, at most, and within one
// step's time in all.
constexpr long kQueueReplayBatch = 100;

}  // namespace

namespace {

// The removal target of a deleted memory as the queue keeps it (its id and stored partition).
nb::object removal_target_of(nb::handle row) {
  nb::list one;
  one.append(row);
  nb::list snapshots = build_delete_target_snapshots(one, nb::none(), nb::none(), nb::none());
  if (nb::len(snapshots) == 0) return nb::none();
  return build_knowledge_delete_target(snapshots[0]);
}

// One queued step, redone from the memory as it stands now (the load re-read it): a removal for a
// memory that is gone, a replacement from its current text for one that is there. False when the
// graph refused or is still away.
host::Coro replay_queued_step(nb::object self, nb::object record) {
  nb::object memory = record.attr("memory");
  if (host::text_equals(record.attr("action"), "delete")) {
    nb::object target = removal_target_of(memory);
    if (target.is_none()) co_return true;
    bool done = true;
    try {
      co_await in_graph_write_slot(self.attr("_knowledge_client").attr("delete_contribution"),
                                   target);
    } catch (...) {
      ordinary_error_or_rethrow();
      done = false;
    }
    co_return done;
  }
  nb::object replace = self.attr("_replace_knowledge_for_memory_row")(
      "memory_chunk"_a = memory, "user_id"_a = nb::none(), "agent_id"_a = nb::none(),
      "metadata"_a = nb::none());
  nb::object replaced = co_await std::move(replace);
  co_return host::truthy(replaced);
}

// Marks an orchestrator's queue replay as running for as long as the frame that runs it lives:
// however the replay ends (done, failed, cancelled, or its coroutine dropped unfinished), the next
// call may replay again.
class ReplayMark {
 public:
  explicit ReplayMark(nb::handle self) : self_(nb::borrow(self)) {
    nb::setattr(self_, kQueueReplayingAttr, nb::bool_(true));
  }
  ReplayMark(const ReplayMark&) = delete;
  ReplayMark& operator=(const ReplayMark&) = delete;
  ~ReplayMark() {
    // May run while an exception is being raised: that one is kept, and a failure here is not
    // ours to raise.
    PyObject* raised = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(self_.ptr(), kQueueReplayingAttr, Py_False) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
  }

 private:
  nb::object self_;
};

}  // namespace

// The graph steps left undone wait in the retry store, the one queue that outlives the process;
// an orchestrator redoes a batch of them before its next graph call (a write or a search), and
// maintenance redoes them too. A new orchestrator looks once (a process that ended with steps
// queued is mended by the next one); after that it looks only while it has queued steps itself.
// The replay stops at the first step that fails (the graph is still away) and after one step's
// time in all, so a caller never waits on the queue longer than on its own step.
host::Coro replay_graph_queue(nb::object self) {
  nb::object client = self.attr("_knowledge_client");
  nb::object store = self.attr("_graph_retry_store");
  if (client.is_none() || store.is_none()) co_return nb::none();
  if (host::truthy(nb::getattr(self, kQueueIdleAttr, nb::bool_(false)))) co_return nb::none();
  if (host::truthy(nb::getattr(self, kQueueReplayingAttr, nb::bool_(false)))) co_return nb::none();
  nb::object loop_time = host::cached_attr("asyncio", "get_running_loop")().attr("time");
  nb::object retry_after = nb::getattr(self, kQueueRetryAfterAttr, nb::none());
  if (PyFloat_Check(retry_after.ptr()) &&
      nb::cast<double>(loop_time()) < PyFloat_AsDouble(retry_after.ptr())) {
    co_return nb::none();
  }
  nb::object count = nb::getattr(store, "_count_maintenance_mutation_retries_sync", nb::none());
  nb::object load = nb::getattr(store, "load_maintenance_mutation_retries", nb::none());
  nb::object resolve = nb::getattr(store, "resolve_maintenance_mutation_retries", nb::none());
  if (load.is_none() || resolve.is_none()) co_return nb::none();
  const nb::object marks = nb::getattr(self, kQueueMarksAttr, nb::int_(0));
  ReplayMark replaying(self);
  const double deadline =
      nb::cast<double>(loop_time()) + nb::cast<double>(mod("_GRAPH_STEP_TIMEOUT_SECONDS"));
  bool drained = false;
  std::optional<std::string> failure;
  try {
    bool any = true;
    if (!count.is_none()) {
      nb::object queued = co_await host::cached_attr("asyncio", "to_thread")(count);
      any = nb::cast<long long>(queued) > 0;
    }
    nb::object records = nb::list();
    if (any) records = co_await load(nb::int_(kQueueReplayBatch));
    // The store's answer is walked through a copy of our own: nothing else changes it meanwhile.
    nb::list batch = host::list_copy(records);
    nb::list done;
    bool stopped = false, contended = false;
    const double bound = nb::cast<double>(mod("_GRAPH_STEP_TIMEOUT_SECONDS"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch.ptr()); ++i) {
      nb::object record = nb::borrow(PyList_GET_ITEM(batch.ptr(), i));
      const double started = nb::cast<double>(loop_time());
      if (started >= deadline) {
        stopped = true;  // the rest waits for the next call
        break;
      }
      bool ok = false;
      try {
        nb::object step = host::cached_attr("asyncio", "wait_for")(
            replay_queued_step(self, record), nb::float_(deadline - started));
        ok = host::truthy(co_await std::move(step));
      } catch (...) {
        ordinary_error_or_rethrow();
      }
      if (!ok) {
        stopped = true;
        // A step that failed only after a whole bound met contention, not a graph known to be
        // away (which the knowledge client skips at no cost until its own back-off ends).
        contended = nb::cast<double>(loop_time()) - started >= bound - 1.0;
        break;
      }
      done.append(record.attr("record_id"));
    }
    if (nb::len(done) > 0) co_await resolve(done);
    drained = !stopped && static_cast<long>(nb::len(batch)) < kQueueReplayBatch;
    if (contended) {
      const double pause = nb::cast<double>(mod("_GRAPH_QUEUE_REPLAY_BACKOFF_SECONDS"));
      nb::setattr(self, kQueueRetryAfterAttr, nb::float_(nb::cast<double>(loop_time()) + pause));
    }
  } catch (...) {
    failure = host::type_name(ordinary_error_or_rethrow());
  }
  if (failure) {
    logger(self).debug("knowledge_graph_queue_replay_failed error_type=%s", *failure);
    co_return nb::none();
  }
  // Idle only when nothing was queued here while the replay ran.
  if (drained && nb::getattr(self, kQueueMarksAttr, nb::int_(0)).equal(marks)) {
    nb::setattr(self, kQueueIdleAttr, nb::bool_(true));
  }
  co_return nb::none();
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
