"""Host threads with their own event loop, driven from C++ with the GIL released while it waits."""

import asyncio
import concurrent.futures
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _vorn_kernel_probe as probe


@pytest.fixture
def loop_thread(request):
    thread = probe.LoopThread.start(f"vorn-test-{request.node.name}")
    yield thread
    thread.stop()


class Ticker:
    """A Python thread that counts while it can get the GIL."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def test_started_used_and_stopped_from_cpp_while_other_threads_progress():
    with Ticker() as ticker:
        time.sleep(0.02)
        before = ticker.ticks
        name, same_loop, alive_while_used, alive_after, closed = probe.loop_thread_roundtrip(
            "vorn-roundtrip", 0.3
        )
        during = ticker.ticks - before
    assert name == "vorn-roundtrip"
    assert same_loop and alive_while_used
    assert not alive_after and closed
    # The C++ wait held no GIL: the ticker ran through most of the 0.3 s.
    assert during >= 50
    assert "vorn-roundtrip" not in {t.name for t in threading.enumerate()}


class TestLoopThread:
    def test_named_thread_with_its_own_running_loop(self, loop_thread):
        assert loop_thread.alive and loop_thread.name in {t.name for t in threading.enumerate()}

        async def where():
            return threading.current_thread().name, asyncio.get_running_loop()

        name, loop = loop_thread.run(where())
        assert name == loop_thread.name and loop is loop_thread.loop and loop.is_running()
        with pytest.raises(RuntimeError):
            asyncio.get_running_loop()  # the caller has none

    def test_run_returns_values_and_raises_errors(self, loop_thread):
        async def failing():
            await asyncio.sleep(0)
            raise KeyError("on the loop")

        assert loop_thread.run(probe.await_pair(asyncio.sleep(0, "s"))) == ("s", 1)
        with pytest.raises(KeyError, match="on the loop"):
            loop_thread.run(failing())

    def test_run_accepts_any_awaitable(self, loop_thread):
        class Later:
            def __await__(self):
                yield
                return "awaited"

        assert loop_thread.run(Later()) == "awaited"

    def test_submit_returns_concurrent_future(self, loop_thread):
        fut = loop_thread.submit(asyncio.sleep(0.01, "done"))
        assert isinstance(fut, concurrent.futures.Future)
        assert fut.result(timeout=5) == "done"

    def test_run_from_the_loops_own_thread_is_refused(self, loop_thread):
        async def inner():
            return 1

        async def reenter():
            coro = inner()
            try:
                return loop_thread.run(coro)
            finally:
                coro.close()

        with pytest.raises(RuntimeError, match="own thread"):
            loop_thread.run(reenter())

    def test_stop_is_idempotent_and_cancels_what_still_runs(self):
        thread = probe.LoopThread.start("vorn-stopper")
        seen = []

        running = threading.Event()

        async def forever():
            running.set()
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise

        pending = thread.submit(forever())
        assert running.wait(30)  # what the stop must cancel runs
        loop = thread.loop
        thread.stop()
        thread.stop()
        assert seen == ["cancelled"] and pending.cancelled()
        assert not thread.alive and thread.loop is None and loop.is_closed()
        assert "vorn-stopper" not in {t.name for t in threading.enumerate()}
        for use in (thread.submit, thread.run):
            coro = asyncio.sleep(0)
            with pytest.raises(RuntimeError, match="not running"):
                use(coro)
            coro.close()

    def test_waiting_run_is_released_when_the_thread_stops(self, loop_thread):
        running = threading.Event()

        async def forever():
            running.set()
            await asyncio.sleep(3600)

        def stop_once_waiting():
            if running.wait(30):  # the run below waits on it
                loop_thread.stop()

        stopper = threading.Thread(target=stop_once_waiting)
        stopper.start()
        try:
            with pytest.raises((RuntimeError, concurrent.futures.CancelledError)):
                loop_thread.run(forever())
        finally:
            stopper.join()
        assert running.is_set()


EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, sys
    import _vorn_kernel_probe as probe

    async def forever(tag):
        try:
            await asyncio.sleep(3600)
        finally:
            print("cleaned up", tag, flush=True)

    keep = []
    for daemon in (True, False):
        t = probe.LoopThread.start(f"vorn-exit-{daemon}", daemon=daemon)
        assert t.run(asyncio.sleep(0, "ok")) == "ok"
        t.submit(forever(daemon))
        keep.append(t)
    print("exiting", flush=True)
    {exit}
    """
)


@pytest.mark.parametrize("exit_stmt", ["pass", "sys.exit(0)"])
def test_interpreter_exits_cleanly_with_loop_threads_alive(exit_stmt):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", EXIT_SCRIPT.replace("{exit}", exit_stmt)],
        env=env,
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    lines = proc.stdout.splitlines()
    assert lines[0] == "exiting"
    assert sorted(lines[1:]) == ["cleaned up False", "cleaned up True"]


BUSY_EXIT_SCRIPT = textwrap.dedent(
    """
    import threading, time
    import _vorn_kernel_probe as probe

    started = threading.Semaphore(0)

    async def busy(seconds):
        # Never yields: the stop cannot reach it, and it wakes for the GIL every half
        # millisecond, including while the interpreter finalizes.
        started.release()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.0005)
        return seconds

    t = probe.LoopThread.start("vorn-busy-at-exit")
    # A caller waiting on the loop from a daemon thread of its own, and the loop's own task.
    threading.Thread(target=lambda: t.run(busy(SECONDS)), daemon=True).start()
    started.acquire()
    print("exiting", flush=True)
    """
)


# An exit still running this long after the interpreter said it was exiting has hung: it takes a
# second or two, and under the sanitizers on a loaded machine well under a minute. The start
# before it takes whatever the machine gives it.
HUNG_EXIT_SECONDS = 180


def run_busy_exits(lengths, at_once=6):
    """Runs one interpreter per length (its loop busy that many seconds at exit), `at_once` at a
    time; returns (length, finished process, seconds it took) for each. An exit that hangs is
    killed and kept with what it wrote, its exit status "hung"."""
    from concurrent.futures import ThreadPoolExecutor

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)

    def one(seconds):
        began = time.monotonic()
        command = [sys.executable, "-c", BUSY_EXIT_SCRIPT.replace("SECONDS", repr(seconds))]
        with subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as proc:
            first = proc.stdout.readline()  # "exiting", or nothing when it ended before
            try:
                out, err = proc.communicate(timeout=HUNG_EXIT_SECONDS)
                status = proc.returncode
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                status = "hung"
        return (seconds, subprocess.CompletedProcess(command, status, first + out, err),
                time.monotonic() - began)

    with ThreadPoolExecutor(max_workers=at_once) as pool:
        return list(pool.map(one, lengths))


def assert_sound_exits(done):
    """Fails with the whole standard error of every interpreter that crashed, lost its output or
    reported a fault: a sanitizer's report names its kind at the top, and pytest cuts long
    assertion texts, not a failure's own."""
    unsound = [(s, p) for s, p, _ in done
               if p.returncode != 0 or p.stdout.splitlines() != ["exiting"]
               or "Fatal" in p.stderr or "Traceback" in p.stderr or "Sanitizer" in p.stderr]
    if unsound:
        pytest.fail(f"{len(unsound)} of {len(done)} exits unsound:\n" + "\n".join(
            f"--- busy {s} s, exit {p.returncode}, stdout {p.stdout!r}, stderr:\n{p.stderr}"
            for s, p in unsound), pytrace=False)


def test_exit_leaves_a_loop_thread_busy_in_calls_after_a_bounded_wait_and_never_crashes():
    """A loop blocked in calls that no stop reaches holds the exit about a second, then is left
    running; a loop thread or a waiting caller woken by the finalizing interpreter must not
    unwind through the library's frames (a crash) nor hang the exit."""
    # Still busy at exit, ending during the wait, or ending as the interpreter finalizes.
    done = run_busy_exits([3600.0 if i % 4 == 0 else 0.15 * i for i in range(20)])
    assert_sound_exits(done)
    assert all("loop_thread_left_running thread_name=vorn-busy-at-exit" in p.stderr
               for s, p, _ in done if s == 3600.0)


@pytest.mark.serial
@pytest.mark.timeout(1800)  # room for several hung exits, each reported with its output
def test_hundreds_of_exits_with_the_loop_ending_about_the_wait_are_sound_and_bounded():
    """A fault in the exit path shows in a few exits of hundreds: the loop's call ends just
    before, at or just after the exit's one-second wait, so the thread wakes while the
    interpreter finalizes. Each exit takes about that second more than an exit with the loop
    idle, measured on this machine beside them."""
    lengths = [0.8 + 0.005 * (i % 100) for i in range(300)] + [3600.0] * 20
    done = run_busy_exits(lengths)
    assert_sound_exits(done)
    # An idle loop's exit, six at once as above: the interpreter's start and import included.
    baseline = max(t for _, _, t in run_busy_exits([0.0] * 12))
    slow = [(s, round(t, 1)) for s, _, t in done if t > baseline + 1.0 + 5.0]
    assert not slow, (round(baseline, 1), slow)


CLOSING_AT_EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, gc, time
    import _vorn_kernel_probe as probe

    class HoldsTheExit:
        # Garbage in a cycle, collected once the interpreter finalizes: holds it there while
        # the loop thread below wakes.
        def __del__(self, sleep=time.sleep):
            sleep(2.0)

    gc.set_threshold(0)  # no collection before that one
    holder = HoldsTheExit()
    holder.cycle = holder
    del holder

    async def generator(sleep=time.sleep):
        try:
            yield
        finally:
            sleep(1.5)  # the loop's close, past the exit's one-second wait

    async def started():
        g = generator()
        await g.__anext__()
        return g

    t = probe.LoopThread.start("vorn-closing-at-exit")
    kept = t.run(started())
    print("exiting", flush=True)
    """
)


def test_loop_thread_woken_in_its_close_while_the_interpreter_finalizes_parks():
    """The exit's stop ends the loop, whose close blocks past the bounded wait and wakes while the
    interpreter finalizes: the thread must park there, not unwind its frames."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", CLOSING_AT_EXIT_SCRIPT], env=env,
                          capture_output=True, text=True, timeout=HUNG_EXIT_SECONDS)
    assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr
    assert "loop_thread_left_running thread_name=vorn-closing-at-exit" in proc.stderr
    assert "Fatal" not in proc.stderr and "Traceback" not in proc.stderr, proc.stderr
