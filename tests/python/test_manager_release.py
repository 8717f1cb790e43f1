"""A closed or dropped manager gives back what it opened while its loop keeps running: its
engine's store connections and its history file, so a long-lived loop that makes a manager per
tenant keeps its descriptors flat, and a second manager on that loop, or a write already started,
is not disturbed."""

from __future__ import annotations

import asyncio
import functools
import gc
import logging
import os
import re
import sqlite3
import threading
import uuid
from contextlib import closing

import neo4j
import pytest

from doubles.em import HashingEMInvoker
from doubles.lm import ScriptedLMInvoker
from integration_support import (DIMS, es_client, extract_memories, graph_section, public_config,
                                 user_turns)
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
AGENT = "helper"
# Descriptors a busy process opens and closes on its own (a pool's spare socket, a pipe of a
# worker thread): a fixed allowance, not one that grows with the number of cycles.
SLACK = 6


def climb(counts: list[int], warm: int) -> int:
    """How far readings taken once per cycle after the first `warm` cycles rise: the lowest of the
    last readings against the lowest of the first. A reading taken while a cycle's work is still in
    flight stands out once and the next is back down; what each cycle leaves behind raises every
    later reading, the lowest too."""
    settled = counts[warm - 1:]
    window = max(2, len(settled) // 3)
    return min(settled[-window:]) - min(settled[:window])


def open_targets() -> list[str]:
    targets = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            targets.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:  # closed between the listing and the read
            pass
    return targets


def holds(path: str) -> bool:
    """True while any descriptor of this process is open on `path` (renamed or not)."""
    real = os.path.realpath(path)
    return any(t == real or t.startswith(real + " ") or t.startswith(real + ".")
               for t in open_targets())


async def until_released(path: str, timeout: float = 20.0) -> None:
    deadline = asyncio.get_running_loop().time() + timeout
    while holds(path):
        assert asyncio.get_running_loop().time() < deadline, f"{path} is still open"
        await asyncio.sleep(0.05)


async def close_under_way(manager, closing: asyncio.Task, timeout: float = 30.0) -> None:
    """Returns once the manager's aclose has begun (it gates the operations that come next while
    it releases) or has ended."""
    deadline = asyncio.get_running_loop().time() + timeout
    while getattr(manager, "_closing_gate", None) is None and not closing.done():
        assert asyncio.get_running_loop().time() < deadline, "aclose never began"
        await asyncio.sleep(0.01)


@pytest.fixture
def index(es_url):
    """A memory index of the test's own, removed with its entity index afterwards."""
    name = f"release_{uuid.uuid4().hex[:10]}"
    yield name
    es_client(es_url).indices.delete(index=[name, name + "_entities"], ignore_unavailable=True)


def history_rows(path) -> list[tuple]:
    # Closed here: a connection left to the collector would count as the manager's.
    with closing(sqlite3.connect(path)) as db:
        return db.execute("SELECT memory_id, event, is_deleted FROM history").fetchall()


def make_manager(es_url, history, index, lm=None, em=None) -> MemoryManager:
    config = public_config(es_url, str(history), collection=index)
    if lm is not None:
        config["llm"]["config"]["lm_invoker"] = lm
    if em is not None:
        config["embedding"]["config"]["em_invoker"] = em
    return MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)


class StoreTimeouts(logging.Handler):
    """Counts the library's lines naming a store that gave no answer in time."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.seen = 0

    def emit(self, record):
        if "reason=timeout" in record.getMessage() or "ConnectionTimeout" in record.getMessage():
            self.seen += 1


async def used(manager: MemoryManager, user: str, text: str) -> None:
    # A node starved by a busy machine may not answer within the client's time-out: the add then
    # answers nothing and says so, which is true, and the next one is asked. An add that answers
    # nothing without naming a time-out fails.
    timeouts = StoreTimeouts()
    logging.getLogger().addHandler(timeouts)
    try:
        for _ in range(3):
            added = await manager.add(user, AGENT, user_turns(text))
            if added or not timeouts.seen:
                break
            timeouts.seen = 0
    finally:
        logging.getLogger().removeHandler(timeouts)
    assert [c.content for c in added] == [text]
    found = await manager.search(text, user_id=user, agent_id=AGENT)
    assert text in [c.content for c in found]


@pytest.mark.asyncio
@pytest.mark.parametrize("release", ["aclose", "dropped"])
async def test_cycles_on_one_loop_keep_descriptors_flat(es_url, index, tmp_path, release):
    cycles, warm = 24, 4
    counts = []
    for n in range(cycles):
        history = tmp_path / f"history-{n}.db"
        user = f"tenant-{n}-{uuid.uuid4().hex[:6]}"
        manager = make_manager(es_url, history, index)
        await used(manager, user, f"Tenant fact number {n} is kept")
        assert holds(str(history))
        if release == "aclose":
            await manager.aclose()
            assert not holds(str(history))
            del manager
        else:
            del manager
            gc.collect()
            await until_released(str(history))
        # Nothing keeps the file: it can be moved away and its old name reused.
        os.rename(history, tmp_path / f"moved-{n}.db")
        assert not holds(str(tmp_path / f"moved-{n}.db"))
        counts.append(len(os.listdir("/proc/self/fd")))
    assert climb(counts, warm) <= SLACK, counts


def library_objects() -> int:
    """Objects of the library's own types alive now, and partials that bind one of its functions:
    what a registry keyed by loop or manager keeps of each manager it never forgets."""
    gc.collect()

    def own(value) -> bool:
        module = type(value).__module__
        return isinstance(module, str) and module.partition(".")[0] == "vorn_memory"

    return sum(1 for o in gc.get_objects()
               if own(o) or (isinstance(o, functools.partial) and own(o.func)))


def connections_to(port: int) -> int:
    """This process's established TCP connections to `port` on this machine."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                remote, state, inode = fields[2], fields[3], fields[9]
                if state == "01" and int(remote.rsplit(":", 1)[1], 16) == port and inode in inodes:
                    count += 1
    return count


async def settled_connections_to(port: int, at_most: int, timeout: float = 10.0) -> int:
    """The count once it is `at_most` or less, or when `timeout` has passed: a closed socket goes
    on the loop's next turn."""
    deadline = asyncio.get_running_loop().time() + timeout
    while (count := connections_to(port)) > at_most:
        if asyncio.get_running_loop().time() > deadline:
            break
        await asyncio.sleep(0.05)
    return count


def graph_answer(call):
    """Each tenant's fact becomes a node and a relationship of its own, so the graph store
    really connects and writes."""
    tenant = re.search(r"number (\d+) of app (\d+)", call.messages[-1].text)
    name = f"Tenant{tenant.group(1)}x{tenant.group(2)}" if tenant else "Tenant"
    return {"nodes": [{"id": name, "type": "Person"}, {"id": "Fact", "type": "Thing"}],
            "relationships": [{"source": name, "target": "Fact", "type": "KEEPS"}]}


@pytest.mark.asyncio
@pytest.mark.parametrize("release", ["aclose", "dropped"])
@pytest.mark.parametrize("graph", [False, True], ids=["memories", "with-graph"])
async def test_cycles_on_one_loop_leave_nothing_of_their_managers(es_url, neo4j_auth, index,
                                                                  tmp_path, release, graph):
    # Two applications per cycle, each with a collection of its own, and searches that find their
    # memories (so each manager's retrieval times are queued on the loop); with the graph, each
    # manager also has a graph store and an extraction model of its own, and writes its facts.
    other = index + "_other"
    cycles, warm = 12, 3
    counts, users = [], []
    bolt_port = int(neo4j_auth[0].rsplit(":", 1)[1])
    before = connections_to(bolt_port)  # what earlier tests of this process left

    def make(name: str, n: int) -> MemoryManager:
        config = public_config(es_url, str(tmp_path / f"{name}-{n}.db"), collection=name)
        if graph:
            config["knowledge_graph"] = graph_section(neo4j_auth,
                                                      ScriptedLMInvoker(default=graph_answer))
        return MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)

    try:
        for n in range(cycles):
            user = f"tenant-{n}-{uuid.uuid4().hex[:6]}"
            users.append(user)
            managers = [make(name, n) for name in (index, other)]
            for k, manager in enumerate(managers):
                await used(manager, user, f"Tenant fact number {n} of app {k} is kept")
            if release == "aclose":
                for manager in managers:
                    await manager.aclose()
                # Closed, not yet dropped: what they connected to is closed already.
                left = await settled_connections_to(bolt_port, before)
                assert left <= before, (n, before, left)
            del managers, manager
            gc.collect()
            await asyncio.sleep(0.1)  # what a dropped manager leaves runs as tasks of the loop
            counts.append(library_objects())
            left = await settled_connections_to(bolt_port, before)
            assert left <= before, (n, before, left)
    finally:
        es_client(es_url).indices.delete(index=[other, other + "_entities"],
                                         ignore_unavailable=True)
        if graph:
            remove_graph_users(neo4j_auth, users)
    # Each forgotten manager would leave its loop registration behind, so the count would climb by
    # a few objects every cycle; a small fixed allowance covers what settles in the first ones.
    assert climb(counts, warm) <= 4, counts


@pytest.mark.asyncio
@pytest.mark.parametrize("graph", [False, True], ids=["memories", "with-graph"])
async def test_aclose_closes_every_connection_before_it_returns(es_url, neo4j_auth, index,
                                                                tmp_path, graph):
    # The collector stays off: a connection only it would close counts as left open. Maintenance
    # keeps its default settings, so its scanner holds a store client of its own.
    ports = (int(es_url.rsplit(":", 1)[1]), int(neo4j_auth[0].rsplit(":", 1)[1]))
    users = []
    gc.disable()
    try:
        before = [connections_to(port) for port in ports]
        for n in range(6):
            config = public_config(es_url, str(tmp_path / f"history-{n}.db"), collection=index)
            if graph:
                config["knowledge_graph"] = graph_section(neo4j_auth,
                                                          ScriptedLMInvoker(default=graph_answer))
            manager = MemoryManager(config=config)
            users.append(f"tenant-{n}-{uuid.uuid4().hex[:6]}")
            await used(manager, users[-1], f"Tenant fact number {n} of app 0 is kept")
            await manager.aclose()
            await asyncio.sleep(0)  # a closed transport lets go of its socket on the next turn
            left = [connections_to(port) for port in ports]
            assert all(now <= then for now, then in zip(left, before)), (n, before, left)
            del manager
    finally:
        gc.enable()
        if graph:
            remove_graph_users(neo4j_auth, users)


def remove_graph_users(neo4j_auth, users: list[str]) -> None:
    uri, auth = neo4j_auth
    with neo4j.GraphDatabase.driver(uri, auth=auth) as driver:
        driver.execute_query("MATCH (n) WHERE n.kg_user_id IN $users DETACH DELETE n",
                             users=users)


@pytest.mark.asyncio
async def test_second_manager_on_the_loop_keeps_working_while_the_first_closes(
        es_url, index, tmp_path):
    user = f"tenant-{uuid.uuid4().hex[:6]}"
    first = make_manager(es_url, tmp_path / "first.db", index)
    second = make_manager(es_url, tmp_path / "second.db", index)
    await used(first, user, "First tenant likes tea")
    await used(second, user, "Second tenant likes coffee")

    texts = [f"Second tenant visited city {k}" for k in range(3)]
    results = await asyncio.gather(first.aclose(),
                                   *(second.add(user, AGENT, user_turns(t)) for t in texts))
    assert [[c.content for c in r] for r in results[1:]] == [[t] for t in texts]
    assert not holds(str(tmp_path / "first.db"))
    assert holds(str(tmp_path / "second.db"))
    for text in texts:
        found = await second.search(text, user_id=user, agent_id=AGENT)
        assert text in [c.content for c in found]
    added = {row[0] for row in history_rows(tmp_path / "second.db") if row[1] == "ADD"}
    assert len(added) == 1 + len(texts)

    await second.aclose()
    assert not holds(str(tmp_path / "second.db"))
    # A closed manager still answers: its client builds the engine again when asked.
    await used(first, user, "First tenant came back")
    await first.aclose()
    assert not holds(str(tmp_path / "first.db"))


class GatedLM(ScriptedLMInvoker):
    """Extraction that waits for the test's gate, so a write is surely in flight."""

    def __init__(self):
        super().__init__(default=extract_memories)
        self.entered = threading.Event()
        self.gate = threading.Event()

    async def invoke(self, input=None, *args, **kwargs):  # noqa: A002
        self.entered.set()
        await asyncio.get_running_loop().run_in_executor(None, self.gate.wait, 30)
        return await super().invoke(input, *args, **kwargs)


@pytest.mark.asyncio
async def test_aclose_during_an_add_lets_the_add_finish_whole(es_url, index, tmp_path):
    user = f"tenant-{uuid.uuid4().hex[:6]}"
    history = tmp_path / "history.db"
    lm = GatedLM()
    manager = make_manager(es_url, history, index, lm=lm)
    lm.gate.set()
    await used(manager, user, "Warm tenant plays chess")
    lm.gate.clear()
    lm.entered.clear()

    text = "Busy tenant writes poems"
    adding = asyncio.create_task(manager.add(user, AGENT, user_turns(text)))
    assert await asyncio.to_thread(lm.entered.wait, 30)
    closing = asyncio.create_task(manager.aclose())
    await close_under_way(manager, closing)
    await asyncio.sleep(0.3)  # time a close that did not wait would take to end
    assert not closing.done()  # the close waits for the write it would cut short
    lm.gate.set()
    added = await adding
    await closing

    assert [c.content for c in added] == [text]
    assert not holds(str(history))
    rows = history_rows(history)
    assert (added[0].id, "ADD", 0) in [tuple(r) for r in rows]
    found = await manager.search(text, user_id=user, agent_id=AGENT)
    assert added[0].id in [c.id for c in found]
    await manager.aclose()


@pytest.mark.asyncio
async def test_aclose_leaves_the_engine_to_another_threads_loop_still_using_it(
        es_url, index, tmp_path):
    user = f"tenant-{uuid.uuid4().hex[:6]}"
    history = tmp_path / "history.db"
    manager = make_manager(es_url, history, index)
    other = asyncio.new_event_loop()
    runner = threading.Thread(target=other.run_forever, name="other-loop", daemon=True)
    runner.start()

    async def on_other(coro):
        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, other))

    try:
        await used(manager, user, "Shared tenant reads maps")
        await on_other(used(manager, user, "Shared tenant draws maps"))
        await manager.aclose()
        assert holds(str(history))  # the other loop still holds the engine
        await on_other(used(manager, user, "Shared tenant sells maps"))
    finally:
        other.call_soon_threadsafe(other.stop)
        await asyncio.to_thread(runner.join, 30)
        other.close()
    assert not holds(str(history))


class GatedEM(HashingEMInvoker):
    """Embeddings that wait for the test's gate once it is closed, so a search is surely in
    flight."""

    def __init__(self, dimensions):
        super().__init__(dimensions=dimensions)
        self.entered = threading.Event()
        self.gate = threading.Event()
        self.gate.set()

    def invoke(self, content, hyperparameters=None, trace_attributes=None):
        inner = super().invoke(content, hyperparameters, trace_attributes)

        async def gated():
            self.entered.set()
            await asyncio.get_running_loop().run_in_executor(None, self.gate.wait, 30)
            return await inner

        return gated()


@pytest.mark.asyncio
async def test_aclose_during_a_search_lets_the_search_answer(es_url, index, tmp_path):
    user = f"tenant-{uuid.uuid4().hex[:6]}"
    history = tmp_path / "history.db"
    em = GatedEM(dimensions=DIMS)
    manager = make_manager(es_url, history, index, em=em)
    text = "Quiet tenant collects stamps"
    await used(manager, user, text)
    em.gate.clear()
    em.entered.clear()

    searching = asyncio.create_task(manager.search(text, user_id=user, agent_id=AGENT))
    assert await asyncio.to_thread(em.entered.wait, 30)
    closing = asyncio.create_task(manager.aclose())
    await close_under_way(manager, closing)
    em.gate.set()
    found = await searching
    await closing

    assert text in [c.content for c in found]
    assert not holds(str(history))


@pytest.mark.asyncio
async def test_a_manager_dropped_while_its_write_runs_lets_the_write_finish_whole(
        es_url, index, tmp_path):
    user = f"tenant-{uuid.uuid4().hex[:6]}"
    history = tmp_path / "history.db"
    lm = GatedLM()
    manager = make_manager(es_url, history, index, lm=lm)
    lm.gate.set()
    await used(manager, user, "Warm tenant plays go")
    lm.gate.clear()
    lm.entered.clear()

    text = "Hasty tenant leaves early"
    adding = asyncio.ensure_future(manager.add(user, AGENT, user_turns(text)))
    assert await asyncio.to_thread(lm.entered.wait, 30)
    adding.cancel()  # the caller gives up and drops its manager; the write goes on
    with pytest.raises(asyncio.CancelledError):
        await adding
    del manager, adding
    gc.collect()
    await asyncio.sleep(0.3)
    lm.gate.set()
    await until_released(str(history))

    stored = [row for row in history_rows(history) if row[1] == "ADD"]
    assert len(stored) == 2, stored  # the warm-up's and this one's
    checker = make_manager(es_url, tmp_path / "checker.db", index)
    found = await checker.search(text, user_id=user, agent_id=AGENT)
    assert text in [c.content for c in found]
    await checker.aclose()


@pytest.mark.asyncio
async def test_a_dropped_knowledge_client_closes_the_store_built_for_it_and_only_that(neo4j_auth):
    # Two clients of the host share the host's store; a third was built with a store of its own.
    # Dropped on a loop that goes on, the third closes its store at once; a dropped sharer leaves
    # the host's store open, and the other sharer's query under way answers.
    from vorn_datastore.graph_data_store import Neo4jGraphDataStore
    from vorn_memory.knowledge.builders import build_default_knowledge_client
    from vorn_memory.knowledge.models import KnowledgeSeed
    from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient

    uri, (user, password) = neo4j_auth
    shared = Neo4jGraphDataStore(uri=uri, user=user, password=password)
    leaving = GraphDataStoreKnowledgeClient(graph_data_store=shared)
    staying = GraphDataStoreKnowledgeClient(graph_data_store=shared)
    built = build_default_knowledge_client(
        {"knowledge_graph": graph_section(neo4j_auth, ScriptedLMInvoker())})
    own_store = built._graph_data_store
    nobody = f"nobody-{uuid.uuid4().hex[:8]}"
    seed = KnowledgeSeed(node_properties={"name": "Nobody", "kg_user_id": nobody},
                         seed_text="Nobody")
    try:
        for client in (leaving, staying, built):
            assert await client.traverse(seeds=[seed], user_id=nobody) == []
        loop = asyncio.get_running_loop()
        (own_driver,) = own_store._drivers.values()
        shared_driver = shared._drivers[loop]

        answering = asyncio.ensure_future(shared.query(
            "UNWIND range(1, 2000000) AS x RETURN sum(x) AS total"))
        await asyncio.sleep(0.05)
        del leaving, built, client
        gc.collect()
        assert (await answering) == [{"total": 2000000 * 2000001 // 2}]
        assert await staying.traverse(seeds=[seed], user_id=nobody) == []
        assert shared._drivers.get(loop) is shared_driver and not shared_driver._closed

        deadline = loop.time() + 10
        while not own_driver._closed and loop.time() < deadline:
            await asyncio.sleep(0.05)
        assert own_driver._closed and own_store._drivers == {}
    finally:
        await shared.close()


@pytest.mark.asyncio
async def test_a_dropped_extractor_releases_the_model_built_for_it_and_not_the_hosts(monkeypatch):
    from doubles.openai_server import OpenAIStubServer
    from vorn_memory.knowledge.builders import build_default_text_to_graph_extractor

    nothing = {"nodes": [], "relationships": []}
    with OpenAIStubServer(api_key="sk-release", dimensions=DIMS) as server:
        server.chat_default = lambda body: nothing
        monkeypatch.setenv("OPENAI_API_KEY", "sk-release")
        monkeypatch.setenv("OPENAI_BASE_URL", server.base_url)
        hosts = ScriptedLMInvoker(default=nothing)
        built = build_default_text_to_graph_extractor(
            {"knowledge_graph": {"text_to_graph": {"model_id": "gpt-4o"}}})
        handed = build_default_text_to_graph_extractor(
            {"knowledge_graph": {"text_to_graph": {"lm_invoker": hosts}}})
        for extractor in (built, handed):
            await extractor.extract(messages=user_turns("Alice works at Acme"), user_id="u",
                                    agent_id="a")
        (connection,) = built._transformer.lm_invoker._http._clients.values()
        assert hosts.calls and not connection.is_closed

        del built, handed, extractor
        gc.collect()
        deadline = asyncio.get_running_loop().time() + 10
        while not connection.is_closed and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.05)
        assert connection.is_closed
        assert hosts.released == 0  # the host's model is the host's to release
