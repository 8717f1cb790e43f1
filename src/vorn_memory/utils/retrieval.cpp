#include "vorn_memory/utils/retrieval.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/clients/utils.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::utils::retrieval {

std::string format_retrieved_at(std::chrono::system_clock::time_point when) {
  std::int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = millis / 1000, rest = millis % 1000;
  if (rest < 0) {  // before the epoch: floor, not truncation
    rest += 1000;
    seconds -= 1;
  }
  clients::utils::CivilTime c = clients::utils::civil_from_seconds(seconds);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, static_cast<int>(rest));
  return buf;
}

namespace {

namespace cs = clients::mem0::client_support;
using host::call_kw;
using detail::arg;
using detail::kwonly;

constexpr const char* kClass = "RetrievalTouchBatcher";
constexpr const char* kFlushTaskName = "memory-retrieval-touch-flush";

nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }
host::Logger logger() { return host::get_logger(kModule); }
nb::object asyncio(const char* name) { return host::import_attr("asyncio", name); }

using host::is_ordinary_error;

// A write that ran out of time: the host's own time-out, the HTTP client's and the library's.
bool is_timeout(nb::handle error) {
  if (host::isinstance(error, nb::handle(PyExc_TimeoutError))) return true;
  if (host::isinstance(error, host::import_attr("vorn_memory.errors", "Mem0TimeoutError"))) {
    return true;
  }
  return host::isinstance(error, host::import_attr("httpx", "TimeoutException"));
}

// ---- one write ---------------------------------------------------------------------------------

// Writes one batch; answers whether the write went through (a failure is logged here).
host::Coro write_batch(nb::object client, nb::object memory_ids) {
  if (!host::truthy(memory_ids)) co_return nb::bool_(true);
  // Taken just before the write: the time of the write, not of the search.
  std::string retrieved_at = format_retrieved_at(std::chrono::system_clock::now());
  size_t count = nb::len(memory_ids);
  try {
    co_await client.attr("touch_retrieved_at")(memory_ids, retrieved_at);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;  // cancellation ends the flush task
    if (is_timeout(e.value())) {
      logger().debug("memory_retrieval_touch_timed_out memory_count=%s", count);
    } else {
      logger().warning("memory_retrieval_touch_failed memory_count=%s error_type=%s", count,
                       host::type_name(e.value()));
    }
    co_return nb::bool_(false);
  }
  co_return nb::bool_(true);
}

host::Coro touch_retrieved_memories(nb::object client, nb::object memory_ids) {
  co_await write_batch(std::move(client), std::move(memory_ids));
  co_return nb::none();
}

// ---- the batcher -------------------------------------------------------------------------------

bool closed(nb::handle self) { return host::truthy(self.attr("_closed")); }

using host::monotonic_seconds;

// Forgets the identifiers whose interval has passed, so the record stays as small as the set of
// memories touched lately; a full sweep runs only once the record has doubled since the last one.
void forget_old_touches(nb::handle self, double now, double interval) {
  nb::dict touched = nb::cast<nb::dict>(self.attr("_last_touched"));
  long long size = static_cast<long long>(nb::len(touched));
  long long sweep_at = nb::cast<long long>(self.attr("_last_touched_sweep_at"));
  if (size < sweep_at) return;
  nb::list old;
  for (auto [id, when] : touched) {
    if (now - nb::cast<double>(when) >= interval) old.append(id);
  }
  for (nb::handle id : old) touched.attr("pop")(id, nb::none());
  long long floor = nb::cast<long long>(self.attr("_max_pending_memory_ids"));
  self.attr("_last_touched_sweep_at") =
      std::max(floor, 2 * static_cast<long long>(nb::len(touched)));
}

// Notes that these identifiers were enqueued or written now.
void mark_touched(nb::handle self, nb::handle memory_ids, double now) {
  nb::object touched = self.attr("_last_touched");
  nb::float_ stamp(now);
  for (nb::handle id : memory_ids) touched[id] = stamp;
}

void forget_touches(nb::handle self, nb::handle memory_ids) {
  nb::object touched = self.attr("_last_touched");
  for (nb::handle id : memory_ids) touched.attr("pop")(id, nb::none());
}

// Puts a batch whose write was cut short back ahead of what waits, so the loop's drain (or the
// next flush) writes it: a search's retrieval time is not lost because its loop ended mid-write.
void requeue_first(nb::handle self, nb::handle memory_ids) {
  nb::dict pending = nb::cast<nb::dict>(self.attr("_pending_memory_ids"));
  nb::dict waiting = nb::cast<nb::dict>(pending.attr("copy")());
  pending.clear();
  for (nb::handle id : memory_ids) pending[id] = nb::none();
  for (auto [id, value] : waiting) pending[id] = value;
}

long long add_pending_memory_ids(nb::handle self, nb::handle memory_ids) {
  nb::object pending = self.attr("_pending_memory_ids");
  nb::object touched = self.attr("_last_touched");
  long long limit = nb::cast<long long>(self.attr("_max_pending_memory_ids"));
  double interval = nb::cast<double>(self.attr("_min_touch_interval_seconds"));
  double now = monotonic_seconds();
  forget_old_touches(self, now, interval);
  long long dropped = 0;
  for (nb::handle id : memory_ids) {
    if (host::contains(pending, id)) continue;
    // Written or queued within the interval: a second write would only rewrite the same row.
    nb::object last = touched.attr("get")(id);
    if (!last.is_none() && now - nb::cast<double>(last) < interval) continue;
    // The longest-waiting identifiers win: nothing is evicted to make room.
    if (static_cast<long long>(nb::len(pending)) >= limit) {
      ++dropped;
      continue;
    }
    pending[id] = nb::none();
    touched[id] = nb::float_(now);
  }
  return dropped;
}

constexpr const char* kFlushState = "retrieval_touch_flush";

// How long a closing loop may spend writing what is pending: the client's own time limit.
nb::object drain_timeout(nb::handle self) {
  nb::object limit = nb::getattr(self.attr("_memory_client"), "timeout_sec", nb::none());
  return limit.is_none() ? nb::object(nb::float_(DEFAULT_RETRIEVAL_TOUCH_DRAIN_TIMEOUT_SECONDS))
                         : limit;
}

host::Coro drain_loop(nb::object self_ref, nb::object slot);

// The flush task of one loop lives in a one-item list, kept by the kernel for that loop; when the
// loop closes, its drain writes what is pending there.
nb::object flush_slot(nb::handle self, nb::handle loop) {
  nb::object drain = host::import_attr("functools", "partial")(
      module_attr("_drain_touches_of_closing_loop"), host::import_attr("weakref", "ref")(self));
  return host::loop_state(self,
                          {.key = kFlushState,
                           .make = [](nb::handle) -> nb::object {
                             nb::list slot;
                             slot.append(nb::none());
                             return slot;
                           },
                           .drain = drain,
                           .drain_timeout = drain_timeout(self)},
                          loop);
}

bool live(nb::handle task) { return !task.is_none() && !host::truthy(task.attr("done")()); }

void schedule_flush(nb::handle self) {
  if (closed(self)) return;
  nb::object loop = asyncio("get_running_loop")();
  // The loop is closing: its drain writes what is pending; a task started now would never run.
  if (host::loop_is_draining(loop)) return;
  nb::object slot = flush_slot(self, loop);
  if (live(slot[0])) return;
  nb::dict kwargs;
  kwargs["name"] = kFlushTaskName;
  nb::object task =
      call_kw(loop.attr("create_task"), nb::make_tuple(self.attr("_flush")()), kwargs);
  slot[0] = task;
  self.attr("_flush_task") = task;
}

// Runs on every way out of a flush task.
void finish_flush(nb::handle self) {
  nb::object current = asyncio("current_task")();
  nb::object loop = current.attr("get_loop")();
  nb::object slot = host::find_loop_state(self, kFlushState, loop);
  if (slot.is_valid() && nb::object(slot[0]).is(current)) slot[0] = nb::none();
  // A task that close() detached leaves the slot alone.
  if (self.attr("_flush_task").is(current)) self.attr("_flush_task") = nb::none();
  if (nb::len(nb::object(self.attr("_pending_memory_ids"))) > 0 && !closed(self)) {
    self.attr("_schedule_flush")();
  }
}

// Writes every pending identifier now, batch by batch.
host::Coro write_pending(nb::object self) {
  // A batch size below 1 would never drain the set.
  long long batch_size = std::max(1LL, nb::cast<long long>(self.attr("_max_batch_size")));
  while (true) {
    nb::object pending = self.attr("_pending_memory_ids");
    if (nb::len(pending) == 0) break;
    nb::list batch;
    for (nb::handle id : pending) {
      if (static_cast<long long>(nb::len(batch)) >= batch_size) break;
      batch.append(id);
    }
    // Out of the set before the write starts: an identifier enqueued during the write is new.
    for (nb::handle id : batch) pending.attr("pop")(id, nb::none());
    // The interval runs from the write, not from the search that queued it.
    mark_touched(self, batch, monotonic_seconds());
    // A failed write holds nothing back: the next search that returns these memories writes them.
    nb::object written;
    try {
      written = co_await write_batch(self.attr("_memory_client"), batch);
    } catch (nb::python_error&) {
      // Cancelled: the loop ending (which cancels its tasks before its drain runs) or aclose go
      // on to write what is pending, this batch first; a closed batcher writes nothing more.
      forget_touches(self, batch);
      if (!closed(self)) requeue_first(self, batch);
      throw;
    }
    if (!host::truthy(written)) forget_touches(self, batch);
  }
  co_return nb::none();
}

host::Coro flush(nb::object self) {
  try {
    co_await asyncio("sleep")(self.attr("_batch_delay_seconds"));
    co_await write_pending(self);
  } catch (...) {
    finish_flush(self);
    throw;
  }
  finish_flush(self);
  co_return nb::none();
}

void cancel_task(nb::handle task) {
  nb::object loop = task.attr("get_loop")();
  nb::object running = asyncio("_get_running_loop")();
  if (running.is(loop)) {
    task.attr("cancel")();
    return;
  }
  // Nothing runs on a closed loop any more, and cancelling there would raise: the task is dead.
  if (host::truthy(loop.attr("is_closed")())) return;
  // The loop runs on another thread (a finalizer): hand the request over safely.
  if (host::truthy(loop.attr("is_running")())) {
    loop.attr("call_soon_threadsafe")(task.attr("cancel"));
    return;
  }
  task.attr("cancel")();
}

void close(nb::handle self) {
  self.attr("_closed") = true;
  self.attr("_pending_memory_ids").attr("clear")();
  self.attr("_last_touched").attr("clear")();
  self.attr("_flush_task") = nb::none();
  for (nb::handle item : host::loop_states(self, kFlushState)) {
    nb::object slot = item[1];
    nb::object task = slot[0];
    slot[0] = nb::none();
    if (live(task)) cancel_task(task);
    // A closed tracker has nothing left for the loop's close: a long-lived loop would otherwise
    // keep every closed manager's slot and drain until it closes.
    host::drop_loop_state(self, kFlushState, item[0]);
  }
}

// Ends the loop's own flush task, so its write and the one that follows never overlap.
host::Coro end_task_of_loop(nb::object slot) {
  nb::object task = slot[0];
  slot[0] = nb::none();
  if (!live(task)) co_return nb::none();
  task.attr("cancel")();
  nb::dict kwargs;
  kwargs["return_exceptions"] = true;
  // The task's own cancellation or failure is its outcome, not the caller's.
  co_await call_kw(asyncio("gather"), nb::make_tuple(task), kwargs);
  co_return nb::none();
}

host::Coro aclose(nb::object self) {
  nb::object loop = asyncio("get_running_loop")();
  if (!closed(self)) {
    // What searches left pending is written first, within the client's time limit.
    nb::object slot = host::find_loop_state(self, kFlushState, loop);
    if (slot.is_valid()) co_await end_task_of_loop(slot);
    try {
      co_await asyncio("wait_for")(self.attr("_write_pending")(), drain_timeout(self));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_TimeoutError)) throw;
      logger().debug("memory_retrieval_touch_timed_out memory_count=%s",
                     nb::len(nb::object(self.attr("_pending_memory_ids"))));
    }
  }
  nb::object slot = host::find_loop_state(self, kFlushState, loop);
  nb::object task = slot.is_valid() ? nb::object(slot[0]) : nb::object(nb::none());
  self.attr("close")();
  // Only a task of this loop can be awaited here; close() handed the others their cancellation.
  if (live(task)) {
    nb::dict kwargs;
    kwargs["return_exceptions"] = true;
    co_await call_kw(asyncio("gather"), nb::make_tuple(task), kwargs);
  }
  co_return nb::none();
}

host::Coro drain_loop(nb::object self_ref, nb::object slot) {
  nb::object self = self_ref();
  if (self.is_none()) co_return nb::none();
  nb::object task = slot[0];
  co_await end_task_of_loop(slot);
  if (self.attr("_flush_task").is(task)) self.attr("_flush_task") = nb::none();
  if (closed(self)) co_return nb::none();
  // The caller's loop is going away: its searches' retrieval times are written before it does.
  co_await self.attr("_write_pending")();
  co_return nb::none();
}

void enqueue(nb::handle self, nb::handle memory_ids) {
  if (!host::truthy(memory_ids)) return;
  if (closed(self)) return;
  nb::object dropped = self.attr("_add_pending_memory_ids")(memory_ids);
  if (nb::cast<long long>(dropped) > 0) {
    logger().debug("memory_retrieval_touch_dropped memory_count=%s", dropped);
  }
  self.attr("_schedule_flush")();
}

// ---- result selection --------------------------------------------------------------------------

bool is_conversation_role(nb::handle role) {
  if (!PyUnicode_Check(role.ptr())) return false;
  return PyUnicode_CompareWithASCIIString(role.ptr(), "user") == 0 ||
         PyUnicode_CompareWithASCIIString(role.ptr(), "assistant") == 0;
}

nb::list extract_vector_memory_ids(nb::handle chunks) {
  nb::object chunk_cls = host::import_attr("vorn_core.schema", "Chunk");
  nb::list out;
  nb::set seen;
  for (nb::handle chunk : chunks) {
    if (!host::isinstance(chunk, chunk_cls)) continue;
    nb::object id = chunk.attr("id");
    if (!host::truthy(id)) continue;
    nb::object metadata = chunk.attr("metadata");
    if (!host::is_mapping(metadata)) continue;
    if (!is_conversation_role(metadata.attr("get")("role"))) continue;
    // Acknowledgement and error chunks are no stored memories.
    if (!clients::mem0::core::mem0_response_processor::is_memory_chunk(chunk)) continue;
    if (seen.contains(id)) continue;
    seen.add(id);
    out.append(id);
  }
  return out;
}

nb::object make_class() {
  detail::ClassBuilder cls(kClass, kModule);
  cls.method(
      "__init__",
      {arg("self"), kwonly("memory_client"),
       kwonly("batch_delay_seconds", nb::float_(DEFAULT_RETRIEVAL_TOUCH_BATCH_DELAY_SECONDS)),
       kwonly("max_batch_size", nb::int_(DEFAULT_RETRIEVAL_TOUCH_MAX_BATCH_SIZE)),
       kwonly("max_pending_memory_ids", nb::int_(DEFAULT_RETRIEVAL_TOUCH_MAX_PENDING_MEMORY_IDS)),
       kwonly("min_touch_interval_seconds",
              nb::float_(DEFAULT_RETRIEVAL_TOUCH_MIN_INTERVAL_SECONDS))},
      [](host::Args& a) {
        nb::handle self = a[0];
        self.attr("_memory_client") = a[1];
        self.attr("_batch_delay_seconds") = a[2];
        self.attr("_max_batch_size") = a[3];
        self.attr("_max_pending_memory_ids") = a[4];
        self.attr("_pending_memory_ids") = nb::dict();  // insertion-ordered set (keys)
        // A memory queued or written within the interval is not rewritten: searches that keep
        // returning the same rows (the important ones, say) would otherwise rewrite them all.
        self.attr("_min_touch_interval_seconds") = nb::float_(nb::cast<double>(a[5]));
        self.attr("_last_touched") = nb::dict();  // identifier -> monotonic seconds
        self.attr("_last_touched_sweep_at") = a[4];
        self.attr("_flush_task") = nb::none();
        self.attr("_closed") = false;
        return nb::none();
      });
  cls.method(
      "enqueue", {arg("self"), arg("memory_ids")},
      [](host::Args& a) {
        enqueue(a[0], a[1]);
        return nb::none();
      },
      "Queue memory identifiers for a retrieval-time write without waiting for it.");
  cls.method(
      "close", {arg("self")},
      [](host::Args& a) {
        close(a[0]);
        return nb::none();
      },
      "Stop at once: drop the pending identifiers and cancel the flush task without waiting.");
  cls.async_method(
      "aclose", {arg("self")}, [](host::Args a) { return aclose(a[0]); },
      "Write what is pending (within the client's time limit), then close.");
  cls.method("_add_pending_memory_ids", {arg("self"), arg("memory_ids")},
             [](host::Args& a) -> nb::object {
               return nb::int_(add_pending_memory_ids(a[0], a[1]));
             });
  cls.method("_schedule_flush", {arg("self")}, [](host::Args& a) {
    schedule_flush(a[0]);
    return nb::none();
  });
  cls.async_method("_flush", {arg("self")}, [](host::Args a) { return flush(a[0]); });
  cls.async_method("_write_pending", {arg("self")},
                   [](host::Args a) { return write_pending(a[0]); });
  return cls.build(
      "Batches the identifiers of searched memories and writes their retrieval time in one "
      "background task per batcher.");
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Retrieval-time bookkeeping of searched memories.";
  m.attr("DEFAULT_RETRIEVAL_TOUCH_BATCH_DELAY_SECONDS") =
      DEFAULT_RETRIEVAL_TOUCH_BATCH_DELAY_SECONDS;
  m.attr("DEFAULT_RETRIEVAL_TOUCH_MAX_BATCH_SIZE") = DEFAULT_RETRIEVAL_TOUCH_MAX_BATCH_SIZE;
  m.attr("DEFAULT_RETRIEVAL_TOUCH_MAX_PENDING_MEMORY_IDS") =
      DEFAULT_RETRIEVAL_TOUCH_MAX_PENDING_MEMORY_IDS;
  m.attr("DEFAULT_RETRIEVAL_TOUCH_MIN_INTERVAL_SECONDS") =
      DEFAULT_RETRIEVAL_TOUCH_MIN_INTERVAL_SECONDS;
  m.attr("extract_vector_memory_ids") = host::make_function(
      detail::spec(kModule, "extract_vector_memory_ids",
                   "The identifiers, each once and in order, of the stored conversation memories "
                   "among search results.",
                   {arg("chunks")}),
      [](host::Args& a) -> nb::object { return extract_vector_memory_ids(a[0]); });
  m.attr("_touch_retrieved_memories") = host::make_async_function(
      detail::spec(kModule, "_touch_retrieved_memories",
                   "Write one retrieval time for a batch of memories; failures are logged.",
                   {kwonly("memory_client"), kwonly("memory_ids")}),
      [](host::Args a) { return touch_retrieved_memories(a[0], a[1]); });
  m.attr("_drain_touches_of_closing_loop") = host::make_async_function(
      detail::spec(kModule, "_drain_touches_of_closing_loop",
                   "End a closing loop's flush task and write what is pending on that loop.",
                   {arg("batcher_ref"), arg("slot")}),
      [](host::Args a) { return drain_loop(a[0], a[1]); });
  m.attr(kClass) = make_class();
}

}  // namespace vorn_memory::utils::retrieval
