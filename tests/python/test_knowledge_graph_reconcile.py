"""The reconciling pass of a maintenance job run by hand, on the real services: the graph and the
entity index are brought in step with the store, by id, once; another collection's graph is left
as it is."""

from __future__ import annotations

import ast
import asyncio
import logging
import re
import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from integration_support import (es_client, extract_graph, graph_section, graph_state,
                                 public_config, remove_graph, user_turns)
from services_fixtures import unique_name
from test_knowledge_graph_kill import linked_ids
from vorn_memory import MemoryManager
from vorn_memory.builder import build_from_env
from vorn_memory.memory_maintenance import MemoryMaintenanceJob
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store.factory import (
    build_memory_maintenance_store_scanner_from_manager_config)

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
RUNTIME_LOG = "vorn_memory.memory_maintenance.runtime"


async def run_by_hand(config, caplog):
    """One pass run by hand as the maintenance guide shows; what the pass logged it mended."""
    scanner = build_memory_maintenance_store_scanner_from_manager_config(config)
    caplog.clear()
    try:
        with caplog.at_level(logging.INFO, logger=RUNTIME_LOG):
            result = await MemoryMaintenanceJob(
                memory_client=build_from_env(config=config), scanner=scanner,
                config=config).run(lookback_days=8)
    finally:
        await scanner.close()
    assert not result.has_failures
    said = {}
    for record in caplog.records:
        text = record.getMessage()
        for key in ("removed_facts_of", "rewritten", "failed", "unlinked"):
            if match := re.search(rf"\b{key}=(\[[^\]]*\])", text):
                said[key] = set(ast.literal_eval(match.group(1)))
    assert set(said) == {"removed_facts_of", "rewritten", "failed", "unlinked"}, caplog.text
    return said


def owning(nodes):
    return {o.split(":", 1)[1] for owners in nodes.values() for o in owners}


async def owner_ledgers(neo4j_auth, memory_id):
    """The records the graph's owner ledgers of the memory list (one list per ledger)."""
    uri, (user, password) = neo4j_auth
    store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
    try:
        rows = await store.query("MATCH (o:GraphOwner) WHERE o.source_id ENDS WITH $id "
                                 "RETURN coalesce(o.records, []) AS records", {"id": memory_id})
    finally:
        await store.close()
    return [r["records"] for r in rows]


@pytest.mark.asyncio
async def test_a_pass_by_hand_mends_the_graph_and_the_entity_index_once(
        es_url, neo4j_auth, tmp_path, caplog):
    owner = f"ivan-{uuid.uuid4().hex[:8]}"
    graph = graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph))
    mine, other = unique_name("mended"), unique_name("beside")
    config = public_config(str(es_url), str(tmp_path / "a.db"), collection=mine,
                           knowledge_graph=graph)
    beside = public_config(str(es_url), str(tmp_path / "b.db"), collection=other,
                           knowledge_graph=graph)
    # The same collection written by a manager without the graph: a memory with no graph step.
    no_graph = public_config(str(es_url), str(tmp_path / "a.db"), collection=mine)
    es = es_client(es_url)
    managers = [MemoryManager(config=c, maintenance_settings=NO_MAINTENANCE)
                for c in (config, beside, no_graph)]
    manager, other_manager, graphless = managers
    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        (weather,) = await manager.add(owner, "agent", user_turns("the weather is mild today"))
        (globex,) = await other_manager.add(owner, "agent", user_turns("Ivan works at Globex"))
        (berlin,) = await graphless.add(owner, "agent", user_turns("Ivan lives in Berlin"))
        # Deleted behind the library's back: its facts and entity links stay behind.
        es.delete(index=mine, id=acme.id, refresh=True)
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert acme.id in owning(nodes) and berlin.id not in owning(nodes)
        assert acme.id in linked_ids(es, mine)

        said = await run_by_hand(config, caplog)
        assert said == {"removed_facts_of": {acme.id}, "rewritten": {berlin.id, weather.id},
                        "failed": set(), "unlinked": {acme.id}}
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert owning(nodes) == {berlin.id, globex.id}
        assert edges == {("ivan", "LIVES_IN", "berlin"), ("ivan", "WORKS_AT", "globex")}
        assert acme.id not in linked_ids(es, mine) and berlin.id in linked_ids(es, mine)

        # Nothing is left to mend: the text that yields no fact is not written again either.
        said = await run_by_hand(config, caplog)
        assert said == {"removed_facts_of": set(), "rewritten": set(), "failed": set(),
                        "unlinked": set()}
        assert await graph_state(neo4j_auth, owner) == (nodes, edges)

        # Its text changed: the memory is looked at again.
        await graphless.update(weather.id, new_content="the weather is cold today",
                               user_id=owner, agent_id="agent")
        said = await run_by_hand(config, caplog)
        assert said["rewritten"] == {weather.id}
        assert await owner_ledgers(neo4j_auth, weather.id) == [[]]  # marked, owning nothing
        # Gone behind the library's back: its mark goes with it.
        es.delete(index=mine, id=weather.id, refresh=True)
        said = await run_by_hand(config, caplog)
        assert not any(said.values())
        assert await owner_ledgers(neo4j_auth, weather.id) == []
    finally:
        for m in managers:
            await m.aclose()
        await asyncio.get_running_loop().run_in_executor(None, remove_graph, neo4j_auth, owner)
        es.options(ignore_status=404).indices.delete(
            index=f"{mine},{mine}_entities,{mine}-vorn-memory-maintenance-retry,"
                  f"{other},{other}_entities,{other}-vorn-memory-maintenance-retry")
