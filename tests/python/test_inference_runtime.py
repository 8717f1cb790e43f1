"""The persistent background loop that the engine's synchronous adapters resolve awaitables on."""

import asyncio
import sys
import threading
import time

import pytest

from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference_runtime as runtime

THREAD_NAME = "vorn-memory-mem0-runtime-loop"


def loop_threads():
    return [t for t in threading.enumerate() if t.name == THREAD_NAME]


async def value(x):
    return x


async def current_loop():
    return asyncio.get_running_loop()


def test_one_daemon_worker_serves_every_call_on_one_loop():
    runtime._PERSISTENT_BACKGROUND_LOOP_RUNNER.shutdown()
    assert loop_threads() == []
    first = runtime.run_awaitable_sync(current_loop())
    (worker,) = loop_threads()
    assert worker.daemon
    assert runtime.run_awaitable_on_background_loop(current_loop()) is first
    assert runtime.run_awaitable_in_new_thread(current_loop()) is first
    assert loop_threads() == [worker]


def test_a_resource_bound_to_the_loop_stays_usable_across_calls():
    state = {}

    async def make():
        state["queue"] = asyncio.Queue()  # binds to the running loop on first use
        await state["queue"].put("kept")

    async def use():
        return await state["queue"].get()

    runtime.run_awaitable_sync(make())
    assert runtime.run_awaitable_sync(use()) == "kept"


def test_results_errors_and_refused_objects_come_back_to_the_caller():
    returned = ValueError("returned, not raised")
    assert runtime.run_awaitable_sync(value(None)) is None
    assert runtime.run_awaitable_sync(value(returned)) is returned

    raised = KeyError("boom")

    async def fail():
        raise raised

    with pytest.raises(KeyError) as info:
        runtime.run_awaitable_sync(fail())
    assert info.value is raised
    with pytest.raises(TypeError):
        runtime.run_awaitable_sync(42)  # not awaitable: refused, worker keeps serving
    assert runtime.run_awaitable_sync(value("next")) == "next"


def test_a_quick_call_is_not_held_up_by_a_slow_one():
    slow_started = threading.Event()
    release = threading.Event()

    async def slow():
        slow_started.set()
        # Holds its request open until the quick one is back (a minute at most: behind it, the
        # quick one would come back only after that minute).
        for _ in range(6000):
            if release.is_set():
                return "slow"
            await asyncio.sleep(0.01)
        return "slow, never released"

    results = {}
    worker = threading.Thread(target=lambda: results.update(slow=runtime.run_awaitable_sync(slow())))
    worker.start()
    assert slow_started.wait(30)
    try:
        assert runtime.run_awaitable_sync(value("quick")) == "quick"
        assert results == {}  # the slow one was still open
    finally:
        release.set()
    worker.join(30)
    assert results == {"slow": "slow"}


def test_concurrent_calls_overlap_on_the_one_loop():
    arrived = []

    async def nap():
        # Each waits until all eight are running (a minute at most): one after another, the
        # first would never see the others.
        arrived.append(1)
        for _ in range(6000):
            if len(arrived) == 8:
                break
            await asyncio.sleep(0.01)
        return asyncio.get_running_loop(), len(arrived)

    outcomes = []
    threads = [threading.Thread(target=lambda: outcomes.append(runtime.run_awaitable_sync(nap())),
                                daemon=True) for _ in range(8)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 90
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert [seen for _, seen in outcomes] == [8] * 8
    assert len({id(loop) for loop, _ in outcomes}) == 1


def test_concurrent_first_calls_start_a_single_worker():
    runtime._PERSISTENT_BACKGROUND_LOOP_RUNNER.shutdown()
    barrier = threading.Barrier(4)
    loops = []

    def call():
        barrier.wait()
        loops.append(runtime.run_awaitable_sync(current_loop()))

    threads = [threading.Thread(target=call) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(loops) == 4 and len({id(loop) for loop in loops}) == 1
    assert len(loop_threads()) == 1


def test_a_cancellation_inside_one_awaitable_fails_only_that_request():
    before = runtime.run_awaitable_sync(current_loop())

    async def cancelled():
        raise asyncio.CancelledError()

    with pytest.raises(RuntimeError, match="Persistent Mem0 runtime worker stopped before returning a result"):
        runtime.run_awaitable_sync(cancelled())
    # Other callers' requests share the loop, so it keeps serving.
    assert runtime.run_awaitable_sync(current_loop()) is before
    assert len(loop_threads()) == 1


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # the loop thread reports its end
def test_an_exit_request_inside_the_awaitable_retires_the_worker():
    before = runtime.run_awaitable_sync(current_loop())

    async def exits():
        raise SystemExit(3)

    with pytest.raises(RuntimeError, match="worker stopped before returning a result") as info:
        runtime.run_awaitable_sync(exits())
    assert isinstance(info.value.__cause__, SystemExit)
    after = runtime.run_awaitable_sync(current_loop())
    assert after is not before and not after.is_closed()
    # The stopped worker's thread ends on its own (reporting the exit on the way), here rather
    # than during a later test.
    deadline = time.monotonic() + 5
    while len(loop_threads()) > 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(loop_threads()) == 1


def test_shutdown_is_idempotent_and_the_next_call_starts_a_new_worker():
    runner = runtime._PERSISTENT_BACKGROUND_LOOP_RUNNER
    old_loop = runtime.run_awaitable_sync(current_loop())
    runner.shutdown()
    runner.shutdown()
    assert loop_threads() == []
    assert old_loop.is_closed()
    assert runtime.run_awaitable_sync(value(1)) == 1
    assert len(loop_threads()) == 1


def test_shutdown_also_waits_for_a_worker_still_ending_after_an_exit_request():
    release, reported = threading.Event(), threading.Event()
    previous_hook = sys.unraisablehook

    def held_report(unraisable):  # the stopped worker is still ending while a new one starts
        release.wait(5)
        reported.set()

    async def exits():
        raise SystemExit(3)

    runner = runtime._PERSISTENT_BACKGROUND_LOOP_RUNNER
    sys.unraisablehook = held_report
    try:
        with pytest.raises(RuntimeError, match="worker stopped before returning a result"):
            runtime.run_awaitable_sync(exits())
        assert runtime.run_awaitable_sync(value(1)) == 1
        assert not reported.is_set()
        threading.Timer(0.2, release.set).start()
        runner.shutdown()
        assert reported.is_set()
        assert loop_threads() == []
    finally:
        release.set()
        sys.unraisablehook = previous_hook


def test_a_call_from_the_loops_own_thread_is_refused_instead_of_hanging():
    async def reenter():
        return runtime.run_awaitable_sync(value(1))

    # Refused, not waited on: a wait there would never end.
    with pytest.raises(RuntimeError, match="own thread"):
        runtime.run_awaitable_sync(reenter())


def test_a_caller_whose_own_loop_runs_is_served_on_the_background_loop():
    async def caller():
        mine = asyncio.get_running_loop()
        theirs = runtime.run_awaitable_sync(current_loop())
        return mine is not theirs

    assert asyncio.run(caller())
