#include "vorn_memory/memory_maintenance/retention.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"
#include "vorn_memory/memory_maintenance/settings.hpp"
#include "vorn_memory/memory_maintenance/store/scanner.hpp"
#include "vorn_memory/utils/memory_partition.hpp"

namespace vorn_memory::memory_maintenance::retention {

using retention_utils::UtcMicros;

Outcome classify(const RowFacts& row, UtcMicros cutoff) {
  if (!row.partition_resolves) return Outcome::MissingPartition;
  if (row.important) return Outcome::Important;
  if (row.resolution.has_invalid_retrieved_at) return Outcome::InvalidRetrievedAt;
  if (!row.resolution.reference) return Outcome::InvalidTimestamp;
  if (*row.resolution.reference > cutoff) return Outcome::Fresh;
  return Outcome::Candidate;
}

void count(Counters& c, Outcome outcome) {
  ++c.scanned_memories;
  if (outcome == Outcome::MissingPartition) {
    ++c.skipped_missing_partition_metadata;
    return;
  }
  ++c.resolved_memories;
  switch (outcome) {
    case Outcome::Important: ++c.skipped_important_memories; break;
    case Outcome::InvalidRetrievedAt: ++c.skipped_invalid_retrieved_at_memories; break;
    case Outcome::InvalidTimestamp: ++c.skipped_invalid_timestamp_memories; break;
    case Outcome::Candidate: ++c.candidate_memories; break;
    default: break;
  }
}

namespace {

using namespace nb::literals;
constexpr const char* kModule = "vorn_memory.memory_maintenance.retention";

constexpr const char* kCounterNames[] = {"scanned_memories",
                                         "resolved_memories",
                                         "candidate_memories",
                                         "deleted_memories",
                                         "skipped_important_memories",
                                         "skipped_invalid_timestamp_memories",
                                         "skipped_invalid_retrieved_at_memories",
                                         "skipped_missing_partition_metadata",
                                         "skipped_recheck_memories",
                                         "conflicted_delete_memories",
                                         "failed_delete_memories",
                                         "failed_mirror_memories"};

host::Logger logger() { return host::get_logger(kModule); }

// Delete batches a run keeps in flight at once (each re-reads and deletes up to a scan page).
constexpr std::size_t kMaxDeletesInFlight = 4;

using errors::add_count;

using retention_utils::now_micros;

// The library's own partition and importance rules, as their module published them.
host::Step partition_rule, importance_rule;

// The partition and importance rules a row is judged by. They are looked up by name on their
// module (so a patched rule is the one used), once per run rather than once per row; while both
// are the library's own, a row is judged by their C++ reading without a host call.
struct RowRules {
  nb::object resolve_partition, is_important;
  bool own = false;
};

RowRules lookup_row_rules() {
  constexpr const char* kPartition = "vorn_memory.utils.memory_partition";
  RowRules rules{host::import_attr(kPartition, "resolve_memory_partition"),
                 host::import_attr(kPartition, "is_important_memory")};
  rules.own = rules.resolve_partition.ptr() == partition_rule.original().ptr() &&
              rules.is_important.ptr() == importance_rule.original().ptr();
  return rules;
}

// What a run in progress keeps beside its context: the rules it judges rows by and the delete
// batches it has sent and not yet awaited.
struct RunState {
  RowRules rules;
  std::deque<nb::object> in_flight;
};

// The state of each run in progress, by its run context. Leaked: entries hold host objects, and
// the table must outlive every run frame.
std::unordered_map<PyObject*, RunState>& runs_by_context() {
  static auto* table = new std::unordered_map<PyObject*, RunState>();
  return *table;
}

// Registers a run's state for as long as the run's frame lives.
class RunRules {
 public:
  explicit RunRules(nb::handle context) : key_(context.ptr()) {
    runs_by_context()[key_] = RunState{lookup_row_rules(), {}};
  }
  ~RunRules() { runs_by_context().erase(key_); }
  RunRules(const RunRules&) = delete;
  RunRules& operator=(const RunRules&) = delete;

 private:
  PyObject* key_;
};

RunState* run_state(nb::handle context) {
  auto found = runs_by_context().find(context.ptr());
  return found == runs_by_context().end() ? nullptr : &found->second;
}

// A context of no run in progress (a page handed in directly) gets the rules as they are now.
RowRules rules_for(nb::handle context) {
  RunState* state = run_state(context);
  return state ? state->rules : lookup_row_rules();
}

// metadata.get(key), straight from the dict a row's metadata is.
nb::object metadata_get(nb::handle metadata, const char* key) {
  nb::handle name = host::interned(key);
  if (PyDict_CheckExact(metadata.ptr())) {
    PyObject* value = PyDict_GetItemWithError(metadata.ptr(), name.ptr());  // borrowed
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value ? nb::borrow(value) : nb::none();
  }
  return metadata.attr("get")(name);
}

// resolve_memory_partition(metadata) is not None, read as that rule reads it.
bool own_partition_resolves(nb::handle metadata) {
  if (metadata.is_none() || !host::truthy(metadata)) return false;
  auto read = [&](const char* key) -> std::optional<std::string> {
    std::optional<nb::str> value = host::stripped_text(metadata_get(metadata, key));
    if (!value) return std::nullopt;
    return host::utf8(*value);
  };
  return utils::memory_partition::resolve({read("role"), read("source"), read("target")})
      .has_value();
}

// is_important_memory(metadata), read as that rule reads it.
bool own_is_important(nb::handle metadata) {
  if (metadata.is_none() || !host::truthy(metadata)) return false;
  nb::object value = metadata_get(metadata, "is_important");
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyUnicode_Check(value.ptr())) {
    return utils::memory_partition::importance_text_is_true(host::utf8(host::strip(value)));
  }
  return false;
}

Outcome judge(const RowRules& rules, nb::handle memory, UtcMicros cutoff) {
  nb::object metadata = memory.attr("metadata");
  RowFacts facts;
  facts.partition_resolves = rules.own ? own_partition_resolves(metadata)
                                       : !rules.resolve_partition(metadata).is_none();
  if (facts.partition_resolves) {
    facts.important =
        rules.own ? own_is_important(metadata) : host::truthy(rules.is_important(metadata));
    if (!facts.important) {
      facts.resolution = retention_utils::resolve(retention_utils::read_timestamp_fields(metadata));
    }
  }
  return classify(facts, cutoff);
}

void add_counts(nb::handle result, const Counters& delta) {
  add_count(result, "scanned_memories", delta.scanned_memories);
  add_count(result, "skipped_missing_partition_metadata", delta.skipped_missing_partition_metadata);
  add_count(result, "resolved_memories", delta.resolved_memories);
  add_count(result, "skipped_important_memories", delta.skipped_important_memories);
  add_count(result, "skipped_invalid_retrieved_at_memories",
            delta.skipped_invalid_retrieved_at_memories);
  add_count(result, "skipped_invalid_timestamp_memories", delta.skipped_invalid_timestamp_memories);
  add_count(result, "candidate_memories", delta.candidate_memories);
}

bool is_candidate(const RowRules& rules, nb::handle memory, nb::handle cutoff,
                  nb::handle result) {
  Outcome outcome = judge(rules, memory, retention_utils::micros_from_datetime(cutoff));
  Counters delta;
  count(delta, outcome);
  add_counts(result, delta);
  return outcome == Outcome::Candidate;
}

using errors::renew_lease_or_raise;

nb::object normalize_utc(nb::handle value) {
  return retention_utils::datetime_from_micros(retention_utils::micros_from_datetime(value));
}

host::Coro flush(nb::object self, nb::object delete_candidates, nb::object candidates,
                 nb::object cutoff, nb::object result, nb::object renew_lease) {
  co_await renew_lease_or_raise(renew_lease);
  nb::object outcome = co_await delete_candidates(candidates, cutoff);
  nb::object deleted_ids = outcome.attr("deleted_ids");
  add_count(result, "deleted_memories", nb::len(deleted_ids));
  add_count(result, "skipped_recheck_memories", nb::len(nb::object(outcome.attr("skipped_recheck_ids"))));
  add_count(result, "conflicted_delete_memories", nb::len(nb::object(outcome.attr("conflict_ids"))));
  nb::object failed_ids = outcome.attr("failed_ids");
  add_count(result, "failed_delete_memories", nb::len(failed_ids));
  if (nb::len(failed_ids) > 0) {
    nb::object sorted_ids = host::import_attr("builtins", "sorted")(failed_ids);
    result.attr("failed_delete_memory_ids").attr("extend")(sorted_ids);
  }
  nb::object coordinator = self.attr("_mutation_coordinator");
  if (coordinator.is_none() || nb::len(deleted_ids) == 0) co_return nb::none();
  nb::list deleted_rows;
  for (nb::handle row : candidates) {
    if (host::contains(deleted_ids, row.attr("id"))) deleted_rows.append(row);
  }
  nb::object mirrored = co_await coordinator.attr("synchronize_maintenance_mutations")(
      "updated_memories"_a = nb::list(), "deleted_memories"_a = deleted_rows);
  // A mirror that failed (the engine's history or entity index, the graph) is this run's failure
  // too, though the rows are gone and the retry store has the step.
  nb::object failed_rows = nb::getattr(mirrored, "failed_deleted_memories", nb::none());
  if (failed_rows.is_none() || nb::len(failed_rows) == 0) co_return nb::none();
  nb::list failed_mirror_ids;
  for (nb::handle row : failed_rows) failed_mirror_ids.append(nb::getattr(row, "id", nb::none()));
  add_count(result, "failed_mirror_memories", nb::len(failed_mirror_ids));
  result.attr("failed_mirror_memory_ids").attr("extend")(
      host::import_attr("builtins", "sorted")(failed_mirror_ids));
  co_return nb::none();
}

// One full batch handed to the conditional delete. Inside a run the batch is sent as a task and
// up to kMaxDeletesInFlight batches overlap with each other and with the scan; a page handed in
// directly is flushed before this returns.
host::Coro send_batch(nb::object self, nb::object batch, nb::object context) {
  auto make_flush = [&] {
    return self.attr("_flush_delete_candidates")(
        "delete_candidates"_a = context.attr("delete_candidates"), "candidates"_a = batch,
        "cutoff"_a = context.attr("cutoff"), "result"_a = context.attr("result"),
        "renew_lease"_a = context.attr("renew_lease"));
  };
  RunState* state = run_state(context);
  // The oldest batch is awaited before another is sent, so no more than kMaxDeletesInFlight run.
  while (state != nullptr && state->in_flight.size() >= kMaxDeletesInFlight) {
    nb::object oldest = state->in_flight.front();
    state->in_flight.pop_front();
    co_await oldest;
    state = run_state(context);
  }
  if (state == nullptr) {
    nb::object flush = make_flush();
    co_await std::move(flush);
    co_return nb::none();
  }
  state->in_flight.push_back(host::import_attr("asyncio", "ensure_future")(make_flush()));
  co_return nb::none();
}

// The rows' counts are kept here and added to the run's result before each batch is sent and
// when the page ends, so a failure leaves every judged row counted.
host::Coro process_page(nb::object self, nb::object page_items, nb::object pending,
                        nb::object context) {
  UtcMicros cutoff = retention_utils::micros_from_datetime(context.attr("cutoff"));
  nb::object result = context.attr("result");
  RowRules rules = rules_for(context);
  Counters judged;
  std::exception_ptr failure;
  try {
    for (nb::handle row : page_items) {
      Outcome outcome = judge(rules, row, cutoff);
      count(judged, outcome);
      if (outcome == Outcome::Candidate) pending.attr("append")(row);
      if (nb::len(pending) >= _RETENTION_DELETE_BATCH_SIZE) {
        add_counts(result, std::exchange(judged, Counters{}));
        co_await send_batch(self, pending, context);
        pending = nb::list();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  add_counts(result, judged);
  if (failure) std::rethrow_exception(failure);
  co_return pending;
}

// A page asked ahead of a run that failed: cancelled, or its outcome taken so that no error of it
// is reported as never retrieved.
void abandon(nb::handle task) {
  if (!host::truthy(task.attr("done")())) {
    task.attr("cancel")();
  } else if (!host::truthy(task.attr("cancelled")())) {
    task.attr("exception")();
  }
}

// A run that ends by cancellation leaves nothing behind it.
void cancel_in_flight(nb::handle context) {
  RunState* state = run_state(context);
  if (state == nullptr) return;
  for (nb::handle task : state->in_flight) task.attr("cancel")();
  state->in_flight.clear();
}

// Awaits every batch still in flight, oldest first; the first failure is raised after all of
// them have finished, so each one's counts are in the result. A cancellation cancels the rest
// and passes at once.
host::Coro drain_in_flight(nb::object context) {
  std::exception_ptr first;
  bool cancelled = false;
  while (RunState* state = run_state(context)) {
    if (state->in_flight.empty()) break;
    nb::object task = state->in_flight.front();
    state->in_flight.pop_front();
    try {
      co_await task;
    } catch (nb::python_error& e) {
      if (!host::isinstance(e.value(), PyExc_Exception)) {
        first = std::current_exception();
        cancelled = true;
      } else if (!first) {
        first = std::current_exception();
      }
    }
    if (cancelled) break;
  }
  if (cancelled) cancel_in_flight(context);
  if (first) std::rethrow_exception(first);
  co_return nb::none();
}

host::Coro run(nb::object self, nb::object retention_days, nb::object run_started_at,
               nb::object renew_lease) {
  retention_utils::whole_retention_days(retention_days);
  nb::object scanner = self.attr("_scanner");
  nb::object result_cls = host::import_attr(kModule, "MemoryRetentionRunResult");
  nb::object delete_candidates =
      store::scanner::probe_callable(scanner, "delete_retention_candidates");
  if (!delete_candidates.is_valid()) {
    logger().warning("memory_retention_skipped scanner=%s reason=conditional_delete_unsupported",
                     nb::object(scanner.type().attr("__name__")));
    co_return result_cls();
  }
  nb::object started = run_started_at.is_none() ? retention_utils::datetime_from_micros(now_micros())
                                                : normalize_utc(run_started_at);
  nb::object timedelta = host::import_attr("datetime", "timedelta");
  nb::object cutoff = normalize_utc(started - timedelta("days"_a = retention_days));
  nb::object result = result_cls();
  nb::object context = host::import_attr(kModule, "_RetentionRunContext")(
      "delete_candidates"_a = delete_candidates, "cutoff"_a = cutoff, "result"_a = result,
      "renew_lease"_a = renew_lease);
  RunRules run_rules(context);
  std::string cutoff_text =
      retention_utils::format_iso_utc(retention_utils::micros_from_datetime(cutoff));
  logger().info("memory_retention_run_started retention_days=%s cutoff=%s", retention_days,
                cutoff_text);
  nb::object refresh = store::scanner::probe_callable(scanner, "refresh_retention_deletes");
  // A scanner that can leave the rows changed or retrieved since the cutoff on the store is asked
  // for the others only; every row it returns is still judged here.
  nb::object retention_page = store::scanner::probe_callable(scanner, "scan_retention_page");
  // Rows are read whole only when their deletions are mirrored (the engine's history keeps the
  // text); otherwise a page carries just the values the rows are judged by.
  nb::object whole_rows = nb::bool_(!self.attr("_mutation_coordinator").is_none());
  auto scan = [&](long long page) -> nb::object {
    nb::object next =
        retention_page.is_valid()
            ? retention_page("page"_a = page, "page_size"_a = _RETENTION_SCAN_PAGE_SIZE,
                             "cutoff"_a = cutoff, "whole_rows"_a = whole_rows)
            : scanner.attr("scan_page")("page"_a = page, "page_size"_a = _RETENTION_SCAN_PAGE_SIZE,
                                        "lookback_since"_a = nb::none());
    return host::import_attr("asyncio", "ensure_future")(next);
  };
  std::exception_ptr failure;
  bool ordinary = true;
  // The next page is asked for while the current one is judged and its batch sent.
  nb::object ahead;
  try {
    nb::object pending = nb::list();
    co_await renew_lease_or_raise(renew_lease);
    ahead = scan(1);
    for (long long page = 1;; ++page) {
      nb::object rows = co_await nb::object(ahead);
      ahead = nb::object();
      if (rows.is_none() || !host::truthy(rows)) break;
      co_await renew_lease_or_raise(renew_lease);
      ahead = scan(page + 1);
      // One turn of the loop lets the page's request leave before this one's rows are judged.
      co_await host::import_attr("asyncio", "sleep")(0);
      pending = co_await self.attr("_process_page")(rows, pending, context);
    }
    if (host::truthy(pending)) co_await send_batch(self, pending, context);
  } catch (nb::python_error& e) {
    failure = std::current_exception();
    ordinary = host::isinstance(e.value(), PyExc_Exception);
  } catch (...) {
    failure = std::current_exception();
  }
  if (ahead.is_valid()) abandon(ahead);
  if (failure && !ordinary) {
    cancel_in_flight(context);
    try {
      std::rethrow_exception(failure);
    } catch (nb::python_error& e) {
      errors::attach_partial_result(e, result);
      throw;
    }
  }
  try {
    co_await drain_in_flight(context);
  } catch (nb::python_error& e) {
    if (!host::isinstance(e.value(), PyExc_Exception)) {
      errors::attach_partial_result(e, result);
      throw;
    }
    if (!failure) failure = std::current_exception();
  }
  // The deletions are visible to every read once the run reports them, failed or not: one
  // refresh here instead of a refresh wait per batch.
  if (refresh.is_valid() && host::truthy(result.attr("deleted_memories"))) {
    try {
      co_await refresh();
    } catch (nb::python_error& e) {
      if (!host::isinstance(e.value(), PyExc_Exception)) throw;
      if (failure) {
        logger().warning("memory_retention_refresh_failed error_type=%s",
                         host::text(host::type_name(e.value())));
      } else {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (nb::python_error& e) {
      errors::attach_partial_result(e, result);
      throw;
    }
  }
  nb::object invalid = result.attr("skipped_invalid_retrieved_at_memories");
  if (host::truthy(invalid)) {
    logger().warning("memory_retention_skipped_invalid_retrieved_at count=%s", invalid);
  }
  logger().info(
      "memory_retention_run_finished cutoff=%s scanned_memories=%s resolved_memories=%s "
      "candidate_memories=%s deleted_memories=%s skipped_important_memories=%s "
      "skipped_invalid_timestamp_memories=%s skipped_invalid_retrieved_at_memories=%s "
      "skipped_missing_partition_metadata=%s skipped_recheck_memories=%s "
      "conflicted_delete_memories=%s failed_delete_memories=%s",
      cutoff_text, result.attr("scanned_memories"), result.attr("resolved_memories"),
      result.attr("candidate_memories"), result.attr("deleted_memories"),
      result.attr("skipped_important_memories"), result.attr("skipped_invalid_timestamp_memories"),
      result.attr("skipped_invalid_retrieved_at_memories"),
      result.attr("skipped_missing_partition_metadata"), result.attr("skipped_recheck_memories"),
      result.attr("conflicted_delete_memories"), result.attr("failed_delete_memories"));
  co_return result;
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Age-based retention of stored memory rows.";
  nb::object partitions = host::import("vorn_memory.utils.memory_partition");
  partition_rule = host::Step(partitions, "resolve_memory_partition");
  importance_rule = host::Step(partitions, "is_important_memory");
  m.attr("logger") = logger().handle();
  m.attr("_RETENTION_SCAN_PAGE_SIZE") = _RETENTION_SCAN_PAGE_SIZE;
  m.attr("_RETENTION_DELETE_BATCH_SIZE") = _RETENTION_DELETE_BATCH_SIZE;
  nb::object typing = host::import("typing");
  nb::object bool_t = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
  m.attr("_LeaseRenewer") = typing.attr("Callable")[nb::make_tuple(
      nb::list(), host::import_attr("collections.abc", "Awaitable")[bool_t])];

  nb::object int_t = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
  std::vector<host::RecordField> counters;
  for (const char* name : kCounterNames) counters.push_back({name, nb::int_(0), int_t});
  // Which deletes failed, not only how many: the rows stay stored and the run is retried.
  nb::object list_t = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
  counters.push_back({"failed_delete_memory_ids", nb::object(), list_t, list_t});
  // Deleted rows whose mirror beside the store failed: kept in the retry store for the next run.
  counters.push_back({"failed_mirror_memory_ids", nb::object(), list_t, list_t});
  m.attr("MemoryRetentionRunResult") =
      host::make_record("MemoryRetentionRunResult", counters, kModule, /*frozen=*/false);
  m.attr("MemoryRetentionRunResult").attr("__doc__") = "Counters of one retention pass.";
  m.attr("_RetentionRunContext") = host::make_record(
      "_RetentionRunContext",
      {{"delete_candidates"}, {"cutoff"}, {"result"}, {"renew_lease"}}, kModule,
      /*frozen=*/false);

  m.attr("_normalize_utc_timestamp") = host::make_function(
      detail::spec(kModule, "_normalize_utc_timestamp",
                   "The same instant as an aware UTC datetime; a naive value is UTC wall time.",
                   {detail::arg("value")}),
      [](host::Args& a) { return normalize_utc(a[0]); });
  m.attr("_renew_or_raise") = host::make_async_function(
      detail::spec(kModule, "_renew_or_raise",
                   "Confirm the maintenance lease; raise MemoryMaintenanceLeaseLostError when it "
                   "is gone.",
                   {detail::arg("renew_lease")}),
      [](host::Args a) -> host::Coro { return renew_lease_or_raise(a[0]); });

  detail::ClassBuilder job("MemoryRetentionJob", kModule);
  job.slots({"_scanner", "_mutation_coordinator", "__weakref__"});
  job.method("__init__",
             {detail::arg("self"), detail::kwonly("scanner"),
              detail::kwonly("mutation_coordinator", nb::none())},
             [](host::Args& a) -> nb::object {
               a[0].attr("_scanner") = a[1];
               a[0].attr("_mutation_coordinator") = a[2];
               return nb::none();
             });
  job.async_method(
      "run",
      {detail::arg("self"),
       detail::kwonly("retention_days", nb::int_(settings::DEFAULT_MEMORY_RETENTION_DAYS)),
       detail::kwonly("run_started_at", nb::none()), detail::kwonly("renew_lease", nb::none())},
      [](host::Args a) -> host::Coro { return run(a[0], a[1], a[2], a[3]); },
      "Delete the stored rows that were neither retrieved nor changed for retention_days.");
  job.async_method(
      "_process_page",
      {detail::arg("self"), detail::arg("page_items"), detail::arg("pending_candidates"),
       detail::arg("context")},
      [](host::Args a) -> host::Coro { return process_page(a[0], a[1], a[2], a[3]); },
      "Judge one scan page and flush every full batch; returns the carried buffer.");
  job.static_method(
      "_is_retention_candidate",
      {detail::kwonly("memory"), detail::kwonly("cutoff"), detail::kwonly("result")},
      [](host::Args& a) -> nb::object {
        return nb::bool_(is_candidate(lookup_row_rules(), a[0], a[1], a[2]));
      },
      "Whether one scanned row is stale; records the row in the run's counters.");
  job.async_method(
      "_flush_delete_candidates",
      {detail::arg("self"), detail::kwonly("delete_candidates"), detail::kwonly("candidates"),
       detail::kwonly("cutoff"), detail::kwonly("result"), detail::kwonly("renew_lease")},
      [](host::Args a) -> host::Coro { return flush(a[0], a[1], a[2], a[3], a[4], a[5]); },
      "Conditionally delete one batch and mirror the deleted rows.");
  m.attr("MemoryRetentionJob") =
      job.build("Streams the stored memory rows and deletes the stale ones in batches.");
}

}  // namespace vorn_memory::memory_maintenance::retention
