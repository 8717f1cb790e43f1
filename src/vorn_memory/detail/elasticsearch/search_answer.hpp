// The library's one request path for reads of Elasticsearch: every read of an index another
// process may have just made waits for its shards to run, and every search (scans and paging
// included) and every point in time asks the node for complete answers only
// (allow_partial_search_results=false), and an answer that still reports failed shards - a node
// or proxy can answer 200 anyway - is refused rather than read as all there is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::detail {

// The rule over values read from an answer's "_shards": the count of failed shards that refuses
// it (a positive one), and the refusal's message. `failure_type` is the first failure's type when
// the answer names one.
std::optional<long long> refusing_failed_count(long long failed);
std::string partial_results_message(std::string_view operation, long long failed,
                                    std::string_view total,
                                    std::optional<std::string_view> failure_type);

// The "failed" count of the answer's "_shards" when it is a positive integer; nullopt otherwise.
// Reads a client response object (its `body`) or a plain mapping.
std::optional<long long> failed_shard_count(nb::handle response);

// Raises elasticsearch.TransportError ("Elasticsearch <operation> returned partial results: F of
// T shards failed (<first failure type>)") when the answer has failed shards; no shard failure
// reason is quoted, as it can hold the caller's values.
void require_all_shards(nb::handle response, std::string_view operation);

// client.search(**kwargs) / client.open_point_in_time(**kwargs) with
// allow_partial_search_results=false, refused when shards failed. `kwargs` is not changed.
nb::object es_search(nb::handle client, nb::handle kwargs, std::string_view operation);
nb::object es_open_point_in_time(nb::handle client, nb::handle kwargs, std::string_view operation);

// client.search(index=index, body=body) as es_search does, for worker threads: concurrent
// searches of `owner` (one index) share one multi-search, each with complete answers only, while
// one is in flight (host::share_round_trip, `kind` naming them). An answer that is not whole (an
// error, a time-out, a failed shard) is asked again alone, to be refused or told as a search
// tells it.
nb::object es_search_shared(nb::handle owner, const char* kind, nb::handle client,
                            nb::handle index, nb::handle body, std::string_view operation);

// client.get(**kwargs) / client.mget(**kwargs): reads by id, taken once the shards of an index
// another process has just made run, as a search is.
nb::object es_get(nb::handle client, nb::handle kwargs);
nb::object es_mget(nb::handle client, nb::handle kwargs);

// The same calls as host callables without arguments, for a worker thread.
nb::object es_search_job(nb::handle client, nb::handle kwargs, std::string_view operation);
nb::object es_open_point_in_time_job(nb::handle client, nb::handle kwargs,
                                     std::string_view operation);
nb::object es_mget_job(nb::handle client, nb::handle kwargs);

}  // namespace vorn_memory::detail
