"""Several worker processes of one store, each a MemoryManager with its own maintenance policy on
the same schedule: the week's pass applies every worker's policy, a worker runs what the recorded
pass left of its own, and a pass whose deletes failed is not taken for the week's pass."""

from __future__ import annotations

import datetime as dt
import json
import os
import subprocess
import sys
import textwrap
import uuid

import pytest
import pytest_asyncio

from integration_support import es_client, public_config, stored_documents, user_turns
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from maintenance_support import near_local_midnight

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
COMPLETION_ID = "memory-maintenance-completed"
DEDUPE = {"similarity_threshold": 0.9, "max_candidates_per_anchor": 10,
          "max_target_memories": 5000, "lookback_days": 7}

# One worker: a MemoryManager whose maintenance is due; it prints its first vector run's outcome.
WORKER = textwrap.dedent(
    """
    import asyncio, json, sys
    from integration_support import public_config
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance import runtime
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    es_url, history, index, policy = sys.argv[1:5]
    runs = []
    build = runtime._build_memory_maintenance_runner

    def recording_build(*, inputs, settings, scanner_builder):
        runner = build(inputs=inputs, settings=settings, scanner_builder=scanner_builder)

        async def run():
            result = await runner()
            if not inputs.sqlite_history_enabled:
                runs.append(result)
            return result

        return run

    runtime._build_memory_maintenance_runner = recording_build

    async def main():
        manager = MemoryManager(config=public_config(es_url, history, collection=index),
                                maintenance_settings=MemoryMaintenanceSettings(
                                    **json.loads(policy)))
        clock = asyncio.get_running_loop().time
        deadline = clock() + 60
        while not runs and clock() < deadline:
            await asyncio.sleep(0.1)
        await manager.aclose()
        r = runs[0]
        print(json.dumps({
            "has_failures": r.has_failures, "vector_error": r.vector_error,
            "retention_error": r.retention_error, "scanned": r.retention.scanned_memories,
            "deleted": r.retention.deleted_memories,
            "failed_deletes": r.retention.failed_delete_memories,
            "failed_ids": r.retention.failed_delete_memory_ids}))

    asyncio.run(main())
    """
)


@pytest.fixture
def due_policy():
    """Policies on one weekly minute that has just passed, taken once per test so that every
    worker's run belongs to the same week's pass."""
    due = dt.datetime.now().astimezone() - dt.timedelta(minutes=1)
    if near_local_midnight(1):
        pytest.skip("too close to local midnight for a due window")

    def policy_of(**policy) -> dict:
        return dict(policy, cron_day=due.strftime("%a").lower(), cron_hour=due.hour,
                    cron_minute=due.minute)

    return policy_of


def run_worker(es_url, tmp_path, index, policy) -> dict:
    env = dict(os.environ, MEM0_TELEMETRY="False",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    history = str(tmp_path / f"history-{uuid.uuid4().hex[:6]}.db")
    proc = subprocess.run([sys.executable, "-c", WORKER, es_url, history, index,
                           json.dumps(policy)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest_asyncio.fixture
async def store(es_url, tmp_path):
    """A memory index with a fresh memory and one that was last touched 400 days ago."""
    index = f"workers-{uuid.uuid4().hex[:10]}"
    config = public_config(es_url, str(tmp_path / "writer.db"), collection=index)
    writer = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    owner = f"alice-{uuid.uuid4().hex[:8]}"
    (old,) = await writer.add(owner, "agent", user_turns("Alice works at Acme"))
    (fresh,) = await writer.add(owner, "agent", user_turns("Alice lives in Lisbon"))
    await writer.aclose()
    es = es_client(es_url)
    stamp = (dt.datetime.now(dt.UTC) - dt.timedelta(days=400)).isoformat()
    es.update(index=index, id=old.id, refresh=True,
              doc={"metadata": {"created_at": stamp, "updated_at": stamp}})
    yield es, index, old.id, fresh.id
    for name in (index, f"{index}-vorn-memory-maintenance-lock"):
        es.indices.delete(index=name, ignore_unavailable=True)
    es.close()


def completion(es, index) -> dict:
    return es.get(index=f"{index}-vorn-memory-maintenance-lock", id=COMPLETION_ID)["_source"]


@pytest.mark.asyncio
@pytest.mark.parametrize("first, second, covered", [
    (dict(retention_enabled=True, retention_days=1000), dict(retention_enabled=True,
                                                             retention_days=30),
     {"retention_days": 30, "dedupe": []}),
    (dict(retention_enabled=False, dedupe_enabled=True, **DEDUPE),
     dict(retention_enabled=True, retention_days=30),
     {"retention_days": 30, "dedupe": [DEDUPE]}),
], ids=["longer-retention-first", "dedupe-only-first"])
async def test_a_second_worker_applies_what_the_first_workers_pass_left_of_its_policy(
        es_url, tmp_path, store, due_policy, first, second, covered):
    es, index, old, fresh = store
    ran = run_worker(es_url, tmp_path, index, due_policy(**first))
    assert ran["has_failures"] is False and ran["deleted"] == 0
    assert set(stored_documents(es, index)) == {old, fresh}

    # The second worker's 30 days are not covered by the recorded pass: it prunes the old memory.
    again = run_worker(es_url, tmp_path, index, due_policy(**second))
    assert again["has_failures"] is False and again["deleted"] == 1
    assert set(stored_documents(es, index)) == {fresh}
    record = completion(es, index)
    assert record["covered"] == covered

    # Now the recorded pass covers the second policy too: a third worker of it has nothing to do.
    done = run_worker(es_url, tmp_path, index, due_policy(**second))
    assert done["has_failures"] is False and done["scanned"] == 0
    assert completion(es, index)["completed_at"] == record["completed_at"]


@pytest.mark.asyncio
async def test_a_pass_whose_deletes_failed_is_not_the_weeks_pass(es_url, tmp_path, store,
                                                                 due_policy):
    es, index, old, fresh = store
    policy = due_policy(retention_enabled=True, retention_days=30)
    # Every delete of the store fails item by item while the index refuses writes.
    es.indices.put_settings(index=index, settings={"index.blocks.write": True})
    try:
        failed = run_worker(es_url, tmp_path, index, policy)
    finally:
        es.indices.put_settings(index=index, settings={"index.blocks.write": False})
    assert failed["failed_deletes"] == 1 and failed["deleted"] == 0
    assert failed["failed_ids"] == [old]
    assert failed["has_failures"] is True
    assert not es.exists(index=f"{index}-vorn-memory-maintenance-lock", id=COMPLETION_ID)
    assert set(stored_documents(es, index)) == {old, fresh}

    # The next worker of the week does the work and records it.
    ran = run_worker(es_url, tmp_path, index, policy)
    assert ran["has_failures"] is False and ran["deleted"] == 1
    assert set(stored_documents(es, index)) == {fresh}
    assert completion(es, index)["covered"] == {"retention_days": 30, "dedupe": []}
