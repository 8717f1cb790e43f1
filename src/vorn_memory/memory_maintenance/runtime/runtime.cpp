// One maintenance run: lease, graph mirrors and their durable retries, retention and
// deduplication, history pruning, clean-up; and the registration of the runners.
#include "vorn_memory/memory_maintenance/runtime/runtime.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"
#include "vorn_memory/memory_maintenance/reconcile/queue.hpp"
#include "vorn_memory/memory_maintenance/reconcile/reconcile.hpp"
#include "vorn_memory/memory_maintenance/reconcile/report.hpp"
#include "vorn_memory/memory_maintenance/runtime/glue.hpp"
#include "vorn_memory/memory_maintenance/scheduler.hpp"

namespace vorn_memory::memory_maintenance::runtime {

bool is_sqlite_contention_text(std::string_view lowered) {
  return lowered.find("locked") != std::string_view::npos ||
         lowered.find("busy") != std::string_view::npos;
}

bool is_sqlite_busy_or_locked(nb::handle error) {
  nb::object cls = nb::borrow(error.type());
  if (host::utf8(cls.attr("__name__")) != "OperationalError") return false;
  int subclass =
      PyObject_IsSubclass(cls.ptr(), host::import_attr("sqlite3", "OperationalError").ptr());
  if (subclass < 0) throw nb::python_error();
  if (subclass == 0) return false;
  std::string text = host::str(error);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return is_sqlite_contention_text(text);
}

PassCoverage uncovered(const PassCoverage& wanted, const PassCoverage& recorded) {
  PassCoverage left;
  if (wanted.retention_days &&
      !(recorded.retention_days && *recorded.retention_days <= *wanted.retention_days)) {
    left.retention_days = wanted.retention_days;
  }
  const std::vector<DedupePolicy>& ran = recorded.dedupe;
  for (const DedupePolicy& policy : wanted.dedupe) {
    if (std::find(ran.begin(), ran.end(), policy) == ran.end()) left.dedupe.push_back(policy);
  }
  return left;
}

PassCoverage combined(const PassCoverage& recorded, const PassCoverage& done) {
  PassCoverage out = recorded;
  if (done.retention_days &&
      (!out.retention_days || *done.retention_days < *out.retention_days)) {
    out.retention_days = done.retention_days;
  }
  for (const DedupePolicy& policy : done.dedupe) {
    if (std::find(out.dedupe.begin(), out.dedupe.end(), policy) == out.dedupe.end()) {
      out.dedupe.push_back(policy);
    }
  }
  return out;
}

namespace glue {

using namespace nb::literals;
using detail::arg;
using detail::kwonly;

host::Logger logger() { return host::get_logger(kModule); }

nb::object rt(const char* name) { return host::import_attr(kModule, name); }


std::string error_type_name(const nb::python_error& e) {
  return host::utf8(nb::handle(e.type()).attr("__name__"));
}

bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

bool non_empty(nb::handle value) { return !value.is_none() && host::truthy(value); }

// --- lease and clean-up -------------------------------------------------------------------------

// The store's lease contender for this run and whether it holds the lease now, as a pair; the
// contender is None when the scanner offers no lease (logged).
host::Coro contend_for_lease(nb::object scanner, nb::object scheduler_key) {
  nb::object create = host::member_or_null(scanner, "create_maintenance_lease");
  if (!host::is_callable(create)) {
    logger().warning("memory_maintenance_skipped scanner=%s reason=distributed_lease_unsupported",
                     host::type_name(scanner));
    co_return nb::make_tuple(nb::none(), false);
  }
  nb::object lease = create(scheduler_key);
  bool held = host::truthy(co_await lease.attr("acquire")());
  co_return nb::make_tuple(lease, held);
}

void log_lease_unavailable(nb::handle scheduler_key) {
  logger().info("memory_maintenance_lease_unavailable scheduler_key=%s", scheduler_key);
}

host::Coro acquire_lease(nb::object scanner, nb::object scheduler_key) {
  nb::object contest = co_await contend_for_lease(scanner, scheduler_key);
  nb::object lease = contest[0];
  if (lease.is_none()) co_return nb::none();
  if (host::truthy(contest[1])) co_return lease;
  log_lease_unavailable(scheduler_key);
  co_return nb::none();
}

// Gives the lease back in this thread, without the worker pool: at interpreter exit the pools
// are shut before the exit hook runs, and a cancelled run may be cancelled again while it awaits.
// A bounded release (its own client, a short time-out) is preferred: the exit hook waits only
// about a second. False when the lease offers no direct release or it failed (logged).
bool release_lease_directly(nb::handle lease) {
  nb::object direct = host::member_or_null(lease, "_release_bounded");
  if (!host::is_callable(direct)) direct = host::member_or_null(lease, "_release_sync");
  if (!host::is_callable(direct)) return false;
  try {
    direct();
    return true;
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    logger().warning("memory_maintenance_lease_release_failed error_type=%s", error_type_name(e));
    return false;
  }
}

host::Coro release_lease(nb::object lease) {
  bool pool_closed = false;
  try {
    co_await lease.attr("release")();
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    // "cannot schedule new futures after interpreter shutdown": the direct release still works.
    pool_closed = e.matches(PyExc_RuntimeError);
    if (!pool_closed) {
      logger().warning("memory_maintenance_lease_release_failed error_type=%s",
                       error_type_name(e));
    }
  }
  if (pool_closed) release_lease_directly(lease);
  co_return nb::none();
}

host::Coro cleanup_resource(nb::object resource, nb::object resource_name) {
  if (resource.is_none()) co_return nb::none();
  const char* chosen_name = nullptr;
  nb::object chosen;
  for (const char* name : {"_cleanup_runtime_resources", "aclose", "close"}) {
    nb::object member = host::member_or_null(resource, name);
    if (host::is_callable(member)) {
      chosen_name = name;
      chosen = std::move(member);
      break;
    }
  }
  if (!chosen_name) co_return nb::none();
  try {
    nb::object value = chosen();
    if (host::truthy(host::import_attr("inspect", "isawaitable")(value))) {
      co_await std::move(value);
    }
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    logger().warning(
        "memory_maintenance_runtime_cleanup_failed resource=%s method=%s error_type=%s",
        resource_name, chosen_name, error_type_name(e));
  }
  co_return nb::none();
}

// --- durable mirror retries ---------------------------------------------------------------------

// Failed mirrors whose first persist failed, kept for one more try at the end of the run.
struct UnsavedMirrors {
  std::vector<nb::object> results;
};

host::Coro persist_failures(nb::object retry_store, nb::object result,
                            std::shared_ptr<UnsavedMirrors> unsaved) {
  try {
    co_await retry_store.attr("persist_maintenance_mutation_failures")(result);
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    reconcile::log_retry_store_failure(nb::str("persist"), e.value());
    if (unsaved) unsaved->results.push_back(result);
  }
  co_return nb::none();
}

// The second and last try for mirrors that could not be stored: the error type of the first that
// still fails, or an empty text when all are stored now.
host::Coro persist_unsaved(nb::object retry_store, std::shared_ptr<UnsavedMirrors> unsaved) {
  std::string lost;
  std::vector<nb::object> pending = std::move(unsaved->results);
  unsaved->results.clear();
  for (nb::object& result : pending) {
    try {
      co_await retry_store.attr("persist_maintenance_mutation_failures")(result);
    } catch (nb::python_error& e) {
      if (!is_ordinary(e)) throw;
      reconcile::log_retry_store_failure(nb::str("persist"), e.value());
      if (lost.empty()) lost = error_type_name(e);
    }
  }
  co_return lost.empty() ? nb::none() : nb::object(host::text(lost));
}

// --- one run ------------------------------------------------------------------------------------

nb::object replace_field(nb::handle record, const char* field, nb::handle value);

nb::object build_knowledge_support(nb::handle memory_client, nb::handle config) {
  nb::object section = rt("extract_knowledge_graph_config")(config);
  if (nb::len(section) == 0) return nb::none();
  nb::object extractor = rt("build_default_text_to_graph_extractor")(config);
  nb::object knowledge_client = rt("build_default_knowledge_client")(config);
  nb::object coordinator = rt("MemoryKnowledgeOrchestrator")(
      "memory_client"_a = memory_client, "text_to_graph_extractor"_a = extractor,
      "knowledge_client"_a = knowledge_client);
  return rt("_MemoryMaintenanceKnowledgeSupport")("coordinator"_a = coordinator,
                                                  "knowledge_client"_a = knowledge_client);
}

// Rows maintenance deletes on the store also leave the engine beside it (its history row, its
// entity index), before the graph mirror. A row whose engine steps failed is a failed mirror like
// a graph one: reported, and kept in the retry store for the next run.
host::Coro mirror_beside_the_store(nb::object record, nb::object inner, nb::object updated,
                                   nb::object deleted) {
  nb::object as_list = host::import_attr("builtins", "list");
  nb::list deleted_rows =
      nb::borrow<nb::list>(as_list(deleted.is_none() ? nb::list() : deleted));
  nb::list engine_failed;
  if (nb::len(deleted_rows) > 0) {
    nb::object done = nb::set();
    try {
      nb::object recorded = co_await record(deleted_rows);
      done = host::import_attr("builtins", "set")(recorded);
    } catch (nb::python_error& e) {
      if (!host::isinstance(e.value(), PyExc_Exception)) throw;
      logger().warning("memory_maintenance_engine_mirror_failed error_type=%s",
                       error_type_name(e));
    }
    for (nb::handle row : deleted_rows) {
      if (!host::contains(done, nb::getattr(row, "id", nb::none()))) engine_failed.append(row);
    }
    if (nb::len(engine_failed) > 0) {
      logger().warning("memory_maintenance_engine_mirror_failed failed_count=%s",
                       nb::len(engine_failed));
    }
  }
  nb::object result_cls = host::import_attr("vorn_memory.memory_maintenance.mutation",
                                            "MemoryMaintenanceMutationResult");
  nb::object result;
  if (inner.is_none()) {
    result = result_cls(
        "synchronized_updated_memories"_a = as_list(updated.is_none() ? nb::list() : updated),
        "failed_updated_memories"_a = nb::list(),
        "synchronized_deleted_memories"_a = as_list(deleted_rows),
        "failed_deleted_memories"_a = nb::list());
  } else {
    result = co_await inner.attr("synchronize_maintenance_mutations")(
        "updated_memories"_a = updated, "deleted_memories"_a = deleted_rows);
  }
  if (nb::len(engine_failed) == 0 || result.is_none()) co_return result;
  // The engine's failures join the graph's: one failed row each, none counted as synchronised.
  nb::set failed_ids;
  nb::list failed = nb::borrow<nb::list>(as_list(result.attr("failed_deleted_memories")));
  for (nb::handle row : failed) failed_ids.add(nb::getattr(row, "id", nb::none()));
  for (nb::handle row : engine_failed) {
    nb::object id = nb::getattr(row, "id", nb::none());
    if (!host::contains(failed_ids, id)) {
      failed.append(row);
      failed_ids.add(id);
    }
  }
  nb::list synchronized;
  for (nb::handle row : result.attr("synchronized_deleted_memories")) {
    if (!host::contains(failed_ids, nb::getattr(row, "id", nb::none()))) synchronized.append(row);
  }
  co_return result_cls(
      "synchronized_updated_memories"_a = as_list(result.attr("synchronized_updated_memories")),
      "failed_updated_memories"_a = as_list(result.attr("failed_updated_memories")),
      "synchronized_deleted_memories"_a = synchronized, "failed_deleted_memories"_a = failed);
}

nb::object with_engine_mirror(nb::handle memory_client, nb::object coordinator) {
  nb::object record = nb::getattr(memory_client, "_record_maintenance_deletions", nb::none());
  if (record.is_none()) return coordinator;
  nb::object sync = host::make_async_function(
      detail::spec(
          kModule, "synchronize_maintenance_mutations",
          "Mirror maintenance changes into the engine beside the store, then the graph.",
          {kwonly("updated_memories", nb::none()), kwonly("deleted_memories", nb::none())}),
      [record, coordinator](host::Args a) -> host::Coro {
        return mirror_beside_the_store(record, coordinator, a[0], a[1]);
      });
  return host::import_attr("types",
                           "SimpleNamespace")("synchronize_maintenance_mutations"_a = sync);
}

// The knowledge support built here is handed out through `knowledge_out` as soon as it exists,
// so the run cleans up its knowledge client even when the job fails (a lost lease, say).
host::Coro vector_phase(nb::object memory_client, nb::object scanner, nb::object config,
                        nb::object settings, nb::object renew_lease,
                        std::shared_ptr<nb::object> knowledge_out, bool retention_enabled,
                        bool dedupe_enabled) {
  nb::object knowledge = build_knowledge_support(memory_client, config);
  if (knowledge_out) *knowledge_out = knowledge;
  nb::object coordinator = knowledge.is_none() ? nb::none() : knowledge.attr("coordinator");
  // The engine beside the store first, then the graph; what fails in either waits in the retry
  // store, and the replay goes through both again.
  coordinator = with_engine_mirror(memory_client, coordinator);
  nb::object retry_store = reconcile::resolve_retry_store(scanner);
  // The reconciler's first stage, before the job changes the store; its second ends the job.
  nb::object first_stage = co_await reconcile::before_changes(coordinator, retry_store);
  auto unsaved = std::make_shared<UnsavedMirrors>();
  if (!coordinator.is_none() && !retry_store.is_none()) {
    nb::object persist = host::make_async_function(
        detail::spec(kModule, "_persist_failures",
                     "Keep the failed mirrors of one synchronisation for the next run.",
                     {arg("result")}),
        [retry_store, unsaved](host::Args a) -> host::Coro {
          return persist_failures(retry_store, a[0], unsaved);
        });
    coordinator = rt("DurableMemoryMaintenanceMutationCoordinator")(
        "coordinator"_a = coordinator, "persist_failures"_a = persist);
  }
  nb::object job = rt("MemoryMaintenanceJob")("memory_client"_a = memory_client,
                                              "scanner"_a = scanner,
                                              "mutation_coordinator"_a = coordinator);
  // The job's reconciling pass uses the run's graph, its first stage done above.
  job.attr("_knowledge") = knowledge;
  nb::object result = co_await job.attr("run")(
      "similarity_threshold"_a = settings.attr("similarity_threshold"),
      "max_candidates_per_anchor"_a = settings.attr("max_candidates_per_anchor"),
      "max_target_memories"_a = settings.attr("max_target_memories"),
      "lookback_days"_a = settings.attr("lookback_days"),
      "retention_days"_a = settings.attr("retention_days"),
      "retention_enabled"_a = retention_enabled, "dedupe_enabled"_a = dedupe_enabled,
      "renew_lease"_a = renew_lease);
  for (nb::handle failure : first_stage) result = reconcile::with_phase_failure(result, failure);
  if (!unsaved->results.empty()) {
    // A mirror that can be neither made nor stored is lost: the run says so.
    nb::object lost = co_await persist_unsaved(retry_store, unsaved);
    if (!lost.is_none()) {
      logger().error("memory_maintenance_knowledge_retry_lost error_type=%s", lost);
      result = replace_field(result, "vector_error", lost);
    }
  }
  co_return nb::make_tuple(result, knowledge);
}


nb::object replace_field(nb::handle record, const char* field, nb::handle value) {
  nb::dict changes;
  changes[field] = value;
  return host::call_kw(host::import_attr("dataclasses", "replace"),
                                                  nb::make_tuple(record), changes);
}

host::Coro history_phase(nb::object memory_client, nb::object settings, nb::object result,
                         nb::object enabled) {
  if (!host::truthy(enabled) || !host::truthy(settings.attr("retention_enabled"))) {
    co_return result;
  }
  nb::object history;
  std::string error_type;
  try {
    history = co_await rt("run_mem0_sqlite_history_retention")(
        memory_client, "retention_days"_a = settings.attr("retention_days"));
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    error_type = error_type_name(e);
    if (is_sqlite_busy_or_locked(e.value())) {
      logger().warning("mem0_sqlite_history_retention_deferred error_type=%s", error_type);
    } else {
      logger().error("mem0_sqlite_history_retention_failed error_type=%s", error_type);
    }
  }
  if (!error_type.empty()) {
    co_return replace_field(result, "history_error", nb::str(error_type.c_str()));
  }
  co_return replace_field(result, "history", history);
}

// The token of the scheduled run this run belongs to ("%Y-%m-%dT%H:%M" of the day's scheduled
// minute), or None outside the schedule (a run started by hand).
nb::object scheduled_run_token(nb::handle settings) {
  nb::object now = host::import_attr("datetime", "datetime").attr("now")().attr("astimezone")();
  nb::object at = settings.attr("scheduled_run_at")(now);
  if (at.is_none()) return nb::none();
  return host::text(scheduler::format_run_token(
      nb::cast<int>(at.attr("year")), nb::cast<int>(at.attr("month")),
      nb::cast<int>(at.attr("day")), nb::cast<int>(at.attr("hour")),
      nb::cast<int>(at.attr("minute"))));
}

// --- the week's completion record ---------------------------------------------------------------

std::optional<long long> whole_number(nb::handle value) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow) return std::nullopt;
  return number;
}

std::optional<double> real_number(nb::handle value) {
  if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
  if (std::optional<long long> n = whole_number(value)) return static_cast<double>(*n);
  return std::nullopt;
}

PassCoverage coverage_of_settings(nb::handle settings) {
  PassCoverage wanted;
  if (host::truthy(settings.attr("retention_enabled"))) {
    wanted.retention_days = nb::cast<long long>(settings.attr("retention_days"));
  }
  if (host::truthy(settings.attr("dedupe_enabled"))) {
    wanted.dedupe.push_back({nb::cast<double>(settings.attr("similarity_threshold")),
                             nb::cast<long long>(settings.attr("max_candidates_per_anchor")),
                             nb::cast<long long>(settings.attr("max_target_memories")),
                             nb::cast<long long>(settings.attr("lookback_days"))});
  }
  return wanted;
}

nb::object mapping_get(nb::handle mapping, const char* key) {
  return host::is_mapping(mapping) ? nb::object(mapping.attr("get")(key)) : nb::none();
}

// A record without coverage (written by an earlier release) or with coverage that cannot be read
// covers nothing: the pass runs again rather than being skipped on a guess.
PassCoverage coverage_of_record(nb::handle covered) {
  PassCoverage recorded;
  recorded.retention_days = whole_number(mapping_get(covered, "retention_days"));
  nb::object policies = mapping_get(covered, "dedupe");
  if (!PyList_Check(policies.ptr())) return recorded;
  for (nb::handle item : policies) {
    std::optional<double> threshold = real_number(mapping_get(item, "similarity_threshold"));
    std::optional<long long> candidates =
        whole_number(mapping_get(item, "max_candidates_per_anchor"));
    std::optional<long long> targets = whole_number(mapping_get(item, "max_target_memories"));
    std::optional<long long> lookback = whole_number(mapping_get(item, "lookback_days"));
    if (threshold && candidates && targets && lookback) {
      recorded.dedupe.push_back({*threshold, *candidates, *targets, *lookback});
    }
  }
  return recorded;
}

nb::dict coverage_to_host(const PassCoverage& coverage) {
  nb::dict out;
  if (coverage.retention_days) out["retention_days"] = nb::int_(*coverage.retention_days);
  nb::list policies;
  for (const DedupePolicy& p : coverage.dedupe) {
    nb::dict policy;
    policy["similarity_threshold"] = nb::float_(p.similarity_threshold);
    policy["max_candidates_per_anchor"] = nb::int_(p.max_candidates_per_anchor);
    policy["max_target_memories"] = nb::int_(p.max_target_memories);
    policy["lookback_days"] = nb::int_(p.lookback_days);
    policies.append(policy);
  }
  out["dedupe"] = policies;
  return out;
}

// What this run's pass did in full: a phase whose deletes failed, or that ended with an error,
// is left for another try this week.
PassCoverage coverage_done(nb::handle result, const PassCoverage& ran) {
  auto counted = [&](const char* phase, const char* counter) {
    return host::truthy(nb::getattr(result.attr(phase), counter, nb::int_(0)));
  };
  PassCoverage done;
  if (!non_empty(result.attr("vector_error"))) {
    if (ran.retention_days && !non_empty(result.attr("retention_error")) &&
        !counted("retention", "failed_delete_memories") &&
        !counted("retention", "failed_mirror_memories")) {
      done.retention_days = ran.retention_days;
    }
    if (!ran.dedupe.empty() && !non_empty(result.attr("dedupe_error")) &&
        !counted("dedupe", "partial_groups")) {
      done.dedupe = ran.dedupe;
    }
  }
  return done;
}

// The coverage of this run token's recorded pass over the store (a mapping, possibly empty), or
// None when no pass of this token is recorded. A record that cannot be read counts as none: the
// pass runs (or waits for the lease) as before.
host::Coro recorded_pass(nb::object lease, nb::object run_token) {
  nb::object read = host::member_or_null(lease, "completed_pass");
  if (run_token.is_none() || !host::is_callable(read)) co_return nb::none();
  try {
    nb::object record = co_await read();
    nb::object token = mapping_get(record, "run_token");
    if (token.is_none() || !token.equal(run_token)) co_return nb::none();
    nb::object covered = mapping_get(record, "covered");
    co_return host::is_mapping(covered) ? covered : nb::object(nb::dict());
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    logger().warning("memory_maintenance_completion_read_failed error_type=%s",
                     error_type_name(e));
  }
  co_return nb::none();
}

host::Coro record_pass(nb::object lease, nb::object run_token, nb::object covered) {
  nb::object record = host::member_or_null(lease, "record_completion");
  if (run_token.is_none() || !host::is_callable(record)) co_return nb::none();
  try {
    co_await record(run_token, "covered"_a = covered);
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    // The pass is done all the same; another worker may repeat it this week.
    logger().warning("memory_maintenance_completion_record_failed error_type=%s",
                     error_type_name(e));
  }
  co_return nb::none();
}

// The run's memory client, built when a phase first needs it: a worker that finds the store's
// pass done, or held by another worker, builds none.
nb::object run_client(nb::object& memory_client, nb::handle inputs) {
  if (memory_client.is_none()) {
    memory_client = rt("build_from_env")(inputs.attr("api_key"), inputs.attr("instruction"),
                                         inputs.attr("host"), inputs.attr("config"));
  }
  return memory_client;
}

// The lease renewal a pass calls at each safe point (a scan page, a delete batch): it answers
// false once the scheduler running the pass is told to stop, so the pass ends there, with its
// deletes in flight finished and mirrored, and gives the lease back.
nb::object renew_unless_stopping(nb::object lease, nb::object lease_key,
                                 std::shared_ptr<bool> stopping) {
  return host::make_async_function(
      detail::spec(kModule, "_renew_lease_unless_stopping",
                   "Renew the run's lease; False once the run's scheduler is stopping.", {}),
      [lease, lease_key, stopping](host::Args) -> host::Coro {
        if (scheduler::stop_requested_here()) {
          if (!*stopping) {
            logger().info("memory_maintenance_run_stopping scheduler_key=%s", lease_key);
          }
          *stopping = true;
          co_return nb::bool_(false);
        }
        co_return co_await lease.attr("renew")();
      });
}

bool is_lease_lost(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (nb::python_error& e) {
    return e.matches(host::import_attr("vorn_memory.memory_maintenance.errors",
                                       "MemoryMaintenanceLeaseLostError"));
  } catch (...) {
    return false;
  }
}

host::Coro run_once(nb::object inputs, nb::object settings, nb::object scanner_builder) {
  auto stopping = std::make_shared<bool>(false);
  nb::object memory_client = nb::none();
  nb::object scanner = nb::none();
  nb::object lease = nb::none();
  auto knowledge = std::make_shared<nb::object>(nb::none());
  nb::object value;
  std::exception_ptr failure;
  try {
    nb::object result = rt("MemoryMaintenanceRunResult").attr("empty")();
    nb::object lease_key = inputs.attr("vector_scheduler_key");
    if (!non_empty(lease_key)) lease_key = inputs.attr("scheduler_key");
    if (!scanner_builder.is_none()) {
      scanner = scanner_builder();
      nb::object contest = co_await contend_for_lease(scanner, lease_key);
      nb::object contender = contest[0];
      if (!contender.is_none()) {
        bool held = host::truthy(contest[1]);
        if (held) lease = contender;
        nb::object run_token = scheduled_run_token(settings);
        nb::object covered = co_await recorded_pass(contender, run_token);
        PassCoverage recorded = coverage_of_record(covered);
        PassCoverage left = uncovered(coverage_of_settings(settings), recorded);
        if (!covered.is_none() && left.empty()) {
          // This week's pass over the store already applied this worker's whole policy.
          logger().info("memory_maintenance_already_completed scheduler_key=%s run_token=%s",
                        lease_key, run_token);
        } else if (held) {
          if (!covered.is_none()) {
            // Another worker's pass this week left part of this worker's policy undone.
            logger().info(
                "memory_maintenance_completing_pass scheduler_key=%s run_token=%s "
                "retention=%s dedupe=%s",
                lease_key, run_token, left.retention_days ? "run" : "nothing_left",
                left.dedupe.empty() ? "nothing_left" : "run");
          }
          nb::object client = run_client(memory_client, inputs);
          nb::object outcome = co_await vector_phase(
              client, scanner, inputs.attr("config"), settings,
              renew_unless_stopping(lease, lease_key, stopping), knowledge,
              left.retention_days.has_value(), !left.dedupe.empty());
          result = outcome[0];
          PassCoverage done = coverage_done(result, left);
          if (!done.empty()) {
            co_await record_pass(lease, run_token, coverage_to_host(combined(recorded, done)));
          }
        } else {
          // Held by a worker that has not finished (or died and its lease has not expired yet):
          // the week's pass is not done, so the scheduler tries again while the window lasts.
          log_lease_unavailable(lease_key);
          result = replace_field(result, "vector_error", nb::str("lease_unavailable"));
        }
      }
    }
    bool history = host::truthy(inputs.attr("sqlite_history_enabled")) &&
                   host::truthy(settings.attr("retention_enabled"));
    nb::object history_client = nb::none();
    if (history) history_client = run_client(memory_client, inputs);
    value = co_await history_phase(history_client, settings, result,
                                   inputs.attr("sqlite_history_enabled"));
  } catch (...) {
    failure = std::current_exception();
  }
  bool ordinary_end = true;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (nb::python_error& e) {
      ordinary_end = is_ordinary(e);
    } catch (...) {
    }
  }
  // The lease goes back first; then the resources, newest first. A cancelled run (process exit)
  // gives the lease back directly and bounded rather than through awaits that can be cancelled
  // again or need a worker pool that exit has shut.
  if (!lease.is_none()) {
    if (ordinary_end || !release_lease_directly(lease)) co_await release_lease(lease);
  }
  if (!knowledge->is_none()) {
    co_await cleanup_resource(knowledge->attr("knowledge_client"),
                              nb::str("memory_maintenance_knowledge_client"));
  }
  if (!scanner.is_none()) {
    co_await cleanup_resource(scanner, nb::str("memory_maintenance_scanner"));
  }
  if (!memory_client.is_none()) {
    co_await cleanup_resource(memory_client, nb::str("memory_maintenance_memory_client"));
  }
  if (failure && *stopping && is_lease_lost(failure)) {
    // Stopped by its scheduler at a safe point: the pass is not done, and says so.
    co_return replace_field(rt("MemoryMaintenanceRunResult").attr("empty")(), "vector_error",
                            nb::str("stopped"));
  }
  if (failure) std::rethrow_exception(failure);
  co_return value;
}

nb::object build_runner(nb::object inputs, nb::object settings, nb::object scanner_builder) {
  return host::make_async_function(
      detail::spec(kModule, "_runner", "One scheduled maintenance run.", {}),
      [inputs, settings, scanner_builder](host::Args) -> host::Coro {
        return run_once(inputs, settings, scanner_builder);
      });
}

// --- registration -------------------------------------------------------------------------------

nb::object normalize_scheduler_key(nb::handle value) {
  if (!nb::isinstance<nb::str>(value)) return nb::none();
  std::string stripped = host::strip(host::utf8(value));
  if (stripped.empty()) return nb::none();
  return nb::str(stripped.c_str(), stripped.size());
}

nb::object clone_config(nb::handle config) {
  nb::object config_cls = rt("MemoryManagerConfig");
  if (host::isinstance(config, config_cls)) {
    nb::object sections = config.attr("to_dict")();
    nb::object backend_key = config.attr("get_backend_key")();
    nb::object backend_options = config.attr("get_backend_options")();
    return config_cls("config"_a = sections, "backend_key"_a = backend_key,
                      "backend_options"_a = backend_options);
  }
  return rt("clone_memory_config_payload")(config);
}

nb::object resolve_support(nb::handle config) {
  if (config.is_none()) return nb::none();
  nb::object history_path = rt("resolve_persistent_mem0_history_db_path")(config);
  nb::object vector_key = rt("build_memory_maintenance_scheduler_key_from_manager_config")(config);
  bool supported = host::truthy(
      rt("supports_memory_maintenance_store_scanner_from_manager_config")(config));
  nb::object normalized = normalize_scheduler_key(vector_key);
  nb::object history_key = nb::none();
  if (non_empty(history_path)) history_key = rt("build_sqlite_history_scheduler_key")(history_path);
  bool vector_supported = supported && !normalized.is_none();
  if (!vector_supported && history_key.is_none()) return nb::none();
  return rt("_MemoryMaintenanceRuntimeSupport")(
      "vector_scheduler_key"_a = normalized, "vector_maintenance_supported"_a = vector_supported,
      "sqlite_history_scheduler_key"_a = history_key, "config_snapshot"_a = clone_config(config));
}

nb::object require_scanner(nb::handle config) {
  nb::object scanner = rt("build_memory_maintenance_store_scanner_from_manager_config")(config);
  if (scanner.is_none()) {
    throw nb::value_error("Memory maintenance requires a supported vector-store configuration.");
  }
  return scanner;
}

void register_one(nb::handle scheduler_key, nb::handle settings, nb::handle inputs,
                  nb::handle scanner_builder) {
  nb::object runner = rt("_build_memory_maintenance_runner")(
      "inputs"_a = inputs, "settings"_a = settings, "scanner_builder"_a = scanner_builder);
  rt("ensure_memory_maintenance_scheduler")("scheduler_key"_a = scheduler_key,
                                            "settings"_a = settings, "runner"_a = runner);
}

nb::object register_all(nb::handle support, nb::handle settings, nb::handle api_key,
                        nb::handle instruction, nb::handle host_name) {
  nb::list keys;
  nb::object inputs_cls = rt("_MemoryMaintenanceRunnerInputs");
  nb::object config = support.attr("config_snapshot");
  nb::object vector_key = support.attr("vector_scheduler_key");
  if (host::truthy(support.attr("vector_maintenance_supported")) && !vector_key.is_none()) {
    nb::object inputs =
        inputs_cls("api_key"_a = api_key, "instruction"_a = instruction, "host"_a = host_name,
                   "config"_a = config, "scheduler_key"_a = vector_key,
                   "vector_scheduler_key"_a = vector_key);
    // Reads the snapshot when a run calls it, on the scheduler's thread.
    nb::object support_ref = nb::borrow(support);
    nb::object scanner_builder = host::make_function(
        detail::spec(kModule, "_scanner_builder",
                     "Build the maintenance store scanner of the registered configuration.", {}),
        [support_ref](host::Args&) -> nb::object {
          return rt("_require_memory_maintenance_store_scanner")(
              support_ref.attr("config_snapshot"));
        });
    register_one(vector_key, settings, inputs, scanner_builder);
    keys.append(vector_key);
  }
  nb::object history_key = support.attr("sqlite_history_scheduler_key");
  if (!history_key.is_none()) {
    nb::object inputs = inputs_cls("api_key"_a = api_key, "instruction"_a = instruction,
                                   "host"_a = host_name, "config"_a = config,
                                   "scheduler_key"_a = history_key,
                                   "sqlite_history_enabled"_a = true);
    register_one(history_key, settings, inputs, nb::none());
    keys.append(history_key);
  }
  return nb::tuple(keys);
}

nb::object collapse_keys(nb::handle keys) {
  size_t n = nb::len(keys);
  if (n == 0) return nb::none();
  if (n == 1) return keys[0];
  return nb::borrow(keys);
}

nb::object register_scheduler(nb::handle api_key, nb::handle instruction, nb::handle host_name,
                              nb::handle config, nb::handle settings_arg) {
  nb::object support = rt("_resolve_memory_maintenance_runtime_support")(config);
  if (support.is_none()) return nb::none();
  nb::object settings = nb::borrow(settings_arg);
  if (settings.is_none()) settings = rt("MemoryMaintenanceSettings").attr("from_env")();
  if (!host::truthy(settings.attr("enabled"))) return nb::none();
  nb::object keys = rt("_register_memory_maintenance_schedulers")(
      "support"_a = support, "settings"_a = settings, "api_key"_a = api_key,
      "instruction"_a = instruction, "host"_a = host_name);
  return collapse_keys(keys);
}

bool release_scheduler(nb::handle scheduler_key) {
  if (scheduler_key.is_none()) return false;
  nb::object keys = nb::isinstance<nb::str>(scheduler_key)
                        ? nb::object(nb::make_tuple(scheduler_key))
                        : nb::borrow(scheduler_key);
  bool released = false;
  nb::object release = rt("release_process_local_memory_maintenance_scheduler");
  for (nb::handle key : keys) {
    if (host::truthy(release("scheduler_key"_a = key))) released = true;
  }
  return released;
}

}  // namespace glue

}  // namespace vorn_memory::memory_maintenance::runtime
