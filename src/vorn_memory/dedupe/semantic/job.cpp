#include "vorn_memory/dedupe/semantic/job.hpp"
#include "vorn_memory/dedupe/semantic/job_steps.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/dedupe/semantic/attr_names.hpp"
#include "vorn_memory/dedupe/semantic/helpers.hpp"
#include "vorn_memory/dedupe/semantic/models.hpp"
#include "vorn_memory/dedupe/semantic/strategy.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/elasticsearch/visibility.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"
#include "vorn_memory/memory_maintenance/store/scanner.hpp"

namespace vorn_memory::dedupe::semantic::job {

namespace es_store = detail::elasticsearch;

using namespace nb::literals;

JobSteps steps;

host::Logger logger() { return host::get_logger(kModule); }

namespace {

nb::object models_attr(const char* name) { return steps.models.attr(name); }

nb::list text_list(const std::vector<std::string>& items) {
  nb::list out;
  for (const std::string& s : items) out.append(host::text(s));
  return out;
}

using memory_maintenance::errors::add_count;

// Acknowledgement and error chunks a client may answer with are not memories: they are never
// grouped, merged, deleted or counted.
bool is_memory(nb::handle row) {
  namespace rp = clients::mem0::core::mem0_response_processor;
  nb::object metadata = nb::getattr(row, attr_names::names().metadata, nb::none());
  if (PyDict_CheckExact(metadata.ptr())) {
    // A plain dict answers get() itself: look the marker up without a host call.
    PyObject* kind =
        PyDict_GetItemWithError(metadata.ptr(), host::interned(rp::CHUNK_KIND_KEY).ptr());
    if (!kind && PyErr_Occurred()) throw nb::python_error();
    return !kind || !rp::is_chunk_kind_marker(kind);
  }
  return rp::is_memory_chunk(row);
}

// A memory row's id usable for bookkeeping: text and not empty.
std::optional<std::string> usable_id(nb::handle row) {
  if (!is_memory(row)) return std::nullopt;
  std::optional<std::string> id = helpers::chunk_id(row);
  if (id && id->empty()) return std::nullopt;
  return id;
}

nb::object decision_cls() { return models_attr("SemanticMemoryDedupeDecision"); }

// The partition identity every decision carries.
nb::dict identity(nb::handle target) {
  nb::dict kw;
  for (const char* name : {"scope", "user_id", "agent_id", "source", "target"}) {
    kw[name] = target.attr(name);
  }
  return kw;
}

using memory_maintenance::errors::renew_lease_or_raise;

}  // namespace

host::Coro run(nb::object self, nb::object similarity_threshold,
               nb::object max_candidates_per_anchor, nb::object max_target_memories,
               nb::object lookback_days, nb::object renew_lease) {
  nb::object threshold =
      host::import_attr(kHelpers, "_validate_similarity_threshold")(similarity_threshold);
  nb::object candidates =
      host::import_attr(kHelpers, "_validate_max_candidates_per_anchor")(max_candidates_per_anchor);
  nb::object safeguard =
      host::import_attr(kHelpers, "_validate_max_target_memories")(max_target_memories);
  nb::object days = host::import_attr(kHelpers, "_validate_lookback_days")(lookback_days);
  nb::object lookback_since = host::import_attr(kHelpers, "_build_lookback_since_utc")(days);
  nb::object result = host::import_attr(kModels, "SemanticMemoryDedupeRunResult")();
  nb::object since_text =
      lookback_since.is_none() ? nb::none() : nb::object(lookback_since.attr("isoformat")());
  logger().info(
      "semantic_memory_dedupe_run_started threshold=%s max_candidates_per_anchor=%s "
      "max_target_memories=%s lookback_days=%s lookback_since=%s",
      threshold, candidates, safeguard, days, since_text);
  try {
    co_await self.attr("_scan_and_process_partitions")(
        "threshold"_a = threshold, "max_candidates_per_anchor"_a = candidates,
        "max_target_memories"_a = safeguard, "lookback_since"_a = lookback_since,
        "result"_a = result, "renew_lease"_a = renew_lease);
  } catch (nb::python_error& e) {
    memory_maintenance::errors::attach_partial_result(e, result);
    throw;
  }
  logger().info(
      "semantic_memory_dedupe_run_finished processed_targets=%s processed_groups=%s "
      "merged_groups=%s partial_groups=%s skipped_groups=%s skipped_important_groups=%s "
      "skipped_large_targets=%s skipped_rows_missing_partition_metadata=%s updated_memories=%s "
      "deleted_memories=%s",
      result.attr("processed_targets"), result.attr("processed_groups"),
      result.attr("merged_groups"), result.attr("partial_groups"), result.attr("skipped_groups"),
      result.attr("skipped_important_groups"), result.attr("skipped_large_targets"),
      result.attr("skipped_rows_missing_partition_metadata"), result.attr("updated_memories"),
      result.attr("deleted_memories"));
  co_return result;
}

namespace {

// A run with a look-back window scans only the window's rows; they are the anchors, while their
// searches still reach the whole partition.
bool windowed(nb::handle self) {
  return !nb::getattr(self, attr_names::names().lookback_since, nb::none()).is_none();
}

host::Coro scan_partitions(nb::object self, nb::object threshold, nb::object candidates,
                           nb::object safeguard, nb::object lookback_since, nb::object result,
                           nb::object renew_lease);

// The common row of a buffered run, done without a coroutine: a row that names no partition, or
// one that continues the current partition and is held. False when the row needs the full step
// (a new partition, streaming, or a replaced name on the way).
bool continue_partition(nb::handle self, nb::handle memory, nb::handle current,
                        nb::handle safeguard, nb::handle result, models::PartitionKeys& keys) {
  models::RowPartitionKey row = keys.of_row(memory);
  if (!row.known) return false;
  if (!row.key) {
    add_count(result, "skipped_rows_missing_partition_metadata", 1);
    return true;
  }
  // An exact int compares with 0 by its value alone.
  bool streaming = PyLong_CheckExact(safeguard.ptr()) ? PyObject_Not(safeguard.ptr()) == 1
                                                      : safeguard.equal(nb::int_(0));
  if (current.is_none() || streaming || !steps.buffer.method_is_own(self)) {
    return false;
  }
  if (*row.key != keys.of_target(current.attr(attr_names::names().target))) return false;
  buffer_partition_memory(current, memory, safeguard);
  return true;
}

}  // namespace

host::Coro scan_and_process(nb::object self, nb::object threshold, nb::object candidates,
                            nb::object safeguard, nb::object lookback_since, nb::object result,
                            nb::object renew_lease) {
  self.attr("_lookback_since") = lookback_since;
  try {
    co_await scan_partitions(self, threshold, candidates, safeguard, lookback_since, result,
                             renew_lease);
  } catch (...) {
    self.attr("_lookback_since") = nb::none();
    throw;
  }
  self.attr("_lookback_since") = nb::none();
  co_return nb::none();
}

namespace {

host::Coro scan_partitions(nb::object self, nb::object threshold, nb::object candidates,
                           nb::object safeguard, nb::object lookback_since, nb::object result,
                           nb::object renew_lease) {
  nb::object current = nb::none();
  models::PartitionKeys keys;
  for (long long page = 1;; ++page) {
    co_await renew_lease_or_raise(renew_lease);
    nb::object rows = co_await self.attr("_scan_memories_page")(
        "page"_a = page, "page_size"_a = helpers::SCAN_PAGE_SIZE,
        "lookback_since"_a = lookback_since);
    if (rows.is_none() || !host::truthy(rows)) break;
    for (nb::handle row : rows) {
      if (!renew_lease.is_none()) co_await renew_lease_or_raise(renew_lease);
      if (steps.process_row.method_is_own(self)) {
        if (continue_partition(self, row, current, safeguard, result, keys)) continue;
        current = co_await process_row(self, nb::borrow(row), current, safeguard, threshold,
                                       candidates, result, renew_lease);
        continue;
      }
      current = co_await self.attr("_process_scanned_memory_row")(
          "memory"_a = row, "current_partition"_a = current, "max_target_memories"_a = safeguard,
          "threshold"_a = threshold, "max_candidates_per_anchor"_a = candidates,
          "result"_a = result, "renew_lease"_a = renew_lease);
    }
  }
  if (!current.is_none()) {
    co_await self.attr("_process_completed_partition")(
        "partition"_a = current, "threshold"_a = threshold,
        "max_candidates_per_anchor"_a = candidates, "result"_a = result,
        "renew_lease"_a = renew_lease);
  }
  co_return nb::none();
}

}  // namespace

host::Coro process_row(nb::object self, nb::object memory, nb::object current,
                       nb::object safeguard, nb::object threshold, nb::object candidates,
                       nb::object result, nb::object renew_lease) {
  nb::object target = models::build_target_from_chunk(memory);
  if (target.is_none()) {
    add_count(result, "skipped_rows_missing_partition_metadata", 1);
    co_return current;
  }
  if (current.is_none()) {
    current = self.attr("_build_partition_state")("target"_a = target);
  } else if (target.attr("partition_key")().not_equal(
                 current.attr("target").attr("partition_key")())) {
    co_await self.attr("_process_completed_partition")(
        "partition"_a = current, "threshold"_a = threshold,
        "max_candidates_per_anchor"_a = candidates, "result"_a = result,
        "renew_lease"_a = renew_lease);
    current = self.attr("_build_partition_state")("target"_a = target);
  }
  if (safeguard.equal(nb::int_(0))) {
    // Streaming: nothing is held and the count stays 0, so each anchor asks for the full limit.
    if (steps.plan.method_is_own(self)) {
      co_await plan_partition_memory(self, current, memory, threshold, candidates, result);
    } else {
      co_await self.attr("_plan_partition_memory")(
          "partition"_a = current, "memory"_a = memory, "threshold"_a = threshold,
          "max_candidates_per_anchor"_a = candidates, "result"_a = result);
    }
    co_return current;
  }
  if (steps.buffer.method_is_own(self)) {
    buffer_partition_memory(current, memory, safeguard);
  } else {
    self.attr("_buffer_partition_memory")("partition"_a = current, "memory"_a = memory,
                                          "max_target_memories"_a = safeguard);
  }
  co_return current;
}

void buffer_partition_memory(nb::handle partition, nb::handle memory, nb::handle safeguard) {
  const attr_names::Names& n = attr_names::names();
  BufferStep step = buffer_row(nb::cast<long long>(partition.attr(n.memory_count)),
                               host::truthy(partition.attr(n.over_limit)),
                               nb::cast<double>(safeguard));
  partition.attr(n.memory_count) = nb::int_(step.memory_count);
  if (step.drop_pending) {
    partition.attr(n.over_limit) = nb::bool_(true);
    partition.attr(n.pending_memories).attr("clear")();
  } else if (step.keep) {
    attr_names::append(partition.attr(n.pending_memories), memory);
  }
}

namespace {

nb::object take_anchor(nb::handle partition, nb::handle memory);
host::Coro plan_anchor(nb::object self, nb::object partition, nb::object memory,
                       nb::object memory_id, nb::object threshold, nb::object candidates,
                       nb::object result, nb::object vectors, nb::object merges);

// The scanner's search from stored vectors, used when the run finds candidates with the
// library's own embedding strategy: an anchor's stored vector is its query, so finding its
// near-copies embeds nothing and costs one kNN request.
struct StoredVectorSearch {
  nb::object load, find;
  bool usable() const { return load.is_valid() && find.is_valid(); }
};

StoredVectorSearch stored_vector_search(nb::handle self) {
  if (!strategy::finds_by_embedding(self.attr(attr_names::names().strategy))) return {};
  nb::object scanner = nb::getattr(self, "_scanner", nb::none());
  if (scanner.is_none()) return {};
  return {memory_maintenance::store::scanner::probe_callable(scanner, "load_stored_vectors"),
          memory_maintenance::store::scanner::probe_callable(scanner, "find_similar_memories")};
}

// Vectors are read for this many upcoming anchors at once.
constexpr std::size_t kVectorReadBatch = 100;
// Merges of one partition that may overlap: each one's writes wait until they are visible, and
// the next anchor needs none of them (the rows a group takes are marked before it merges).
constexpr std::size_t kMaxMergesInFlight = 8;

// Awaits the merges still in flight, oldest first; the first failure is raised once all of them
// have finished, so each one's counts are in the result.
void cancel_merges(nb::handle merges) {
  for (nb::handle task : merges) task.attr("cancel")();
  merges.attr("clear")();
}

// A cancellation cancels the rest and passes at once.
host::Coro drain_merges(nb::object merges) {
  std::exception_ptr first;
  while (nb::len(merges) > 0) {
    nb::object task = merges[0];
    merges.attr("pop")(0);
    try {
      co_await task;
    } catch (nb::python_error& e) {
      if (!host::isinstance(e.value(), PyExc_Exception)) {
        cancel_merges(merges);
        throw;
      }
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  co_return nb::none();
}

// One refresh of each index the deferred writes went to.
host::Coro make_visible(nb::list stores) {
  for (nb::handle store : stores) {
    co_await host::import_attr("asyncio", "to_thread")(store.attr("_refresh_collection"));
  }
  co_return nb::none();
}

// Plans every held row of a partition in order. Against a store that searches from stored
// vectors, vectors are read ahead and `merges` collects the merges left in flight.
host::Coro plan_pending(nb::object self, nb::object partition, nb::list pending,
                        nb::object threshold, nb::object candidates, nb::object result,
                        nb::object renew_lease, nb::object merges) {
  StoredVectorSearch stored = stored_vector_search(self);
  nb::object vectors = nb::dict();
  const std::size_t count = nb::len(pending);
  for (std::size_t i = 0; i < count; ++i) {
    nb::object row = pending[i];
    if (!renew_lease.is_none()) co_await renew_lease_or_raise(renew_lease);
    if (!steps.plan.method_is_own(self)) {
      co_await self.attr("_plan_partition_memory")(
          "partition"_a = partition, "memory"_a = row, "threshold"_a = threshold,
          "max_candidates_per_anchor"_a = candidates, "result"_a = result);
      continue;
    }
    // A row already taken by an earlier anchor's group needs no coroutine of its own.
    nb::object memory_id = take_anchor(partition, row);
    if (!memory_id.is_valid()) continue;
    if (stored.usable() && !host::contains(vectors, memory_id)) {
      // This anchor's vector with those of the next anchors not yet taken: one read.
      nb::object taken = partition.attr(attr_names::names().processed_memory_ids);
      nb::list ids;
      ids.append(memory_id);
      for (std::size_t j = i + 1; j < count && nb::len(ids) < kVectorReadBatch; ++j) {
        std::optional<std::string> id = helpers::chunk_id(pending[j]);
        if (id && !host::contains(taken, std::string_view(*id))) ids.append(host::text(*id));
      }
      nb::object loaded = co_await stored.load(ids);
      vectors = host::is_mapping(loaded) ? loaded : nb::object(nb::dict());
    }
    nb::object read_ahead = nb::object();
    if (stored.usable()) read_ahead = vectors;
    co_await plan_anchor(self, partition, row, memory_id, threshold, candidates, result,
                         read_ahead, merges);
  }
  co_return nb::none();
}

}  // namespace

host::Coro process_completed(nb::object self, nb::object partition, nb::object threshold,
                             nb::object candidates, nb::object result, nb::object renew_lease) {
  // One row inside the window may still have duplicates outside it.
  long long least = windowed(self) ? 1 : helpers::MIN_DUPLICATE_GROUP_SIZE;
  bool plan = !host::truthy(partition.attr("over_limit")) &&
              partition.attr("memory_count") >= nb::int_(least);
  if (plan) {
    // A snapshot: planning must not see rows appended while it runs.
    nb::list pending = nb::list(partition.attr("pending_memories"));
    nb::object merges = nb::object();
    std::optional<es_store::RefreshDeferral> deferral;
    if (stored_vector_search(self).usable()) {
      merges = nb::list();
      // No merge needs another's writes visible: the rows a group takes are marked before it
      // merges, and the stored vectors and realtime reads see the latest rows. So the merges'
      // writes to the memory index wait for no refresh; one refresh per index shows them all
      // before the partition is reported. Merges started below inherit the deferral.
      deferral = es_store::open_refresh_deferral();
    }
    std::exception_ptr failure;
    bool ordinary = true;
    try {
      co_await plan_pending(self, partition, pending, threshold, candidates, result, renew_lease,
                            merges);
    } catch (nb::python_error& e) {
      failure = std::current_exception();
      ordinary = host::isinstance(e.value(), PyExc_Exception);
    } catch (...) {
      failure = std::current_exception();
    }
    // Every merge of the partition has finished (or, on cancellation, is cancelled) before the
    // partition is reported.
    if (merges.is_valid()) {
      if (failure && !ordinary) {
        cancel_merges(merges);
      } else {
        try {
          co_await drain_merges(merges);
        } catch (nb::python_error& e) {
          if (!host::isinstance(e.value(), PyExc_Exception)) {
            es_store::close_refresh_deferral(*deferral);
            throw;
          }
          if (!failure) failure = std::current_exception();
        }
      }
    }
    if (deferral) {
      nb::list written = es_store::close_refresh_deferral(*deferral);
      // A cancelled run leaves its writes to the index's periodic refresh.
      if (!failure || ordinary) {
        try {
          co_await make_visible(written);
        } catch (nb::python_error& e) {
          if (!host::isinstance(e.value(), PyExc_Exception) || !failure) throw;
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  partition.attr("pending_memories").attr("clear")();
  self.attr("_finalize_partition")("partition"_a = partition, "result"_a = result);
  co_return nb::none();
}

void finalize_partition(nb::handle partition, nb::handle result) {
  add_count(result, "processed_targets", 1);
  if (!host::truthy(partition.attr("over_limit"))) return;
  add_count(result, "skipped_large_targets", 1);
  nb::object target = partition.attr("target");
  logger().info(
      "semantic_memory_dedupe_target_skipped scope=%s user_id=%s agent_id=%s source=%s target=%s "
      "reason=%s memory_count=%s",
      target.attr("scope"), target.attr("user_id"), target.attr("agent_id"), target.attr("source"),
      target.attr("target"), helpers::SKIP_REASON_TARGET_TOO_LARGE,
      partition.attr("memory_count"));
}

nb::object resolve_candidate_limit(nb::handle limit, nb::handle memory_count) {
  if (memory_count <= nb::int_(0)) return nb::borrow(limit);
  return memory_count < limit ? nb::borrow(memory_count) : nb::borrow(limit);
}

namespace {

// One anchor's candidates split as _DuplicateCandidateGroups holds them. The lists are made on
// demand: most anchors have no duplicate, and their split is only looked at.
struct CandidateGroups {
  nb::object memory;
  nb::list rows;
  std::vector<std::size_t> compatible, incompatible;  // indices into rows
  std::set<std::string> incompatible_keys;            // code point order

  std::size_t group_size() const { return compatible.size() + 1; }
  nb::list compatible_group() const {
    nb::list out;
    out.append(memory);
    for (std::size_t i : compatible) out.append(rows[i]);
    return out;
  }
  nb::list incompatible_ids() const {
    nb::list out;
    for (std::size_t i : incompatible) out.append(rows[i].attr(attr_names::names().id));
    return out;
  }
  // The scores of the rows that have one.
  nb::list scores(const std::vector<std::size_t>& of) const {
    nb::list out;
    for (std::size_t i : of) {
      nb::object score = nb::getattr(rows[i], attr_names::names().score, nb::none());
      if (!score.is_none()) out.append(score);
    }
    return out;
  }
};

CandidateGroups split_candidates(nb::handle memory, nb::handle memory_id, nb::handle partition,
                                 nb::handle candidates) {
  const attr_names::Names& n = attr_names::names();
  CandidateGroups out;
  out.memory = nb::borrow(memory);
  nb::object taken = partition.attr(n.processed_memory_ids);
  out.rows = nb::list(candidates);
  nb::list& rows = out.rows;
  std::optional<nb::dict> anchor_custom;  // read at the first candidate that needs it
  Grouping g = group_candidates(
      host::utf8(memory_id), rows.size(),
      [&](std::size_t i) {
        return is_memory(rows[i]) ? helpers::chunk_id(rows[i]) : std::nullopt;
      },
      [&](std::size_t i) {
        if (!anchor_custom) anchor_custom = helpers::custom_metadata_of(memory);
        // Two rows without caller-defined metadata cannot conflict.
        std::vector<std::string> out;
        if (nb::len(*anchor_custom) == 0 && !helpers::has_custom_metadata(rows[i])) return out;
        nb::list keys =
            helpers::conflicting_custom_keys(*anchor_custom, helpers::custom_metadata_of(rows[i]));
        for (nb::handle k : keys) out.push_back(host::utf8(k));
        return out;
      },
      [&](const std::string& id) { return host::contains(taken, std::string_view(id)); },
      [&](const std::string& id) { attr_names::add(taken, host::text(id)); });
  out.compatible = std::move(g.compatible);
  out.incompatible = std::move(g.incompatible);
  out.incompatible_keys = std::move(g.incompatible_keys);
  return out;
}

}  // namespace

nb::object group_duplicate_candidates(nb::handle memory, nb::handle memory_id,
                                      nb::handle partition, nb::handle candidates) {
  nb::object groups = models_attr("_DuplicateCandidateGroups")();
  CandidateGroups g = split_candidates(memory, memory_id, partition, candidates);
  for (auto [name, items] : {std::pair<const char*, nb::list>{"compatible_group",
                                                              g.compatible_group()},
                             {"incompatible_ids", g.incompatible_ids()},
                             {"compatible_scores", g.scores(g.compatible)},
                             {"incompatible_scores", g.scores(g.incompatible)}}) {
    nb::object into = groups.attr(name);
    for (nb::handle item : items) into.attr("append")(item);
  }
  nb::object keys = groups.attr("incompatible_keys");
  for (const std::string& k : g.incompatible_keys) keys.attr("add")(host::text(k));
  return groups;
}

namespace {

// What resolving one compatible group decided. The decision's fields are kept as read and made
// host values only when a record is built: most decisions are only counted.
struct Outcome {
  std::vector<std::string> group_ids;
  nb::object canonical_candidate_id, similarity_score;
  std::string event;
  const char* reason = nullptr;
  bool merge_done = false;  // the update and delete steps ran: the fields below are set
  nb::object canonical_memory_id;
  std::vector<std::string> deleted_ids, failed_ids, kept_ids;
  bool updated = false;
  std::size_t deleted_count = 0;

  // The decision's fields besides the partition identity, in the order they were decided.
  nb::dict fields() const {
    nb::dict kw;
    kw["group_memory_ids"] = text_list(group_ids);
    kw["canonical_candidate_id"] = canonical_candidate_id;
    kw["similarity_score"] = similarity_score;
    if (merge_done) {
      kw["canonical_memory_id"] = canonical_memory_id;
      kw["deleted_memory_ids"] = text_list(deleted_ids);
      kw["updated"] = nb::bool_(updated);
    }
    if (!event.empty()) kw["event"] = event;
    if (merge_done && !failed_ids.empty()) kw["failed_delete_memory_ids"] = text_list(failed_ids);
    if (reason) kw["reason"] = reason;
    if (merge_done && !kept_ids.empty()) {
      kw["kept_memory_ids"] = text_list(kept_ids);
      kw["kept_reason"] = helpers::KEEP_REASON_UNCOVERED_FACTS;
    }
    return kw;
  }
};
host::Coro resolve_group_into(nb::object self, nb::object target, nb::object group_in,
                              nb::object similarity_score, std::shared_ptr<Outcome> out);

nb::object make_decision(nb::handle target, const nb::dict& fields) {
  nb::dict kw = identity(target);
  for (auto [key, value] : fields) kw[key] = value;
  return decision_cls()(**kw);
}

// The counters besides processed_groups, the merge map and the partial warning of one decision.
void count_decision(nb::handle result, std::string_view event, bool updated, nb::handle canonical,
                    nb::handle deleted, const std::function<void()>& warn_partial) {
  const std::size_t deleted_count = nb::len(deleted);
  DecisionTally t = tally_decision(event, updated, deleted_count);
  if ((t.merged_groups || t.partial_groups) && deleted_count > 0 && !canonical.is_none()) {
    // Which memories went into which canonical, without retaining every decision.
    nb::object into = result.attr("merged_memory_ids").attr("setdefault")(canonical, nb::list());
    into.attr("extend")(deleted);
  }
  add_count(result, "merged_groups", t.merged_groups);
  add_count(result, "partial_groups", t.partial_groups);
  add_count(result, "skipped_groups", t.skipped_groups);
  add_count(result, "skipped_important_groups", t.skipped_important_groups);
  add_count(result, "updated_memories", t.updated_memories);
  add_count(result, "deleted_memories", t.deleted_memories);
  if (t.warn_partial) warn_partial();
}

void log_partial(nb::handle scope, nb::handle user_id, nb::handle agent_id, nb::handle source,
                 nb::handle target, nb::handle canonical_id, std::size_t deleted_count,
                 nb::handle failed, nb::handle reason) {
  logger().warning(
      "semantic_memory_dedupe_partial scope=%s user_id=%s agent_id=%s source=%s target=%s "
      "canonical_memory_id=%s deleted_count=%s failed_delete_count=%s failed_delete_memory_ids=%s "
      "reason=%s",
      scope, user_id, agent_id, source, target, canonical_id, deleted_count, nb::len(failed),
      nb::list(failed), reason);
}

// Whether a decision nobody keeps may be counted without building its record: decisions are not
// retained, the counting step and the record are the library's own, and every field already has
// the type the record would check.
bool counts_without_record(nb::handle self, nb::handle target, const Outcome& out) {
  if (host::truthy(self.attr(attr_names::names().retain_decisions)) ||
      !steps.append.method_is_own(self) ||
      !steps.decision.attr_is_own() || !models::is_own_target(target)) {
    return false;
  }
  for (const nb::object& id : {out.canonical_candidate_id, out.canonical_memory_id}) {
    if (id.is_valid() && !id.is_none() && !PyUnicode_CheckExact(id.ptr())) return false;
  }
  const nb::object& score = out.similarity_score;
  return !score.is_valid() || score.is_none() || PyFloat_CheckExact(score.ptr());
}

void count_outcome(nb::handle result, nb::handle target, const Outcome& out) {
  add_count(result, "processed_groups", 1);
  nb::handle canonical = out.canonical_memory_id.is_valid() ? out.canonical_memory_id.ptr()
                                                            : Py_None;
  count_decision(result, out.event, out.updated, canonical, text_list(out.deleted_ids), [&] {
    log_partial(target.attr("scope"), target.attr("user_id"), target.attr("agent_id"),
                target.attr("source"), target.attr("target"), out.canonical_memory_id,
                out.deleted_count, text_list(out.failed_ids), nb::str(out.reason));
  });
}

void record_decision(nb::handle self, nb::handle result, nb::handle decision) {
  if (steps.append.method_is_own(self)) {
    append_decision(self, result, decision);
  } else {
    self.attr("_append_decision")("result"_a = result, "decision"_a = decision);
  }
}

// Whether mirroring changes has any effect: the own step does nothing without a coordinator, so
// the mirrored rows need not even be built.
bool mirrors_anything(nb::handle self) {
  return !steps.synchronize.method_is_own(self) ||
         !self.attr(attr_names::names().mutation_coordinator).is_none();
}

// Mirrors confirmed changes through the step, called directly while it is the library's own.
host::Coro mirror(nb::object self, nb::object updated, nb::object deleted) {
  if (steps.synchronize.method_is_own(self)) {
    nb::object updated_or_none = updated.is_valid() ? updated : nb::none();
    nb::object deleted_or_none = deleted.is_valid() ? deleted : nb::none();
    co_await synchronize(self, updated_or_none, deleted_or_none);
  } else if (updated.is_valid()) {
    co_await self.attr("_synchronize_maintenance_mutations")("updated_memories"_a = updated);
  } else {
    co_await self.attr("_synchronize_maintenance_mutations")("deleted_memories"_a = deleted);
  }
  co_return nb::none();
}

// The anchor's id, taken for the partition; a null object when the row is no memory, has no id
// or was already taken.
nb::object take_anchor(nb::handle partition, nb::handle memory) {
  if (!is_memory(memory)) return nb::object();
  const attr_names::Names& n = attr_names::names();
  nb::object memory_id = nb::getattr(memory, n.id, nb::none());
  // An exact str is its own text; anything else goes through the id rule.
  if (!PyUnicode_CheckExact(memory_id.ptr())) {
    std::optional<std::string> id = host::utf8_if_text(memory_id);
    if (!id) return nb::object();
    memory_id = host::text(*id);
  }
  nb::object taken = partition.attr(n.processed_memory_ids);
  if (host::contains(taken, memory_id)) return nb::object();
  attr_names::add(taken, memory_id);
  return memory_id;
}

}  // namespace

host::Coro plan_partition_memory(nb::object self, nb::object partition, nb::object memory,
                                 nb::object threshold, nb::object candidates, nb::object result) {
  nb::object memory_id = take_anchor(partition, memory);
  if (!memory_id.is_valid()) co_return nb::none();
  co_await plan_anchor(self, partition, memory, memory_id, threshold, candidates, result,
                       nb::object(), nb::object());
  co_return nb::none();
}

namespace {

// Resolves one compatible group and counts (or records) what was decided.
host::Coro resolve_and_count(nb::object self, nb::object target, nb::object group,
                             nb::object score, nb::object result) {
  auto outcome = std::make_shared<Outcome>();
  co_await resolve_group_into(self, target, group, score, outcome);
  if (counts_without_record(self, target, *outcome)) {
    count_outcome(result, target, *outcome);
  } else {
    record_decision(self, result, make_decision(target, outcome->fields()));
  }
  co_return nb::none();
}

// `vectors` holds stored vectors read ahead by id; without it (or without this anchor's) the
// anchor's own is read.
host::Coro plan_anchor(nb::object self, nb::object partition, nb::object memory,
                       nb::object memory_id, nb::object threshold, nb::object candidates,
                       nb::object result, nb::object vectors, nb::object merges) {
  // The window's row count says nothing about the partition's size, so it caps nothing.
  const attr_names::Names& n = attr_names::names();
  nb::object count = windowed(self) ? nb::object(nb::int_(0)) : partition.attr(n.memory_count);
  nb::object limit =
      steps.resolve_limit.method_is_own(self)
          ? resolve_candidate_limit(candidates, count)
          : self.attr("_resolve_candidate_limit")("max_candidates_per_anchor"_a = candidates,
                                                  "memory_count"_a = count);
  nb::object target = partition.attr(n.target);
  nb::object strategy = self.attr(n.strategy);
  nb::object search;
  StoredVectorSearch stored = stored_vector_search(self);
  nb::object vector = nb::none();
  if (stored.usable()) {
    if (vectors.is_valid() && host::is_mapping(vectors)) vector = attr_names::get(vectors, memory_id);
    if (vector.is_none()) {
      nb::list ids;
      ids.append(memory_id);
      nb::object loaded = co_await stored.load(ids);
      if (host::is_mapping(loaded)) vector = attr_names::get(loaded, memory_id);
    }
  }
  if (!vector.is_none()) {
    search = stored.find("vector"_a = vector, "target"_a = target, "threshold"_a = threshold,
                         "top_k"_a = limit);
  } else if (strategy::finds_by_embedding(strategy)) {
    // No stored vector to start from (a store without one, or a row gone since the scan): the
    // anchor's text is searched instead.
    search = strategy::embedding_search(self.attr(n.client), target, memory, threshold, limit);
  } else {
    search = strategy.attr("find_duplicate_candidates")(
        "client"_a = self.attr("_client"), "target"_a = target, "anchor"_a = memory,
        "threshold"_a = threshold, "top_k"_a = limit);
  }
  nb::object found = co_await std::move(search);
  nb::object rows = found.is_none() ? nb::object(nb::list()) : found;
  // The own step's split is read as it is, while its record type is the library's own too; a
  // replaced step's record is read field by field.
  bool own_groups = steps.group.method_is_own(self) && steps.candidate_groups.attr_is_own();
  CandidateGroups split;
  nb::object groups;
  if (own_groups) {
    split = split_candidates(memory, memory_id, partition, rows);
  } else {
    groups = self.attr("_group_duplicate_candidates")("memory"_a = memory,
                                                      "memory_id"_a = memory_id,
                                                      "partition"_a = partition,
                                                      "candidates"_a = rows);
  }
  if (own_groups ? !split.incompatible.empty()
                 : host::truthy(groups.attr("incompatible_ids"))) {
    nb::dict kw = identity(target);
    kw["event"] = EVENT_GROUP_SKIPPED;
    kw["group_memory_ids"] = own_groups ? split.incompatible_ids()
                                        : nb::list(groups.attr("incompatible_ids"));
    kw["canonical_candidate_id"] = memory_id;
    kw["reason"] = helpers::SKIP_REASON_INCOMPATIBLE_METADATA;
    kw["similarity_score"] = helpers::max_score(
        own_groups ? nb::object(split.scores(split.incompatible))
                   : nb::object(groups.attr("incompatible_scores")));
    kw["conflicting_metadata_keys"] =
        own_groups ? nb::object(text_list(std::vector<std::string>(
                                   split.incompatible_keys.begin(), split.incompatible_keys.end())))
                   : host::import_attr("builtins", "sorted")(groups.attr("incompatible_keys"));
    record_decision(self, result, decision_cls()(**kw));
  }
  constexpr auto kLeast = static_cast<std::size_t>(helpers::MIN_DUPLICATE_GROUP_SIZE);
  if (own_groups && split.group_size() < kLeast) co_return nb::none();
  nb::object group =
      own_groups ? nb::object(split.compatible_group()) : groups.attr("compatible_group");
  if (nb::len(group) < kLeast) co_return nb::none();
  nb::object score = helpers::max_score(own_groups ? nb::object(split.scores(split.compatible))
                                                   : groups.attr("compatible_scores"));
  if (!steps.resolve_group.method_is_own(self)) {
    nb::object decision = co_await self.attr("_resolve_compatible_group")(
        "target"_a = target, "group"_a = group, "similarity_score"_a = score);
    record_decision(self, result, decision);
    co_return nb::none();
  }
  if (!merges.is_valid()) {
    co_await resolve_and_count(self, target, group, score, result);
    co_return nb::none();
  }
  // `merges` holds the merges in flight: the oldest is awaited before another starts.
  while (nb::len(merges) >= kMaxMergesInFlight) {
    nb::object oldest = merges[0];
    merges.attr("pop")(0);
    co_await oldest;
  }
  merges.attr("append")(host::import_attr("asyncio", "ensure_future")(
      resolve_and_count(self, target, group, score, result)
          .into_host("SemanticMemoryDedupeJob._resolve_and_count")));
  co_return nb::none();
}

// A copy of the returned row whose metadata is the canonical's overlaid by the returned row's.
nb::object updated_mirror_row(nb::handle canonical, nb::handle updated) {
  nb::dict metadata;
  for (nb::handle row : {canonical, updated}) {
    nb::object m = nb::getattr(row, "metadata", nb::none());
    if (!m.is_none()) metadata.attr("update")(m);
  }
  if (nb::hasattr(updated, "model_copy")) {
    nb::dict update;
    update["metadata"] = metadata;
    return updated.attr("model_copy")("update"_a = update);
  }
  nb::object copy = host::copy(updated);
  copy.attr("metadata") = metadata;
  return copy;
}

}  // namespace

host::Coro resolve_compatible_group(nb::object self, nb::object target, nb::object group_in,
                                    nb::object similarity_score) {
  auto out = std::make_shared<Outcome>();
  co_await resolve_group_into(self, target, group_in, similarity_score, out);
  co_return make_decision(target, out->fields());
}

namespace {

host::Coro resolve_group_into(nb::object self, nb::object target, nb::object group_in,
                              nb::object similarity_score, std::shared_ptr<Outcome> out) {
  nb::list group = nb::list(group_in);
  std::vector<helpers::MemberFacts> facts = helpers::member_facts(group);
  std::size_t canonical_at = helpers::canonical_of(facts);
  nb::object canonical = group[canonical_at];
  // The own importance rule answers as it did for the facts; a replaced one is asked again.
  bool ask_again = !helpers::importance_rule_is_own();
  auto important = [&](std::size_t i) {
    return ask_again ? helpers::chunk_is_important(group[i]) : facts[i].important;
  };
  std::vector<GroupMember> members;
  bool canonical_important = important(canonical_at);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    // Only an important canonical, which is never rewritten, needs to know what it already holds.
    bool covered = !canonical_important || helpers::covered(facts[canonical_at], facts[i]);
    std::optional<std::string> id;
    if (is_memory(group[i]) && facts[i].id && !facts[i].id->empty()) id = facts[i].id;
    members.push_back({std::move(id), important(i), covered});
  }
  GroupPlan plan = plan_group(members, canonical_at);

  out->group_ids = std::move(plan.group_ids);
  out->canonical_candidate_id = canonical.attr(attr_names::names().id);
  out->similarity_score = similarity_score;
  if (plan.important_count > 1) {
    out->event = EVENT_GROUP_SKIPPED_IMPORTANT;
    out->reason = helpers::SKIP_REASON_MULTIPLE_IMPORTANT;
    co_return nb::none();
  }

  nb::object content = canonical.attr("content");
  nb::object merged = content;
  if (!members[canonical_at].important) {
    if (std::optional<std::string> text = helpers::merged_text(facts, canonical_at)) {
      merged = host::text(*text);
    }
  }
  bool should_update = merged.not_equal(content);
  nb::object client = self.attr(attr_names::names().client);
  if (should_update) {
    nb::object scopes = models::target_scopes(target);
    nb::object metadata =
        models::target_metadata_filter(target);
    static const attr_names::Keywords kUpdate{"memory_id", "new_content", "user_id",
                                              "agent_id",  "scopes",      "metadata"};
    const attr_names::Names& n = attr_names::names();
    nb::object memory_id = canonical.attr(n.id), user_id = target.attr(n.user_id),
               agent_id = target.attr(n.agent_id);
    nb::object update =
        kUpdate.call_method(client, n.update, {memory_id, merged, user_id, agent_id, scopes,
                                               metadata});
    nb::object updated = co_await std::move(update);
    if (updated.is_none() || !is_memory(updated)) {
      out->event = EVENT_GROUP_SKIPPED;
      out->reason = helpers::SKIP_REASON_CANONICAL_UPDATE_FAILED;
      co_return nb::none();
    }
    if (mirrors_anything(self)) {
      nb::list mirrored;
      mirrored.append(updated_mirror_row(canonical, updated));
      co_await mirror(self, mirrored, nb::object());
    }
  }

  std::vector<std::string> deleted_ids, failed_ids;
  if (!plan.delete_ids.empty()) {
    nb::object scopes = models::target_scopes(target);
    nb::object metadata =
        models::target_metadata_filter(target);
    static const attr_names::Keywords kDelete{"memory_ids", "user_id", "agent_id", "scopes",
                                              "metadata"};
    const attr_names::Names& n = attr_names::names();
    nb::object ids = text_list(plan.delete_ids), user_id = target.attr(n.user_id),
               agent_id = target.attr(n.agent_id);
    nb::object removal =
        kDelete.call_method(client, n.delete_, {ids, user_id, agent_id, scopes, metadata});
    nb::object rows = co_await std::move(removal);
    if (!rows.is_none()) {
      for (nb::handle row : rows) {
        if (std::optional<std::string> id = usable_id(row)) deleted_ids.push_back(*id);
      }
    }
    if (mirrors_anything(self)) {
      std::set<std::string> confirmed(deleted_ids.begin(), deleted_ids.end());
      nb::list mirrored;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].id && confirmed.count(*members[i].id)) mirrored.append(group[i]);
      }
      co_await mirror(self, nb::object(), mirrored);
    }
    failed_ids = unconfirmed_deletes(plan.delete_ids, deleted_ids);
  }
  out->merge_done = true;
  out->canonical_memory_id = canonical.attr(attr_names::names().id);
  out->updated = should_update;
  out->deleted_count = deleted_ids.size();
  out->event = failed_ids.empty() ? EVENT_GROUP_MERGED : EVENT_GROUP_PARTIAL;
  if (!failed_ids.empty()) out->reason = helpers::PARTIAL_REASON_DELETE_INCOMPLETE;
  out->deleted_ids = std::move(deleted_ids);
  out->failed_ids = std::move(failed_ids);
  out->kept_ids = std::move(plan.kept_ids);
  co_return nb::none();
}

}  // namespace

host::Coro synchronize(nb::object self, nb::object updated, nb::object deleted) {
  nb::object coordinator = self.attr("_mutation_coordinator");
  if (coordinator.is_none()) co_return nb::none();
  nb::object updated_list = updated, deleted_list = deleted;
  if (updated.is_none() || !host::truthy(updated)) updated_list = nb::list();
  if (deleted.is_none() || !host::truthy(deleted)) deleted_list = nb::list();
  co_await coordinator.attr("synchronize_maintenance_mutations")(
      "updated_memories"_a = updated_list, "deleted_memories"_a = deleted_list);
  co_return nb::none();
}

void append_decision(nb::handle self, nb::handle result, nb::handle decision) {
  add_count(result, "processed_groups", 1);
  if (host::truthy(self.attr("_retain_decisions"))) {
    result.attr("decisions").attr("append")(decision);
  }
  nb::object event = decision.attr("event");
  std::string event_text = PyUnicode_Check(event.ptr()) ? host::utf8(event) : "";
  nb::object deleted = decision.attr("deleted_memory_ids");
  count_decision(result, event_text, host::truthy(decision.attr("updated")),
                 decision.attr("canonical_memory_id"), deleted, [&] {
    log_partial(decision.attr("scope"), decision.attr("user_id"), decision.attr("agent_id"),
                decision.attr("source"), decision.attr("target"),
                decision.attr("canonical_memory_id"), nb::len(deleted),
                decision.attr("failed_delete_memory_ids"), decision.attr("reason"));
  });
}

}  // namespace vorn_memory::dedupe::semantic::job
