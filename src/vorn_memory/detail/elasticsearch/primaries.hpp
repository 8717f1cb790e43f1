// Waiting for an index another caller is creating: it exists before its shards are started.
#pragma once

#include <functional>

#include "host/common.hpp"

namespace vorn_memory::detail::elasticsearch {

// Whether every primary shard of the index (of each index behind an alias) is started.
bool primaries_started(nb::handle client, nb::handle name);

// Returns once the index's primaries run, or after `seconds` (the caller's next request then
// tells). An index another caller is creating at this moment exists before its shards are
// started, and a read of it then fails on missing shards; so a caller told the index already
// exists waits here, as the creator's own request does. An index whose primaries run costs one
// look.
void wait_for_primaries(nb::handle client, nb::handle name, double seconds = 30.0);

// Creates the index (`create(index=name, body=body)`) and returns once its primaries run: true
// when this call made it, false when `exists_error` says another caller had (then waited for).
// The node's answer to a create says whether the primaries started in its wait; on a busy
// cluster that wait can run out first, and the answer comes before they do.
bool create_with_primaries(nb::handle client, nb::handle name, nb::handle body,
                           bool (*exists_error)(nb::handle error));

// Whether `error` (a raised client error) or `answer` (a multi-get's answer, whose documents
// carry their own errors) is the node's word that a shard of the index read is not started.
bool shards_not_started(nb::handle error);
bool answer_has_unstarted_shards(nb::handle answer);

// Every read the library makes of one of its indices (a search, a count, a point in time, a get,
// a multi-get of `index`): `read()`'s answer. When the node answers that a shard is not started
// and the index is new (its primaries never ran: another process made it a moment ago), waits for
// them and reads again, within one bound; an index whose primaries ran and stopped (a lost node)
// fails at once, as the node answered.
nb::object read_when_started(nb::handle client, nb::handle index,
                             const std::function<nb::object()>& read);

}  // namespace vorn_memory::detail::elasticsearch
