"""A process killed at any point of a burst of adds, updates and deletes, or at a named step of one
write, leaves its graph steps recorded or findable: after one maintenance run the graph agrees
with the store."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from graph_kill_child import config_of, users_of
from integration_support import es_client, graph_state, remove_graph
from services_fixtures import unique_name
from test_knowledge_graph_recovery import NO_MAINTENANCE, run_maintenance
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance import runtime

HERE = Path(__file__).parent
RETRY = "-vorn-memory-maintenance-retry"
# Seconds after the child's first write at which it is killed: mid-extraction, mid-write, late;
# the last point counts writes, so a loaded machine still kills it in the thick of the burst.
LATE = "40 writes"
KILL_AFTER = [0.05, 0.2, 0.5, 1.0, 1.5, 2.5, 3.5, 4.5, LATE]
WRITES = 120


def start_child(es_url, neo4j_auth, collection, history, owner):
    uri, (user, password) = neo4j_auth
    env = {**os.environ, "MEM0_TELEMETRY": "False",
           "PYTHONPATH": os.pathsep.join([str(HERE), str(HERE.parent), os.environ.get("PYTHONPATH", "")])}
    return subprocess.Popen(
        [sys.executable, str(HERE / "graph_kill_child.py"), es_url, uri, user, password,
         collection, history, owner, str(WRITES)],
        stdout=subprocess.PIPE, stderr=open(f"{history}.err", "w"), text=True, env=env)


def kill_after_first_write(child, delay):
    if child.stdout.readline().strip() != "ready":
        child.wait(30)
        said = Path(child.args[7] + ".err").read_text()[-2000:]
        raise AssertionError(f"the child never wrote: {said}")
    if isinstance(delay, str):
        last = f"write {int(delay.split()[0])}"
        while (line := child.stdout.readline()) and line.strip() != last:
            pass
    else:
        time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    child.wait(30)


def stored_ids(es, collection):
    es.indices.refresh(index=collection)
    hits = es.search(index=collection, size=1000, query={"match_all": {}}, source=False)
    return {h["_id"] for h in hits["hits"]["hits"]}


def linked_ids(es, collection):
    index = f"{collection}_entities"
    if not es.indices.exists(index=index):
        return set()
    es.indices.refresh(index=index)
    hits = es.search(index=index, size=1000,
                     query={"exists": {"field": "metadata"}})["hits"]["hits"]
    return {m for h in hits for m in h["_source"]["metadata"].get("linked_memory_ids") or ()}


@pytest.mark.asyncio
async def test_after_a_kill_at_any_point_one_maintenance_run_mends_the_graph(
        es_url, neo4j_auth, tmp_path):
    es = es_client(es_url)
    runs = []
    for delay in KILL_AFTER:  # the children run side by side, each on its own collection
        collection, owner = unique_name("kill"), f"ivan-{uuid.uuid4().hex[:8]}"
        history = str(tmp_path / f"{collection}.db")
        runs.append((delay, collection, owner, history,
                     start_child(str(es_url), neo4j_auth, collection, history, owner)))
    try:
        loop = asyncio.get_running_loop()
        await asyncio.gather(*(loop.run_in_executor(None, kill_after_first_write, child, delay)
                               for delay, _, _, _, child in runs))
        report = {}
        for delay, collection, owner, history, _ in runs:
            # A run starts minutes after a death, past the node's refresh of what was written.
            es.options(ignore_status=404).indices.refresh(
                index=f"{collection},{collection}-vorn-memory-maintenance-retry")
            result = await run_maintenance(config_of(str(es_url), neo4j_auth, collection, history))
            assert result.has_failures is False, (delay, result)
            stored = stored_ids(es, collection)
            owning = set()
            for user in users_of(owner):
                nodes, _ = await graph_state(neo4j_auth, user)
                owning |= {o.split(":", 1)[1] for owners in nodes.values() for o in owners}
            report[delay] = {"stored": len(stored), "facts of deleted": owning - stored,
                             "stored without facts": stored - owning,
                             "links to deleted": linked_ids(es, collection) - stored}
        print("stored per kill point:", {delay: r["stored"] for delay, r in report.items()})
        assert all(r["stored"] for r in report.values()), report  # each child wrote
        # The late kills fall in the thick of a burst, not after a handful of writes.
        assert report[LATE]["stored"] >= 10, report
        assert all(not (r["facts of deleted"] or r["stored without facts"]
                        or r["links to deleted"]) for r in report.values()), report
    finally:
        for _, collection, owner, _, child in runs:
            if child.poll() is None:
                child.kill()
            for user in users_of(owner):
                await asyncio.get_running_loop().run_in_executor(None, remove_graph, neo4j_auth,
                                                                 user)
            es.options(ignore_status=404).indices.delete(
                index=f"{collection},{collection}_entities,"
                      f"{collection}-vorn-memory-maintenance-retry")


def killed_at(step, es_url, neo4j_auth, collection, history, owner):
    """The ids a child wrote before it was killed at `step` (see stateful_step_kill_child.py)."""
    uri, (user, password) = neo4j_auth
    env = {**os.environ, "MEM0_TELEMETRY": "False", "PYTHONPATH": os.pathsep.join(
        [str(HERE), str(HERE.parent), os.environ.get("PYTHONPATH", "")])}
    with open(f"{history}.err", "w") as errors:
        child = subprocess.run(
            [sys.executable, str(HERE / "stateful_step_kill_child.py"), es_url, uri, user,
             password, collection, history, owner, step],
            stdout=subprocess.PIPE, stderr=errors, text=True, env=env, timeout=120)
    assert child.returncode == -signal.SIGKILL, Path(f"{history}.err").read_text()[-2000:]
    return set(child.stdout.split())


# The step the child dies at -> the owner's facts once the run is over: an update killed after its
# memory is written and before its graph step (its memory still owns the old text's fact), an add
# killed after its store write and before its step is recorded.
AT_A_STEP = {
    "update": {("pia", "WORKS_AT", "globex")},
    "add": {("pia", "WORKS_AT", "acme"), ("lars", "WORKS_AT", "initech")},
}


@pytest.mark.asyncio
@pytest.mark.parametrize("step", sorted(AT_A_STEP))
async def test_a_run_right_after_a_death_at_a_step_mends_the_graph(es_url, neo4j_auth, tmp_path,
                                                                   step):
    collection, owner = unique_name("stepkill"), f"pia-{uuid.uuid4().hex[:8]}"
    history = str(tmp_path / f"{collection}.db")
    config = config_of(str(es_url), neo4j_auth, collection, history)
    es = es_client(str(es_url))
    # The node makes writes visible to searches on its own schedule; here never by itself, as for
    # a run that starts within the refresh interval of the dead writer's last write.
    maker = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    await maker.list_memories(user_id=owner, agent_id="agent")  # makes the memory index
    await maker.aclose()
    scanner = runtime._require_memory_maintenance_store_scanner(
        runtime._resolve_memory_maintenance_runtime_support(config).config_snapshot)
    scanner._ensure_maintenance_retry_index()
    await scanner.close()
    es.indices.put_settings(index=f"{collection},{collection}{RETRY}",
                            settings={"refresh_interval": "-1"})
    try:
        written = killed_at(step, str(es_url), neo4j_auth, collection, history, owner)
        assert len(written) == (1 if step == "update" else 2), written
        result = await run_maintenance(config)
        assert result.has_failures is False, result
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert edges == AT_A_STEP[step]
        assert {o.split(":", 1)[1] for found in nodes.values() for o in found} == written
    finally:
        await asyncio.get_running_loop().run_in_executor(None, remove_graph, neo4j_auth, owner)
        es.options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities,{collection}{RETRY}")
