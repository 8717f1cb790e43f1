"""The kernel's loop-bound state (made per loop, drained newest first when the loop closes, then
dropped) and its shared start-up work (one attempt for every caller on any loop or thread, a
caller's cancellation never cancels it, a result kept, a failure tried again)."""

import asyncio
import gc
import threading
import time
import pytest

import _vorn_kernel_probe as probe


class Owner:
    """A library object that keeps loop-bound state (weak-referenceable, with a __dict__)."""


# ---- loop-bound state ---------------------------------------------------------------------------

def test_state_is_made_once_per_loop_and_drained_newest_first_when_it_closes():
    owner, made, drained = Owner(), [], []

    def state(key):
        def make():
            made.append(key)
            return [key]

        async def drain(value):
            # The state made first is still there while a later one drains.
            drained.append((value[0], probe.find_loop_state(owner, "first", loop) is not None,
                            probe.loop_is_draining(loop)))

        return probe.loop_state(owner, key, make, drain)

    async def use():
        assert state("first") is state("first")  # found again by its loop
        state("second")

    loop = asyncio.new_event_loop()
    loop.run_until_complete(use())
    loop.close()
    assert made == ["first", "second"]
    assert drained == [("second", True, True), ("first", True, True)]
    assert probe.find_loop_state(owner, "first", loop) is None  # dropped after its drain

    asyncio.run(use())  # a new loop makes its own
    assert made == ["first", "second", "first", "second"]


def test_a_drain_is_bounded_by_its_time_limit_and_a_failure_does_not_stop_the_close():
    owner = Owner()
    order = []

    async def hang(value):
        order.append(value)
        await asyncio.sleep(3600)

    def fail(value):
        order.append(value)
        raise RuntimeError("drain failed")

    async def use():
        probe.loop_state(owner, "slow", lambda: "slow", hang, 0.1)
        probe.loop_state(owner, "failing", lambda: "failing", fail)

    started = time.perf_counter()
    asyncio.run(use())
    # Its 0.1 s limit, on a busy machine more; not the hour the drain would take.
    assert time.perf_counter() - started < 30 and order == ["failing", "slow"]


def test_an_owner_collected_before_its_loop_closes_still_has_its_states_drained():
    drained = []

    async def drain(value):
        drained.append(value)

    async def use():
        owner = Owner()
        probe.loop_state(owner, "client", lambda: "http client", drain)
        del owner  # replaced by a later build, say: nothing else refers to it

    loop = asyncio.new_event_loop()
    loop.run_until_complete(use())
    gc.collect()
    loop.close()
    assert drained == ["http client"]


def test_a_running_loop_forgets_a_collected_owner_that_has_nothing_to_drain():
    drained = []

    async def drain(value):
        drained.append(value)

    async def use():
        loop = asyncio.get_running_loop()
        callbacks = lambda: len(getattr(loop, "_vorn_loop_state_callbacks", []))  # noqa: E731
        for _ in range(20):  # a long-lived loop serving owner after owner
            owner = Owner()
            probe.loop_state(owner, "lock", asyncio.Lock)
            del owner
            gc.collect()
        assert callbacks() == 0
        kept = Owner()
        probe.loop_state(kept, "client", lambda: "http client", drain)
        probe.loop_state(kept, "lock", asyncio.Lock)
        del kept
        gc.collect()
        assert callbacks() == 1  # its client is still drained when the loop closes

    loop = asyncio.new_event_loop()
    loop.run_until_complete(use())
    loop.close()
    assert drained == ["http client"]


def test_threads_each_with_their_own_loop_keep_their_own_state():
    owner, seen = Owner(), []
    barrier = threading.Barrier(3)

    def run():
        async def use():
            state = probe.loop_state(owner, "lock", asyncio.Lock)
            barrier.wait(5)
            async with state:  # an asyncio lock made on, and bound to, this loop
                await asyncio.sleep(0.01)
            seen.append(state)
        asyncio.run(use())

    threads = [threading.Thread(target=run) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(seen) == 3 and len({id(s) for s in seen}) == 3


# ---- shared start-up work -----------------------------------------------------------------------

class Work:
    """Blocking start-up work: waits for `gate`, then raises the next of `errors` or answers."""

    def __init__(self, errors=()):
        self.calls, self.threads, self.errors = 0, [], list(errors)
        self.gate = threading.Event()

    def __call__(self):
        self.calls += 1
        self.threads.append(threading.current_thread().name)
        self.gate.wait(60)
        if self.errors:
            raise self.errors.pop(0)
        return f"built {self.calls}"


@pytest.mark.asyncio
async def test_callers_share_one_attempt_and_one_that_gives_up_cancels_only_its_wait():
    owner, work = Owner(), Work()
    impatient = asyncio.ensure_future(probe.shared_start(owner, "engine", work))
    patient = asyncio.ensure_future(probe.shared_start(owner, "engine", work))
    await asyncio.sleep(0.05)
    impatient.cancel()
    with pytest.raises(asyncio.CancelledError):
        await impatient
    work.gate.set()
    assert await asyncio.wait_for(patient, 10) == "built 1"
    assert await probe.shared_start(owner, "engine", work) == "built 1"  # kept
    assert work.calls == 1 and work.threads == ["probe-shared-start"]
    assert probe.shared_start_result(owner, "engine") == "built 1"
    probe.forget_shared_start(owner, "engine")
    assert await probe.shared_start(owner, "engine", work) == "built 2"


@pytest.mark.asyncio
async def test_a_failed_attempt_reaches_its_callers_and_the_next_caller_tries_again():
    owner, work = Owner(), Work(errors=[ValueError("no model")])
    waiting = asyncio.gather(*(probe.shared_start(owner, "key", work) for _ in range(3)),
                             return_exceptions=True)
    await asyncio.sleep(0.05)  # all three wait on the attempt before it fails
    work.gate.set()
    results = await waiting
    assert [type(r) for r in results] == [ValueError] * 3 and work.calls == 1
    assert probe.shared_start_result(owner, "key") is None
    assert await probe.shared_start(owner, "key", work) == "built 2"


def test_callers_on_loops_that_close_and_on_other_threads_wait_for_the_same_attempt():
    owner, work = Owner(), Work()

    async def gives_up():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.shared_start(owner, "check", work), 0.05)

    asyncio.run(gives_up())  # its loop is closed while the attempt still runs
    answers = []

    def caller():
        answers.append(asyncio.run(asyncio.wait_for(
            probe.shared_start(owner, "check", work), 10)))

    threads = [threading.Thread(target=caller) for _ in range(3)]
    for t in threads:
        t.start()
    # All three wait on the attempt the closed loop's caller left (it no longer counts).
    deadline = time.monotonic() + 30
    while probe.shared_start_waiters(owner, "check") < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert probe.shared_start_waiters(owner, "check") == 3 and work.calls == 1
    work.gate.set()
    for t in threads:
        t.join(10)
    assert answers == ["built 1"] * 3 and work.calls == 1


def test_waiters_count_callers_until_they_take_the_outcome_or_give_up():
    # A caller whose loop has not run since the attempt finished still wants what it built.
    owner, work = Owner(), Work()
    busy, joined = threading.Event(), threading.Event()
    answers = []

    async def late():
        waiting = asyncio.ensure_future(probe.shared_start(owner, "engine", work))
        await asyncio.sleep(0.05)
        joined.set()
        busy.wait(10)  # this loop does not run while the attempt finishes
        answers.append(await waiting)

    async def gives_up():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.shared_start(owner, "engine", work), 0.05)

    assert probe.shared_start_waiters(owner, "engine") == 0
    thread = threading.Thread(target=lambda: asyncio.run(late()))
    thread.start()
    assert joined.wait(10)
    asyncio.run(gives_up())  # counted while it waited, not after
    assert probe.shared_start_waiters(owner, "engine") == 1
    work.gate.set()
    deadline = time.monotonic() + 10
    while probe.shared_start_result(owner, "engine") is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert probe.shared_start_waiters(owner, "engine") == 1  # finished, not yet taken
    busy.set()
    thread.join(10)
    assert answers == ["built 1"] and probe.shared_start_waiters(owner, "engine") == 0
