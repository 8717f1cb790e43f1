"""Two applications of one user share a fact through MemoryManager on the real stores: each
search serves the fact as its own memory wrote it, and once one application's memory is deleted
its text and id are served to nobody; a memory whose application changed takes all it wrote with
it. Two memory collections sharing the graph and the user never serve each other's facts."""

from __future__ import annotations

import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import extract_graph, graph_section, graph_state, public_config, remove_graph, user_turns
from services_fixtures import unique_name
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)


@pytest.fixture
def owner(neo4j_auth):
    name = f"alice-{uuid.uuid4().hex[:8]}"
    yield name
    remove_graph(neo4j_auth, name)


@pytest.fixture
def stack(es_url, neo4j_auth, tmp_path, owner):
    config = public_config(es_url, str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
    return MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE), owner


async def served(manager, owner, app):
    """The graph facts an application's search serves, with the memory each names."""
    chunks = await manager.search("Who does Ivan work for?", user_id=owner, agent_id="agent",
                                  metadata={"app_id": app} if app else None)
    return sorted((c.content, c.metadata.get("memory_id"), tuple(c.metadata.get("kg_facts") or ()))
                  for c in chunks if "WORKS_AT" in c.content)


@pytest.mark.asyncio
async def test_each_application_is_served_its_own_memory_of_a_shared_fact(stack):
    manager, owner = stack
    try:
        (m1,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"), metadata={"app_id": "app-1"})
        # The second memory holds a second fact, which travels with it on the shared relationship.
        (m2,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme and Ivan drinks Tea"),
                                  metadata={"app_id": "app-2"})
        fact, tea = "Ivan -[WORKS_AT]-> Acme", "Ivan -[DRINKS]-> Tea"
        mine = (fact, m1.id, (fact,))
        assert await served(manager, owner, "app-1") == [mine]
        assert await served(manager, owner, "app-2") == [(fact, m2.id, (fact, tea))]

        await manager.delete(memory_ids=[m2.id], user_id=owner, agent_id="agent", metadata={"app_id": "app-2"})
        assert await served(manager, owner, "app-2") == []
        assert await served(manager, owner, "app-1") == [mine]
        assert await served(manager, owner, "app-3") == []
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_a_memory_whose_application_changed_leaves_nothing_behind(stack, neo4j_auth):
    manager, owner = stack
    try:
        (row,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        await manager.update(row.id, new_content="Ivan works at Globex", metadata={"app_id": "x"},
                             user_id=owner, agent_id="agent")
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert edges == {("ivan", "WORKS_AT", "globex")} and "acme" not in nodes
        await manager.delete(memory_ids=[row.id], user_id=owner, agent_id="agent", metadata={"app_id": "x"})
        assert await graph_state(neo4j_auth, owner) == ({}, set())
    finally:
        await manager.aclose()


@pytest.mark.asyncio
@pytest.mark.parametrize("new_content", [None, "Ivan works at Acme", "Since May Ivan works at Acme"],
                         ids=["metadata-only", "same-text", "same-fact"])
async def test_a_memory_moved_to_another_application_leaves_the_fact_with_it(stack, new_content):
    manager, owner = stack
    try:
        (row,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"),
                                   metadata={"app_id": "app-1"})
        await manager.update(row.id, new_content=new_content, metadata={"app_id": "app-2"},
                             user_id=owner, agent_id="agent")
        fact = "Ivan -[WORKS_AT]-> Acme"
        assert [(c, m) for c, m, _ in await served(manager, owner, "app-2")] == [(fact, row.id)]
        assert await served(manager, owner, "app-1") == []
        await manager.delete(memory_ids=[row.id], user_id=owner, agent_id="agent",
                             metadata={"app_id": "app-2"})
        assert await served(manager, owner, "app-1") == []
        assert await served(manager, owner, "app-2") == []
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_a_fact_is_not_served_to_an_application_whose_memories_of_it_are_gone(stack):
    manager, owner = stack
    try:
        await manager.add(owner, "agent", user_turns("Ivan works at Acme"), infer=False)
        (gone,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"),
                                    metadata={"app_id": "app-1"}, infer=False)
        assert [m for _, m, _ in await served(manager, owner, "app-1")] == [gone.id]
        await manager.delete(memory_ids=[gone.id], user_id=owner, agent_id="agent")
        assert await served(manager, owner, "app-1") == []
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_collections_sharing_the_graph_and_the_user_never_serve_each_others_facts(
        es_url, neo4j_auth, tmp_path, owner):
    managers = [MemoryManager(config=public_config(
        es_url, str(tmp_path / f"history-{i}.db"), collection=unique_name(f"coll{i}"),
        knowledge_graph=graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph))),
        maintenance_settings=NO_MAINTENANCE) for i in (1, 2)]
    first, second = managers
    fact = "Ivan -[WORKS_AT]-> Acme"
    try:
        (m1,) = await first.add(owner, "agent", user_turns("Ivan works at Acme"))
        assert await served(second, owner, None) == []
        (m2,) = await second.add(owner, "agent", user_turns("Ivan works at Acme"))
        assert [m for _, m, _ in await served(first, owner, None)] == [m1.id]
        assert [m for _, m, _ in await served(second, owner, None)] == [m2.id]
        await first.delete(memory_ids=[m1.id], user_id=owner, agent_id="agent")
        assert await served(first, owner, None) == []
        assert await served(second, owner, None) == [(fact, m2.id, (fact,))]
        await second.delete(memory_ids=[m2.id], user_id=owner, agent_id="agent")
        assert await graph_state(neo4j_auth, owner) == ({}, set())
    finally:
        for manager in managers:
            await manager.aclose()
