// State of this process that a child made by os.fork must not inherit: only the forking thread
// exists in the child, so whatever another thread owned (a loop thread, a lock it held, a registry
// of its work) is let go of there and started afresh on next use. The connections a process holds
// are inherited too: a socket both processes read from hands one process the other's answers, so
// the child drops every connection it inherits and opens its own.
#pragma once

#include <cstdint>
#include <functional>

#include "host/common.hpp"

namespace host {

// Runs `reset()` in every child made by os.fork (os.register_at_fork's after_in_child), with the
// GIL held, before the child's own code goes on. `name` names the hook in host tracebacks.
// Returns the registered host function (for a module that also exposes it).
nb::object after_fork_in_child(const char* module, const char* name, const char* doc,
                               std::function<void()> reset);

// How many forks lie between this process and the one that loaded the library: raised in every
// child before any of its code runs. State stamped with another value was made by an ancestor.
std::uint64_t fork_generation();

// Runs `drop(resource)` in every child made by fork while `resource` lives (it is held weakly):
// `drop` lets go of the connections the resource inherited so that its next use opens its own.
// A failing drop is reported as unraisable; the others still run.
void drop_in_child(nb::handle resource, nb::object drop);

// Keeps what a child inherited alive for the rest of the process, never released: letting it go
// would act on state the parent still uses (an SQLite handle rolls back a transaction it does not
// own; a loop's close unregisters the parent's sockets from the epoll set both share).
void keep_inherited(nb::handle inherited);

// Closes this process's copy of a socket's descriptor and nothing more: no shutdown, no TLS
// close_notify, so the parent's connection on the same socket goes on undisturbed. None passes.
void close_inherited_socket(nb::handle sock);

// Empties a dictionary of loop-bound clients (loop -> client) in a child: the clients are kept
// (their sockets belong to the parent's loops) and the holder opens new ones on next use.
void forget_loop_clients(nb::handle holder, const char* attr);

}  // namespace host
