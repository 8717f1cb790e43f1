"""Two managers on one user, in one process or in two, one adding while the other deletes by
query: afterwards no deleted memory owns anything in the graph, and every kept memory owns its
facts, also when every memory holds the same fact (one relationship, shared by all writers)."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import extract_graph, graph_section, owner_sources, public_config, remove_graph, user_turns
from services_fixtures import unique_name
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

ADDS = 24
TESTS = Path(__file__).resolve().parent

ADDER = r"""
import asyncio, json, sys
sys.path[:0] = sys.argv[1:3]
from doubles.lm import ScriptedLMInvoker
from integration_support import extract_graph, graph_section, public_config, user_turns
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

es_url, history, collection, uri, user, password, owner, count, text = sys.argv[3:12]

async def main():
    config = public_config(es_url, history, collection=collection, knowledge_graph=graph_section(
        (uri, (user, password)), ScriptedLMInvoker(default=extract_graph)))
    manager = MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))
    added = []
    for i in range(int(count)):
        added += [row.id for row in await manager.add(owner, "agent", user_turns(text.format(i=i)))]
    await manager.aclose()
    print(json.dumps(added))

asyncio.run(main())
"""


def manager_for(es_url, neo4j_auth, history, collection):
    config = public_config(es_url, str(history), collection=collection,
                           knowledge_graph=graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
    return MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))


async def graph_owners(neo4j_auth, owner):
    """Every owner source id on the user's nodes and relationships, by record."""
    uri, (user, password) = neo4j_auth
    store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
    try:
        nodes = await store.query(
            "MATCH (n) WHERE n.id STARTS WITH $p RETURN n.id AS id, n.kg_owners AS owners",
            {"p": f"memory:{owner}:"})
        rels = await store.query(
            "MATCH (a)-[r]->(b) WHERE a.id STARTS WITH $p RETURN a.id + '->' + b.id AS id, "
            "r.kg_owners AS owners", {"p": f"memory:{owner}:"})
    finally:
        await store.close()
    return {row["id"]: set(owner_sources(row["owners"])) for row in nodes + rels}


@pytest.fixture
def owner(neo4j_auth):
    name = f"ivan-{uuid.uuid4().hex[:8]}"
    yield name
    remove_graph(neo4j_auth, name)


# Each memory its own subject, or all of them the same fact: then every add and every delete
# writes the one relationship Ivan -[WORKS_AT]-> Acme.
TEXTS = {"own subjects": "Ivan{i} works at Acme", "one shared fact": "Ivan works at Acme, note {i}"}


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
@pytest.mark.parametrize("adder_in", ["this process", "another process"])
@pytest.mark.asyncio
async def test_adds_racing_deletes_by_query_leave_no_deleted_owner(es_url, neo4j_auth, tmp_path, owner,
                                                                   adder_in, text):
    collection = unique_name("race")
    deleter = manager_for(es_url, neo4j_auth, tmp_path / "deleter.db", collection)
    if adder_in == "this process":
        adder = manager_for(es_url, neo4j_auth, tmp_path / "adder.db", collection)

        async def add_all():
            added = []
            for i in range(ADDS):
                added += [r.id for r in await adder.add(owner, "agent", user_turns(text.format(i=i)))]
            await adder.aclose()
            return added

        adding = asyncio.create_task(add_all())
        still_adding = lambda: not adding.done()  # noqa: E731
    else:
        uri, (user, password) = neo4j_auth
        process = subprocess.Popen(
            [sys.executable, "-c", ADDER, str(TESTS.parent), str(TESTS), str(es_url),
             str(tmp_path / "adder.db"), collection, uri, user, password, owner, str(ADDS), text],
            stdout=subprocess.PIPE, env={**os.environ, "MEM0_TELEMETRY": "False"})
        still_adding = lambda: process.poll() is None  # noqa: E731

    deleted = []
    while still_adding():
        deleted += [r.id for r in await deleter.delete_by_user_query(
            "works at Acme", user_id=owner, agent_id="agent", top_k=3)]
        await asyncio.sleep(0.01)
    if adder_in == "this process":
        added = await adding
    else:
        out, _ = process.communicate(timeout=120)
        assert process.returncode == 0
        added = json.loads(out.decode().strip().splitlines()[-1])

    owners = await graph_owners(neo4j_auth, owner)
    await deleter.aclose()
    assert len(added) == ADDS and deleted and set(deleted) <= set(added)
    gone = {f"kg-memory-row:{i}" for i in deleted}
    assert {record: ids & gone for record, ids in owners.items() if ids & gone} == {}
    kept = {f"kg-memory-row:{i}" for i in set(added) - set(deleted)}
    assert kept <= set().union(*owners.values())
    if text == TEXTS["one shared fact"]:
        # The shared relationship is owned by exactly the kept memories, and gone with the last.
        shared = {record: ids for record, ids in owners.items() if "->" in record}
        assert shared == ({f"memory:{owner}:person:ivan->memory:{owner}:company:acme": kept} if kept else {})


ROWS = 100


@pytest.mark.asyncio
async def test_one_call_with_many_rows_naming_one_entity_loses_no_owner(es_url, neo4j_auth, tmp_path, owner,
                                                                         caplog, steps_unbounded):
    """One add of many rows that all name Acme, then one delete of them all: their graph writes
    meet on Acme's node, and not one of them is lost (nor left for a maintenance run)."""
    manager = manager_for(es_url, neo4j_auth, tmp_path / "history.db", unique_name("bulk"))
    # Distinct people (letters only, so the scripted model reads each as a name) at one company.
    people = ["P" + "".join("abcdefghij"[int(d)] for d in str(i)) for i in range(ROWS)]
    try:
        with caplog.at_level(logging.WARNING):
            rows = await manager.add(owner, "agent", user_turns(*[f"{p} works at Acme" for p in people]),
                                     infer=False)
            owners = await graph_owners(neo4j_auth, owner)
            assert len(rows) == ROWS
            acme = owners[f"memory:{owner}:company:acme"]
            assert acme == {f"kg-memory-row:{r.id}" for r in rows}
            assert sum("->" in record for record in owners) == ROWS

            assert len(await manager.delete(user_id=owner, agent_id="agent")) == ROWS
            assert await graph_owners(neo4j_auth, owner) == {}
        assert [r.getMessage() for r in caplog.records if r.name == "MemoryKnowledgeOrchestrator"] == []
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_concurrent_calls_naming_one_entity_are_contention_not_an_outage(
        es_url, neo4j_auth, tmp_path, owner, steps_unbounded):
    """Many adds at once, each of a few rows naming Acme, then one delete of them all: the lock
    waits on Acme's node are no outage, so no graph write is skipped and no delete left behind."""
    manager = manager_for(es_url, neo4j_auth, tmp_path / "history.db", unique_name("burst"))
    people = ["P" + "".join("abcdefghij"[int(d)] for d in str(i)) for i in range(ROWS)]
    calls, per_call = 25, ROWS // 25
    try:
        added = await asyncio.gather(*(
            manager.add(owner, "agent", user_turns(*[f"{p} works at Acme" for p in
                                                     people[i * per_call:(i + 1) * per_call]]),
                        infer=False)
            for i in range(calls)))
        rows = [r for batch in added for r in batch]
        assert len(rows) == ROWS
        owners = await graph_owners(neo4j_auth, owner)
        sources = {f"kg-memory-row:{r.id}" for r in rows}
        assert sources - owners[f"memory:{owner}:company:acme"] == set()
        assert sum("->" in record for record in owners) == ROWS

        assert len(await manager.delete(user_id=owner, agent_id="agent")) == ROWS
        assert await graph_owners(neo4j_auth, owner) == {}
        found = await manager.search("Where does Pa work? Acme", user_id=owner, agent_id="agent")
        assert [c.content for c in found if "WORKS_AT" in c.content] == []
    finally:
        await manager.aclose()
