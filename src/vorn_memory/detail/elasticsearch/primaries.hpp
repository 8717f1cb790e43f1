// Waiting for an index another caller is creating: it exists before its shards are started.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::detail::elasticsearch {

// Whether every primary shard of the index (of each index behind an alias) is started.
bool primaries_started(nb::handle client, nb::handle name);

// Returns once the index's primaries run. An index another caller is creating at this moment
// exists before its shards are started, and a search of it then fails on missing shards; so a
// caller told the index already exists waits here, as the creator's own request does. An index
// whose primaries run costs one look.
void wait_for_primaries(nb::handle client, nb::handle name);

// Creates the index (`create(index=name, body=body)`) and returns once its primaries run: true
// when this call made it, false when `exists_error` says another caller had (then waited for).
// The node's answer to a create says whether the primaries started in its wait; on a busy
// cluster that wait can run out first, and the answer comes before they do.
bool create_with_primaries(nb::handle client, nb::handle name, nb::handle body,
                           bool (*exists_error)(nb::handle error));

}  // namespace vorn_memory::detail::elasticsearch
