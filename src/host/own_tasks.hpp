// The library's own tasks: a write made of several steps runs to its end even when its caller
// gives up or the loop's owner shuts the loop down, within a grace period.
#pragma once

#include <functional>

#include "host/common.hpp"
#include "host/coro.hpp"

namespace host {

// A task of the running loop that runs `awaitable` to its end: a cancel made while the loop runs
// acts at once, but one made while the loop is stopped (its owner cancelling every task before it
// closes the loop, as asyncio.run does) lets the work finish first, within a grace period. For a
// write made of several steps (the scopes of one add, a store write and its history row, a write
// and its graph step) that must land whole or not at all. The tasks the work makes (a gather of
// its steps, a client library's connection attempts) are own tasks too: the loop gets a task
// factory that makes them so (and hands every other task to the factory it had). The task is held
// until it finishes.
nb::object own_task(nb::object awaitable);

// An own task of `awaitable`, started now, behind asyncio.shield: an awaiter that is cancelled
// gets CancelledError at once and stops waiting; the work goes on, also through the loop's
// shutdown.
nb::object shielded_own_task(nb::object awaitable);
// Runs `work` to its end as an own task and awaits it, shielded as above.
Coro await_own_task(Coro work);
Coro await_own_task(nb::object awaitable);
// Waits until every own task of the running loop has finished (its outcome is its awaiters'
// business: failures are not raised here).
Coro finish_own_tasks();
// The same for the own tasks the running loop has now: taken at once, so a waiter made later is
// never among the tasks an earlier one waits for.
Coro finish_own_tasks(nb::list tasks);
// The own tasks of the running loop not yet finished.
nb::list running_own_tasks();

// Runs on the stopped `loop` when its owner closes it, before anything bound to the loop is
// released: the own tasks still unfinished there (their callers gave up, and the owner closes the
// loop without asyncio.run's cancel-all step) run to their end within the grace period; one still
// running then is given up, logged with its id. A no-op for a loop without such tasks.
void finish_own_work(nb::handle loop);

// Host code the library calls on the host's behalf (a model invoker, a callback of the host) is
// not the library's own work, even inside an own task: `call()` and the awaitable it returns run
// without the own-work context, so the tasks they make come from the host's task factory and the
// loop's shutdown treats them as the host's. The result's awaitable, if any, is wrapped to keep
// that while it is awaited (wherever that is).
nb::object call_as_host(const std::function<nb::object()>& call);
// The same for an awaitable the host already made.
Coro await_as_host(nb::object awaitable);

}  // namespace host
