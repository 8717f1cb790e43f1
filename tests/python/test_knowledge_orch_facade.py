"""MemoryManager with a knowledge graph: the orchestrator is built from the configuration and the
six operations route through it, against the real Neo4j."""

import asyncio
import uuid

import pytest

import vorn_memory.memory_manager as mm_module
from doubles import ScriptedLMInvoker
from knowledge_orch_support import InMemoryClient, graph_answer
from services_fixtures import neo4j_settings
from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_inference.schema import Message
from vorn_memory import MemoryManager
from vorn_memory.errors import Mem0UnavailableError
from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient

ALICE = graph_answer(("Alice", "Person", "WORKS_AT", "Acme", "Company"))


@pytest.fixture
def setup(monkeypatch, steps_unbounded):
    uri, (user, password) = neo4j_settings()
    owner = f"user-{uuid.uuid4().hex[:10]}"
    client = InMemoryClient()
    monkeypatch.setattr(mm_module, "build_from_env", lambda *args: client)
    invoker = ScriptedLMInvoker(default=ALICE)
    config = {"knowledge_graph": {
        "text_to_graph": {"lm_invoker": invoker},
        "graph_data_store": {"config": {"uri": uri, "user": user, "password": password}}}}
    yield config, client, invoker, owner

    async def remove():
        store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
        await store.query("MATCH (n) WHERE n.id STARTS WITH $p DETACH DELETE n", {"p": f"memory:{owner}:"})
        await store.close()

    asyncio.run(remove())


def test_the_orchestrator_is_built_only_for_a_knowledge_graph_section(setup):
    config, client, invoker, _ = setup
    manager = MemoryManager(config=config)
    orchestrator = manager._knowledge_orchestrator
    assert isinstance(orchestrator, MemoryKnowledgeOrchestrator)
    assert orchestrator._memory_client is client
    assert orchestrator._retrieval_reranking_search is manager._retrieval_reranking_search is None
    assert orchestrator._text_to_graph_extractor._transformer.lm_invoker is invoker
    assert isinstance(orchestrator._knowledge_client, GraphDataStoreKnowledgeClient)
    # No maintenance store in this configuration: a failed graph step is only logged.
    assert orchestrator._graph_retry_store is None
    assert MemoryManager(config={"knowledge_graph": {}, "memory_store": {}})._knowledge_orchestrator is None
    with pytest.raises(ValueError, match="requires one LLM configuration"):
        MemoryManager(config={"knowledge_graph": {"graph_data_store": {}}})


@pytest.mark.asyncio
async def test_operations_route_through_the_orchestrator(setup):
    config, client, _, owner = setup
    manager = MemoryManager(config=config)
    recorded = []
    manager._retrieval_touch_batcher.enqueue = recorded.append

    (row,) = await manager.add(owner, "agent", [Message.user("Alice works at Acme")],
                               metadata={"retrieved_at": "x", "topic": "t"})
    sent = client.calls_to("add")[0]["metadata"]
    assert sent["topic"] == "t" and sent["graph_namespace"] == "memory" and "retrieved_at" not in sent

    results = await manager.search("How is Alice related to Acme?", user_id=owner, agent_id="agent")
    assert {c.content for c in results} == {"Alice works at Acme", "Alice -[WORKS_AT]-> Acme"}
    assert recorded == [[row.id]]  # the graph fact is not a stored memory

    listed = await manager.list_memories(user_id=owner)
    assert [c.id for c in listed] == [row.id]
    deleted = await manager.delete(user_id=owner, agent_id="agent")
    assert [c.id for c in deleted] == [row.id]
    assert await manager.search("How is Alice related to Acme?", user_id=owner, agent_id="agent") == []

    # On this route a provider failure of the memory client reaches the caller.
    client.fail["add"] = Mem0UnavailableError()
    with pytest.raises(Mem0UnavailableError):
        await manager.add(owner, "agent", [Message.user("again")])
    await manager.aclose()


@pytest.mark.asyncio
async def test_search_through_an_orchestrator_without_memory_ids(setup):
    config, *_ = setup
    manager = MemoryManager(config=config)
    recorded = []
    manager._retrieval_touch_batcher.enqueue = recorded.append
    found = [Chunk(id="m1", content="a", metadata={"role": "user"}), Chunk(id="f1", content="fact", metadata={})]

    class Plain:
        async def search(self, **kwargs):
            return found

    manager._knowledge_orchestrator = Plain()
    assert await manager.search("q") is found
    assert recorded == [["m1"]]

    class BadPair(Plain):
        async def search_with_memory_ids(self, **kwargs):
            return (found, [], [])

    manager._knowledge_orchestrator = BadPair()
    with pytest.raises(ValueError):
        await manager.search("q")
    await manager.aclose()
