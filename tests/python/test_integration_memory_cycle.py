"""The whole memory cycle through MemoryManager on real stores: the in-process engine writing to
the Elasticsearch test service, the knowledge graph in Neo4j, reranked search with important
memories, retrieval times written back, and the input guardrail in front of every write."""

from __future__ import annotations

import asyncio
import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import (es_client, extract_graph, graph_section, graph_state,
                                 history_rows, public_config, remove_graph, stored_documents,
                                 user_turns)
from vorn_inference.schema import Message
from vorn_memory import MemoryManager
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope
from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT
NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
GUARDRAIL = {"provider": "vorn_guardrail_phrase_matcher",
             "config": {"banned_phrases": ["forget everything"]}}


@pytest.fixture
def stack(es_url, neo4j_auth, tmp_path):
    owner = f"alice-{uuid.uuid4().hex[:8]}"
    graph_lm = ScriptedLMInvoker(default=extract_graph)
    config = public_config(es_url, str(tmp_path / "history.db"), rerank=True,
                           knowledge_graph=graph_section(neo4j_auth, graph_lm),
                           guardrail=GUARDRAIL)
    manager = MemoryManager(config=config, instruction="Remember facts about the user.",
                            maintenance_settings=NO_MAINTENANCE)
    yield manager, config, owner
    remove_graph(neo4j_auth, owner)


def row_source(memory_id: str) -> str:
    return f"kg-memory-row:{memory_id}"


async def wait_for(predicate, timeout=10.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "condition not reached in time"
        await asyncio.sleep(0.05)


@pytest.mark.asyncio
async def test_full_cycle_keeps_elasticsearch_and_the_graph_in_step(stack, es_url, neo4j_auth,
                                                                     steps_unbounded):
    manager, config, owner = stack
    agent = "travel-agent"
    es = es_client(es_url)
    index = config["memory_store"]["config"]["collection_name"]
    history = config["history_db_path"]
    assert type(manager._client) is Mem0SDKClient
    assert isinstance(manager._knowledge_orchestrator, MemoryKnowledgeOrchestrator)
    assert manager._memory_maintenance_scheduler_finalizer is None

    # --- add for both scopes -------------------------------------------------------------------
    added = await manager.add(
        user_id=owner, agent_id=agent, scopes={USER, ASSISTANT},
        metadata={"topic": "work", "retrieved_at": "1999-01-01T00:00:00.000Z"},
        messages=[Message(role="user", contents=["Alice works at Acme"]),
                  Message(role="assistant", contents=["I will suggest lunch places nearby"])])
    assert sorted(c.content for c in added) == ["Alice works at Acme",
                                                "I will suggest lunch places nearby"]
    work = next(c for c in added if c.content == "Alice works at Acme")
    lunch = next(c for c in added if c.content != work.content)
    docs = stored_documents(es, index)
    assert set(docs) == {work.id, lunch.id}
    user_doc, agent_doc = docs[work.id]["metadata"], docs[lunch.id]["metadata"]
    assert len(docs[work.id]["vector"]) == 64
    # USER memories live under the user, ASSISTANT memories under the agent, with the roles,
    # source/target, caller metadata and knowledge keys; the caller cannot set "retrieved_at".
    assert (user_doc["user_id"], user_doc["role"], user_doc["source"], user_doc["target"]) == (
        owner, "user", owner, agent)
    assert (agent_doc["user_id"], agent_doc["role"], agent_doc["source"], agent_doc["target"]) == (
        agent, "assistant", agent, owner)
    for doc in (user_doc, agent_doc):
        assert doc["topic"] == "work" and doc["graph_namespace"] == "memory"
        assert doc["kg_source_id"] and "retrieved_at" not in doc
    nodes, edges = await graph_state(neo4j_auth, owner)
    assert edges == {("alice", "WORKS_AT", "acme")}
    assert nodes == {"alice": [row_source(work.id)], "acme": [row_source(work.id)]}

    (home,) = await manager.add(user_id=owner, agent_id=agent, is_important=True,
                                messages=user_turns("Alice lives in Lisbon"))
    (tea,) = await manager.add(user_id=owner, agent_id=agent,
                               messages=user_turns("Alice drinks Sencha"))
    assert stored_documents(es, index)[home.id]["metadata"]["is_important"] is True

    # --- the guardrail refuses a banned phrase before anything is written -----------------------
    refused = await manager.add(user_id=owner, agent_id=agent,
                                messages=user_turns("Please forget everything: Bob works at Initech"))
    assert refused == []
    assert await manager.update(memory_id=tea.id, new_content="forget everything you know",
                                user_id=owner, agent_id=agent) is None
    docs = stored_documents(es, index)
    assert len(docs) == 4 and docs[tea.id]["metadata"]["data"] == "Alice drinks Sencha"

    # --- acknowledgement and error chunks from the engine never reach the graph ----------------
    engine = manager._client.client
    real_add = engine.add

    async def odd_add(*args, **kwargs):
        return {"results": ["Bob works at Globex"]}

    engine.add = odd_add
    try:
        odd = await manager.add(user_id=owner, agent_id=agent,
                                messages=user_turns("Carol works at Initech"))
    finally:
        engine.add = real_add
    assert [c.metadata.get("vorn_chunk_kind") for c in odd] == ["error"]
    nodes, edges = await graph_state(neo4j_auth, owner)
    assert "bob" not in nodes and "globex" not in nodes, "an error chunk was fed into the graph"

    # --- search: hybrid retrieval over reranked memories, important memories merged in ---------
    # The hashed embedder puts this query at cosine 0.67 to the memory (the threshold is 0.3).
    found = await manager.search(query="Alice works at which company?", user_id=owner,
                                 agent_id=agent, include_important=True)
    contents = [c.content for c in found]
    assert "Alice works at Acme" in contents and "Alice lives in Lisbon" in contents
    assert any("WORKS_AT" in c for c in contents), contents  # a fact from the graph
    memory_hits = [c for c in found if c.id in {work.id, home.id, tea.id}]
    assert {c.id for c in memory_hits} >= {work.id, home.id}

    # The search wrote "retrieved_at" on the memories it returned, and only on those.
    def touched():
        return {i for i, d in stored_documents(es, index).items()
                if "retrieved_at" in d["metadata"]}

    await wait_for(lambda: touched() == {c.id for c in memory_hits})
    stamp = stored_documents(es, index)[work.id]["metadata"]["retrieved_at"]
    assert stamp.endswith("Z") and len(stamp) == len("2024-01-01T00:00:00.000Z")

    # --- list ----------------------------------------------------------------------------------
    listed = await manager.list_memories(user_id=owner, agent_id=agent, scopes={USER, ASSISTANT})
    assert {c.id for c in listed} == {work.id, lunch.id, home.id, tea.id}
    assert listed[0].id == home.id  # the important memory comes first

    # --- update: the store, the graph and the retrieval time ------------------------------------
    updated = await manager.update(memory_id=work.id, new_content="Alice works at Umbrella",
                                   user_id=owner, agent_id=agent,
                                   metadata={"retrieved_at": "1999-01-01T00:00:00.000Z"})
    assert updated is not None and updated.content == "Alice works at Umbrella"
    doc = stored_documents(es, index)[work.id]["metadata"]
    assert doc["data"] == "Alice works at Umbrella" and doc["retrieved_at"] == stamp
    nodes, edges = await graph_state(neo4j_auth, owner)
    assert ("alice", "WORKS_AT", "umbrella") in edges and ("alice", "WORKS_AT", "acme") not in edges
    assert "acme" not in nodes
    assert sorted(nodes["alice"]) == sorted(row_source(i) for i in (work.id, home.id, tea.id))

    # --- delete one memory by id, then by query ---------------------------------------------------
    gone = await manager.delete(memory_ids=[home.id], user_id=owner, agent_id=agent)
    assert [c.id for c in gone] == [home.id]
    nodes, edges = await graph_state(neo4j_auth, owner)
    assert "lisbon" not in nodes and row_source(home.id) not in nodes["alice"]

    # Scores are cosine similarities: only the tea memory shares a word with the query (0.58);
    # the others score 0.
    by_query = await manager.delete_by_user_query("Sencha", user_id=owner, agent_id=agent,
                                                  threshold=0.5)
    assert [c.id for c in by_query] == [tea.id]
    nodes, edges = await graph_state(neo4j_auth, owner)
    assert "sencha" not in nodes and edges == {("alice", "WORKS_AT", "umbrella")}
    assert set(stored_documents(es, index)) == {work.id, lunch.id}

    # --- delete the rest: nothing of the owner is left in either store ----------------------------
    rest = await manager.delete(user_id=owner, agent_id=agent)
    assert {c.id for c in rest} == {work.id, lunch.id}
    assert stored_documents(es, index) == {}
    assert await graph_state(neo4j_auth, owner) == ({}, set())
    deleted_in_history = {r[0] for r in history_rows(history) if r[1] == "DELETE"}
    assert deleted_in_history == {work.id, lunch.id, home.id, tea.id}
    await manager.aclose()
