"""A graph fact is served only while the store vouches for one of its memories: when the store
cannot be read, the search answers from the memories alone and says so once."""

from __future__ import annotations

import asyncio
import logging
import uuid
from urllib.parse import urlparse

import pytest

from doubles.lm import ScriptedLMInvoker
from fault_proxy import Fault
from integration_support import (extract_graph, graph_section, graph_state, public_config,
                                 remove_graph, user_turns)
from knowledge_orch_support import BoltProxy
from services_fixtures import unique_name
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)

FAULTS = {"503": Fault.status(503), "connection reset": Fault.drop()}


@pytest.fixture
def owner(neo4j_auth):
    name = f"ivan-{uuid.uuid4().hex[:8]}"
    yield name
    remove_graph(neo4j_auth, name)


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
@pytest.mark.asyncio
async def test_a_deleted_memorys_fact_is_not_served_while_the_store_cannot_vouch_for_it(
        es_url, neo4j_auth, fault_proxy, tmp_path, owner, caplog, monkeypatch, fault):
    from vorn_memory.knowledge.stores import graph_data_store_knowledge_client as client_module

    monkeypatch.setattr(client_module, "_UNREACHABLE_BACKOFF_SECONDS", 1.0)
    uri, auth = neo4j_auth
    target = urlparse(uri)
    bolt = BoltProxy(target.hostname, target.port)
    collection = unique_name("closed")
    config = public_config(fault_proxy.url, str(tmp_path / "history.db"), collection=collection,
                           knowledge_graph=graph_section((f"bolt://127.0.0.1:{bolt.port}", auth),
                                                         ScriptedLMInvoker(default=extract_graph)))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)

    async def search():
        found = await manager.search("Where does Ivan work and live?", user_id=owner,
                                     agent_id="agent")
        return ({c.content for c in found if "-[" in c.content},
                {c.content for c in found if "-[" not in c.content})

    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"), infer=False)
        await manager.add(owner, "agent", user_turns("Ivan lives in Berlin"), infer=False)
        facts, _ = await search()
        assert facts == {"Ivan -[WORKS_AT]-> Acme", "Ivan -[LIVES_IN]-> Berlin"}

        bolt.close()  # the graph refuses: the removal waits in the queue, the delete is done
        assert [c.id for c in await manager.delete(
            memory_ids=[acme.id], user_id=owner, agent_id="agent")] == [acme.id]
        bolt.reopen()
        await asyncio.sleep(1.5)  # past the back-off: the next search reaches the graph
        _, edges = await graph_state(neo4j_auth, owner)
        assert ("ivan", "WORKS_AT", "acme") in edges  # the graph still holds the deleted fact

        # The reads of memories by id fail: nobody can vouch for any owner.
        fault_proxy.inject(None, rf"^/{collection}/_mget", fault)
        with caplog.at_level(logging.WARNING):
            facts, _ = await search()  # answers, without raising
        assert facts == set()  # neither the deleted memory's fact nor one nobody could vouch for
        said = [r for r in caplog.records if "knowledge_owner_reread_failed" in r.getMessage()]
        assert len(said) == 1 and said[0].levelno == logging.WARNING
        assert "Berlin" not in said[0].getMessage() and "Acme" not in said[0].getMessage()

        fault_proxy.clear()  # the store answers again: the live memory's fact is back
        facts, _ = await search()
        assert facts == {"Ivan -[LIVES_IN]-> Berlin"}
    finally:
        fault_proxy.clear()
        await manager.aclose()
        bolt.close()
