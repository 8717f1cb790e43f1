/*
 * Digs the shard counters out of a search answer through lookups that turn a missing or oddly
 * shaped level into none, so only a definite positive failure count leads to the raise.
 */
#include "vorn_memory/detail/es_search_answer.hpp"

#include <string>

#include "host/host.hpp"
#include "host/saturating_index.hpp"

namespace vorn_memory::detail {

namespace {

// A mapping is taken as the body itself before its attributes are tried; what is neither a mapping
// nor has a `body` gives none, which `member` then passes along.
nb::object body_of(nb::handle response) {
  if (host::is_mapping(response)) return nb::borrow(response);
  if (nb::hasattr(response, "body")) return response.attr("body");
  return nb::none();
}

// mapping.get(key) for a mapping; none for anything else.
nb::object member(nb::handle mapping, const char* key) {
  if (!host::is_mapping(mapping)) return nb::none();
  return mapping.attr("get")(key);
}

}  // namespace

std::optional<long long> failed_shard_count(nb::handle response) {
  nb::object failed = member(member(body_of(response), "_shards"), "failed");
  // bool is an int to the host; a flag is not a count.
  if (!PyLong_Check(failed.ptr()) || PyBool_Check(failed.ptr())) return std::nullopt;
  const long long count = host::saturating_index(failed);
  // Zero is the ordinary complete answer, so a count handed back is at least 1.
  if (count <= 0) return std::nullopt;
  return count;
}

void require_all_shards(nb::handle response, std::string_view operation) {
  std::optional<long long> failed = failed_shard_count(response);
  if (!failed) return;
  nb::object shards = member(body_of(response), "_shards");
  nb::object total = member(shards, "total");
  // With operation "search", 2 failed and 5 in total this reads "Elasticsearch search returned
  // partial results: 2 of 5 shards failed".
  std::string message = "Elasticsearch " + std::string(operation) +
                        " returned partial results: " + std::to_string(*failed) + " of " +
                        host::str(total) + " shards failed";
  nb::object failures = member(shards, "failures");
  // The length test keeps the read of item 0 in range.
  if (nb::isinstance<nb::list>(failures) && nb::len(failures) > 0) {
    nb::object type = member(member(nb::borrow<nb::list>(failures)[0], "reason"), "type");
    if (host::is_text(type)) message += " (" + host::utf8(type) + ")";
  }
  nb::handle error_cls = host::cached_attr("elasticsearch", "TransportError");
  host::raise(error_cls(host::text(message)));
}

}  // namespace vorn_memory::detail
