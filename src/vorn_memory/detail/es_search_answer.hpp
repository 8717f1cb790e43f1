// The library's rule for Elasticsearch search answers: one that some shards failed to serve is
// not a complete answer, whatever its HTTP status. Searches also ask the node for
// allow_partial_search_results=false; this catches a node or proxy that answers 200 anyway.
#pragma once

#include <optional>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::detail {

// The "failed" count of the answer's "_shards" when it is a positive integer; nullopt otherwise.
// Reads a client response object (its `body`) or a plain mapping.
std::optional<long long> failed_shard_count(nb::handle response);

// Raises elasticsearch.TransportError ("Elasticsearch <operation> returned partial results: F of
// T shards failed (<first failure type>)") when the answer has failed shards; no shard failure
// reason is quoted, as it can hold the caller's values.
void require_all_shards(nb::handle response, std::string_view operation);

}  // namespace vorn_memory::detail
