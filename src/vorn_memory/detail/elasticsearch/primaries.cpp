#include "vorn_memory/detail/elasticsearch/primaries.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/elasticsearch/mapping.hpp"

namespace vorn_memory::detail::elasticsearch {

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

// Waits until the creation is applied (languid events) and no shard of the index is initializing
// (a new index's initializing primaries already count as yellow). One bound for the wait: the
// request outlives the node's own 30 s (the client's default time-out of 10 s would cut it short),
// and a node that is still waiting then answers 408, a time-out.
void wait_for_primaries(nb::handle client, nb::handle name) {
  if (primaries_started(client, name)) return;
  client.attr("options")(nb::arg("request_timeout") = 35)
      .attr("cluster")
      .attr("health")(nb::arg("index") = name, nb::arg("wait_for_status") = "yellow",
                      nb::arg("wait_for_events") = "languid",
                      nb::arg("wait_for_no_initializing_shards") = true,
                      nb::arg("timeout") = "30s");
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

}  // namespace vorn_memory::detail::elasticsearch
