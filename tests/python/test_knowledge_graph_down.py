"""With the graph unreachable (a closed proxy in front of the test Neo4j, or one that accepts and
never answers), a memory call writes the memory and says so once; after that failure the graph is
skipped for a back-off period, its steps kept for the next maintenance run, and then probed."""

import asyncio
import logging
import time
import uuid
from urllib.parse import urlparse

import pytest

from knowledge_orch_support import BoltProxy, InMemoryClient, graph_answer, scripted_extractor
from services_fixtures import neo4j_settings
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_memory.knowledge.builders import build_default_knowledge_client
from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator
from vorn_memory.knowledge.stores import graph_data_store_knowledge_client as client_module

ALICE = graph_answer(("Alice", "Person", "WORKS_AT", "Acme", "Company"))
MESSAGE = [{"role": "user", "content": "Alice works at Acme"}]


class RetryStore:
    def __init__(self) -> None:
        self.kept: list[str] = []

    async def persist_maintenance_mutation_failures(self, result):
        self.kept += [row.id for row in result.failed_updated_memories + result.failed_deleted_memories]


def down_graph(monkeypatch):
    uri, (user, password) = neo4j_settings()
    target = urlparse(uri)
    proxy = BoltProxy(target.hostname, target.port)
    for name, value in (("NEO4J_URI", f"bolt://127.0.0.1:{proxy.port}"), ("NEO4J_USER", user),
                        ("NEO4J_PASSWORD", password)):
        monkeypatch.setenv(name, value)
    return proxy, (uri, user, password)


def remove(settings, owner):
    uri, user, password = settings

    async def run():
        store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
        rows = await store.query("MATCH (n) WHERE n.kg_user_id = $u DETACH DELETE n RETURN count(*) AS n",
                                 {"u": owner})
        await store.close()
        return rows

    return asyncio.run(run())


def warnings_of(caplog):
    """The library's warnings (the driver's own logging is not ours)."""
    return [r.name for r in caplog.records if r.levelno >= logging.WARNING and not r.name.startswith("neo4j")]


@pytest.mark.serial  # bounds its elapsed time
def test_an_unreachable_graph_costs_seconds_and_keeps_the_memory(monkeypatch, caplog):
    proxy, settings = down_graph(monkeypatch)
    knowledge = build_default_knowledge_client(None)
    client = InMemoryClient()
    o = MemoryKnowledgeOrchestrator(memory_client=client, text_to_graph_extractor=scripted_extractor(ALICE)[0],
                                    knowledge_client=knowledge)
    owner = f"u-{uuid.uuid4().hex[:8]}"

    async def scenario():
        await o.add(owner, "agent", messages=MESSAGE)  # the graph is up: written
        proxy.close()
        started = time.monotonic()
        with caplog.at_level(logging.WARNING):
            caplog.clear()
            rows = await o.add(owner, "agent", messages=MESSAGE)
            await o.search("Alice", user_id=owner, agent_id="agent")
        elapsed = time.monotonic() - started
        await knowledge._cleanup_runtime_resources()
        return rows, elapsed

    rows, elapsed = asyncio.run(scenario())
    assert len(rows) == 1 and rows[0].id in client.rows  # the memory is stored
    # An add and a search, a few seconds in all (more on a busy machine); with the driver's own
    # retries (30 s) the add alone would take half a minute.
    assert elapsed < 20, elapsed
    # One warning, from the failure that found the outage; the search then skipped the graph.
    assert warnings_of(caplog) == ["MemoryKnowledgeOrchestrator"]
    assert not [r for r in caplog.records if "will be retried" in r.getMessage()]
    remove(settings, owner)


@pytest.mark.serial
@pytest.mark.parametrize("outage", ["refused", "silent"])
def test_after_a_failure_the_graph_is_skipped_for_a_while_then_probed(monkeypatch, caplog, outage):
    # Longer than the calls made during it take on a loaded machine; ended below by hand.
    monkeypatch.setattr(client_module, "_UNREACHABLE_BACKOFF_SECONDS", 60.0)
    proxy, settings = down_graph(monkeypatch)
    knowledge = build_default_knowledge_client(None)
    client, retries = InMemoryClient(), RetryStore()
    o = MemoryKnowledgeOrchestrator(memory_client=client, text_to_graph_extractor=scripted_extractor(ALICE)[0],
                                    knowledge_client=knowledge, graph_retry_store=retries)
    owner = f"u-{uuid.uuid4().hex[:8]}"

    async def timed(call):
        started = time.monotonic()
        result = await call
        return result, time.monotonic() - started

    async def scenario():
        await o.add(owner, "agent", messages=MESSAGE)
        proxy.close()
        if outage == "silent":
            # Connections are accepted again, and nothing ever comes back on them.
            proxy.delay = 3600.0
            proxy.reopen()
        with caplog.at_level(logging.WARNING):
            caplog.clear()
            (first,), first_time = await timed(o.add(owner, "agent", messages=MESSAGE))
            # Every graph query the calls after it would send.
            sent, query = [], knowledge._query_method

            async def counted(*args, **kwargs):
                sent.append(args[:1])
                return await query(*args, **kwargs)

            knowledge._query_method = counted
            skipped = [await timed(o.add(owner, "agent", messages=MESSAGE)) for _ in range(3)]
            searched = [await timed(o.search("Alice", user_id=owner, agent_id="agent")) for _ in range(3)]
            deleted, delete_time = await timed(o.delete(memory_ids=[first.id], user_id=owner, agent_id="agent"))
            knowledge._query_method = query
        during = warnings_of(caplog)
        proxy.close()
        proxy.delay = 0.0
        proxy.reopen()
        # The back-off is over (its end moved to now): the next call probes the graph.
        assert knowledge._graph_unreachable_until > time.monotonic()
        knowledge._graph_unreachable_until = 0.0
        (probe,), _ = await timed(o.add(owner, "agent", messages=MESSAGE))
        await knowledge._cleanup_runtime_resources()
        return first, first_time, skipped, searched, (deleted, delete_time), during, probe, sent

    first, first_time, skipped, searched, (deleted, delete_time), during, probe, sent = asyncio.run(
        scenario())
    # Every memory call wrote its memory, and those after the failure cost no graph time.
    assert all(len(rows) == 1 and rows[0].id in client.rows for rows, _ in skipped)
    assert [d.id for d in deleted] == [first.id] and first.id not in client.rows
    assert sent == []
    assert first_time < 15, first_time  # the failure that found the outage: seconds, not minutes
    # Each graph step is kept for the next maintenance run, as with any failed step.
    assert sorted(retries.kept[:4]) == sorted([first.id] + [rows[0].id for rows, _ in skipped])
    assert retries.kept[4:] == [first.id]  # the delete's clean-up
    # One warning for the period, and one for the delete whose graph step waits for the graph.
    assert during == ["MemoryKnowledgeOrchestrator"] * 2
    # The probe found the graph back: the memory written after the back-off owns its facts.
    owners = remove(settings, owner)
    assert owners and probe.id not in retries.kept
