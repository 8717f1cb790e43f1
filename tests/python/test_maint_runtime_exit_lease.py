"""A process that exits while its maintenance run holds the lease gives the lease back on the way
out, so another worker need not wait for the lease to expire."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timedelta

import pytest
from test_maint_store_faults import open_contexts
from test_maint_store_support import new_memory_index
from maintenance_support import near_local_midnight

SCRIPT = textwrap.dedent(
    """
    import asyncio, sys, threading
    from datetime import datetime, timedelta
    from elasticsearch import Elasticsearch
    from vorn_memory.memory_maintenance import runtime, scheduler as sched
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    url, index = sys.argv[1], sys.argv[2]
    config = {"vector_store": {"provider": "elasticsearch",
                               "config": {"collection_name": index, "host": url}}}

    class Client:
        async def _cleanup_runtime_resources(self):
            pass

    runtime.build_from_env = lambda *a: Client()
    # Room for the cancelled run to give the lease back on a busy machine.
    sched._SCHEDULER_EXIT_WAIT_SEC = 30.0
    support = runtime._resolve_memory_maintenance_runtime_support(config)
    key = support.vector_scheduler_key
    scanning = threading.Event()

    class StuckScanner:
        # The real scanner and lease; the scan's first page opens a real point in time and the
        # second never comes, so the run holds the lease and the point in time at exit.
        def __init__(self, inner):
            self._inner = inner

        def __getattr__(self, name):
            return getattr(self._inner, name)

        async def _stuck_after_first(self, method, kw):
            if kw["page"] == 1:
                return await getattr(self._inner, method)(**kw)
            scanning.set()
            await asyncio.sleep(3600)

        async def scan_page(self, **kw):
            return await self._stuck_after_first("scan_page", kw)

        # Retention asks for its own pages (the cutoff stays on the node).
        async def scan_retention_page(self, **kw):
            return await self._stuck_after_first("scan_retention_page", kw)

    inputs = runtime._MemoryMaintenanceRunnerInputs(
        api_key=None, instruction=None, host=None, config=support.config_snapshot,
        scheduler_key=key, vector_scheduler_key=key)
    due = datetime.now().astimezone() - timedelta(minutes=2)
    days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
    settings = MemoryMaintenanceSettings(retention_enabled=True, retention_days=30,
                                         cron_day=days[due.weekday()], cron_hour=due.hour,
                                         cron_minute=due.minute)
    runner = runtime._build_memory_maintenance_runner(
        inputs=inputs, settings=settings,
        scanner_builder=lambda: StuckScanner(
            runtime._require_memory_maintenance_store_scanner(support.config_snapshot)))
    sched.ensure_memory_maintenance_scheduler(scheduler_key=key, settings=settings, runner=runner)
    assert scanning.wait(30), "the run never reached its scan"

    es = Elasticsearch(url)
    lock_index = index + "-vorn-memory-maintenance-lock"
    lock_id = "memory-maintenance-lease"
    held = es.get(index=lock_index, id=lock_id)["_source"]
    print("held", held["expires_at"], flush=True)
    MODE
    """
)


@pytest.mark.parametrize("mode", ["pass", "sys.exit(3)"])
def test_exit_during_a_run_gives_the_lease_back(es_url, mode):
    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    client, index = new_memory_index(es_url, {"m1": {"role": "user", "source": "u",
                                                     "target": "a", "data": "x"}})
    env = dict(os.environ, MEM0_TELEMETRY="False",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    contexts_before = open_contexts(client, index)
    # The exit waits for the run's bounded release, never for its hour-long scan: that would
    # hit the limit.
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT.replace("MODE", mode), es_url, index],
        capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == (3 if "exit" in mode else 0), proc.stderr[-3000:]
    assert proc.stdout.startswith("held "), proc.stdout + proc.stderr[-3000:]

    lock_index = index + "-vorn-memory-maintenance-lock"
    lock_id = "memory-maintenance-lease"
    client.indices.refresh(index=lock_index)
    assert not client.exists(index=lock_index, id=lock_id), client.get(
        index=lock_index, id=lock_id)["_source"]
    assert "Traceback" not in proc.stderr, proc.stderr[-3000:]
    # An exit is no failure: the scanner's clean-up logs none, and closes its point in time.
    assert "_failed" not in proc.stderr, proc.stderr[-3000:]
    assert open_contexts(client, index) == contexts_before


# A worker whose server stops it (gunicorn or uvicorn on SIGTERM) runs the app's shutdown, where
# the manager's aclose stops the maintenance pass, and then ends itself with SIGTERM's default
# action: no exit hook runs after aclose.
GRACEFUL_STOP = textwrap.dedent(
    """
    import asyncio, logging, os, signal, sys, threading, time
    from datetime import datetime, timedelta
    from elasticsearch import Elasticsearch
    from integration_support import public_config, user_turns
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance import runtime
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    url, collection, history, mode = sys.argv[1:5]
    logging.basicConfig(level=logging.WARNING)
    logging.getLogger("vorn_memory.memory_maintenance.runtime").setLevel(logging.INFO)
    config = public_config(url, history, collection=collection)
    scanning = threading.Event()

    class LongPass:
        # The store's real scanner and lease; after its first page the scan goes on slowly
        # ("pages": a page every 0.2 s, each a safe point) or never answers ("stuck").
        def __init__(self, inner):
            self._inner, self._first = inner, None

        def __getattr__(self, name):
            return getattr(self._inner, name)

        async def _long(self, method, kw):
            if kw["page"] == 1:
                self._first = await getattr(self._inner, method)(**kw)
                return self._first
            scanning.set()
            await asyncio.sleep(0.2 if mode == "pages" else 3600)
            return self._first

        async def scan_page(self, **kw):
            return await self._long("scan_page", kw)

        async def scan_retention_page(self, **kw):
            return await self._long("scan_retention_page", kw)

    # A pass that pages stops at its next page, long before the stop would give up on it; a
    # stuck one, once cancelled, has room to give the lease back on a busy machine.
    from vorn_memory.memory_maintenance import scheduler as sched
    if mode == "pages":
        sched._SCHEDULER_STOP_WAIT_SEC = 60.0
    else:
        sched._SCHEDULER_EXIT_WAIT_SEC = 30.0
    real = runtime._require_memory_maintenance_store_scanner
    runtime._require_memory_maintenance_store_scanner = lambda c: LongPass(real(c))

    async def write():
        writer = MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
            retention_enabled=False, dedupe_enabled=False))
        await writer.add("u1", "a1", user_turns("I like tea"))
        await writer.aclose()

    asyncio.run(write())
    due = datetime.now().astimezone() - timedelta(minutes=2)
    days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
    manager = MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=True, retention_days=30, dedupe_enabled=False,
        cron_day=days[due.weekday()], cron_hour=due.hour, cron_minute=due.minute))
    assert scanning.wait(60), "the pass never reached its scan"
    es = Elasticsearch(url)
    lock_index = collection + "-vorn-memory-maintenance-lock"
    print("held", es.get(index=lock_index, id="memory-maintenance-lease")["_source"]["expires_at"],
          flush=True)

    stops = [entry.scheduler._stop_event for entry in list(sched._SCHEDULERS.values())]

    async def shutdown():
        # The loop goes on while aclose waits: a heartbeat counts its turns once the pass has been
        # told to stop (a loop blocked by the wait has none until aclose is over).
        beats = 0
        async def heartbeat():
            nonlocal beats
            while True:
                await asyncio.sleep(0 if beats == 0 else 0.05)
                if any(stop.is_set() for stop in stops):
                    beats += 1
        beat = asyncio.create_task(heartbeat())
        started = time.monotonic()
        await manager.aclose()
        took = time.monotonic() - started
        beat.cancel()
        return took, beats

    took, beats = asyncio.run(shutdown())
    print("closed", took, beats, flush=True)
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(30)
    """
)


@pytest.mark.serial
@pytest.mark.parametrize("mode", ["pages", "stuck"])
def test_aclose_stops_the_pass_and_gives_the_lease_back_before_sigterm(es_url, tmp_path, mode):
    import signal

    from integration_support import es_client
    from services_fixtures import unique_name
    from vorn_memory.memory_maintenance import scheduler

    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    collection = unique_name("graceful")
    env = dict(os.environ, MEM0_TELEMETRY="False",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    es = es_client(es_url)
    try:
        proc = subprocess.run(
            [sys.executable, "-c", GRACEFUL_STOP, es_url, collection,
             str(tmp_path / "history.db"), mode],
            capture_output=True, text=True, timeout=120, env=env)
        assert proc.returncode == -signal.SIGTERM, proc.stdout + proc.stderr[-3000:]
        lines = proc.stdout.splitlines()
        assert lines[0].startswith("held "), proc.stdout + proc.stderr[-3000:]
        _, took, beats = lines[1].split()
        if mode == "pages":
            # The pass stopped at its next page: the stop never gave up on it.
            assert "memory_maintenance_run_stopping" in proc.stderr
            assert "memory_maintenance_run_cancelled" not in proc.stderr, proc.stderr[-3000:]
        else:
            # No safe point comes: the pass is cancelled once the stop has waited for one, and
            # the stop is over within its bound, never the scan's hour.
            assert "memory_maintenance_run_cancelled" in proc.stderr
            bound = scheduler._SCHEDULER_STOP_WAIT_SEC + 30.0
            assert scheduler._SCHEDULER_STOP_WAIT_SEC <= float(took) < bound
        assert int(beats) >= 1  # the loop was never blocked meanwhile
        lock_index = collection + "-vorn-memory-maintenance-lock"
        es.indices.refresh(index=lock_index)
        assert not es.exists(index=lock_index, id="memory-maintenance-lease"), es.get(
            index=lock_index, id="memory-maintenance-lease")["_source"]
        assert "Traceback" not in proc.stderr, proc.stderr[-3000:]
    finally:
        es.options(ignore_status=404).indices.delete(
            index=",".join(f"{collection}{suffix}" for suffix in (
                "", "_entities", "-vorn-memory-maintenance-lock",
                "-vorn-memory-maintenance-retry")))
