// One round trip for the requests of concurrent callers. Worker threads that each need a request
// of one kind to one owner (a read by id, a history row) hand their item in; a caller that finds
// no request of that kind in flight sends every item queued so far in one request, its own
// included, and the others wait for their share of the answer with the GIL released. A caller
// alone sends its own request at once: nobody waits for company, and what comes together is what
// arrived while the previous request was on its way.
//
// A shared request is only ever a shortcut: an item it could not answer, or every item of a
// request that failed, is sent again by its own caller as that caller would have sent it, so each
// caller sees what its own request would have given it.
//
// Sharing never holds a caller behind another's slow request: with a patience, an item still
// queued when its patience runs out is sent at once, with whatever else is queued, beside the
// request in flight. A caller so waits at most its patience plus its own request. Without one
// (a resource that serves one request at a time anyway, such as a file lock) items wait their
// turn.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "host/common.hpp"

namespace host {

// Sends one caller's item alone; its result or its error is that caller's.
using SendOne = std::function<nb::object(nb::handle item)>;
// Sends several items in one request: one result per item, in order; an invalid object for an
// item its caller must send alone. An error sends every item alone.
using SendMany = std::function<std::vector<nb::object>(const std::vector<nb::object>& items)>;

// How long a queued item waits for the request in flight before it is sent beside it: a few
// round trips of a healthy node on loopback or a local network. It is what a caller can lose to
// another's slow request, before waking under a busy interpreter lock adds its few milliseconds:
// both together stay within 50 ms.
inline constexpr std::chrono::milliseconds kRemotePatience{25};

// Shares the round trips of kind `kind` to `owner` (kept on the owner as attribute `kind`).
// Must be called with the GIL held.
nb::object share_round_trip(nb::handle owner, const char* kind, nb::handle item,
                            const SendOne& send_one, const SendMany& send_many,
                            std::optional<std::chrono::milliseconds> patience = std::nullopt);

}  // namespace host
