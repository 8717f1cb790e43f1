"""The order of a graph add's and a graph search's requests on the real services: the step's record
is durable before Neo4j is written, yet the facts are extracted while it is written; the record is
cleared after the call has answered (and a clear that never comes costs only a replay that finds
the graph as it is); the search reads the facts' owners while the memory side is still on its way."""

from __future__ import annotations

import asyncio
import os
import threading
import time

import elastic_transport
import neo4j
import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import (es_client, extract_graph, graph_section, graph_state,
                                 public_config, served_as, user_turns)
from test_knowledge_graph_recovery import NO_MAINTENANCE, owner, queued, run_maintenance  # noqa: F401
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.store.elasticsearch import (
    ElasticsearchMemoryMaintenanceScanner as Scanner)

RETRY = "-vorn-memory-maintenance-retry"


class Wire:
    """Every Elasticsearch request and Neo4j statement in the order sent, as (kind, detail, when
    sent, when answered); for each text in `hold`, the first request whose description holds it
    waits `seconds` first, or, with `release_on` set, until a request or statement whose
    description holds that text was answered (`seconds` at most)."""

    def __init__(self):
        self.sent, self.hold, self.seconds = [], [], 0.8
        self.release_on, self.released = None, threading.Event()
        self._lock = threading.Lock()

    def log(self, kind, detail, started):
        with self._lock:
            self.sent.append((kind, detail, started, time.monotonic()))
        if self.release_on is not None and self.release_on in detail:
            self.released.set()

    def held(self, detail):
        with self._lock:
            held = next((h for h in self.hold if h in detail), None)
            if held is not None:
                self.hold.remove(held)
        return held is not None

    def first(self, part):
        return next((s for s in self.sent if part in s[1]), None)

    def named(self, part):
        return [s for s in self.sent if part in s[1]]


def describe(method, target, body):
    """`METHOD path` and, for a bulk, the actions and indices it names."""
    path = target.split("?")[0]
    if path.endswith("/_bulk") and isinstance(body, (list, tuple)):
        actions = {(action, meta.get("_index", "")) for line in body if isinstance(line, dict)
                   for action, meta in line.items()
                   if action in ("index", "create", "update", "delete") and isinstance(meta, dict)}
        return f"{method} {path} " + " ".join(f"{a}:{i}" for a, i in sorted(actions))
    return f"{method} {path}"


@pytest.fixture
def wire(monkeypatch):
    watcher = Wire()
    perform = elastic_transport.Transport.perform_request

    def watched(transport, method, target, *args, **kwargs):
        detail = describe(method, target, kwargs.get("body"))
        if watcher.held(detail):
            if watcher.release_on is None:
                time.sleep(watcher.seconds)
            else:
                watcher.released.wait(watcher.seconds)
        started = time.monotonic()
        try:
            return perform(transport, method, target, *args, **kwargs)
        finally:
            watcher.log("es", detail, started)

    execute = neo4j.AsyncDriver.execute_query

    async def statement(driver, query, *args, **kwargs):
        started = time.monotonic()
        try:
            return await execute(driver, query, *args, **kwargs)
        finally:
            watcher.log("neo4j", "NEO4J " + " ".join(str(query).split()), started)

    monkeypatch.setattr(elastic_transport.Transport, "perform_request", watched)
    monkeypatch.setattr(neo4j.AsyncDriver, "execute_query", statement)
    return watcher


class Model(ScriptedLMInvoker):
    """The graph model, noting when it is first asked about `text`."""

    def __init__(self, text="Lisbon"):
        super().__init__(default=extract_graph)
        self.text, self.asked_at = text, None

    async def invoke(self, input=None, *args, **kwargs):  # noqa: A002
        if self.text in str(input) and self.asked_at is None:
            self.asked_at = time.monotonic()
        return await super().invoke(input, *args, **kwargs)


@pytest.fixture
def graph(es_url, neo4j_auth, tmp_path, owner):  # noqa: F811
    model = Model()
    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(neo4j_auth, model))
    index = config["memory_store"]["config"]["collection_name"]
    yield config, model, index
    es_client(es_url).options(ignore_status=404).indices.delete(
        index=f"{index},{index}_entities,{index}{RETRY}")


async def until(found, seconds=60.0):
    """What `found()` answers once it is something, polled for at most `seconds` (a starved machine
    may take that long; a library that never gets there fails)."""
    deadline = time.monotonic() + seconds
    while not (answer := found()) and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    return answer


def graph_writes(wire):
    return [s for s in wire.named("NEO4J") if "UNWIND $nodes" in s[1]]


@pytest.mark.asyncio
async def test_an_add_records_beside_its_extraction_writes_after_and_clears_after_answering(
        graph, wire, neo4j_auth, es_url, owner):  # noqa: F811
    config, model, index = graph
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    try:
        await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        await until(lambda: wire.named(f"delete:{index}{RETRY}"))
        wire.sent.clear()

        # The record's bulk is held: the model is asked meanwhile, Neo4j only once it is stored.
        # The clear's bulk is held too: the call does not wait for it.
        wire.hold = [f"index:{index}{RETRY}", f"delete:{index}{RETRY}"]
        (row,) = await manager.add(owner, "agent", user_turns("Olga lives in Lisbon"))
        answered = time.monotonic()
        (record,) = wire.named(f"index:{index}{RETRY}")
        assert record[2] - 0.5 > model.asked_at, "the facts were extracted after the record"
        (write,) = graph_writes(wire)
        assert write[2] >= record[3], "Neo4j was written before the step was recorded"
        # Whose size it knows: the second write does not count the queue again.
        assert not wire.named(f"POST /{index}{RETRY}/_search")
        # The memory is read again after the graph write (a delete meanwhile takes it back).
        (reread,) = wire.named(f"POST /{index}/_mget")
        assert reread[2] >= write[3]
        # The clear is answered after the call answered, and sent.
        (clear,) = await until(lambda: wire.named(f"delete:{index}{RETRY}"))
        assert clear[3] - 0.5 > answered
        assert queued(es_client(es_url), index + RETRY) == {}
        owned = [f"kg-memory-row:{row.id}"]
        nodes, _ = await graph_state(neo4j_auth, owner)
        assert nodes["olga"] == owned and nodes["lisbon"] == owned
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_adds_each_under_its_own_loop_and_a_burst_leave_no_record_behind(
        graph, wire, neo4j_auth, es_url, owner):  # noqa: F811
    config, _, index = graph
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    texts = [f"Person{i} works at Firm{i}" for i in range(8)]
    try:
        # One asyncio.run per call, in another thread: each loop's shutdown still sends the clear.
        def one_run_each():
            return [asyncio.run(manager.add(owner, "agent", user_turns(t)))[0].id for t in texts[:2]]

        ids = await asyncio.get_running_loop().run_in_executor(None, one_run_each)
        assert len(wire.named(f"delete:{index}{RETRY}")) == 2
        # Six at once: each record cleared (those waiting behind a clear go in its next bulk).
        rows = await asyncio.gather(*(manager.add(owner, "agent", user_turns(t)) for t in texts[2:]))
        ids += [r.id for (r,) in rows]
        await manager.aclose()
        assert len(wire.named(f"delete:{index}{RETRY}")) > 2
        assert queued(es_client(es_url), index + RETRY) == {}
        nodes, _ = await graph_state(neo4j_auth, owner)
        assert {f"kg-memory-row:{i}" for i in ids} == {o for owners in nodes.values() for o in owners}
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_a_clear_that_never_comes_costs_a_replay_that_finds_the_facts_there(
        graph, neo4j_auth, es_url, owner, monkeypatch):  # noqa: F811
    config, _, index = graph

    def lost(self, versions):
        raise ConnectionError("the clear never arrived")

    monkeypatch.setattr(Scanner, "_clear_graph_step_records_sync", lost)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    try:
        (row,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
    finally:
        await manager.aclose()
    es = es_client(es_url)
    assert {k: v["action"] for k, v in queued(es, index + RETRY).items()} == {row.id: "replace"}
    before = await graph_state(neo4j_auth, owner)
    owned = [f"kg-memory-row:{row.id}"]
    assert before == ({"ivan": owned, "acme": owned}, {("ivan", "WORKS_AT", "acme")})

    monkeypatch.undo()
    result = await run_maintenance(config)
    assert result.has_failures is False, result
    assert queued(es, index + RETRY) == {}
    assert await graph_state(neo4j_auth, owner) == before


@pytest.mark.asyncio
async def test_a_search_reads_the_facts_owners_while_the_memory_side_is_on_its_way(
        graph, wire, es_url, owner):  # noqa: F811
    config, _, index = graph
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        await manager.add(owner, "agent", user_turns("Ivan drinks Tea"))
        wire.sent.clear()
        # The memory side's search waits for the graph side's read of the facts' owners: a
        # search that reads them only after the memory side answered never gets there.
        wire.hold = [f"POST /{served_as(index)}/_search"]
        wire.release_on, wire.seconds = f"POST /{index}/_mget", 60.0
        found = await manager.search("Where does Ivan work?", user_id=owner, agent_id="agent")
        assert "Ivan -[WORKS_AT]-> Acme" in [c.content for c in found]
        (memory_search,) = wire.named(f"POST /{served_as(index)}/_search")
        (owners_read,) = wire.named(f"POST /{index}/_mget")
        assert owners_read[3] <= memory_search[2], "the owners were read after the merge"

        # Gone behind the library's back: its fact is no longer served, read early or not.
        es_client(es_url).delete(index=index, id=acme.id, refresh=True)
        found = await manager.search("Where does Ivan work?", user_id=owner, agent_id="agent")
        assert not [c for c in found if "WORKS_AT" in c.content]
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_a_sender_of_clears_this_process_does_not_run_holds_no_clear_back(
        graph, wire, es_url, owner):  # noqa: F811
    config, _, index = graph
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    try:
        # What a forked child inherits from a parent caught mid-send: a mark of another process.
        retry_store = manager._knowledge_orchestrator._graph_retry_store
        retry_store._graph_step_clears_sending = os.getppid()
        await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        assert await until(lambda: wire.named(f"delete:{index}{RETRY}"))
        assert await until(lambda: not queued(es_client(es_url), index + RETRY))
        # The sender drops its mark once its loop resumes it, which may come after the queue is read.
        assert await until(lambda: getattr(retry_store, "_graph_step_clears_sending", None) is None)
    finally:
        await manager.aclose()
