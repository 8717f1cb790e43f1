"""A scheduled vector-store run against the Elasticsearch test service, through the real
maintenance store factory, scanner and lease."""

from __future__ import annotations

import datetime as dt

import pytest
from test_maint_store_support import UTC, iso, live_scanner, new_memory_index

from vorn_memory.memory_maintenance import runtime
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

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


def runner_for(config):
    support = runtime._resolve_memory_maintenance_runtime_support(config)
    key = support.vector_scheduler_key
    inputs = runtime._MemoryMaintenanceRunnerInputs(
        api_key=None, instruction=None, host=None, config=support.config_snapshot,
        scheduler_key=key, vector_scheduler_key=key)
    settings = MemoryMaintenanceSettings(retention_enabled=True, retention_days=30)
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
    assert not client.exists(index=lock_index, id=key)


async def test_run_skips_while_another_process_holds_the_lease(store, es_url):
    client, index, config = store
    key, runner = runner_for(config)
    other = live_scanner(es_url, index).create_maintenance_lease(key)
    assert await other.acquire() is True
    try:
        result = await runner()
    finally:
        await other.release()
    # Not a finished week: the holder may have died, so the scheduler tries again in the window.
    assert result.has_failures is True and result.vector_error == "lease_unavailable"
    assert result.retention.scanned_memories == 0
    assert client.count(index=index)["count"] == 4
    assert Client.closed == 1
