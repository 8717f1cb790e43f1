#include "vorn_memory/detail/elasticsearch/primaries.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "host/host.hpp"
#include "host/threads.hpp"
#include "vorn_memory/detail/elasticsearch/mapping.hpp"

namespace vorn_memory::detail::elasticsearch {

namespace {

// How long a caller waits for the primaries of an index another caller is creating: past the
// node's own wait for a creation (30 s), which a busy node can run out of before they start.
constexpr double kPrimariesWaitSeconds = 30.0;

// The node's error type for a shard it cannot reach (a get's, a multi-get document's, and the
// cause of a search's or count's "all shards failed").
constexpr const char* kNoShard = "no_shard_available_action_exception";

void pause_for(double seconds) {
  if (seconds > 0) host::cached_attr("time", "sleep")(seconds);
}

bool names_no_shard(nb::handle failures, const char* reason_key) {
  if (!nb::isinstance<nb::list>(failures)) return false;
  for (nb::handle failure : nb::borrow<nb::list>(failures)) {
    if (!host::is_mapping(failure)) continue;
    nb::object reason = reason_key ? host::mapping_get(failure, reason_key) : nb::borrow(failure);
    if (host::is_mapping(reason) && host::text_equals(host::mapping_get(reason, "type"), kNoShard))
      return true;
  }
  return false;
}

// A search's, a count's or a point in time's "all shards failed" for shards that have no started
// copy: with partial results refused the node says so before it asks any shard ("Search rejected
// due to missing shards [...]"); otherwise each failed shard names the missing copy.
bool search_rejected_for_missing_shards(nb::handle error) {
  if (!host::text_equals(host::mapping_get(error, "type"), "search_phase_execution_exception"))
    return false;
  if (names_no_shard(host::mapping_get(error, "root_cause"), nullptr) ||
      names_no_shard(host::mapping_get(error, "failed_shards"), "reason"))
    return true;
  nb::object cause = host::mapping_get(error, "caused_by");
  if (!host::is_mapping(cause)) return false;
  nb::object reason = host::mapping_get(cause, "reason");
  return host::is_text(reason) &&
         host::utf8(reason).starts_with("Search rejected due to missing shards");
}

// The index's primaries as the cluster's routing table has them: all started, some still coming
// up for the first time (unassigned since the index was made, or starting from an empty store),
// or some stopped after they ran (a lost node) - or unknown, when the table does not say.
enum class Primaries { kStarted, kNew, kStopped };

bool first_start(nb::handle copy, nb::handle state) {
  if (host::text_equals(state, "UNASSIGNED")) {
    nb::object info = host::mapping_get(copy, "unassigned_info");
    return host::is_mapping(info) &&
           host::text_equals(host::mapping_get(info, "reason"), "INDEX_CREATED");
  }
  if (host::text_equals(state, "INITIALIZING")) {
    nb::object source = host::mapping_get(copy, "recovery_source");
    return host::is_mapping(source) &&
           host::text_equals(host::mapping_get(source, "type"), "EMPTY_STORE");
  }
  return false;
}

Primaries primaries_of(nb::handle client, nb::handle index) {
  nb::object state = as_dict(client.attr("cluster").attr("state")(
      nb::arg("metric") = "routing_table", nb::arg("index") = index));
  nb::object indices = as_dict(host::mapping_get(as_dict(host::mapping_get(state, "routing_table")),
                                                 "indices"));
  if (nb::len(indices) == 0) return Primaries::kStopped;
  bool coming = false;
  for (nb::handle entry : indices.attr("values")()) {
    nb::object shards = as_dict(host::mapping_get(as_dict(entry), "shards"));
    for (nb::handle copies : shards.attr("values")()) {
      if (!nb::isinstance<nb::list>(copies)) return Primaries::kStopped;
      for (nb::handle copy : nb::borrow<nb::list>(copies)) {
        if (!host::is_mapping(copy) || !host::mapping_get(copy, "primary").is(Py_True)) continue;
        nb::object copy_state = host::mapping_get(copy, "state");
        if (host::text_equals(copy_state, "STARTED") || host::text_equals(copy_state, "RELOCATING"))
          continue;
        if (!first_start(copy, copy_state)) return Primaries::kStopped;
        coming = true;
      }
    }
  }
  return coming ? Primaries::kNew : Primaries::kStarted;
}

// After the node said a shard of `index` is not started: true once it is worth reading again
// (the index is new and its primaries now run, or ran already and the answer was older than the
// table); false when the index's primaries stopped after they ran, the bound has passed or a
// look failed - the read's own answer then stands.
bool primaries_come_up(nb::handle client, nb::handle index, double deadline, double& pause) {
  double left = deadline - host::monotonic_seconds();
  if (left <= 0) return false;
  try {
    Primaries now = primaries_of(client, index);
    if (now == Primaries::kStopped) return false;
    if (now == Primaries::kNew) wait_for_primaries(client, index, left);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // an interrupt is not a failed look
    return false;
  }
  // A node behind the table's master, or a search routed before the shard started, needs a moment.
  pause_for(std::min(pause, deadline - host::monotonic_seconds()));
  pause = std::min(pause * 2, 1.0);
  return true;
}

}  // namespace

bool primaries_started(nb::handle client, nb::handle name) {
  nb::object health = client.attr("cluster").attr("health")(nb::arg("index") = name,
                                                            nb::arg("level") = "indices");
  nb::object indices = as_dict(host::mapping_get(as_dict(health), "indices"));
  if (nb::len(indices) == 0) return false;
  for (nb::handle entry : indices.attr("values")()) {
    nb::object shards = host::mapping_get(entry, "number_of_shards");
    if (!host::truthy(shards) || !host::mapping_get(entry, "active_primary_shards").equal(shards))
      return false;
  }
  return true;
}

// Each round waits until the creation is applied (languid events) and no shard of the index is
// initializing, and looks again: a new index is yellow from the start, initializing primaries
// included, and also while the allocator has not yet placed them (on a busy node it decides in the
// background), so the health wait alone can return before they start. A node that is still
// waiting at the end of a round answers 408, a time-out.
void wait_for_primaries(nb::handle client, nb::handle name, double seconds) {
  const double deadline = host::monotonic_seconds() + seconds;
  double pause = 0.05;
  if (primaries_started(client, name)) return;
  for (;;) {
    const double left = deadline - host::monotonic_seconds();
    if (left <= 0) return;
    const long long round = std::max(1LL, static_cast<long long>(std::ceil(left)));
    // The request outlives the node's own wait (the client's default time-out of 10 s would cut
    // it short).
    client.attr("options")(nb::arg("request_timeout") = round + 5)
        .attr("cluster")
        .attr("health")(nb::arg("index") = name, nb::arg("wait_for_status") = "yellow",
                        nb::arg("wait_for_events") = "languid",
                        nb::arg("wait_for_no_initializing_shards") = true,
                        nb::arg("timeout") = std::to_string(round) + "s");
    if (primaries_started(client, name)) return;
    pause_for(std::min(pause, deadline - host::monotonic_seconds()));
    pause = std::min(pause * 2, 1.0);
  }
}

bool create_with_primaries(nb::handle client, nb::handle name, nb::handle body,
                           bool (*exists_error)(nb::handle error)) {
  nb::object answer;
  try {
    answer = client.attr("indices").attr("create")(nb::arg("index") = name, nb::arg("body") = body);
  } catch (nb::python_error& e) {
    if (!exists_error(e.value())) throw;
    wait_for_primaries(client, name);
    return false;
  }
  // Only a plain "false" waits: an answer that says nothing of it is taken at its word.
  if (as_dict(answer).attr("get")("shards_acknowledged").is(Py_False)) {
    wait_for_primaries(client, name);
  }
  return true;
}

bool shards_not_started(nb::handle error) {
  nb::object body = nb::getattr(error, "body", nb::none());
  if (!host::is_mapping(body) || !nb::int_(503).equal(host::mapping_get(body, "status")))
    return false;
  nb::object answer = host::mapping_get(body, "error");
  if (!host::is_mapping(answer)) return false;
  return host::text_equals(host::mapping_get(answer, "type"), kNoShard) ||
         search_rejected_for_missing_shards(answer);
}

bool answer_has_unstarted_shards(nb::handle answer) {
  nb::object body = nb::hasattr(answer, "body") ? answer.attr("body") : nb::borrow(answer);
  if (!host::is_mapping(body)) return false;
  return names_no_shard(host::mapping_get(body, "docs"), "error");
}

nb::object read_when_started(nb::handle client, nb::handle index,
                             const std::function<nb::object()>& read) {
  const double deadline = host::monotonic_seconds() + kPrimariesWaitSeconds;
  double pause = 0.05;
  for (;;) {
    try {
      nb::object answer = read();
      if (index.is_none() || !answer_has_unstarted_shards(answer) ||
          !primaries_come_up(client, index, deadline, pause))
        return answer;
    } catch (nb::python_error& e) {
      if (index.is_none() || !shards_not_started(e.value()) ||
          !primaries_come_up(client, index, deadline, pause))
        throw;
    }
  }
}

}  // namespace vorn_memory::detail::elasticsearch
