"""The weekly maintenance scheduler, its registry and the process exit with schedulers alive."""

import asyncio
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
from datetime import datetime, timedelta

import pytest

from vorn_memory.memory_maintenance import scheduler as sched
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from maintenance_support import near_local_midnight

KEY = "memory-maintenance:0123456789abcdef" + "0" * 48
LOGGER = "vorn_memory.memory_maintenance.scheduler"
WEEKDAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]


def sat(hour, minute, second=0):
    """Saturday 12 December 2026 in the local zone."""
    return datetime(2026, 12, 12, hour, minute, second).astimezone()


def settings(**overrides):
    values = dict(retention_enabled=True, cron_day="sat", cron_hour=1, cron_minute=0)
    values.update(overrides)
    return MemoryMaintenanceSettings(**values)


def due_now_settings():
    """Settings whose scheduled minute passed two minutes ago, today."""
    due = datetime.now().astimezone() - timedelta(minutes=2)
    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    return settings(cron_day=WEEKDAYS[due.weekday()], cron_hour=due.hour, cron_minute=due.minute)


class Outcome:
    def __init__(self, has_failures):
        self.has_failures = has_failures


class Runner:
    """Returns (or raises) the scripted outcomes in turn, then completes."""

    def __init__(self, *outcomes, delay=0.0):
        self.outcomes, self.delay, self.calls, self.cancelled = list(outcomes), delay, 0, False
        self.started = threading.Event()

    def __call__(self):
        return self._run()

    async def _run(self):
        self.calls += 1
        self.started.set()
        try:
            await asyncio.sleep(self.delay)
        except asyncio.CancelledError:
            self.cancelled = True
            raise
        outcome = self.outcomes.pop(0) if self.outcomes else Outcome(False)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


@pytest.fixture
def loop():
    lp = asyncio.new_event_loop()
    yield lp
    lp.close()


@pytest.fixture(autouse=True)
def empty_registry():
    yield
    sched._shutdown_all_memory_maintenance_schedulers()


def make(runner, s=None, key=KEY):
    return sched._MemoryMaintenanceScheduler(scheduler_key=key, settings=s or settings(),
                                             runner=runner)


# --- one cycle ------------------------------------------------------------------------------------

def test_due_minute_runs_once_and_completes(loop):
    runner = Runner()
    s = make(runner)
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 0, 10)) is True
    assert s._completed_run_token == "2026-12-12T01:00"
    assert (s._last_attempt_token, s._last_attempt_at) == ("2026-12-12T01:00", sat(1, 0, 10))
    for later in (sat(1, 0, 40), sat(1, 5), sat(1, 14)):
        assert s.run_due_cycle(loop=loop, current_time=later) is False
    assert runner.calls == 1


@pytest.mark.parametrize(
    "start, runs",
    [(sat(1, 14, 59), True), (sat(1, 15, 0), True), (sat(1, 15, 1), False), (sat(0, 59, 59), False),
     (sat(1, 0) - timedelta(days=1), False), (sat(1, 0) + timedelta(days=7), True)],
)
def test_due_window(loop, start, runs):
    runner = Runner()
    assert make(runner).run_due_cycle(loop=loop, current_time=start) is runs
    assert runner.calls == int(runs)


def test_window_ends_at_local_midnight(loop):
    runner = Runner()
    s = make(runner, settings(cron_hour=23, cron_minute=50))
    after_midnight = datetime(2026, 12, 13, 0, 1).astimezone()
    assert s.run_due_cycle(loop=loop, current_time=after_midnight) is False
    assert runner.calls == 0


def test_partial_result_is_retried_a_minute_after_the_attempt_started(loop, caplog):
    runner = Runner(Outcome(True), Outcome(False))
    s = make(runner)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert s.run_due_cycle(loop=loop, current_time=sat(1, 0, 10)) is True
    assert [r.getMessage() for r in caplog.records] == [
        "memory_maintenance_run_partial run_token=2026-12-12T01:00"]
    assert s._completed_run_token is None
    assert s._was_recently_attempted("2026-12-12T01:00", sat(1, 0, 40)) is True
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 0, 40)) is False
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 1, 10)) is True
    assert s._completed_run_token == "2026-12-12T01:00"
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 2, 10)) is False
    assert runner.calls == 2


class Waiting(Outcome):
    """A run result that met the lease of another worker, optionally with an error of its own."""

    def __init__(self, history_error=None):
        super().__init__(True)
        self.vector_error, self.history_error = "lease_unavailable", history_error
        self.retention_error = self.dedupe_error = None


@pytest.mark.parametrize("result, level, line", [
    (Waiting(), logging.INFO, "memory_maintenance_run_deferred run_token=2026-12-12T01:00 "
                              "reason=lease_unavailable"),
    (Waiting("OperationalError"), logging.WARNING,
     "memory_maintenance_run_partial run_token=2026-12-12T01:00"),
], ids=["only-waiting", "waiting-and-failed"])
def test_waiting_for_another_workers_pass_is_retried_without_a_partial_warning(loop, caplog,
                                                                              result, level,
                                                                              line):
    runner = Runner(result, Outcome(False))
    s = make(runner)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert s.run_due_cycle(loop=loop, current_time=sat(1, 0, 10)) is True
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(level, line)]
    assert s._completed_run_token is None
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 1, 10)) is True
    assert s._completed_run_token == "2026-12-12T01:00"


@pytest.mark.parametrize("result", [None, object(), Outcome(False)])
def test_results_without_failures_complete(loop, result):
    runner = Runner(result)
    s = make(runner)
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 0, 10)) is True
    assert s._completed_run_token == "2026-12-12T01:00"


def test_runner_error_propagates_and_backs_off(loop):
    runner = Runner(KeyError("boom"))
    s = make(runner)
    with pytest.raises(KeyError):
        s.run_due_cycle(loop=loop, current_time=sat(1, 0, 10))
    assert s._completed_run_token is None
    assert s._last_attempt_token == "2026-12-12T01:00"
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 0, 50)) is False
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 1, 10)) is True


@pytest.mark.serial
def test_run_timeout_cancels_the_run_and_leaves_the_loop_usable(loop, monkeypatch):
    monkeypatch.setattr(sched, "_SCHEDULER_RUN_TIMEOUT_SEC", 0.05)
    # A run far longer than the bound below: one the limit does not end comes back without the
    # time-out, and late.
    slow = Runner(delay=120)
    s = make(slow)
    began = time.monotonic()
    with pytest.raises(TimeoutError):
        s.run_due_cycle(loop=loop, current_time=sat(1, 0, 10))
    assert time.monotonic() - began < 60
    assert slow.cancelled is True and s._completed_run_token is None
    s._runner = Runner()
    assert s.run_due_cycle(loop=loop, current_time=sat(1, 1, 10)) is True


# --- the thread -----------------------------------------------------------------------------------

@pytest.mark.serial
def test_thread_runs_the_due_run_and_stops_promptly(caplog, monkeypatch):
    # The thread waits an hour for its next poll and the stop waits as long for it to end: only
    # a stop that wakes the waiting thread ends it without the give-up warning.
    monkeypatch.setattr(sched, "_SCHEDULER_POLL_INTERVAL_SEC", 3600.0)
    monkeypatch.setattr(sched, "_SCHEDULER_STOP_WAIT_SEC", 3600.0)
    runner = Runner(RuntimeError("x"))
    s = make(runner, due_now_settings())
    assert s._thread.name == "memory-maintenance-0123456789ab" and s._thread.daemon
    assert not s._thread.is_alive()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        s.start()
        assert runner.started.wait(30)
        deadline = time.monotonic() + 30
        while not caplog.records and time.monotonic() < deadline:
            time.sleep(0.01)
        stopper = threading.Thread(target=s.stop, daemon=True)
        stopper.start()
        stopper.join(60)
    assert not stopper.is_alive() and not s._thread.is_alive()
    assert [r.getMessage() for r in caplog.records] == [
        f"memory_maintenance_scheduler_failed scheduler_key={KEY} error_type=RuntimeError"]


def test_stop_before_start_only_sets_the_event():
    s = make(Runner())
    s.stop()
    assert s._stop_event.is_set() and not s._thread.is_alive()


@pytest.mark.serial
def test_stop_during_a_run_waits_for_it_to_end_within_the_bound(monkeypatch, caplog):
    # A run that ends before the stop's wait is over ends as it would have. The run ends a while
    # after the stop began and looks whether the stop has returned by then: one that does not
    # wait for it has.
    monkeypatch.setattr(sched, "_SCHEDULER_STOP_WAIT_SEC", 60.0)
    stop_returned, seen = threading.Event(), {}

    class Runs(Runner):
        async def _run(self):
            self.calls += 1
            self.started.set()
            while not s._stop_event.is_set():
                await asyncio.sleep(0.01)
            seen["stop returned"] = await asyncio.to_thread(stop_returned.wait, 2)
            return Outcome(False)

    runner = Runs()
    s = make(runner, due_now_settings())
    s.start()
    assert runner.started.wait(30)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        s.stop()
    stop_returned.set()
    assert seen == {"stop returned": False}
    assert not s._thread.is_alive() and runner.cancelled is False
    assert messages(caplog) == []


@pytest.mark.serial
def test_stop_cancels_a_run_that_reaches_no_safe_point_in_time(monkeypatch, caplog):
    monkeypatch.setattr(sched, "_SCHEDULER_STOP_WAIT_SEC", 0.5)
    # Room for the cancelled run to end on a busy machine; the run itself would take an hour.
    monkeypatch.setattr(sched, "_SCHEDULER_EXIT_WAIT_SEC", 30.0)
    runner = Runner(delay=3600)
    s = make(runner, due_now_settings())
    s.start()
    assert runner.started.wait(30)
    began = time.monotonic()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        s.stop()
    took = time.monotonic() - began
    assert 0.5 <= took < 0.5 + 30.0
    assert not s._thread.is_alive() and runner.cancelled is True
    assert messages(caplog) == [
        f"memory_maintenance_run_cancelled scheduler_key={KEY} reason=no_safe_point"]


# --- the registry ---------------------------------------------------------------------------------

def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_skips_disabled_settings_before_looking_at_the_key(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        off = settings(retention_enabled=False)
        assert sched.ensure_memory_maintenance_scheduler(
            scheduler_key=None, settings=off, runner=Runner()) is False
        assert sched.ensure_memory_maintenance_scheduler(
            scheduler_key="", settings=settings(), runner=Runner()) is False
    assert messages(caplog) == ["memory_maintenance_scheduler_skipped reason=disabled",
                                "memory_maintenance_scheduler_skipped reason=unsupported_client"]
    assert sched._SCHEDULERS == {}


def test_registration_is_shared_and_the_last_release_stops_it(caplog):
    first, second = Runner(), Runner()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert sched.ensure_memory_maintenance_scheduler(
            scheduler_key=KEY, settings=settings(), runner=first) is True
        assert sched.ensure_memory_maintenance_scheduler(
            scheduler_key=KEY, settings=settings(cron_day="sun"), runner=second) is False
        registration = sched._SCHEDULERS[KEY]
        running = registration.scheduler
        assert registration.ref_count == 2 and running._runner is first
        assert running._settings.cron_day == "sat"
        names = [t.name for t in threading.enumerate()]
        assert names.count("memory-maintenance-0123456789ab") == 1
        assert sched.release_memory_maintenance_scheduler(scheduler_key=KEY) is False
        assert running._thread.is_alive()
        assert sched.release_memory_maintenance_scheduler(scheduler_key=KEY) is True
    assert KEY not in sched._SCHEDULERS
    assert running._stop_event.is_set() and not running._thread.is_alive()
    lines = messages(caplog)
    assert lines[0] == f"memory_maintenance_scheduler_registered scheduler_key={KEY} ref_count=1"
    assert lines[1] == f"memory_maintenance_scheduler_reused scheduler_key={KEY} ref_count=2"
    assert lines[2].startswith(
        f"memory_maintenance_scheduler_reuse_ignored_input scheduler_key={KEY} active_settings=")
    assert "cron_day='sat'" in lines[2] and "cron_day='sun'" in lines[2]
    assert lines[2].endswith("active_runner=Runner incoming_runner=Runner")
    assert lines[3:] == [f"memory_maintenance_scheduler_released scheduler_key={KEY} ref_count=1",
                         f"memory_maintenance_scheduler_released scheduler_key={KEY} ref_count=0"]


@pytest.mark.parametrize("key", [None, "", "memory-maintenance:never-registered"])
def test_release_of_unknown_keys_is_quiet(caplog, key):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert sched.release_memory_maintenance_scheduler(scheduler_key=key) is False
    assert messages(caplog) == []


def test_start_failure_is_reported_and_the_next_call_starts(monkeypatch, caplog):
    real = sched._MemoryMaintenanceScheduler

    class Unstartable(real):
        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(sched, "_MemoryMaintenanceScheduler", Unstartable)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert sched.ensure_memory_maintenance_scheduler(
            scheduler_key=KEY, settings=settings(), runner=Runner()) is False
    assert messages(caplog) == [
        f"memory_maintenance_scheduler_start_failed scheduler_key={KEY} error_type=RuntimeError"]
    assert sched._SCHEDULERS == {}
    monkeypatch.setattr(sched, "_MemoryMaintenanceScheduler", real)
    assert sched.ensure_memory_maintenance_scheduler(
        scheduler_key=KEY, settings=settings(), runner=Runner()) is True


def test_shutdown_stops_everything_in_registration_order(monkeypatch):
    stopped = []
    real_stop = sched._MemoryMaintenanceScheduler.stop
    monkeypatch.setattr(sched._MemoryMaintenanceScheduler, "stop",
                        lambda self: (stopped.append(self._scheduler_key), real_stop(self)))
    other = "sqlite-history:/tmp/history.db"
    for _ in range(3):
        sched.ensure_memory_maintenance_scheduler(scheduler_key=KEY, settings=settings(),
                                                  runner=Runner())
    sched.ensure_memory_maintenance_scheduler(scheduler_key=other, settings=settings(),
                                              runner=Runner())
    sched._shutdown_all_memory_maintenance_schedulers()
    assert stopped == [KEY, other] and sched._SCHEDULERS == {}
    assert sched.release_memory_maintenance_scheduler(scheduler_key=KEY) is False
    sched._shutdown_all_memory_maintenance_schedulers()
    assert stopped == [KEY, other]


def test_exit_hook_is_registered_once(monkeypatch):
    registered = []
    monkeypatch.setattr("atexit.register", registered.append)
    assert sched._ATEXIT_STATE == {"registered": True}
    sched._register_atexit_once()
    assert registered == []


def test_describe_runner_falls_back_to_the_type_name():
    class Nameless:
        def __call__(self):
            return None

    assert sched._describe_runner(Runner()) == "Runner"
    assert sched._describe_runner(test_describe_runner_falls_back_to_the_type_name).startswith(
        "test_describe_runner")
    assert sched._describe_runner(Nameless()) == "Nameless"


# --- process exit ---------------------------------------------------------------------------------

# The start of each exit script: maintenance settings whose run is due now, and a semaphore the
# runs release once started.
DUE_NOW = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    from datetime import datetime, timedelta
    from vorn_memory.memory_maintenance import scheduler as sched
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    due = datetime.now().astimezone() - timedelta(minutes=2)
    days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
    settings = MemoryMaintenanceSettings(retention_enabled=True, cron_day=days[due.weekday()],
                                         cron_hour=due.hour, cron_minute=due.minute)
    started = threading.Semaphore(0)
    """
)

EXIT_SCRIPT = DUE_NOW + textwrap.dedent(
    """
    async def forever():
        started.release()
        try:
            await asyncio.sleep(3600)
        finally:
            print("run cleaned up", flush=True)

    # Room for a cancelled run to end on a busy machine; the runs themselves ask for an hour.
    sched._SCHEDULER_EXIT_WAIT_SEC = 30.0
    # One registered scheduler in the middle of a run, one released mid-run, one idle.
    sched.ensure_memory_maintenance_scheduler(scheduler_key="memory-maintenance:" + "a" * 64,
                                              settings=settings, runner=forever)
    sched.ensure_memory_maintenance_scheduler(scheduler_key="memory-maintenance:" + "b" * 64,
                                              settings=settings, runner=forever)
    for _ in range(2):
        started.acquire()
    sched.release_memory_maintenance_scheduler(scheduler_key="memory-maintenance:" + "b" * 64)
    idle = MemoryMaintenanceSettings(retention_enabled=True, cron_day="mon", cron_hour=0,
                                     cron_minute=0)
    sched.ensure_memory_maintenance_scheduler(scheduler_key="sqlite-history:/tmp/x.db",
                                              settings=idle, runner=forever)
    print("ready", flush=True)
    MODE
    """
)


@pytest.mark.parametrize("mode", ["pass", "sys.exit(0)"])
def test_process_exits_cleanly_with_schedulers_alive(mode):
    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    env = dict(os.environ, MEM0_TELEMETRY="False")
    # The runs ask for an hour: a stop or an exit that waited for them would hit the limit.
    proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT.replace("MODE", mode)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    # The released scheduler's run reaches no safe point: its stop cancels it once it has waited
    # for one. The registered scheduler's run is cancelled at exit.
    assert lines == ["run cleaned up", "ready", "run cleaned up"], proc.stdout
    assert "Traceback" not in proc.stderr and "Fatal" not in proc.stderr, proc.stderr


BLOCKED_SCRIPT = textwrap.dedent(
    """
    import threading, time
    from datetime import datetime, timedelta
    from vorn_memory.memory_maintenance import scheduler as sched
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    due = datetime.now().astimezone() - timedelta(minutes=2)
    days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
    settings = MemoryMaintenanceSettings(retention_enabled=True, cron_day=days[due.weekday()],
                                         cron_hour=due.hour, cron_minute=due.minute)
    started = threading.Semaphore(0)

    async def blocked():
        # A run stuck in a call that no cancellation reaches (a slow store, a sleeping runner).
        started.release()
        time.sleep(BLOCK)

    for letter in "ab":
        sched.ensure_memory_maintenance_scheduler(scheduler_key="memory-maintenance:" + letter * 64,
                                                  settings=settings, runner=blocked)
    for _ in range(2):
        started.acquire()
    print("ready", flush=True)
    """
)


@pytest.mark.serial  # bounds its elapsed time
def test_exit_waits_about_a_second_per_scheduler_for_a_run_blocked_in_a_call():
    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    env = dict(os.environ, MEM0_TELEMETRY="False")
    began = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", BLOCKED_SCRIPT.replace("BLOCK", "3600")],
                          capture_output=True, text=True, timeout=120, env=env)
    elapsed = time.monotonic() - began
    assert proc.returncode == 0 and proc.stdout.splitlines() == ["ready"], proc.stderr
    # Start-up and about a second for each of the two blocked schedulers, never the hour's call.
    assert 2 * sched._SCHEDULER_EXIT_WAIT_SEC <= elapsed < 100, elapsed
    assert "Traceback" not in proc.stderr and "Fatal" not in proc.stderr, proc.stderr
    assert proc.stderr.count("memory_maintenance_scheduler_left_running") == 2, proc.stderr


BUSY_SCRIPT = DUE_NOW + textwrap.dedent(
    """
    async def busy():
        # Never yields, so no cancellation reaches it; it wakes for the GIL every half
        # millisecond, including while the interpreter finalizes.
        started.release()
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            time.sleep(0.0005)

    for letter in "ab":
        sched.ensure_memory_maintenance_scheduler(scheduler_key="memory-maintenance:" + letter * 64,
                                                  settings=settings, runner=busy)
    for _ in range(2):
        started.acquire()
    print("ready", flush=True)
    """
)


def test_exit_with_runs_busy_in_calls_never_crashes():
    """Two schedulers whose runs keep waking for the GIL: still running at exit (left running
    after the bounded wait), ending during the wait, or ending as the interpreter finalizes. A
    thread woken by a finalizing interpreter must not unwind through the library's frames."""
    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    env = dict(os.environ, MEM0_TELEMETRY="False")
    # Spread over the exit: the hook waits about a second per scheduler, then finalizes.
    lengths = [3600.0 if i % 5 == 0 else 0.1 * i for i in range(30)]

    def one(seconds):
        began = time.monotonic()
        proc = subprocess.run([sys.executable, "-c", BUSY_SCRIPT.replace("SECONDS", repr(seconds))],
                              capture_output=True, text=True, timeout=120, env=env)
        return seconds, proc, time.monotonic() - began

    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=6) as pool:
        done = list(pool.map(one, lengths))
    failed = [(s, p.returncode, p.stderr[-800:]) for s, p, _ in done
              if p.returncode != 0 or p.stdout.splitlines() != ["ready"] or "Fatal" in p.stderr
              or "Traceback" in p.stderr]
    assert not failed, failed
    # Never the length of the run (an hour): start-up plus about a second per scheduler.
    slow = [(s, round(t, 1)) for s, _, t in done if t > 100]
    assert not slow, slow
    left = [p.stderr.count("memory_maintenance_scheduler_left_running") for s, p, _ in done
            if s == 3600.0]
    assert left == [2] * 6, left


FORK_SCRIPT = textwrap.dedent(
    """
    import os, signal, threading
    from datetime import datetime, timedelta
    from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference_runtime as loop_runtime
    from vorn_memory.memory_maintenance import scheduler as sched
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    due = datetime.now().astimezone() - timedelta(minutes=2)
    days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
    settings = MemoryMaintenanceSettings(retention_enabled=True, cron_day=days[due.weekday()],
                                         cron_hour=due.hour, cron_minute=due.minute)
    key = "memory-maintenance:" + "f" * 64
    ran = threading.Event()

    async def runner():
        ran.set()

    async def answer():
        return 42

    assert sched.ensure_memory_maintenance_scheduler(scheduler_key=key, settings=settings,
                                                     runner=runner)
    assert ran.wait(10)
    assert loop_runtime.run_awaitable_on_background_loop(answer()) == 42  # the loop thread runs
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child that waits on a thread it does not have is ended, not hung
        ran.clear()
        try:
            started = sched.ensure_memory_maintenance_scheduler(scheduler_key=key,
                                                                settings=settings, runner=runner)
            print("child started", started, sched._SCHEDULERS[key].ref_count, flush=True)
            print("child ran", ran.wait(10), flush=True)
            print("child loop", loop_runtime.run_awaitable_on_background_loop(answer()),
                  flush=True)
            released = sched.release_memory_maintenance_scheduler(scheduler_key=key)
            print("child released", released, flush=True)
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("parent", os.waitstatus_to_exitcode(status), sched._SCHEDULERS[key].ref_count,
          loop_runtime.run_awaitable_on_background_loop(answer()), flush=True)
    """
)


def test_a_forked_child_starts_its_own_scheduler_and_loop_thread():
    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    env = dict(os.environ, MEM0_TELEMETRY="False")
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_SCRIPT],
                          capture_output=True, text=True, timeout=90, env=env)
    assert proc.returncode == 0, proc.stderr
    # The child neither reuses the parent's registration (whose thread it does not have) nor
    # waits on the parent's loop thread; the parent's own are untouched.
    assert proc.stdout.splitlines() == ["child started True 1", "child ran True", "child loop 42",
                                        "child released True", "parent 0 1 42"], (
        proc.stdout + proc.stderr)
