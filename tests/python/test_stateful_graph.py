"""Random sequences of the moves that leave graph facts and entity entries behind a memory, on the
real Elasticsearch node and Neo4j: a memory moving between applications, a metadata-only update,
a burst of concurrent adds naming one company followed by deletes, a delete right after its add,
an add whose slow graph step a metadata-only update overtakes, a second memory collection on
the same graph and user, Neo4j going away for several deletes and coming back, a process writing
beside the machine killed mid-step, and the store failing while a search reads the owners of the
graph's facts. After every step: nothing of a deleted memory is in the graph or the entity index,
and no application, topic or collection is served a fact it no longer owns. After every
maintenance run: the graph, the entity index and the history agree with the store."""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path
from urllib.parse import urlparse

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import invariant, precondition, rule

from doubles.lm import ScriptedLMInvoker
from fault_proxy import Fault, FaultProxy
from graph_kill_child import users_of
from integration_support import (RELATION, TYPES, es_client, extract_graph, graph_bounds_lifted,
                                 graph_section, public_config, user_turns)
from knowledge_orch_support import BoltProxy
from stateful_support import (APPS, TOPICS, GraphReader, PlannedMachine, age, history_events,
                              history_rows_all, machine_settings, queued_graph_steps, run_planned,
                              runner_of)
from test_knowledge_graph_kill import kill_after_first_write, linked_ids, start_child, stored_ids
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance import runtime
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
RETENTION_DAYS = 30
RETENTION = MemoryMaintenanceSettings(retention_enabled=True, retention_days=RETENTION_DAYS,
                                      dedupe_enabled=False)
PEOPLE = ("Ivan", "Olga", "Pia", "Lars")
AGENT = "agent"
# Seconds after its first write at which the writer beside the machine is killed.
KILL_AFTER = (0.05, 0.4, 1.2)
# How the store fails its reads by id.
STORE_FAULTS = {"503": Fault.status(503), "connection reset": Fault.drop()}
RETRY = "-vorn-memory-maintenance-retry"

logging.getLogger("neo4j.notifications").setLevel(logging.ERROR)


def run(coro):
    # One asyncio.run per call, as a synchronous host calls the manager.
    return asyncio.run(coro)


class HeldModel(ScriptedLMInvoker):
    """The graph model, holding back its next answer for one text until told to go on."""

    def __init__(self):
        super().__init__(default=extract_graph)
        self.held = None

    def hold(self, text):
        # Made on the running loop: each step runs on a loop of its own.
        self.held, self.holding, self.go_on = text, asyncio.Event(), asyncio.Event()

    async def invoke(self, input=None, *args, **kwargs):  # noqa: A002
        if self.held is not None and self.held in str(input):
            self.held = None
            self.holding.set()
            await self.go_on.wait()
        return await super().invoke(input, *args, **kwargs)


class GraphMachine(PlannedMachine):
    """The model: memory id -> (application, topic) of each memory alive, and the ids deleted."""

    es_url = neo4j_auth = tmp_path = None

    def __init__(self):
        super().__init__()
        self.collection = f"sgraph-{uuid.uuid4().hex[:10]}"
        self.user = f"g{uuid.uuid4().hex[:10]}"
        self.model = HeldModel()
        # The machine's own manager reaches Neo4j through a proxy that can take it away.
        uri, auth = self.neo4j_auth
        target = urlparse(uri)
        self.proxy = BoltProxy(target.hostname, target.port)
        self.manager = self._manager(self.collection, self.model,
                                     (f"bolt://127.0.0.1:{self.proxy.port}", auth))
        # A reader of the same collection reaching Elasticsearch through a proxy that can fail its
        # requests (made when first needed: the proxy slows every request down).
        self.store_proxy = self.reader = None
        # Maintenance runs of the same collection reaching Elasticsearch through that proxy.
        self.maintenance_through_proxy = None
        # Maintenance runs of the same collection, reaching Neo4j through the same proxy.
        self.maintenance = runner_of(self.manager_config, RETENTION)
        # A second collection on the same graph, for the same user.
        self.other_collection = f"{self.collection}-other"
        self.other = self._manager(self.other_collection, ScriptedLMInvoker(default=extract_graph),
                                   self.neo4j_auth)
        self.graph = GraphReader(*self.neo4j_auth)
        self.es = es_client(self.es_url)
        self.alive: dict[str, tuple[str | None, str | None]] = {}
        self.other_alive: set[str] = set()
        self.deleted: set[str] = set()
        # A process writing for users of its own in the machine's collection, killed mid-step:
        # what it wrote is learned from the store afterwards.
        self.writer = f"{self.user}w"
        self.killed = False
        self.written_beside: set[str] = set()
        # A process of its own user killed at a named step of a write.
        self.stepper = f"{self.user}k"
        # Memories removed from the store behind the library's back: their facts stay in the graph
        # (never served) until the next maintenance run.
        self.left_in_graph: set[str] = set()
        self.left_behind = False

    def _history(self, collection):
        # Both collections write one history file: a pass over one must leave the other's rows
        # alone (it holds none of the other's memories, and must not take them for deleted).
        return str(self.tmp_path / f"{self.collection}.db")

    def _manager(self, collection, model, neo4j_auth, es_url=None):
        config = public_config(es_url or self.es_url, self._history(collection),
                               collection=collection,
                               knowledge_graph=graph_section(neo4j_auth, model))
        if es_url is None:
            self.manager_config = config
        return MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)

    def teardown(self):
        try:
            run(self.manager.aclose())
            run(self.other.aclose())
            if self.reader is not None:
                run(self.reader.aclose())
        finally:
            self.proxy.close()
            if self.store_proxy is not None:
                self.store_proxy.close()
            for prefix in self._mine():
                self.graph.remove(prefix)
            self.graph.close()
            self.es.options(ignore_status=404).indices.delete(index=",".join(
                f"{c},{c}_entities,{c}{RETRY}" for c in (self.collection, self.other_collection)))

    def _mine(self):
        """The node id prefixes of the machine's graph users: its own and the writer's."""
        return [f"memory:{u}:" for u in [self.user, self.stepper] + users_of(self.writer)]

    def _metadata(self, app, topic):
        return {k: v for k, v in (("app_id", app), ("topic", topic)) if v is not None} or None

    def _add(self, texts, app, topic):
        rows = run(self.manager.add(self.user, AGENT, user_turns(*texts),
                                    metadata=self._metadata(app, topic), infer=False))
        for row in rows:
            self.alive[row.id] = (app, topic)
        return rows

    def _delete(self, ids):
        gone = run(self.manager.delete(memory_ids=ids, user_id=self.user, agent_id=AGENT))
        for memory_id in [getattr(g, "id", g) for g in gone]:
            self.alive.pop(memory_id, None)
            self.deleted.add(memory_id)

    @rule(person=st.sampled_from(PEOPLE), app=st.sampled_from((None,) + APPS),
          topic=st.sampled_from((None,) + TOPICS))
    def add(self, person, app, topic):
        self._add([f"{person} works at Acme"], app, topic)

    @rule(person=st.sampled_from(PEOPLE), app=st.sampled_from(APPS))
    def delete_right_after_add(self, person, app):
        (row,) = self._add([f"{person} works at Acme"], app, None)
        self._delete([row.id])

    @rule(calls=st.integers(2, 3), app=st.sampled_from(APPS))
    def burst_then_delete(self, calls, app):
        async def burst():
            return await asyncio.gather(*(
                self.manager.add(self.user, AGENT,
                                 user_turns(*[f"{p} works at Acme" for p in PEOPLE]),
                                 metadata={"app_id": app}, infer=False)
                for _ in range(calls)))
        rows = [r for batch in run(burst()) for r in batch]
        for row in rows:
            self.alive[row.id] = (app, None)
        self._delete([r.id for r in rows])

    @rule(pick=st.integers(0, 10**6), person=st.sampled_from(PEOPLE),
          app=st.sampled_from(APPS), topic=st.sampled_from((None,) + TOPICS))
    def update_metadata(self, pick, person, app, topic):
        """Moves a memory of one application to the other (a memory of `app` first when no memory
        has an application): every draw is a real move."""
        placed = sorted(m for m, (a, _) in self.alive.items() if a is not None)
        if not placed:
            placed = [row.id for row in self._add([f"{person} works at Acme"], app, None)]
        memory_id = placed[pick % len(placed)]
        old_app, old_topic = self.alive[memory_id]
        patch = {"app_id": APPS[1] if old_app == APPS[0] else APPS[0], "topic": topic or old_topic}
        patch = {k: v for k, v in patch.items() if v is not None}
        run(self.manager.update(memory_id, metadata=patch, user_id=self.user, agent_id=AGENT))
        self.alive[memory_id] = (patch.get("app_id"), patch.get("topic"))

    @precondition(lambda self: self.alive)
    @rule(pick=st.integers(0, 10**6))
    def delete(self, pick):
        self._delete([sorted(self.alive)[pick % len(self.alive)]])

    @rule(person=st.sampled_from(PEOPLE), app=st.sampled_from(APPS),
          before=st.sampled_from(TOPICS), after=st.sampled_from(TOPICS))
    def add_overtaken_by_metadata_update(self, person, app, before, after):
        text = f"{person} works at Acme"

        async def race():
            self.model.hold(text)
            write = asyncio.ensure_future(self.manager.add(
                self.user, AGENT, user_turns(text), metadata={"app_id": app, "topic": before},
                infer=False))
            try:
                await asyncio.wait_for(self.model.holding.wait(), 20)  # stored, graph step waits
                rows = await self.manager.list_memories(user_id=self.user, agent_id=AGENT)
                (row,) = [r for r in rows if r.id not in self.alive]
                await self.manager.update(row.id, metadata={"app_id": app, "topic": after},
                                          user_id=self.user, agent_id=AGENT)
            finally:
                self.model.go_on.set()
                await write
            return row.id

        self.alive[run(race())] = (app, after)

    @rule(person=st.sampled_from(PEOPLE), app=st.sampled_from((None,) + APPS))
    def add_in_both_collections(self, person, app):
        # One fact, so both collections' memories own the same records.
        text = f"{person} works at Acme"
        rows = run(self.other.add(self.user, AGENT, user_turns(text), infer=False))
        self.other_alive.update(r.id for r in rows)
        self._add([text], app, None)
        # A pass over this collection alone, the other's rows beside its own in the one history
        # file: it leaves them as they are (no DELETE row for a memory the other still holds).
        self._maintain()
        self.check_against_the_store()

    @precondition(lambda self: self.other_alive)
    @rule(pick=st.integers(0, 10**6))
    def delete_in_other_collection(self, pick):
        memory_id = sorted(self.other_alive)[pick % len(self.other_alive)]
        gone = run(self.other.delete(memory_ids=[memory_id], user_id=self.user, agent_id=AGENT))
        for deleted in [getattr(g, "id", g) for g in gone]:
            self.other_alive.discard(deleted)
            self.deleted.add(deleted)

    @rule(deletes=st.integers(3, 5), app=st.sampled_from((None,) + APPS))
    def deletes_while_neo4j_is_away(self, deletes, app):
        # Several removals wait while the graph is away; once it is back, the next graph call
        # redoes them (several waiting removals once took the process down).
        rows = self._add([f"{person} works at Globex" for person in PEOPLE[:deletes]]
                         + ["Ivan works at Acme"], app, None)
        self.proxy.close()
        try:
            for row in rows[:deletes]:
                self._delete([row.id])
        finally:
            self.proxy.reopen()
        time.sleep(BACKOFF_SECONDS + 0.2)
        # Each graph call redoes what fits in one graph step's bound; a few calls mend it all.
        gone = [row.id for row in rows[:deletes]]
        for _ in range(5):
            run(self.manager.search("Who works at Globex?", user_id=self.user, agent_id=AGENT))
            if not self.graph.owners(gone, self._mine()):
                break

    @rule(app=st.sampled_from((None,) + APPS))
    def retention_while_neo4j_is_away(self, app):
        """Two retention runs delete memories past the window while the graph is away; their
        graph removals wait in the retry store through both runs, and the run after the graph is
        back leaves nothing of them."""
        rows = self._add([f"{person} works at Initech" for person in PEOPLE[:2]], app, None)
        ids = [row.id for row in rows]
        age(self.es, self.collection, ids, RETENTION_DAYS + 15)
        self.proxy.close()
        try:
            first = run(self.maintenance())
            run(self.maintenance())
            # The second run's replay was refused again: it redid nothing, so every record waits.
            waiting = self._retry_records()
            assert set(ids) <= waiting, (
                f"a replay the graph refused resolved the removals of {sorted(set(ids) - waiting)}")
        finally:
            self.proxy.reopen()
        time.sleep(BACKOFF_SECONDS + 0.2)
        self._maintain()
        self.es.indices.refresh(index=self.collection)
        left = {d["_id"] for d in self.es.mget(index=self.collection, ids=ids)["docs"]
                if d.get("found")}
        assert not left, f"retention kept memories idle past its window: {sorted(left)}"
        assert first.retention.deleted_memories == len(ids), first
        for memory_id in ids:
            self.alive.pop(memory_id, None)
            self.deleted.add(memory_id)
        self.check_against_the_store()

    def _retry_records(self):
        """The memory ids of the graph steps waiting in the collection's retry store."""
        index = f"{self.collection}{RETRY}"
        es = self.es.options(ignore_status=404)
        es.indices.refresh(index=index)
        hits = es.search(index=index, size=1000, query={"match_all": {}})
        return {h["_source"].get("memory_id") for h in hits.get("hits", {}).get("hits", [])}

    # Once per example (a process start costs seconds), after a copy was left behind, so that its
    # run mends that too.
    @precondition(lambda self: not self.killed and self.left_behind)
    @rule(after=st.sampled_from(KILL_AFTER))
    def writer_killed_mid_step(self, after):
        """A process writing adds, updates and deletes in the machine's collection is killed
        mid-step; one maintenance run brings what it left in step with the store."""
        self.killed = True
        child = start_child(self.es_url, self.neo4j_auth, self.collection,
                            self._history(self.collection), self.writer)
        try:
            kill_after_first_write(child, after)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait(30)
        # What the writer touched, as far as anything shows it before the run mends it.
        touched = self._traces_of_writer()
        self.es.options(ignore_status=404).indices.refresh(
            index=f"{self.collection},{self.collection}{RETRY}")
        self._maintain()
        # Its outcomes were unknown: the store says which of its memories are there.
        mine = set(self.alive) | self.deleted
        landed = stored_ids(self.es, self.collection) - mine
        assert landed, "the writer was killed before its first memory was stored"
        touched |= self._traces_of_writer()
        self.written_beside |= landed
        self.deleted |= touched - landed - mine
        self.check_against_the_store()

    @rule(step=st.sampled_from(("update", "add")))
    def writer_killed_at_a_step(self, step):
        """A process writing in the machine's collection is killed at a named step: an update
        right after its memory is written, before its graph step; an add right after its store
        write, before it answers. One maintenance run brings the graph in step with the text the
        store holds (the update's old fact replaced, the add's fact written)."""
        uri, (user, password) = self.neo4j_auth
        here = Path(__file__).resolve().parent
        history = self._history(self.collection)
        env = {**os.environ, "MEM0_TELEMETRY": "False", "PYTHONPATH": os.pathsep.join(
            [str(here), str(here.parent), os.environ.get("PYTHONPATH", "")])}
        with open(f"{history}.{step}.err", "w") as errors:
            child = subprocess.run(
                [sys.executable, str(here / "stateful_step_kill_child.py"), self.es_url, uri, user,
                 password, self.collection, history, self.stepper, step],
                stdout=subprocess.PIPE, stderr=errors, text=True, env=env, timeout=120)
        assert child.returncode == -signal.SIGKILL, (
            f"the {step} was not killed at its step ({child.returncode}): "
            f"{Path(f'{history}.{step}.err').read_text()[-2000:]}")
        written = set(child.stdout.split())
        assert len(written) == (1 if step == "update" else 2), child.stdout
        self._maintain()
        self.es.indices.refresh(index=self.collection)
        assert written <= stored_ids(self.es, self.collection), "a write killed after its store write is gone"
        self.written_beside |= written
        self.check_against_the_store()

    def _traces_of_writer(self):
        prefixes = [f"memory:{u}:" for u in users_of(self.writer)]
        return (set(self.graph.owning_under(prefixes))
                | {row[0] for row in history_rows_all(self._history(self.collection))}
                | linked_ids(self.es, self.collection)) - set(self.alive) - self.deleted \
            - self.other_alive

    @rule(fault=st.sampled_from(sorted(STORE_FAULTS)), person=st.sampled_from(PEOPLE),
          app=st.sampled_from((None,) + APPS))
    def store_fails_while_a_search_reads_fact_owners(self, fault, person, app):
        """A memory removed from the store behind the library's back leaves its fact in the
        graph; while the store fails its reads by id, nobody can vouch for that fact's owner, so
        it is not served. It is not served afterwards either, and the next maintenance run
        removes it."""
        # Written with extraction, so that the memory also has entity links to leave behind; its
        # fact must be in the graph for what follows, also when Neo4j is slow.
        with graph_bounds_lifted():
            (gone,) = run(self.manager.add(self.user, AGENT, user_turns(f"{person} works at Umbrella"),
                                           metadata=self._metadata(app, None)))
        self.alive[gone.id] = (app, None)
        assert gone.id in linked_ids(self.es, self.collection), "the memory was never linked"
        self.es.delete(index=self.collection, id=gone.id, refresh=True)
        self.alive.pop(gone.id)
        self.deleted.add(gone.id)
        self.left_in_graph.add(gone.id)
        self.left_behind = True
        assert self.graph.owners([gone.id], self._mine()), "the memory's fact was never written"
        if self.store_proxy is None:
            self.store_proxy = FaultProxy(self.es_url)
        if self.reader is None:
            self.reader = self._manager(self.collection, ScriptedLMInvoker(default=extract_graph),
                                        self.neo4j_auth, self.store_proxy.url)
        failing = self.store_proxy.inject(None, rf"^/{self.collection}/_mget", STORE_FAULTS[fault])
        try:
            facts = self._facts("Who works at Umbrella?", self.reader)
        finally:
            self.store_proxy.clear()
        assert failing.fired, "the search never read the facts' owners"
        assert not any("Umbrella" in f for f, _ in facts), facts
        assert {m for _, m in facts} <= set(self.alive), facts
        # The store answers again: it says the memory is gone.
        facts = self._facts("Who works at Umbrella?")
        assert not any("Umbrella" in f for f, _ in facts), facts

    @rule(fault=st.sampled_from(sorted(STORE_FAULTS)), person=st.sampled_from(PEOPLE))
    def pass_while_the_store_fails_reads_by_id(self, fault, person):
        """A maintenance pass whose reads of memories by id fail: it cannot tell a stored memory
        from a gone one, so it removes no fact of a memory still stored (and marks none as
        yielding no fact); the next pass, with the store answering, brings all in step."""
        self._add([f"{person} works at Hooli"], None, None)
        kept = set(self.alive) | self.other_alive | self.written_beside
        before = {i: facts for i, facts in self.graph.owning_under(self._mine()).items()
                  if i in kept}
        if self.store_proxy is None:
            self.store_proxy = FaultProxy(self.es_url)
        if self.maintenance_through_proxy is None:
            self.maintenance_through_proxy = runner_of(public_config(
                self.store_proxy.url, self._history(self.collection), collection=self.collection,
                knowledge_graph=graph_section(self.neo4j_auth,
                                              ScriptedLMInvoker(default=extract_graph))),
                RETENTION)
        rules = [self.store_proxy.inject(None, rf"^/{self.collection}/_mget", STORE_FAULTS[fault]),
                 self.store_proxy.inject("GET", rf"^/{self.collection}/_doc/",
                                         STORE_FAULTS[fault])]
        try:
            run(self.maintenance_through_proxy())
        finally:
            self.store_proxy.clear()
        assert any(r.fired for r in rules), "the pass never read a memory by id"
        after = self.graph.owning_under(self._mine())
        lost = {i: sorted(facts - after.get(i, set())) for i, facts in before.items()
                if not facts <= after.get(i, set())}
        assert not lost, f"a pass whose store reads failed removed facts of stored memories: {lost}"
        marked = self.graph.checked_without_facts(sorted(before))
        assert not marked, f"a pass whose store reads failed marked stored memories: {marked}"
        self._maintain()
        self.check_against_the_store()

    def _facts(self, query, manager=None):
        found = run((manager or self.manager).search(query, user_id=self.user, agent_id=AGENT))
        return {(c.content, c.metadata.get("memory_id")) for c in found if "-[" in c.content}

    def _maintain(self):
        result = run(self.maintenance())
        assert result.has_failures is False, result
        return result

    def check_against_the_store(self):
        """After a maintenance run: the graph holds facts of stored memories only and every stored
        memory owns the facts of its text (or was found to yield none); the entity index links
        stored memories only; the history has an ADD row for every stored memory and a DELETE
        row for every deleted one, and none for a stored one."""
        stored = {c: stored_ids(self.es, c) for c in (self.collection, self.other_collection)}
        held = stored[self.collection] | stored[self.other_collection]
        expected = set(self.alive) | self.written_beside
        assert expected <= stored[self.collection], expected - stored[self.collection]
        assert self.other_alive <= stored[self.other_collection]
        assert not self.deleted & held, self.deleted & held
        owning = self.graph.owning_under(self._mine())
        assert set(owning) <= held, f"facts of memories the store does not hold: {set(owning) - held}"
        self.left_in_graph.clear()
        texts = self._texts(stored)
        bare = {i for i in held if i not in owning}
        bare -= self.graph.checked_without_facts(sorted(bare))
        # The pass went over this collection only: the other's steps that met a busy Neo4j wait
        # in its queue for its own next graph call or pass.
        bare -= queued_graph_steps(self.es, self.other_collection, bare)
        assert not bare, f"stored memories without their facts: {[texts[i] for i in bare]}"
        stale = {texts[i]: owning[i] for i in held
                 if i in owning and not self._facts_of(texts[i]) <= owning[i]}
        assert not stale, f"stored memories owning facts of another text: {stale}"
        for collection in stored:
            linked = linked_ids(self.es, collection)
            assert linked <= stored[collection], (collection, linked - stored[collection])
        events = history_events(self._history(self.collection), sorted(held | self.deleted))
        unrecorded = [i for i in held if "ADD" not in events.get(i, ())]
        assert not unrecorded, f"stored memories without an ADD row: {unrecorded}"
        undeleted = {i: events.get(i) for i in self.deleted if "DELETE" not in events.get(i, ())}
        assert not undeleted, f"deleted memories without a DELETE row: {undeleted}"
        deleted_yet_stored = {i: events[i] for i in held if "DELETE" in events.get(i, ())}
        assert not deleted_yet_stored, f"stored memories with a DELETE row: {deleted_yet_stored}"

    def _texts(self, stored):
        out = {}
        for collection, ids in stored.items():
            if ids:
                docs = self.es.mget(index=collection, ids=sorted(ids))["docs"]
                out.update({d["_id"]: d["_source"]["metadata"]["data"] for d in docs})
        return out

    @staticmethod
    def _facts_of(text):
        return {(s.lower(), TYPES[phrase][0], t.lower()) for s, phrase, t in RELATION.findall(text)}

    @invariant()
    def nothing_of_a_deleted_memory_is_kept(self):
        deleted = sorted(self.deleted - self.left_in_graph)
        assert self.graph.owners(deleted, self._mine()) == {}
        assert self.graph.named_by(deleted, self._mine()) == []
        for index in (f"{self.collection}_entities", f"{self.other_collection}_entities"):
            if deleted and self.es.indices.exists(index=index):
                self.es.indices.refresh(index=index)
                hits = self.es.search(index=index, size=1000, query={
                    "terms": {"metadata.linked_memory_ids": deleted}})["hits"]["hits"]
                assert hits == []

    @invariant()
    def each_application_is_served_only_what_it_owns(self):
        for app in APPS:
            found = run(self.manager.search("Who works at Acme?", user_id=self.user,
                                            agent_id=AGENT, metadata={"app_id": app}))
            served = {c.metadata.get("memory_id") for c in found if "WORKS_AT" in c.content}
            owned = {m for m, (a, _) in self.alive.items() if a == app}
            assert served <= owned, (app, served - owned)

    @invariant()
    def each_topic_is_served_only_its_memories(self):
        for topic in TOPICS:
            served = self._served(self.manager, {"topic": topic})
            tagged = {m for m, (_, t) in self.alive.items() if t == topic}
            assert served <= tagged, (topic, served - tagged)

    @invariant()
    def each_collection_is_served_only_its_own_memories(self):
        assert self._served(self.manager, None) <= set(self.alive)
        assert self._served(self.other, None) <= self.other_alive

    def _served(self, manager, metadata):
        found = run(manager.search("Who works at Acme?", user_id=self.user, agent_id=AGENT,
                                   metadata=metadata))
        return {c.metadata.get("memory_id") for c in found if "WORKS_AT" in c.content}


# How long the knowledge client skips an unreachable graph, shortened for the machine.
BACKOFF_SECONDS = 0.5


def test_graph_and_entity_index_follow_their_memories(es_url, neo4j_auth, tmp_path, monkeypatch):
    from vorn_memory.knowledge.stores import graph_data_store_knowledge_client as client_module

    monkeypatch.setattr(client_module, "_UNREACHABLE_BACKOFF_SECONDS", BACKOFF_SECONDS)
    # A maintenance run mends history rows of writes that ended before it: here, every write.
    monkeypatch.setattr(runtime, "_HISTORY_MEND_SETTLE_SECONDS", 0.0)
    GraphMachine.es_url, GraphMachine.neo4j_auth, GraphMachine.tmp_path = es_url, neo4j_auth, tmp_path
    # As many steps as rules and a few more: each example reaches every rule.
    run_planned(GraphMachine, machine_settings(examples=2, steps=16))
