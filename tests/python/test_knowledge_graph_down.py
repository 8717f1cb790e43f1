"""With the graph unreachable (a closed proxy in front of the test Neo4j), a memory call costs
seconds, writes the memory, and says so once."""

import asyncio
import logging
import time
import uuid
from urllib.parse import urlparse

from knowledge_orch_support import BoltProxy, InMemoryClient, graph_answer, scripted_extractor
from services_fixtures import neo4j_settings
from vorn_memory.knowledge.builders import build_default_knowledge_client
from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator

ALICE = graph_answer(("Alice", "Person", "WORKS_AT", "Acme", "Company"))


def test_an_unreachable_graph_costs_seconds_and_keeps_the_memory(monkeypatch, caplog):
    uri, (user, password) = neo4j_settings()
    target = urlparse(uri)
    proxy = BoltProxy(target.hostname, target.port)
    for name, value in (("NEO4J_URI", f"bolt://127.0.0.1:{proxy.port}"), ("NEO4J_USER", user),
                        ("NEO4J_PASSWORD", password)):
        monkeypatch.setenv(name, value)
    knowledge = build_default_knowledge_client(None)
    client = InMemoryClient()
    o = MemoryKnowledgeOrchestrator(memory_client=client, text_to_graph_extractor=scripted_extractor(ALICE)[0],
                                    knowledge_client=knowledge)
    owner = f"u-{uuid.uuid4().hex[:8]}"
    message = [{"role": "user", "content": "Alice works at Acme"}]

    async def scenario():
        await o.add(owner, "agent", messages=message)  # the graph is up: written
        proxy.close()
        started = time.monotonic()
        with caplog.at_level(logging.WARNING):
            caplog.clear()
            rows = await o.add(owner, "agent", messages=message)
            await o.search("Alice", user_id=owner, agent_id="agent")
        elapsed = time.monotonic() - started
        await knowledge._cleanup_runtime_resources()
        return rows, elapsed

    rows, elapsed = asyncio.run(scenario())
    assert len(rows) == 1 and rows[0].id in client.rows  # the memory is stored
    assert elapsed < 10, elapsed  # an add and a search, a few seconds at most in all
    # One warning per call, and no driver retry chatter.
    ours = [r.name for r in caplog.records if r.levelno == logging.WARNING]
    assert sorted(ours) == ["HybridMemoryRetriever", "MemoryKnowledgeOrchestrator"], ours
    assert not [r for r in caplog.records if "will be retried" in r.getMessage()]

    async def remove():
        from vorn_datastore.graph_data_store import Neo4jGraphDataStore
        store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
        await store.query("MATCH (n) WHERE n.kg_user_id = $u DETACH DELETE n", {"u": owner})
        await store.close()

    asyncio.run(remove())
