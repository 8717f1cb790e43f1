"""Graph steps that fail after their memory write are kept in the maintenance store's retry queue
and redone by the next maintenance run from the memory as it stands then."""

from __future__ import annotations

import asyncio
import logging
import uuid
from urllib.parse import urlparse

import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import (es_client, extract_graph, graph_section, graph_state,
                                 public_config, remove_graph, user_turns)
from knowledge_orch_support import (BoltProxy, InMemoryClient, RecordingKnowledgeClient,
                                    graph_answer, scripted_extractor)
from services_fixtures import unique_name
from vorn_memory import MemoryManager
from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator
from vorn_memory.memory_maintenance import runtime
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
ALICE = graph_answer(("Alice", "Person", "WORKS_AT", "Acme", "Company"))


class RetryStore:
    """Keeps what it is handed, or fails as told."""

    def __init__(self, fail_with: BaseException | None = None) -> None:
        self.kept: list[tuple[list, list]] = []
        self.fail_with = fail_with

    async def persist_maintenance_mutation_failures(self, result):
        if self.fail_with is not None:
            raise self.fail_with
        self.kept.append((result.failed_updated_memories, result.failed_deleted_memories))


def through_bolt_proxy(neo4j_auth):
    """A proxy in front of the test Neo4j, and the graph settings that reach Neo4j through it."""
    uri, auth = neo4j_auth
    target = urlparse(uri)
    proxy = BoltProxy(target.hostname, target.port)
    return proxy, (f"bolt://127.0.0.1:{proxy.port}", auth)


def orchestrator(store, graph_fails=True):
    client, knowledge = InMemoryClient(), RecordingKnowledgeClient()
    if graph_fails:
        knowledge.fail_with, knowledge.fail_times = ConnectionError("graph down"), 10**6
    return MemoryKnowledgeOrchestrator(
        memory_client=client, text_to_graph_extractor=scripted_extractor(ALICE)[0],
        knowledge_client=knowledge, graph_retry_store=store), client


def kept_view(store):
    """Each persist call as ([rewritten ids], [(removed id, content, metadata)])."""
    return [([r.id for r in rewrites], [(r.id, r.content, dict(r.metadata)) for r in removals])
            for rewrites, removals in store.kept]


@pytest.mark.asyncio
async def test_each_failed_graph_step_is_kept_for_the_next_run(caplog):
    store = RetryStore()
    o, client = orchestrator(store)
    with caplog.at_level(logging.WARNING):
        (added,) = await o.add("u1", "agent", messages=[{"role": "user", "content": "Alice works at Acme"}])
        updated = await o.update(added.id, new_content="Alice works at Acme Corp")
        (deleted,) = await o.delete(memory_ids=[added.id], user_id="u1", agent_id="agent")
    assert deleted.id == added.id and not client.rows  # every memory write happened
    stored = {k: v for k, v in deleted.metadata.items()}
    assert kept_view(store) == [
        ([added.id], []),  # the add's ingestion
        ([updated.id], []),  # the update's replacement
        ([], [(added.id, "", stored)]),  # the delete's clean-up: id and metadata, no text
    ]
    # Each step still says that it failed.
    messages = [r.getMessage() for r in caplog.records]
    assert sum("knowledge_ingestion_failed" in m for m in messages) == 1
    assert sum("Knowledge replace failed" in m for m in messages) == 1
    assert sum("Knowledge delete failed" in m for m in messages) == 1


@pytest.mark.asyncio
async def test_steps_that_succeed_keep_nothing_and_a_store_that_fails_is_one_warning(caplog):
    store = RetryStore()
    o, _ = orchestrator(store, graph_fails=False)
    (row,) = await o.add("u1", "agent", messages=[{"role": "user", "content": "Alice works at Acme"}])
    await o.delete(memory_ids=[row.id], user_id="u1", agent_id="agent")
    assert store.kept == []

    o, client = orchestrator(RetryStore(fail_with=ConnectionError("store down")))
    with caplog.at_level(logging.WARNING):
        rows = await o.add("u1", "agent", messages=[{"role": "user", "content": "Alice works at Acme"}])
    assert len(rows) == 1 and rows[0].id in client.rows
    (not_kept,) = [r.getMessage() for r in caplog.records if "retry_not_kept" in r.getMessage()]
    assert rows[0].id in not_kept and "ConnectionError" in not_kept
    assert "Alice" not in not_kept  # no memory text in the log


class RereadingStore(RetryStore):
    """Also reads memories again by id, answering from the memory client's rows as they are."""

    def __init__(self, client, fail_with=None):
        super().__init__()
        self.client, self.reread_error = client, fail_with

    def read_memories_by_id_sync(self, memory_ids):
        """As the Elasticsearch scanner answers: each id's row as it stands, None when gone."""
        if self.reread_error is not None:
            raise self.reread_error
        return [self.client.rows.get(memory_id) for memory_id in memory_ids]


class DeletedMeanwhile(InMemoryClient):
    """Another manager deletes every added memory right after it is written."""

    async def add(self, *args, **kwargs):
        rows = await super().add(*args, **kwargs)
        self.rows.clear()
        return rows


@pytest.mark.asyncio
async def test_a_graph_write_whose_memory_went_meanwhile_is_taken_back(caplog):
    message = [{"role": "user", "content": "Alice works at Acme"}]
    for client_cls, expected in ((InMemoryClient, ["upsert"]), (DeletedMeanwhile, ["upsert", "delete"])):
        client, knowledge = client_cls(), RecordingKnowledgeClient()
        o = MemoryKnowledgeOrchestrator(memory_client=client, knowledge_client=knowledge,
                                        text_to_graph_extractor=scripted_extractor(ALICE)[0],
                                        graph_retry_store=RereadingStore(client))
        (row,) = await o.add("u1", "agent", messages=message)
        assert [name for name, _ in knowledge.calls] == expected, client_cls
        assert all(value.source_id == f"kg-memory-row:{row.id}" for _, value in knowledge.calls)

    # A memory that cannot be read again is kept for the next run, which reads it then.
    client = InMemoryClient()
    store = RereadingStore(client, fail_with=ConnectionError("store down"))
    o = MemoryKnowledgeOrchestrator(memory_client=client, knowledge_client=RecordingKnowledgeClient(),
                                    text_to_graph_extractor=scripted_extractor(ALICE)[0],
                                    graph_retry_store=store)
    with caplog.at_level(logging.WARNING):
        (row,) = await o.add("u1", "agent", messages=message)
    assert kept_view(store) == [([row.id], [])]
    assert any("knowledge_memory_reread_failed" in r.getMessage() for r in caplog.records)


def test_a_store_that_cannot_read_memories_by_id_is_said_once(caplog):
    unavailable = "knowledge_memory_read_by_id_unavailable store_type=RetryStore"
    with caplog.at_level(logging.INFO):
        orchestrator(RetryStore())
        orchestrator(RereadingStore(InMemoryClient()))
        orchestrator(None)
    said = [r.getMessage() for r in caplog.records if "read_by_id_unavailable" in r.getMessage()]
    assert len(said) == 1 and said[0].startswith(unavailable)


@pytest.fixture
def owner(neo4j_auth):
    name = f"ivan-{uuid.uuid4().hex[:8]}"
    yield name
    remove_graph(neo4j_auth, name)


async def run_maintenance(config):
    """One maintenance run of the configuration, as its scheduler would start it."""
    support = runtime._resolve_memory_maintenance_runtime_support(config)
    key = support.vector_scheduler_key
    inputs = runtime._MemoryMaintenanceRunnerInputs(
        api_key=None, instruction=None, host=None, config=support.config_snapshot,
        scheduler_key=key, vector_scheduler_key=key)
    runner = runtime._build_memory_maintenance_runner(
        inputs=inputs, settings=NO_MAINTENANCE,
        scanner_builder=lambda: runtime._require_memory_maintenance_store_scanner(
            support.config_snapshot))
    return await runner()


def manager_through_bolt_proxy(es_url, neo4j_auth, tmp_path):
    """A manager whose Neo4j is reached through a proxy the test can close, with its retry queue's
    index and a client of the node."""
    proxy, proxied = through_bolt_proxy(neo4j_auth)
    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(proxied, ScriptedLMInvoker(default=extract_graph)))
    retry_index = config["memory_store"]["config"]["collection_name"] + "-vorn-memory-maintenance-retry"
    return proxy, config, retry_index, es_client(es_url), MemoryManager(config=config,
                                                                         maintenance_settings=NO_MAINTENANCE)


def queued(es, index):
    """The retry queue by memory id (an index not made yet is an empty queue)."""
    if not es.indices.exists(index=index):
        return {}
    es.indices.refresh(index=index)
    return {h["_source"]["memory_id"]: h["_source"]
            for h in es.search(index=index, query={"match_all": {}}, size=100)["hits"]["hits"]}


@pytest.mark.asyncio
async def test_neo4j_down_during_add_and_delete_then_one_run_mends_the_graph(
        es_url, neo4j_auth, tmp_path, owner):
    proxy, config, retry_index, es, manager = manager_through_bolt_proxy(es_url, neo4j_auth, tmp_path)
    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        nodes, _ = await graph_state(neo4j_auth, owner)
        assert nodes == {"ivan": [f"kg-memory-row:{acme.id}"], "acme": [f"kg-memory-row:{acme.id}"]}

        proxy.close()  # Neo4j goes down
        (lisbon,) = await manager.add(owner, "agent", user_turns("Olga lives in Lisbon"))
        deleted = await manager.delete(memory_ids=[acme.id], user_id=owner, agent_id="agent")
        assert [c.id for c in deleted] == [acme.id]
        nodes, _ = await graph_state(neo4j_auth, owner)
        assert set(nodes) == {"ivan", "acme"}  # the deleted memory still owns, the new one is missing
        queue = queued(es, retry_index)
        assert {k: v["action"] for k, v in queue.items()} == {lisbon.id: "replace", acme.id: "delete"}
        assert queue[acme.id]["content"] == ""

        proxy.reopen()  # Neo4j is back
        result = await run_maintenance(config)
        assert result.has_failures is False, result
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert edges == {("olga", "LIVES_IN", "lisbon")}
        assert nodes == {"olga": [f"kg-memory-row:{lisbon.id}"], "lisbon": [f"kg-memory-row:{lisbon.id}"]}
        assert queued(es, retry_index) == {}
    finally:
        await manager.aclose()
        proxy.close()


@pytest.mark.serial
@pytest.mark.asyncio
@pytest.mark.parametrize("first", ["add", "search", "delete"])
async def test_a_silent_graph_on_a_pooled_connection_costs_seconds_once(
        es_url, neo4j_auth, tmp_path, owner, first):
    """Connections opened while the graph answered, then nothing comes back on them: the first
    memory call that meets the silence gives up on the graph within seconds (not the driver's
    read timeout of minutes), the calls after it skip it, and the graph steps of the add and the
    delete wait in the retry queue for the next maintenance run."""
    proxy, proxied = through_bolt_proxy(neo4j_auth)
    config = public_config(str(es_url), str(tmp_path / "history.db"), knowledge_graph=graph_section(
        proxied, ScriptedLMInvoker(default=extract_graph)))
    retry_index = config["memory_store"]["config"]["collection_name"] + "-vorn-memory-maintenance-retry"
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    loop = asyncio.get_running_loop()

    async def timed(call):
        started = loop.time()
        result = await call
        return result, loop.time() - started

    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))  # the pool is warm
        await manager.add(owner, "agent", user_turns("Ivan drinks Tea"))
        await manager.search("Where does Ivan work?", user_id=owner, agent_id="agent")
        proxy.delay = 3600.0  # the pooled connections stay open; nothing answers on them
        calls = {
            "add": lambda: manager.add(owner, "agent", user_turns("Olga lives in Lisbon")),
            "search": lambda: manager.search("What does Ivan drink?", user_id=owner, agent_id="agent"),
            "delete": lambda: manager.delete(memory_ids=[acme.id], user_id=owner, agent_id="agent"),
        }
        order = [first] + [name for name in calls if name != first]
        results, times = {}, {}
        for name in order:
            results[name], times[name] = await timed(calls[name]())
            if name == first:
                proxy.traffic.clear()
        assert times[first] < 30, times  # the driver alone would wait about 120 s
        # Skipped for the back-off period after the first: nothing more reaches the graph.
        assert not proxy.traffic.is_set()
        (lisbon,) = results["add"]
        assert [c.id for c in results["delete"]] == [acme.id]
        assert [c for c in results["search"] if "Ivan drinks Tea" in c.content]  # memories still served
        assert {k: v["action"] for k, v in queued(es_client(es_url), retry_index).items()} == {
            lisbon.id: "replace", acme.id: "delete"}

        proxy.close()
        proxy.delay = 0.0
        proxy.reopen()  # the graph answers again: the next run writes what was skipped
        result = await run_maintenance(config)
        assert result.has_failures is False, result
        _, edges = await graph_state(neo4j_auth, owner)
        assert edges == {("ivan", "DRINKS", "tea"), ("olga", "LIVES_IN", "lisbon")}
    finally:
        proxy.close()
        proxy.delay = 0.0
        await manager.aclose()


async def give_up_once_the_graph_step_runs(proxy, operation):
    """Runs the operation and cancels it, as asyncio.wait_for does when its time is up, once its
    first graph query is on the way (held back by the slowed proxy). What the call still had to do
    goes on without the caller, so a listing may not show its outcome at once."""
    proxy.traffic.clear()
    proxy.delay = 0.3
    task = asyncio.ensure_future(operation)
    while not proxy.traffic.is_set():
        assert not task.done(), "the operation ended before its graph step"
        await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    proxy.delay = 0.0


async def settled_memories(manager, owner, count, deadline=20.0):
    """The owner's memories once there are `count`, or as they stand when the time is up."""
    loop = asyncio.get_running_loop()
    end = loop.time() + deadline
    while True:
        memories = await manager.list_memories(user_id=owner, agent_id="agent")
        if len(memories) == count or loop.time() > end:
            return memories
        await asyncio.sleep(0.1)


async def settled_graph(neo4j_auth, owner, expected, deadline=20.0):
    """The owner's graph once it matches, or as it stands when the time is up."""
    loop = asyncio.get_running_loop()
    end = loop.time() + deadline
    while True:
        state = await graph_state(neo4j_auth, owner)
        if state == expected or loop.time() > end:
            return state
        await asyncio.sleep(0.1)


@pytest.mark.asyncio
async def test_a_caller_that_gives_up_leaves_no_graph_behind_the_store(es_url, neo4j_auth, tmp_path, owner):
    proxy, proxied = through_bolt_proxy(neo4j_auth)
    config = public_config(str(es_url), str(tmp_path / "history.db"), knowledge_graph=graph_section(
        proxied, ScriptedLMInvoker(default=extract_graph)))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        # A delete cut short: the memory is gone, and so are its facts.
        await give_up_once_the_graph_step_runs(proxy, manager.delete(
            memory_ids=[acme.id], user_id=owner, agent_id="agent"))
        assert await settled_memories(manager, owner, 0) == []
        assert await settled_graph(neo4j_auth, owner, ({}, set())) == ({}, set())
        found = await manager.search("Where does Ivan work?", user_id=owner, agent_id="agent")
        assert not [c for c in found if "WORKS_AT" in c.content]

        # An add cut short: the memory is stored, and so are its facts.
        await give_up_once_the_graph_step_runs(proxy, manager.add(owner, "agent", user_turns("Olga lives in Lisbon")))
        (lisbon,) = await settled_memories(manager, owner, 1)
        owned = [f"kg-memory-row:{lisbon.id}"]
        expected = ({"olga": owned, "lisbon": owned}, {("olga", "LIVES_IN", "lisbon")})
        assert await settled_graph(neo4j_auth, owner, expected) == expected
    finally:
        proxy.delay = 0.0
        await manager.aclose()
        proxy.close()


class HeldFor(ScriptedLMInvoker):
    """The graph model, holding back its answers for texts that name `held` until told to go on."""

    def __init__(self, held: str) -> None:
        super().__init__(default=extract_graph)
        self.held, self.holding, self.go_on = held, asyncio.Event(), asyncio.Event()

    async def invoke(self, input=None, *args, **kwargs):  # noqa: A002
        if self.held in str(input):
            self.holding.set()
            await self.go_on.wait()
        return await super().invoke(input, *args, **kwargs)


# The first write's graph step (its extraction held back) lands after a second write changed the text.
OVERTAKEN = {
    "an add by an update": ("Acme", None, "Ivan works at Acme"),
    "an update by an update": ("Globex", "Ivan works at Acme", "Ivan works at Globex"),
}


@pytest.mark.parametrize("held, before, first", OVERTAKEN.values(), ids=OVERTAKEN.keys())
@pytest.mark.asyncio
async def test_a_graph_write_overtaken_by_an_update_leaves_only_the_memorys_current_facts(
        es_url, neo4j_auth, tmp_path, owner, held, before, first):
    model = HeldFor(held)
    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(neo4j_auth, model))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)

    async def stored():
        return [(r.id, r.content) for r in await manager.list_memories(user_id=owner, agent_id="agent")]

    try:
        if before is None:
            write = asyncio.ensure_future(manager.add(owner, "agent", user_turns(first)))
        else:
            (row,) = await manager.add(owner, "agent", user_turns(before))
            write = asyncio.ensure_future(manager.update(row.id, new_content=first, user_id=owner,
                                                         agent_id="agent"))
        await asyncio.wait_for(model.holding.wait(), 20)  # its memory is written, its graph step waits
        ((memory_id, text),) = await stored()
        assert text == first
        await manager.update(memory_id, new_content="Ivan works at Initech", user_id=owner, agent_id="agent")
        assert not write.done()
        model.go_on.set()
        await write
        assert await stored() == [(memory_id, "Ivan works at Initech")]
        owned = [f"kg-memory-row:{memory_id}"]
        assert await graph_state(neo4j_auth, owner) == (
            {"ivan": owned, "initech": owned}, {("ivan", "WORKS_AT", "initech")})
        found = await manager.search("Who does Ivan work for?", user_id=owner, agent_id="agent")
        assert [c.content for c in found if "WORKS_AT" in c.content] == ["Ivan -[WORKS_AT]-> Initech"]
    finally:
        model.go_on.set()
        await manager.aclose()


class HeldOnce(HeldFor):
    """Holds back only its first answer for a text naming `held` (the update's own graph step,
    of the same text, goes through)."""

    async def invoke(self, input=None, *args, **kwargs):  # noqa: A002
        if self.held in str(input) and not self.holding.is_set():
            self.holding.set()
            await self.go_on.wait()
        return await ScriptedLMInvoker.invoke(self, input, *args, **kwargs)


# An update that changes only metadata, landing while the add's graph step waits.
RETAGGED = {
    "a topic": ({"topic": "home"}, {"topic": "work"}),
    "an application": ({"app_id": "app-1"}, {"app_id": "app-2"}),
}


@pytest.mark.parametrize("before, after", RETAGGED.values(), ids=RETAGGED.keys())
@pytest.mark.asyncio
async def test_a_graph_write_overtaken_by_a_metadata_update_serves_the_new_metadata(
        es_url, neo4j_auth, tmp_path, owner, before, after):
    model = HeldOnce("Acme")
    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(neo4j_auth, model))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)

    async def served(metadata):
        found = await manager.search("Who does Ivan work for?", user_id=owner, agent_id="agent",
                                     metadata=metadata)
        return [c.content for c in found if "WORKS_AT" in c.content]

    try:
        write = asyncio.ensure_future(
            manager.add(owner, "agent", user_turns("Ivan works at Acme"), metadata=before))
        await asyncio.wait_for(model.holding.wait(), 20)
        (row,) = await manager.list_memories(user_id=owner, agent_id="agent")
        await manager.update(row.id, metadata=after, user_id=owner, agent_id="agent")
        model.go_on.set()
        await write
        assert await served(after) == ["Ivan -[WORKS_AT]-> Acme"]
        assert await served(before) == []
    finally:
        model.go_on.set()
        await manager.aclose()


@pytest.mark.asyncio
async def test_a_delete_while_neo4j_is_down_is_mended_once_it_is_back_without_maintenance(
        es_url, neo4j_auth, tmp_path, owner, monkeypatch, caplog):
    from vorn_memory.knowledge.stores import graph_data_store_knowledge_client as client_module

    monkeypatch.setattr(client_module, "_UNREACHABLE_BACKOFF_SECONDS", 1.0)
    proxy, proxied = through_bolt_proxy(neo4j_auth)
    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(proxied, ScriptedLMInvoker(default=extract_graph)))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)

    async def served():
        found = await manager.search("Who does Ivan work for?", user_id=owner, agent_id="agent")
        return [c.content for c in found if "WORKS_AT" in c.content]

    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        assert await served() == ["Ivan -[WORKS_AT]-> Acme"]
        proxy.close()  # Neo4j goes down
        await served()  # the outage is found, the back-off starts
        with caplog.at_level(logging.WARNING):
            await manager.delete(memory_ids=[acme.id], user_id=owner, agent_id="agent")
        assert [r for r in caplog.records if "Knowledge delete failed" in r.getMessage()
                and r.levelno == logging.WARNING]
        proxy.reopen()  # Neo4j is back
        await asyncio.sleep(1.5)
        assert await served() == []
        assert await graph_state(neo4j_auth, owner) == ({}, set())
    finally:
        await manager.aclose()
        proxy.close()


@pytest.mark.asyncio
async def test_a_fact_is_served_while_one_of_its_memories_is_left_and_never_after(
        es_url, neo4j_auth, tmp_path, owner):
    # The deletes' graph steps fail in one manager; another manager of the collection, which knows
    # nothing of them, searches the graph that still holds the fact.
    proxy, proxied = through_bolt_proxy(neo4j_auth)
    collection = unique_name("gone")

    def manager(graph):
        return MemoryManager(config=public_config(
            str(es_url), str(tmp_path / f"history-{graph[0][-5:]}.db"), collection=collection,
            knowledge_graph=graph_section(graph, ScriptedLMInvoker(default=extract_graph))),
            maintenance_settings=NO_MAINTENANCE)

    deleting, reading = manager(proxied), manager(neo4j_auth)

    async def served():
        found = await reading.search("Who does Ivan work for?", user_id=owner, agent_id="agent")
        return [c.content for c in found if "WORKS_AT" in c.content]

    try:
        rows = [row for _ in range(2) for row in await deleting.add(
            owner, "agent", user_turns("Ivan works at Acme"), infer=False)]
        assert await served() == ["Ivan -[WORKS_AT]-> Acme"]
        proxy.close()  # Neo4j is away for the deleting manager only
        await deleting.delete(memory_ids=[rows[0].id], user_id=owner, agent_id="agent")
        assert await served() == ["Ivan -[WORKS_AT]-> Acme"]
        await deleting.delete(memory_ids=[rows[1].id], user_id=owner, agent_id="agent")
        _, edges = await graph_state(neo4j_auth, owner)
        assert edges == {("ivan", "WORKS_AT", "acme")}  # the graph still holds it
        assert await served() == []
    finally:
        for m in (deleting, reading):
            await m.aclose()
        proxy.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("deletes", [3, 5])
async def test_several_deletes_while_neo4j_is_down_are_all_mended_when_it_is_back(
        es_url, neo4j_auth, tmp_path, owner, monkeypatch, deletes):
    """Several removals wait while the graph is away; the next search and add once it is back
    do each of them once (this took the process down with a segmentation fault)."""
    from vorn_memory.knowledge.stores import graph_data_store_knowledge_client as client_module

    monkeypatch.setattr(client_module, "_UNREACHABLE_BACKOFF_SECONDS", 1.0)
    proxy, proxied = through_bolt_proxy(neo4j_auth)
    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(proxied, ScriptedLMInvoker(default=extract_graph)))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    people = [f"Person{i}" for i in range(deletes)]
    try:
        rows = [row for name in people
                for row in await manager.add(owner, "agent", user_turns(f"{name} works at Acme"), infer=False)]
        _, edges = await graph_state(neo4j_auth, owner)
        assert edges == {(name.lower(), "WORKS_AT", "acme") for name in people}
        proxy.close()  # Neo4j goes down
        for row in rows:  # one delete call each, every graph step left undone
            assert [c.id for c in await manager.delete(
                memory_ids=[row.id], user_id=owner, agent_id="agent")] == [row.id]
        proxy.reopen()  # Neo4j is back
        await asyncio.sleep(1.5)  # past the back-off: the next graph call reaches it
        found = await manager.search("Who works at Acme?", user_id=owner, agent_id="agent")
        assert not [c for c in found if "WORKS_AT" in c.content]
        (olga,) = await manager.add(owner, "agent", user_turns("Olga lives in Lisbon"), infer=False)
        owned = [f"kg-memory-row:{olga.id}"]
        assert await settled_graph(neo4j_auth, owner, ({"olga": owned, "lisbon": owned},
                                                       {("olga", "LIVES_IN", "lisbon")})) == (
            {"olga": owned, "lisbon": owned}, {("olga", "LIVES_IN", "lisbon")})
    finally:
        await manager.aclose()
        proxy.close()


@pytest.mark.asyncio
async def test_steps_left_undone_by_a_process_are_mended_by_the_next_manager(
        es_url, neo4j_auth, tmp_path, owner, monkeypatch):
    """The graph steps of a manager that ends during an outage wait in the retry store; a new
    manager (a new process) redoes them at its first graph call, with no maintenance run."""
    from vorn_memory.knowledge.orchestration import orchestrator as orchestrator_module
    from vorn_memory.knowledge.stores import graph_data_store_knowledge_client as client_module

    monkeypatch.setattr(client_module, "_UNREACHABLE_BACKOFF_SECONDS", 60.0)
    # A step that takes its whole bound on a loaded machine reads as contention, after which the
    # queue rests; a short rest keeps the loop below about the queue, not about the clock.
    monkeypatch.setattr(orchestrator_module, "_GRAPH_QUEUE_REPLAY_BACKOFF_SECONDS", 1.0)
    proxy, proxied = through_bolt_proxy(neo4j_auth)
    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(proxied, ScriptedLMInvoker(default=extract_graph)))
    retry_index = config["memory_store"]["config"]["collection_name"] + "-vorn-memory-maintenance-retry"
    es = es_client(es_url)
    people = [f"Person{i}" for i in range(30)]
    first = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    try:
        rows = await first.add(owner, "agent", user_turns(*[f"{p} works at Acme" for p in people]), infer=False)
        assert len(rows) == len(people)
        proxy.close()  # Neo4j goes down, and stays away for the rest of this manager's life
        await first.delete(memory_ids=[r.id for r in rows], user_id=owner, agent_id="agent")
        (olga,) = await first.add(owner, "agent", user_turns("Olga lives in Lisbon"), infer=False)
    finally:
        await first.aclose()
    queue = queued(es, retry_index)
    assert {k: v["action"] for k, v in queue.items()} == {
        **{r.id: "delete" for r in rows}, olga.id: "replace"}
    _, edges = await graph_state(neo4j_auth, owner)
    assert len(edges) == len(people)  # the graph still holds the deleted memories' facts

    proxy.reopen()  # Neo4j is back; a new manager knows nothing of the first one's steps
    second = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    loop = asyncio.get_running_loop()
    try:
        # Each call redoes what fits in one graph step's bound; a few calls mend it all (more of
        # them on a loaded machine, where fewer steps fit in the bound).
        give_up = loop.time() + 180
        while True:
            started = loop.time()
            found = await second.search("Who works at Acme?", user_id=owner, agent_id="agent")
            # The replay's share and the call's own graph step: each within one bound (the rest of
            # the call on a busy machine takes a few seconds more).
            assert loop.time() - started < 2 * orchestrator_module._GRAPH_STEP_TIMEOUT_SECONDS + 20
            assert not [c for c in found if "WORKS_AT" in c.content]
            left = queued(es, retry_index)
            if not left or loop.time() > give_up:
                break
            await asyncio.sleep(0.2)
        assert left == {}
        owned = [f"kg-memory-row:{olga.id}"]
        assert await graph_state(neo4j_auth, owner) == (
            {"olga": owned, "lisbon": owned}, {("olga", "LIVES_IN", "lisbon")})
        assert queued(es, retry_index) == {}
    finally:
        await second.aclose()
        proxy.close()


@pytest.mark.asyncio
async def test_a_graph_step_held_by_another_transaction_waits_in_the_queue_not_in_the_call(
        es_url, neo4j_auth, tmp_path, owner):
    """Another transaction holds the records an add must write: the add returns within the graph
    step's bound (the graph client alone would try for two minutes), its step queued; once the
    lock is gone the next call writes it."""
    import neo4j

    from vorn_memory.knowledge.orchestration import orchestrator as orchestrator_module

    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
    retry_index = config["memory_store"]["config"]["collection_name"] + "-vorn-memory-maintenance-retry"
    bound = orchestrator_module._GRAPH_STEP_TIMEOUT_SECONDS
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    uri, auth = neo4j_auth
    driver = neo4j.GraphDatabase.driver(uri, auth=auth)
    session = driver.session()
    loop = asyncio.get_running_loop()
    holder = None
    try:
        (first,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"), infer=False)
        holder = session.begin_transaction()
        holder.run("MATCH (n) WHERE n.kg_user_id = $u SET n.held_by_test = true", u=owner).consume()
        started = loop.time()
        (second,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"), infer=False)
        # Within the step's bound and the call's own work, not the client's two minutes.
        assert loop.time() - started < bound + 20
        assert {k: v["action"] for k, v in queued(es_client(es_url), retry_index).items()} == {
            second.id: "replace"}
        holder.rollback()
        found = await manager.search("Where does Ivan work?", user_id=owner, agent_id="agent")
        assert [c.content for c in found if "WORKS_AT" in c.content] == ["Ivan -[WORKS_AT]-> Acme"]
        nodes, _ = await graph_state(neo4j_auth, owner)
        assert sorted(nodes["acme"]) == sorted([f"kg-memory-row:{first.id}", f"kg-memory-row:{second.id}"])
        assert queued(es_client(es_url), retry_index) == {}
    finally:
        # A failed check leaves the lock held: released here, or the clean-up waits on it.
        if holder is not None and not holder.closed():
            holder.rollback()
        session.close()
        driver.close()
        await manager.aclose()


@pytest.mark.asyncio
@pytest.mark.parametrize("failed, updater", [
    ("delete", "owner"),  # the memory is gone: its facts wait for their removal
    ("delete", "other"),
    ("add", "other"),  # the memory stands, owned by someone else: its facts wait to be written
])
async def test_an_update_that_finds_nothing_leaves_a_queued_graph_step_queued(
        es_url, neo4j_auth, tmp_path, owner, failed, updater, steps_unbounded):
    """A graph step of a memory waits in the queue; an update of that memory that writes nothing
    (the memory is gone, or not the caller's) records its own step under the same memory and
    ends: the waiting step must still be there for the next run."""
    proxy, config, retry_index, es, manager = manager_through_bolt_proxy(es_url, neo4j_auth, tmp_path)
    try:
        if failed == "add":
            proxy.close()  # Neo4j goes down before the memory's facts are written
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"), infer=False)
        owned = [f"kg-memory-row:{acme.id}"]
        written = ({"ivan": owned, "acme": owned}, {("ivan", "WORKS_AT", "acme")})
        if failed == "delete":
            assert await graph_state(neo4j_auth, owner) == written
            proxy.close()  # Neo4j goes down before the memory's facts are removed
            assert [c.id for c in await manager.delete(
                memory_ids=[acme.id], user_id=owner, agent_id="agent")] == [acme.id]
        assert queued(es, retry_index)[acme.id]["action"] == failed.replace("add", "replace")
        user = owner if updater == "owner" else f"{owner}-other"
        assert await manager.update(acme.id, user_id=user, agent_id="agent", is_important=True) is None
    finally:
        await manager.aclose()  # and with it whatever the update left to send
        proxy.close()
    assert acme.id in queued(es, retry_index)

    proxy.reopen()  # Neo4j is back
    try:
        result = await run_maintenance(config)
    finally:
        proxy.close()
    assert result.has_failures is False, result
    assert await graph_state(neo4j_auth, owner) == (({}, set()) if failed == "delete" else written)
    assert queued(es, retry_index) == {}
