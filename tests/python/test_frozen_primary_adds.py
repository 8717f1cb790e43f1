"""Adds meeting a data node that stops answering, on a real three-node cluster
(tests/services/up ... elasticsearch-cluster): writes queued on a frozen primary are applied once it
thaws, after the client gave up, and a read in between may go to a copy that has not seen them.
Each add answers stored or UNKNOWN, never "nothing stored", and one maintenance pass gives every
stored memory its ADD row.

Tests that use the cluster carry the `cluster` mark; scripts/test runs them in a lane of their own
(VORN_CLUSTER_LANE=1, where a missing cluster fails instead of skipping)."""

from __future__ import annotations

import asyncio
import os
import signal
import time
import uuid

import pytest
from elasticsearch import Elasticsearch
from integration_support import history_rows, public_config
from vorn_inference.schema import Message
from vorn_memory.enums import MemoryOperationType, MemoryScope

pytestmark = pytest.mark.cluster

ADDS = 16
FROZEN_SECONDS = 15


@pytest.fixture
def cluster():
    """(node urls, server pid files), in node order."""
    urls = os.environ.get("ELASTICSEARCH_CLUSTER_URLS")
    pid_files = os.environ.get("ELASTICSEARCH_CLUSTER_PID_FILES")
    if not urls or not pid_files:
        if os.environ.get("VORN_CLUSTER_LANE"):
            pytest.fail("the cluster lane runs without the cluster's settings")
        pytest.skip("needs tests/services/up <dir> elasticsearch-cluster")
    return urls.split(","), pid_files.split(",")


def primaries_by_node(es: Elasticsearch, index: str) -> dict[str, int]:
    shards = es.cat.shards(index=index, format="json")
    counts: dict[str, int] = {}
    for shard in shards:
        if shard["prirep"] == "p" and shard["state"] == "STARTED":
            counts[shard["node"]] = counts.get(shard["node"], 0) + 1
    return counts


def test_adds_meeting_a_frozen_primary_are_stored_or_unknown_never_nothing(
        cluster, tmp_path, monkeypatch):
    from test_stateful_memory import runner_of

    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance import runtime
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    urls, pid_files = cluster
    history = str(tmp_path / "history.db")
    index = f"frozen{uuid.uuid4().hex[:10]}"
    # The manager names the first node; it coordinates, and the node frozen is another one.
    config = public_config(urls[0], history, collection=index)
    manager = MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))
    es = Elasticsearch(urls[0], request_timeout=60)
    user = f"frozen{uuid.uuid4().hex[:6]}"
    texts = [f"I keep {n} books on shelf {n}." for n in range(ADDS)]

    async def adds_while_a_primary_is_frozen():
        await manager.list_memories(user_id=user, agent_id="a0")  # the engine and its index
        es.cluster.health(index=index, wait_for_status="green", timeout="60s")
        counts = primaries_by_node(es, index)
        # The other node holding the most primaries.
        names = [f"elasticsearch-cluster-{n}" for n in (2, 3)]
        frozen = max(names, key=lambda n: counts.get(n, 0))
        assert counts.get(frozen), counts
        with open(pid_files[int(frozen[-1]) - 1]) as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGSTOP)
        thawed = asyncio.get_running_loop().call_later(
            FROZEN_SECONDS, os.kill, pid, signal.SIGCONT)
        try:
            return await asyncio.gather(*(
                manager.add(user_id=user, agent_id="a0", infer=False, scopes={MemoryScope.USER},
                            messages=[Message(role="user", contents=[t])]) for t in texts))
        finally:
            thawed.cancel()
            os.kill(pid, signal.SIGCONT)
            await manager.aclose()

    try:
        answers = asyncio.run(adds_while_a_primary_is_frozen())
        es.cluster.health(index=index, wait_for_status="green", timeout="90s")
        # Writes the thawed node still held are applied by now; what they stored shows.
        deadline = time.monotonic() + 30
        while True:
            es.indices.refresh(index=index)
            stored = {h["_id"]: h["_source"]["metadata"]["data"] for h in es.search(
                index=index, query={"match_all": {}}, size=100)["hits"]["hits"]}
            if len(stored) == ADDS or time.monotonic() > deadline:
                break
            time.sleep(1)

        events = [[(c.content, c.metadata["event"]) for c in answer] for answer in answers]
        assert all(len(answer) == 1 for answer in answers), events
        reported = {answer[0].id: answer[0] for answer in answers}
        for memory_id, chunk in reported.items():
            assert chunk.metadata["event"] in ("ADD", MemoryOperationType.UNKNOWN), events
            if chunk.metadata["event"] == "ADD":
                assert stored.get(memory_id) == chunk.content, (memory_id, stored)
        # Nothing stored that no add reported.
        assert set(stored) <= set(reported), (stored, reported)

        monkeypatch.setattr(runtime, "_HISTORY_MEND_SETTLE_SECONDS", 0.0)
        result = asyncio.run(runner_of(config, MemoryMaintenanceSettings(
            retention_enabled=True, retention_days=30, dedupe_enabled=False))())
        assert not result.has_failures, result
        added_rows = [m for m, e, _ in history_rows(history) if e == "ADD"]
        assert sorted(added_rows) == sorted(stored), (added_rows, stored)
    finally:
        es.options(ignore_status=404).indices.delete(
            index=",".join(f"{index}{suffix}" for suffix in (
                "", "_entities", "-vorn-memory-maintenance-lock",
                "-vorn-memory-maintenance-retry")))
        es.close()
