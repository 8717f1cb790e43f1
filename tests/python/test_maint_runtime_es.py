"""A scheduled vector-store run against the Elasticsearch test service, through the real
maintenance store factory, scanner and lease."""

from __future__ import annotations

import datetime as dt

import pytest
from test_maint_store_support import UTC, iso, live_scanner, new_memory_index

from vorn_memory.memory_maintenance import runtime
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from maintenance_support import near_local_midnight

pytestmark = pytest.mark.asyncio


class Client:
    closed = 0

    async def _cleanup_runtime_resources(self):
        Client.closed += 1


@pytest.fixture
def store(es_url, monkeypatch):
    old = iso(dt.datetime.now(UTC) - dt.timedelta(days=400))
    fresh = iso(dt.datetime.now(UTC))
    rows = {f"old{i}": {"role": "user", "source": "u", "target": "a", "data": f"old {i}",
                        "created_at": old, "updated_at": old} for i in range(3)}
    rows["fresh"] = {"role": "user", "source": "u", "target": "a", "data": "fresh",
                     "created_at": fresh, "updated_at": fresh}
    client, index = new_memory_index(es_url, rows)
    config = {"vector_store": {"provider": "elasticsearch",
                               "config": {"collection_name": index, "host": es_url}}}
    monkeypatch.setattr(runtime, "build_from_env", lambda *a: Client())
    Client.closed = 0
    return client, index, config


def due_settings():
    """Settings whose scheduled minute today has just passed: a run belongs to this week's pass."""
    due = dt.datetime.now().astimezone() - dt.timedelta(minutes=2)
    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
    settings = MemoryMaintenanceSettings(retention_enabled=True, retention_days=30,
                                         cron_day=days[due.weekday()], cron_hour=due.hour,
                                         cron_minute=due.minute)
    return settings, due.strftime("%Y-%m-%dT%H:%M")


def runner_for(config, settings=None):
    support = runtime._resolve_memory_maintenance_runtime_support(config)
    key = support.vector_scheduler_key
    inputs = runtime._MemoryMaintenanceRunnerInputs(
        api_key=None, instruction=None, host=None, config=support.config_snapshot,
        scheduler_key=key, vector_scheduler_key=key)
    settings = settings or MemoryMaintenanceSettings(retention_enabled=True, retention_days=30)
    return key, runtime._build_memory_maintenance_runner(
        inputs=inputs, settings=settings,
        scanner_builder=lambda: runtime._require_memory_maintenance_store_scanner(
            support.config_snapshot))


async def test_run_prunes_expired_memories_and_gives_the_lease_back(store, es_url):
    client, index, config = store
    key, runner = runner_for(config)
    assert key.startswith("memory-maintenance:") and len(key) == len("memory-maintenance:") + 64
    result = await runner()
    assert result.has_failures is False
    assert result.retention.deleted_memories == 3
    client.indices.refresh(index=index)
    assert [h["_id"] for h in client.search(index=index)["hits"]["hits"]] == ["fresh"]
    assert Client.closed == 1
    lock_index = index + "-vorn-memory-maintenance-lock"
    assert not client.exists(index=lock_index, id="memory-maintenance-lease")


def add_expired(client, index, memory_id):
    old = iso(dt.datetime.now(UTC) - dt.timedelta(days=400))
    client.index(index=index, id=memory_id, refresh=True, document={"metadata": {
        "role": "user", "source": "u", "target": "a", "data": memory_id, "created_at": old,
        "updated_at": old}})


async def test_the_weekly_pass_runs_once_per_store_however_many_workers(store, es_url):
    client, index, config = store
    settings, token = due_settings()
    key, worker_a = runner_for(config, settings)
    _, worker_b = runner_for(config, settings)
    holder = live_scanner(es_url, index).create_maintenance_lease(key)
    assert await holder.acquire() is True
    # While a worker that has not finished holds the lease, the others wait and retry, building
    # no memory client.
    waiting = await worker_a()
    assert waiting.has_failures is True and waiting.vector_error == "lease_unavailable"
    assert Client.closed == 0
    # The holder finishes the week's pass: a later try of the waiting worker has nothing to do.
    await holder.record_completion(token, covered={"retention_days": 30})
    assert await holder.completed_run_token() == token
    await holder.release()
    add_expired(client, index, "late")
    done = await worker_a()
    assert done.has_failures is False and done.vector_error is None
    assert done.retention.scanned_memories == 0
    assert client.count(index=index)["count"] == 5

    # A pass this worker finishes itself is recorded for the others too.
    await holder.acquire()
    await holder.record_completion("2001-01-01T00:00")  # an earlier week
    await holder.release()
    ran = await worker_b()
    assert ran.has_failures is False and ran.retention.deleted_memories == 4
    add_expired(client, index, "later")
    again = await worker_a()
    assert again.has_failures is False and again.retention.scanned_memories == 0
    assert client.exists(index=index, id="later")
    assert await holder.completed_pass() == {
        "run_token": token, "covered": {"retention_days": 30, "dedupe": []}}
