"""The reconciling pass of a maintenance job run by hand, on the real services: the graph and the
entity index are brought in step with the store, by id, once; another collection's graph is left
as it is."""

from __future__ import annotations

import ast
import asyncio
import datetime as dt
import logging
import re
import socket
import threading
import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from fault_proxy import Fault
from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from integration_support import (es_client, extract_graph, graph_section, graph_state,
                                 public_config, remove_graph, user_turns)
from services_fixtures import unique_name
from stateful_support import runner_of
from test_knowledge_graph_kill import linked_ids
from vorn_memory import MemoryManager
from vorn_memory.builder import build_from_env
from vorn_memory.knowledge.models import GraphContribution
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient
from vorn_memory.memory_maintenance import MemoryMaintenanceJob
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store.factory import (
    build_memory_maintenance_store_scanner_from_manager_config)

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
RUNTIME_LOG = "vorn_memory.memory_maintenance.runtime"


async def pass_by_hand(config, caplog):
    """One pass run by hand as the maintenance guide shows: its result and what it logged it
    mended."""
    scanner = build_memory_maintenance_store_scanner_from_manager_config(config)
    caplog.clear()
    try:
        with caplog.at_level(logging.INFO, logger=RUNTIME_LOG):
            result = await MemoryMaintenanceJob(
                memory_client=build_from_env(config=config), scanner=scanner,
                config=config).run(lookback_days=8)
    finally:
        await scanner.close()
    said = {}
    for record in caplog.records:
        text = record.getMessage()
        for key in ("removed_facts_of", "rewritten", "failed", "unlinked"):
            if match := re.search(rf"\b{key}=(\[[^\]]*\])", text):
                said[key] = set(ast.literal_eval(match.group(1)))
    return result, said


async def run_by_hand(config, caplog):
    """A pass by hand that does all its work; what it logged it mended."""
    result, said = await pass_by_hand(config, caplog)
    assert not result.has_failures, result
    assert set(said) == {"removed_facts_of", "rewritten", "failed", "unlinked"}, caplog.text
    return said


def scripted_graph_config(es_url, neo4j_auth, history, collection, answer, model_name,
                          **invoker):
    """A manager's configuration whose graph model answers `answer` to every extraction."""
    graph = graph_section(neo4j_auth, ScriptedLMInvoker(default=answer, model_name=model_name,
                                                        **invoker))
    return public_config(str(es_url), history, collection=collection, knowledge_graph=graph)


def failed_phases(result):
    """The phases a pass names as not done."""
    return {part.split(":")[0] for part in (result.vector_error or "").split(", ") if part}


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


async def write_without_collection(neo4j_auth, owner, memory_id, fact):
    """The memory's fact, written by a graph client that records no collection in its owners."""
    source, relation, target = fact
    uri, (user, password) = neo4j_auth
    store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
    try:
        await GraphDataStoreKnowledgeClient(graph_data_store=store).upsert_contribution(
            GraphContribution(
                source_id=f"kg-memory-row:{memory_id}", user_id=owner, agent_id="agent",
                nodes=[Node(id=source, type="Person"), Node(id=target, type="Person")],
                edges=[Edge(id=f"{source}:{relation}:{target}", type=relation, source_id=source,
                            target_id=target)],
                metadata={"memory_id": memory_id, "graph_namespace": "memory"}))
    finally:
        await store.close()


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
        # An owner that records no collection (an older version wrote it) may be any collection's
        # memory: this store not holding it says nothing.
        older = f"older-{uuid.uuid4().hex[:8]}"
        await write_without_collection(neo4j_auth, owner, older, ("Ivan", "KNOWS", "Olga"))
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert acme.id in owning(nodes) and berlin.id not in owning(nodes)
        assert acme.id in linked_ids(es, mine)

        said = await run_by_hand(config, caplog)
        assert said == {"removed_facts_of": {acme.id}, "rewritten": {berlin.id, weather.id},
                        "failed": set(), "unlinked": {acme.id}}
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert owning(nodes) == {berlin.id, globex.id, older}
        assert edges == {("ivan", "LIVES_IN", "berlin"), ("ivan", "WORKS_AT", "globex"),
                         ("ivan", "KNOWS", "olga")}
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


@pytest.mark.asyncio
async def test_a_pass_that_cannot_reach_the_graph_says_so_and_keeps_its_work(
        es_url, neo4j_auth, tmp_path, caplog):
    # Neo4j refuses connections (nothing listens on its port): the queued step cannot be
    # replayed nor the graph reconciled. The pass says which phases it could not do, so the
    # scheduler tries it again and no week is recorded done; the next pass that reaches the
    # graph does the work.
    owner = f"refused-{uuid.uuid4().hex[:8]}"
    collection = unique_name("refused-graph")
    history = str(tmp_path / "h.db")
    invoker = ScriptedLMInvoker(default=extract_graph)
    refused = graph_section(("bolt://127.0.0.1:%d" % unused_port(), neo4j_auth[1]), invoker)
    config_refused = public_config(str(es_url), history, collection=collection,
                                   knowledge_graph=refused)
    config = public_config(str(es_url), history, collection=collection,
                           knowledge_graph=graph_section(neo4j_auth, invoker))
    es = es_client(es_url)
    manager = MemoryManager(config=config_refused, maintenance_settings=NO_MAINTENANCE)
    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        result, said = await pass_by_hand(config_refused, caplog)
        assert result.has_failures
        assert {"graph_replay", "graph_reconcile"} <= failed_phases(result), result
        assert said.get("rewritten", set()) == set()

        # Scheduled, the week's pass is not recorded done while the graph stays away.
        now = dt.datetime.now().astimezone()
        weekly = MemoryMaintenanceSettings(
            retention_enabled=True, retention_days=30, dedupe_enabled=False,
            cron_day=now.strftime("%a").lower(), cron_hour=now.hour, cron_minute=now.minute)
        completed = {"index": f"{collection}-vorn-memory-maintenance-lock",
                     "id": "memory-maintenance-completed"}
        scheduled = await runner_of(config_refused, weekly)()
        assert scheduled.has_failures and "graph_replay" in failed_phases(scheduled), scheduled
        assert not es.options(ignore_status=404).exists(**completed)

        scheduled = await runner_of(config, weekly)()
        assert not scheduled.has_failures, scheduled
        assert es.exists(**completed)
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert edges == {("ivan", "WORKS_AT", "acme")} and owning(nodes) == {acme.id}
    finally:
        await manager.aclose()
        await asyncio.get_running_loop().run_in_executor(None, remove_graph, neo4j_auth, owner)
        es.options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities,{collection}-vorn-memory-maintenance-retry,"
                  f"{collection}-vorn-memory-maintenance-lock")


def queued_steps(es, collection):
    """Graph steps waiting in the collection's retry queue."""
    queue = f"{collection}-vorn-memory-maintenance-retry"
    es.options(ignore_status=404).indices.refresh(index=queue)
    return es.options(ignore_status=404).count(index=queue).get("count", 0)


class StalledBolt:
    """A Bolt address that takes connections and reads what is sent, and never answers: a Neo4j
    frozen in place (a stopped process, a full disk, a proxy that lost its upstream)."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._held: list[socket.socket] = []
        self._closed = threading.Event()
        self.uri = "bolt://127.0.0.1:%d" % self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, name="stalled-bolt", daemon=True)
        self._thread.start()

    def _serve(self):
        self._listener.settimeout(0.2)
        while not self._closed.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            conn.setblocking(False)
            self._held.append(conn)
            for held in list(self._held):
                try:
                    held.recv(65536)
                except OSError:
                    pass

    def close(self):
        self._closed.set()
        self._thread.join(5)
        for conn in [*self._held, self._listener]:
            conn.close()


@pytest.mark.asyncio
async def test_a_pass_meeting_a_stalled_graph_ends_in_bound_says_so_and_keeps_its_work(
        es_url, neo4j_auth, tmp_path, caplog):
    # Neo4j takes the connection and never answers: every graph call of the pass runs to its
    # bound. The pass ends, names the graph phases it could not do, and the queued step stays for
    # the next pass that reaches the graph.
    owner = f"stalled-{uuid.uuid4().hex[:8]}"
    collection = unique_name("stalled-graph")
    history = str(tmp_path / "h.db")
    invoker = ScriptedLMInvoker(default=extract_graph)
    stalled = StalledBolt()
    config_stalled = public_config(str(es_url), history, collection=collection,
                                   knowledge_graph=graph_section((stalled.uri, neo4j_auth[1]),
                                                                 invoker))
    config = public_config(str(es_url), history, collection=collection,
                           knowledge_graph=graph_section(neo4j_auth, invoker))
    es = es_client(es_url)
    manager = MemoryManager(config=config_stalled, maintenance_settings=NO_MAINTENANCE)
    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        # A hang detector, far past the graph phases' own bounds (a graph step's 8 s each; the
        # pass took about 6 s here), not a timing of it.
        result, said = await asyncio.wait_for(pass_by_hand(config_stalled, caplog), 120)
        assert result.has_failures
        assert {"graph_replay", "graph_reconcile"} <= failed_phases(result), result
        assert said.get("rewritten", set()) == set()
        assert await graph_state(neo4j_auth, owner) == ({}, set())
        assert queued_steps(es, collection) > 0

        said = await run_by_hand(config, caplog)
        assert said["rewritten"] <= {acme.id}
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert edges == {("ivan", "WORKS_AT", "acme")} and owning(nodes) == {acme.id}
        assert queued_steps(es, collection) == 0
    finally:
        await manager.aclose()
        stalled.close()
        await asyncio.get_running_loop().run_in_executor(None, remove_graph, neo4j_auth, owner)
        es.options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities,{collection}-vorn-memory-maintenance-retry")


@pytest.mark.asyncio
async def test_a_store_read_that_fails_during_the_pass_keeps_the_facts(
        es_url, neo4j_auth, fault_proxy, tmp_path, caplog):
    # Reading the memories by id fails: nothing may be taken for gone, and the pass says it did
    # not finish.
    owner = f"unread-{uuid.uuid4().hex[:8]}"
    collection = unique_name("unread")
    graph = graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph))
    config = public_config(str(es_url), str(tmp_path / "h.db"), collection=collection,
                           knowledge_graph=graph)
    through_proxy = public_config(fault_proxy.url, str(tmp_path / "h.db"), collection=collection,
                                  knowledge_graph=graph)
    es = es_client(es_url)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    try:
        (acme,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        before = await graph_state(neo4j_auth, owner)
        assert owning(before[0]) == {acme.id}
        fault_proxy.inject(None, r"/_mget$", Fault.status(500))
        result, said = await pass_by_hand(through_proxy, caplog)
        assert result.has_failures and "graph_reconcile" in failed_phases(result), result
        assert said.get("removed_facts_of", set()) == set()
        assert await graph_state(neo4j_auth, owner) == before
    finally:
        await manager.aclose()
        await asyncio.get_running_loop().run_in_executor(None, remove_graph, neo4j_auth, owner)
        es.options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities,{collection}-vorn-memory-maintenance-retry")


@pytest.mark.asyncio
async def test_a_text_is_marked_factless_only_on_a_graph_answer_and_only_for_its_model(
        es_url, neo4j_auth, tmp_path, caplog):
    # A memory written without its graph step. A model that answers prose tells nothing: the
    # pass fails and marks nothing. A model that answers an empty graph marks the text, for
    # that model only: another model (or settings) reads it again and finds its facts.
    owner = f"marks-{uuid.uuid4().hex[:8]}"
    collection = unique_name("marks")
    history = str(tmp_path / "h.db")
    es = es_client(es_url)

    def config_with(answer, model_name):
        return scripted_graph_config(es_url, neo4j_auth, history, collection, answer, model_name)

    graphless = MemoryManager(config=public_config(str(es_url), history, collection=collection),
                              maintenance_settings=NO_MAINTENANCE)
    try:
        (berlin,) = await graphless.add(owner, "agent", user_turns("Ivan lives in Berlin"))
        prose = config_with("Ivan seems to live somewhere in Germany.", "prose-lm")
        result, said = await pass_by_hand(prose, caplog)
        assert "graph_reconcile" in failed_phases(result), result
        assert said["rewritten"] == set() and said["failed"] == {berlin.id}
        assert await owner_ledgers(neo4j_auth, berlin.id) == []

        empty = config_with({"nodes": [], "relationships": []}, "empty-lm")
        said = await run_by_hand(empty, caplog)
        assert said["rewritten"] == {berlin.id}
        assert await owner_ledgers(neo4j_auth, berlin.id) == [[]]  # marked, owning nothing
        assert (await run_by_hand(empty, caplog))["rewritten"] == set()

        # The pass rewrites it, or replays the step the prose answer queued, whichever comes
        # first: either way the other model's facts are there and nothing failed.
        said = await run_by_hand(config_with(extract_graph, "graph-lm"), caplog)
        assert said["rewritten"] <= {berlin.id} and said["failed"] == set()
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert edges == {("ivan", "LIVES_IN", "berlin")} and owning(nodes) == {berlin.id}
    finally:
        await graphless.aclose()
        await asyncio.get_running_loop().run_in_executor(None, remove_graph, neo4j_auth, owner)
        es.options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities,{collection}-vorn-memory-maintenance-retry")


# Answers that parse as JSON but are not the graph asked for: a padded "{}" (a small model under
# JSON mode), an empty list, a bare relationship list, an object missing the relationships; and
# both lists with entries that are no node or relationship.
NOT_A_GRAPH = ["  {}\n", [], [["Ivan", "LIVES_IN", "Berlin"]], {"nodes": [{"id": "Ivan"}]},
               {"nodes": [1, 2], "relationships": []}, {"nodes": [{}], "relationships": []},
               {"nodes": [None], "relationships": []}, {"nodes": [{"id": ""}], "relationships": []},
               {"nodes": [], "relationships": [{"source": "Ivan", "target": "Berlin"}]}]
PEOPLE = [("Ivan", "Berlin"), ("Olga", "Paris"), ("Petr", "Rome"), ("Anna", "Oslo"),
          ("Lena", "Riga"), ("Omar", "Cairo"), ("Sara", "Lima"), ("Yuri", "Kyiv"),
          ("Nina", "Bern")]


@pytest.mark.asyncio
async def test_a_graph_answer_that_is_no_graph_marks_nothing_on_any_route(
        es_url, neo4j_auth, tmp_path, caplog):
    # The write, the replay of its queued step and the reconciling pass each take such an answer
    # for a failure: no memory is marked as yielding no fact, the pass names the phase that
    # failed, and a later pass with a model that answers the graph gives every memory its facts.
    owner = f"keyless-{uuid.uuid4().hex[:8]}"
    collection = unique_name("keyless")
    history = str(tmp_path / "h.db")
    es = es_client(es_url)

    def config_with(answer, model_name="keyless-lm"):
        return scripted_graph_config(es_url, neo4j_auth, history, collection, answer, model_name,
                                     structured=False)

    managers, added = [], []
    try:
        for answer, (person, city) in zip(NOT_A_GRAPH, PEOPLE, strict=True):
            # Each manager is new: at its first graph call it replays the steps queued before.
            manager = MemoryManager(config=config_with(answer), maintenance_settings=NO_MAINTENANCE)
            managers.append(manager)
            caplog.clear()
            with caplog.at_level(logging.WARNING):
                (memory,) = await manager.add(owner, "agent",
                                              user_turns(f"{person} lives in {city}"))
            added.append(memory.id)
            assert "GraphModelAnswerError" in caplog.text, answer
            assert queued_steps(es, collection) == len(added), answer

            result, said = await pass_by_hand(config_with(answer), caplog)
            assert result.has_failures and "graph_reconcile" in failed_phases(result), answer
            assert said.get("rewritten", set()) == set(), answer
            for memory_id in added:
                assert await owner_ledgers(neo4j_auth, memory_id) == [], answer
        assert await graph_state(neo4j_auth, owner) == ({}, set())

        # Asked again: the next pass, with a model that answers the graph, writes every fact.
        said = await run_by_hand(config_with(extract_graph, "graph-lm"), caplog)
        assert said["failed"] == set()
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert edges == {(p.lower(), "LIVES_IN", c.lower()) for p, c in PEOPLE}
        assert owning(nodes) == set(added)
        assert queued_steps(es, collection) == 0
    finally:
        for manager in managers:
            await manager.aclose()
        await asyncio.get_running_loop().run_in_executor(None, remove_graph, neo4j_auth, owner)
        es.options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities,{collection}-vorn-memory-maintenance-retry")
