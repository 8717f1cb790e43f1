"""One scheduled maintenance run end to end: a MemoryManager registers maintenance for its
configuration, the scheduler thread runs it at once (the configured minute is now), and the run
prunes expired memories through the Elasticsearch maintenance scanner under the lease, merges
near-duplicates, prunes the engine's SQLite history and keeps the Neo4j graph in step."""

from __future__ import annotations

import asyncio
import datetime as dt
import sqlite3
import threading
import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import (es_client, extract_graph, graph_section, graph_state,
                                 history_rows, public_config, remove_graph, stored_documents,
                                 user_turns)
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance import runtime, scheduler
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.sqlite_history import run_mem0_sqlite_history_retention

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
OLD = (dt.datetime.now(dt.UTC) - dt.timedelta(days=400)).isoformat()


def due_now(**overrides) -> MemoryMaintenanceSettings:
    now = dt.datetime.now().astimezone()
    return MemoryMaintenanceSettings(
        retention_enabled=True, retention_days=30, dedupe_enabled=True,
        similarity_threshold=0.85, cron_day=now.strftime("%a").lower(),
        cron_hour=now.hour, cron_minute=now.minute, **overrides)


@pytest.fixture
def recorded_runs(monkeypatch):
    """The real runners, with each run's result kept per scheduler key."""
    results: dict[str, list] = {}
    build = runtime._build_memory_maintenance_runner

    def recording_build(*, inputs, settings, scanner_builder):
        runner = build(inputs=inputs, settings=settings, scanner_builder=scanner_builder)

        async def run():
            result = await runner()
            results.setdefault(inputs.scheduler_key, []).append(result)
            return result

        return run

    monkeypatch.setattr(runtime, "_build_memory_maintenance_runner", recording_build)
    return results


@pytest.fixture
def owner(neo4j_auth):
    name = f"alice-{uuid.uuid4().hex[:8]}"
    yield name
    remove_graph(neo4j_auth, name)


def backdate(es, index, memory_id):
    es.update(index=index, id=memory_id,
              doc={"metadata": {"created_at": OLD, "updated_at": OLD}}, refresh=True)


@pytest.mark.asyncio
async def test_scheduled_run_prunes_merges_and_keeps_the_graph_in_step(
        es_url, neo4j_auth, tmp_path, owner, recorded_runs, steps_unbounded):
    history = str(tmp_path / "history.db")
    graph_lm = ScriptedLMInvoker(default=extract_graph)
    config = public_config(es_url, history, knowledge_graph=graph_section(neo4j_auth, graph_lm))
    index = config["memory_store"]["config"]["collection_name"]
    es = es_client(es_url)
    agent = "agent"

    # Memories written by a manager without maintenance.
    writer = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    assert writer._memory_maintenance_scheduler_finalizer is None
    (old,) = await writer.add(owner, agent, user_turns("Alice works at Acme"))
    (tea,) = await writer.add(owner, agent, user_turns("Alice drinks Sencha"))
    (tea_again,) = await writer.add(owner, agent, user_turns("Alice drinks Sencha tea"))
    (home,) = await writer.add(owner, agent, user_turns("Alice lives in Lisbon"))
    backdate(es, index, old.id)
    nodes, _ = await graph_state(neo4j_auth, owner)
    assert set(nodes) == {"alice", "acme", "sencha", "lisbon"}

    # A first history pass starts tracking the engine's rows; the old memory's rows are then
    # made to look as if they had been observed long ago.
    first = await run_mem0_sqlite_history_retention(writer._client, retention_days=30)
    assert first.deleted_history_rows == 0 and first.initialized_lifecycle
    with sqlite3.connect(history) as db:
        db.execute("UPDATE vorn_memory_history_lifecycle SET recorded_at = ? WHERE history_id IN "
                   "(SELECT id FROM history WHERE memory_id = ?)",
                   ("2000-01-01T00:00:00.000000Z", old.id))
    assert [r[0] for r in history_rows(history)].count(old.id) == 1
    await writer.aclose()

    # The manager with maintenance: both schedulers start and run right away.
    manager = MemoryManager(config=config, maintenance_settings=due_now())
    keys = runtime._resolve_memory_maintenance_runtime_support(config)
    vector_key, history_key = keys.vector_scheduler_key, keys.sqlite_history_scheduler_key
    assert history_key == f"sqlite-history:{tmp_path / 'history.db'}"
    assert set(scheduler._SCHEDULERS) >= {vector_key, history_key}
    threads = {k: scheduler._SCHEDULERS[k].scheduler._thread for k in (vector_key, history_key)}
    assert all(t.daemon and t.name.startswith("memory-maintenance-") for t in threads.values())

    deadline = asyncio.get_running_loop().time() + 60
    while set(recorded_runs) != {vector_key, history_key}:
        assert asyncio.get_running_loop().time() < deadline, recorded_runs
        await asyncio.sleep(0.1)

    (vector_run,) = recorded_runs[vector_key]
    assert vector_run.has_failures is False
    assert vector_run.retention.deleted_memories == 1
    assert vector_run.dedupe.merged_groups == 1
    (history_run,) = recorded_runs[history_key]
    assert history_run.has_failures is False and history_run.history_error is None
    assert history_run.history.deleted_history_rows == 1

    # Elasticsearch: the expired memory is gone, the duplicates are one memory.
    docs = stored_documents(es, index)
    assert old.id not in docs and home.id in docs
    survivors = {tea.id, tea_again.id} & set(docs)
    assert len(survivors) == 1 and len(docs) == 2
    (kept,) = survivors
    assert "Sencha" in docs[kept]["metadata"]["data"]
    # The lease went back: the lock document the store's lease takes is gone, and the week's
    # completion record beside it says what the pass covered.
    lease = runtime._require_memory_maintenance_store_scanner(
        keys.config_snapshot).create_maintenance_lease(vector_key)
    lock_index, lock_id = lease._lock_index, lease._resolve_lock_id()
    assert es.indices.exists(index=lock_index)
    assert not es.exists(index=lock_index, id=lock_id)
    policy = due_now()
    assert es.get(index=lock_index, id="memory-maintenance-completed")["_source"]["covered"] == {
        "retention_days": 30, "dedupe": [{
            "similarity_threshold": 0.85,
            "max_candidates_per_anchor": policy.max_candidates_per_anchor,
            "max_target_memories": policy.max_target_memories,
            "lookback_days": policy.lookback_days}]}

    # The graph follows: no trace of the expired or the merged-away memory.
    nodes, edges = await graph_state(neo4j_auth, owner)
    assert set(nodes) == {"alice", "sencha", "lisbon"}
    assert nodes["sencha"] == [f"kg-memory-row:{kept}"]
    assert edges == {("alice", "DRINKS", "sencha"), ("alice", "LIVES_IN", "lisbon")}

    # SQLite: the old memory's history rows are pruned; the run's own deletes are recorded.
    rows = history_rows(history)
    assert old.id not in {r[0] for r in rows if r[1] == "ADD"}
    assert ({tea.id, tea_again.id} - {kept}) <= {r[0] for r in rows if r[1] == "DELETE"}

    # aclose releases both schedulers, once; their threads end.
    await manager.aclose()
    assert not {vector_key, history_key} & set(scheduler._SCHEDULERS)
    for thread in threads.values():
        thread.join(5)
        assert not thread.is_alive()
    assert manager._memory_maintenance_scheduler_finalizer.alive is False
    await manager.aclose()
    assert runtime.release_memory_maintenance_scheduler((vector_key, history_key)) is False
    assert not any(t.name.startswith("memory-maintenance-") and t in threads.values()
                   for t in threading.enumerate())
