"""Stopping the background loop: bounded waits, and every request still open gets an answer."""

import asyncio
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference_runtime as runtime

RUNNER = runtime._PERSISTENT_BACKGROUND_LOOP_RUNNER
STOPPED = "Persistent Mem0 runtime worker stopped before returning a result"


async def current_loop():
    return asyncio.get_running_loop()


def submit_in_thread(awaitable_factory, results, key):
    def call():
        try:
            results[key] = runtime.run_awaitable_sync(awaitable_factory())
        except BaseException as exc:  # noqa: BLE001 - the outcome is what the test reads
            results[key] = exc

    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    return thread


def waiting_for_its_answer(thread):
    """Whether the thread waits in the runtime for its request's answer (the wait is a
    threading.Event's, between the runtime's checks that the worker lives)."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        if frame.f_code.co_name == "wait" and frame.f_code.co_filename == threading.__file__:
            return True
        frame = frame.f_back
    return False


def test_the_poll_interval_and_the_worker_entry_are_published():
    assert runtime._RESULT_QUEUE_POLL_TIMEOUT_SEC == 1.0
    loop = RUNNER._ensure_worker()
    assert runtime.run_awaitable_sync(current_loop()) is loop
    assert RUNNER._ensure_worker() is loop


@pytest.mark.parametrize("blocking", [False, True], ids=["awaiting", "blocking-the-loop"])
def test_shutdown_fails_open_requests_at_once_and_waits_about_a_second(blocking):
    runtime.run_awaitable_sync(current_loop())
    release, running = threading.Event(), threading.Semaphore(0)

    async def long_call():
        running.release()
        if blocking:
            release.wait(3600)  # synchronous code holding the loop itself
        else:
            await asyncio.sleep(3600)
        return "late"

    results = {}
    callers = [submit_in_thread(long_call, results, n) for n in range(3 if not blocking else 1)]
    try:
        for _ in callers:  # every request is open on the loop
            assert running.acquire(timeout=30)
        # and its caller waits for the answer.
        deadline = time.monotonic() + 30
        while not all(map(waiting_for_its_answer, callers)) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert all(map(waiting_for_its_answer, callers))
        started = time.monotonic()
        RUNNER.shutdown()
        took = time.monotonic() - started
        # About a second, on a busy machine a few more; not the hour the calls would take.
        assert took < 10
        for caller in callers:
            caller.join(30)
        assert results and all(isinstance(r, RuntimeError) and str(r) == STOPPED for r in results.values())
        # A new worker serves at once, even while the old one is still stuck.
        assert runtime.run_awaitable_sync(current_loop()).is_running()
    finally:
        release.set()


def test_a_process_exits_promptly_while_a_request_is_open(tmp_path):
    script = tmp_path / "exit_while_busy.py"
    script.write_text(textwrap.dedent("""
        import asyncio, threading, time
        from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference_runtime as runtime

        outcome, running = [], threading.Event()

        async def open_request():
            running.set()
            await asyncio.sleep(3600)

        def call():
            try:
                runtime.run_awaitable_sync(open_request())
            except RuntimeError as exc:
                outcome.append(str(exc))

        caller = threading.Thread(target=call)  # not a daemon: exit waits for its answer
        caller.start()
        assert running.wait(60)
        print("EXITING", flush=True)
        import atexit
        atexit.register(lambda: print("ANSWER", outcome, flush=True))
    """))
    env = {**os.environ, "MEM0_TELEMETRY": "False"}
    started = time.monotonic()
    done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True,
                          timeout=300)
    took = time.monotonic() - started
    assert done.returncode == 0, done.stderr[-3000:]
    assert f"ANSWER ['{STOPPED}']" in done.stdout, (done.stdout, done.stderr[-3000:])
    assert "Traceback" not in done.stderr
    # The import alone takes a second or two here, on a busy machine more; the hour-long request
    # is not waited for.
    assert took < 120


def test_shutdowns_racing_new_requests_answer_each_with_a_result_or_the_stopped_error():
    """A shutdown can land between a request's submit and its caller's record of it: that caller
    gets the stopped error (or its result), never a broken runtime's error."""
    outcomes, stop = [], threading.Event()

    def caller():
        while not stop.is_set():
            try:
                outcomes.append(runtime.run_awaitable_sync(asyncio.sleep(0, "done")))
            except RuntimeError as exc:
                outcomes.append(str(exc))

    callers = [threading.Thread(target=caller, daemon=True) for _ in range(6)]
    for t in callers:
        t.start()
    try:
        for _ in range(300):
            RUNNER.shutdown()
            time.sleep(0.001)
    finally:
        stop.set()
        for t in callers:
            t.join(60)
    assert not any(t.is_alive() for t in callers), "a caller never got an answer"
    known = {"done", STOPPED, "Persistent Mem0 runtime worker queue is unavailable"}
    assert set(outcomes) <= known, sorted(set(outcomes) - known)[:5]
    assert "done" in outcomes and runtime.run_awaitable_sync(asyncio.sleep(0, "done")) == "done"
