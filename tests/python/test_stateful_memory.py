"""Random sequences of memory operations against a model of who owns what, on the real
Elasticsearch node and Neo4j (and on the self-hosted server double), in the shapes hosts use the
manager: one loop, one asyncio.run per call, concurrent tasks, threads with their own loops,
callers that give up, a store that fails, and maintenance runs on the test's clock.

A failure prints the shrunk sequence of steps (and a blob that replays it exactly). The budget
here is CI's: a fixed seed and few examples; `scripts/soak` runs the same machines with random
seeds for as long as asked.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import datetime
import logging
import sqlite3
import sys
import threading
import time
import uuid

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, initialize, invariant, multiple, rule

from doubles.lm import ScriptedLMInvoker
from doubles.selfhosted_server import SelfHostedServer
from fault_proxy import Fault, FaultProxy
from integration_support import (RELATION, es_client, extract_graph, graph_section,
                                 public_config, served_as)
from stateful_support import (AGENTS, APPS, ASSISTANT, BOTH, DIMS, SCOPE_CHOICES, TOPICS, USER,
                              USERS, WORDS, Add, Delete, DeleteByQuery, Driver,
                              ElasticsearchReader, GraphReader, Harness, ListAll, OtherWorker,
                              RunPerStep,
                              Search, ServerReader, Update, excuse_history,
                              TOUCH_WINDOW, PlannedMachine, machine_settings, run_planned,
                              outcome_of, runner_of, shifted, trace, unknown_outcome,
                              user_sentence)
from vorn_inference.schema import Message
from vorn_memory import MemoryManager
from vorn_memory.errors import MemoryInputError
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
METADATA = (None, {"app_id": APPS[0]}, {"app_id": APPS[1]}, {"topic": TOPICS[0]},
            {"topic": TOPICS[1]},
            # Conditions naming several identifiers (the application is one beside the pair's):
            # the self-hosted client checks the server's rows itself, logical parts too.
            {"app_id": {"in": list(APPS)}}, {"app_id": {"ne": APPS[0]}},
            {"app_id": APPS[1], "topic": TOPICS[0]},
            {"OR": [{"app_id": APPS[0]}, {"app_id": APPS[1]}]},
            {"OR": [{"app_id": APPS[1]}, {"topic": TOPICS[0]}]},
            {"AND": [{"app_id": APPS[0]}, {"topic": TOPICS[1]}]})
# Conditions with an empty part: a delete that read one as no condition would take the scope.
EMPTY_CONDITIONS = ({"AND": []}, {"AND": [{}]}, {"OR": [{}]}, {"NOT": []}, {"NOT": [{}]},
                    {"metadata": {}}, {"OR": [{"topic": TOPICS[0]}, {}]}, {"app_id": {}})

# The Neo4j driver reports every query that names a property no node has yet.
logging.getLogger("neo4j.notifications").setLevel(logging.ERROR)


# ---- strategies of the operations -------------------------------------------------------------------

users, agents = st.sampled_from(USERS), st.sampled_from(AGENTS)
scopes = st.sampled_from(SCOPE_CHOICES)
metadata = st.sampled_from(METADATA)


def add_ops():
    return st.builds(Add, user=users, agent=agents, scopes=scopes, infer=st.booleans(),
                     app=st.sampled_from((None,) + APPS), topic=st.sampled_from((None,) + TOPICS),
                     important=st.booleans(), user_kind=st.integers(0, 14),
                     assistant_kind=st.integers(0, 5))


def often(method, copy: int, **arguments):
    """Another rule running `method`: a machine's own kind of step is drawn as often as the rules
    it has copies of."""
    def step(self, **drawn):
        return method(self, **drawn)

    step.__name__ = f"{method.__name__}_{copy}"
    return rule(**arguments)(step)


class MemoryMachine(PlannedMachine):
    """The sequential machine: one call per step, each checked against the model, the stores
    checked after every step."""

    harness: Harness  # set by the test that runs the machine

    memories = Bundle("memories")

    def __init__(self):
        super().__init__()
        self.h = type(self).harness
        self.model = self.h.start_example()

    def caller(self, target, own, user, agent):
        """The target memory's own pair when `own`, else the drawn one."""
        m = self.model.memories.get(target)
        return (m.user, m.agent) if own and m is not None else (user, agent)

    def run(self, op):
        return self.h.run_checked(op)

    def added(self, *ops):
        """One bundle entry for each memory an add is expected to store: its id, or an id no
        memory has when the add did not store it. The count never depends on what a call did, so
        Hypothesis replays the same draws while it shrinks a failure of concurrent calls."""
        entries = []
        for op in ops:
            texts = {op.user_text, op.assistant_text}
            ids = [i for i, m in self.model.memories.items() if m.text in texts and i in self.h.added]
            entries += ids[:len(op.expected(self.h))]
            entries += [str(uuid.uuid4()) for _ in range(len(op.expected(self.h)) - len(ids))]
        return multiple(*entries)

    @initialize(target=memories, ops=st.lists(add_ops(), min_size=2, max_size=5))
    def seed(self, ops):
        for op in ops:
            self.run(op)
        return self.added(*ops)

    @rule(target=memories, op=add_ops())
    def add(self, op):
        self.run(op)
        return self.added(op)

    # Writes come as often as reads: a second rule that adds.
    @rule(target=memories, op=add_ops())
    def add_more(self, op):
        self.run(op)
        return self.added(op)

    def search(self, user, agent, scopes, about, word, metadata, include_important, rerank, own):
        user, agent = self.caller(about, own, user, agent)
        self.run(Search(user, agent, scopes, about, word, metadata, include_important, rerank))

    _search = dict(user=users, agent=agents, scopes=scopes, about=st.one_of(st.none(), memories),
                   word=st.sampled_from(WORDS), metadata=metadata, include_important=st.booleans(),
                   rerank=st.booleans(), own=st.booleans())
    search_memories = often(search, 1, **_search)
    search_memories_again = often(search, 2, **_search)

    @rule(user=users, agent=agents, scopes=scopes, metadata=metadata,
          page_size=st.sampled_from((1, 2, 3, 100)))
    def list_to_the_end(self, user, agent, scopes, metadata, page_size):
        self.run(ListAll(user, agent, scopes, metadata, page_size))

    @rule(target_id=memories, own=st.booleans(), user=users, agent=agents, scopes=scopes,
          new_text=st.booleans(), topic=st.sampled_from((None,) + TOPICS),
          important=st.sampled_from((None, True, False)))
    def update(self, target_id, own, user, agent, scopes, new_text, topic, important):
        user, agent = self.caller(target_id, own, user, agent)
        text = f"Update {self.model.token()} of chess" if new_text else None
        self.run(Update(target_id, user, agent, scopes, text, topic, important))

    @rule(target_id=memories, own=st.booleans(), user=users, agent=agents)
    def mark_important(self, target_id, own, user, agent):
        user, agent = self.caller(target_id, own, user, agent)
        self.run(Update(target_id, user, agent, None, None, None, True))

    @rule(doomed=st.lists(memories, min_size=1, max_size=3), own=st.booleans(), user=users,
          agent=agents, scopes=scopes)
    def delete_ids(self, doomed, own, user, agent, scopes):
        user, agent = self.caller(doomed[0], own, user, agent)
        self.run(Delete(user, agent, scopes, tuple(doomed), None))

    @rule(user=users, agent=agents, scopes=scopes, metadata=metadata)
    def delete_where(self, user, agent, scopes, metadata):
        """Deletes a scope, or what of it carries the metadata."""
        self.run(Delete(user, agent, scopes, None, metadata))

    @rule(user=users, agent=agents, scopes=scopes, about=st.one_of(st.none(), memories),
          word=st.sampled_from(WORDS), own=st.booleans())
    def delete_by_user_query(self, user, agent, scopes, about, word, own):
        user, agent = self.caller(about, own, user, agent)
        self.run(DeleteByQuery(user, agent, scopes, about, word))

    # Conditions callers get wrong: an empty branch at any depth, None, an operator the stores do
    # not know. Each is refused before anything is read or removed (the invariant then finds
    # every memory where it was).
    @rule(user=users, agent=agents, scopes=scopes, call=st.sampled_from(("delete", "list", "search")),
          condition=st.sampled_from((
              {"AND": []}, {"AND": [{}]}, {"OR": [{"topic": TOPICS[0]}, {}]}, {"NOT": []},
              {"NOT": [{}]}, {"metadata": {}}, {"topic": None}, {"topic": {"like": "mu"}},
              {"app_id": {}}, {"NOT": [{"metadata": {"AND": []}}]})))
    def wrong_condition(self, user, agent, scopes, call, condition):
        m = self.model
        kw = dict(user_id=m.uid(user), agent_id=m.uid(agent), metadata=condition,
                  scopes=None if scopes is None else set(scopes))

        async def attempt():
            if call == "delete":
                return await self.h.manager.delete(**kw)
            if call == "list":
                return await self.h.manager.list_memories(**kw)
            return await self.h.manager.search("chess", **kw)

        with pytest.raises(MemoryInputError):
            self.h.driver.run(attempt())

    @rule(target_id=memories, condition=st.sampled_from(EMPTY_CONDITIONS), own_scope=st.booleans())
    def delete_with_an_empty_condition(self, target_id, condition, own_scope):
        """A delete by the owner of a live memory, in its scope, whose condition has an empty
        part: refused, and the memory stays (the invariant finds it)."""
        m = self.model.memories.get(target_id)
        if m is None or m.deleted:
            live = sorted(self.model.live(), key=lambda x: x.id)
            if not live:
                return
            m = live[0]
        call = self.h.manager.delete(user_id=self.model.uid(m.user),
                                     agent_id=self.model.uid(m.agent), metadata=condition,
                                     scopes={m.scope} if own_scope else None)
        with pytest.raises(MemoryInputError):
            self.h.driver.run(call)

    # Metadata values the store cannot give back as they were sent: refused, nothing stored.
    @rule(user=users, agent=agents, metadata=st.sampled_from((
        {"score": float("nan")}, {"score": float("inf")}, {"count": 2 ** 70}, {"": "empty key"},
        {"raw": b"bytes"}, {"nested": {"deep": [1, float("-inf")]}})))
    def unstorable_metadata(self, user, agent, metadata):
        m = self.model
        call = self.h.manager.add(
            user_id=m.uid(user), agent_id=m.uid(agent),
            messages=[Message(role="user", contents=[f"I like jazz {m.token()}"])],
            metadata=metadata, infer=False)
        with pytest.raises(MemoryInputError):
            self.h.driver.run(call)

    @invariant()
    def stores_agree_with_the_model(self):
        self.h.check_all()

    def teardown(self):
        if self.h.report_first_failure(sys.exception()):
            return  # the listings below would only repeat the failure
        # Every pair's memories are reachable by listing each scope to the end.
        for user in USERS:
            for agent in AGENTS:
                for scope in (frozenset({USER}), frozenset({ASSISTANT})):
                    if self.model.in_scope(user, agent, scope):
                        self.h.run_checked(ListAll(user, agent, scope, None, 2))


class OtherWorkerMachine(MemoryMachine):
    """Also pages through a scope while a worker of another process, with its own manager on the
    same stores, deletes what the next pages would show (all of it, or every other memory): a
    page never serves a memory deleted before it was asked, and still serves every other one."""

    @rule(user=users, agent=agents, scope=st.sampled_from((USER, ASSISTANT)),
          every=st.sampled_from((1, 2)), page_size=st.sampled_from((1, 2)))
    def page_after_another_workers_delete(self, user, agent, scope, every, page_size):
        m = self.model

        async def page(number):
            return await self.h.manager.list_memories(
                user_id=m.uid(user), agent_id=m.uid(agent), scopes={scope}, page=number,
                page_size=page_size)

        # A scope long enough for pages after the second one.
        for kind in range(max(0, 2 * page_size + 3 - len(m.in_scope(user, agent, {scope})))):
            self.run(Add(user, agent, frozenset({scope}), False, None, None, False, kind, kind))
        seen = [c.id for number in (1, 2) for c in self.h.driver.run(page(number))]
        rest = sorted(x.id for x in m.in_scope(user, agent, frozenset({scope})) if x.id not in seen)
        doomed = rest[::every]
        if doomed:
            assert self.h.other.delete(m.uid(user), m.uid(agent), doomed) == sorted(doomed)
            for memory_id in doomed:
                m.memories[memory_id].deleted = True
        later, number = [], 3
        while number < 200:
            got = [c.id for c in self.h.driver.run(page(number))]
            later += got
            if len(got) < page_size:
                break
            number += 1
        assert not set(later) & set(doomed), (
            f"pages after page 2 served {len(set(later) & set(doomed))} memories another worker "
            "deleted before they were asked")
        assert sorted(later) == sorted(set(rest) - set(doomed)), (
            f"pages after another worker's delete: {len(later)} memories, want "
            f"{len(set(rest) - set(doomed))}")


def run_machine(machine: type[MemoryMachine], harness: Harness, examples: int, steps: int):
    bound = type(machine.__name__, (machine,), {"harness": harness})
    run_planned(bound, machine_settings(examples, steps))


# ---- a pair past the store's result window -------------------------------------------------------

DEEP_COUNT = 10_050


def seed_past_the_window(harness: Harness) -> list[str]:
    """A pair of its own with more memories than the store's result window, written straight
    into the engine's store in its row shape, each a second newer than the one before (the
    harness keeps the ids newest first, the order a listing gives)."""
    user, agent, ids = write_pair(harness, f"deep{uuid.uuid4().hex[:8]}", DEEP_COUNT)
    harness.deep = (user, agent, ids[::-1])
    return ids


def write_pair(harness: Harness, ns: str, count: int) -> tuple[str, str, list[str]]:
    """`count` memories of a pair of its own, written straight into the engine's store in its
    row shape, each a second newer than the one before."""
    user, agent = f"{ns}-u", f"{ns}-a"
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    ids = [f"{ns}-{i:05d}" for i in range(count)]
    payloads = [{"data": f"deep memory {i}", "hash": f"h{i}", "user_id": user, "agent_id": agent,
                 "role": "user", "source": user, "target": agent,
                 "created_at": (start + datetime.timedelta(seconds=i)).isoformat()}
                for i in range(count)]
    vector = [1.0] + [0.0] * (DIMS - 1)

    async def write():
        # The engine is bound to the loop that built it.
        await harness.manager._client._ensure_initialized()
        store = harness.manager._client.client.vector_store
        for at in range(0, count, 2000):
            store.insert([vector] * len(ids[at:at + 2000]), payloads[at:at + 2000],
                         ids[at:at + 2000])
        store.client.indices.refresh(index=store.collection_name)

    harness.driver.run(write())
    return user, agent, ids


class PastTheWindowMachine(MemoryMachine):
    """Also lists, beside the examples' own memories, the pages of a pair larger than the store's
    result window that meet its edge or lie past it."""

    @rule(size=st.sampled_from((300, 700, 1000)), past=st.booleans())
    def list_past_the_window(self, size, past):
        user, agent, newest_first = self.h.deep
        page = 10_000 // size + 1 + past

        async def call():
            return await self.h.manager.list_memories(user_id=user, agent_id=agent, page=page,
                                                      page_size=size)

        rows = self.h.driver.run(call())
        want = newest_first[(page - 1) * size:page * size]
        got = [c.id for c in rows]
        assert got == want, (f"page {page} of {size} past the window: {len(got)} rows, "
                             f"{len(set(got) - set(want))} not of the page, first {got[:3]}")

    @rule()
    def delete_a_pair_past_one_walk_page(self):
        # A whole-scope delete walks the scope a page (100 rows) at a time: a pair past one page
        # goes whole (a walk that never moves on holds the run until the test's time limit).
        user, agent, ids = write_pair(self.h, f"walk{uuid.uuid4().hex[:8]}", WALK_PAST_PAGE)

        async def delete():
            return await self.h.manager.delete(user_id=user, agent_id=agent)

        async def listed():
            return await self.h.manager.list_memories(user_id=user, agent_id=agent)

        gone = sorted(getattr(g, "id", g) for g in self.h.driver.run(delete()))
        self.h.reported.update(gone)  # their DELETE history rows are this call's
        assert gone == ids
        assert self.h.driver.run(listed()) == []


# Rows past one page of the scope walk.
WALK_PAST_PAGE = 130


# ---- harnesses ------------------------------------------------------------------------------------

def in_process(es_url, tmp_path, driver, *, neo4j_auth=None, store_url=None) -> Harness:
    history = str(tmp_path / "history.db")
    graph = (graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph))
             if neo4j_auth else None)
    config = public_config(store_url or es_url, history, rerank=True, knowledge_graph=graph)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    reader = ElasticsearchReader(es_client(es_url), config["memory_store"]["config"]["collection_name"])
    harness = Harness(manager, driver, store=reader, history=history,
                      graph=GraphReader(neo4j_auth[0], neo4j_auth[1]) if neo4j_auth else None,
                      embedded_scores=True, touches_written=True)
    harness.config = config
    return harness


def run_in_process(machine, es_url, tmp_path, driver, *, examples: int, steps: int,
                   **harness_args):
    harness = in_process(es_url, tmp_path, driver, **harness_args)
    try:
        run_machine(machine, harness, examples=examples, steps=steps)
    finally:
        close(harness)


def close(harness: Harness) -> None:
    try:
        harness.driver.run(harness.manager.aclose())
    finally:
        harness.driver.close()
        if harness.graph is not None:
            for ns in harness.namespaces:  # the examples' users own every node they made
                harness.graph.remove(f"memory:{ns}-")
            harness.graph.close()


@pytest.fixture
def one_loop():
    return Driver()


# ---- the machines on each client and host shape --------------------------------------------------

def test_in_process_on_one_loop_with_the_graph(es_url, neo4j_auth, tmp_path):
    harness = in_process(es_url, tmp_path, Driver(), neo4j_auth=neo4j_auth)
    harness.other = OtherWorker(es_url, harness.history,
                                harness.config["memory_store"]["config"]["collection_name"],
                                neo4j_auth)
    try:
        run_machine(OtherWorkerMachine, harness, examples=10, steps=25)
    finally:
        harness.other.close()
        close(harness)


def test_in_process_with_each_call_in_its_own_asyncio_run(es_url, tmp_path):
    harness = in_process(es_url, tmp_path, RunPerStep())
    try:
        seed_past_the_window(harness)
        run_machine(PastTheWindowMachine, harness, examples=8, steps=20)
    finally:
        close(harness)


class CrowdedAgentMachine(MemoryMachine):
    """An agent with more assistant memories across users than the server lists at once: a
    request of one pair that lost an identifier meets a full lane of the other."""

    @initialize(target=MemoryMachine.memories)
    def crowd_the_agent(self):
        ops = [Add(USERS[i % len(USERS)], AGENTS[1], frozenset({ASSISTANT}), False, None,
                   TOPICS[i % 2], False, user_kind=i, assistant_kind=i) for i in range(11)]
        for op in ops:
            self.run(op)
        return self.added(*ops)


class CrowdedPairMachine(CrowdedAgentMachine):
    """Also a user with more memories with one agent than the server lists at once: the user's
    memories with the other agents sit behind that full window unless both are named."""

    @initialize(target=MemoryMachine.memories)
    def crowd_the_user(self):
        ops = [Add(USERS[0], AGENTS[0], frozenset({USER}), False, None, TOPICS[i % 2], False,
                   user_kind=i, assistant_kind=i) for i in range(11)]
        for op in ops:
            self.run(op)
        return self.added(*ops)


# Conditions naming the identifiers a memory is stored under beside its application, in logical
# parts (a condition naming an identifier at its top must be the call's own, so these sit inside
# OR, NOT and AND lists), drawn for the pair of a stored memory: "$user" and "$agent" are the
# pair's, "$other_user" and "$other_agent" another. The self-hosted client sends only the call's
# own identifiers as the server's, and checks these on the rows it gets.
IDENTIFIER_TREES = (
    {"OR": [{"agent_id": "$agent"}, {"app_id": APPS[1]}]},
    {"OR": [{"AND": [{"agent_id": "$other_agent"}, {"app_id": APPS[0]}]}, {"user_id": "$user"}]},
    {"NOT": [{"agent_id": "$other_agent"}]},
    {"AND": [{"OR": [{"app_id": APPS[0]}, {"topic": TOPICS[1]}]},
             {"OR": [{"agent_id": "$agent"}, {"user_id": "$other_user"}]}]},
    {"OR": [{"user_id": "$user"}, {"user_id": "$other_user"}]},
    {"NOT": [{"OR": [{"app_id": APPS[0]}, {"agent_id": "$other_agent"}]}]},
    {"OR": [{"agent_id": "$user"}, {"agent_id": "$other_agent"}]},
)


def for_pair(tree, user: str, agent: str):
    """The tree with its placeholders named for the pair."""
    names = {"$user": user, "$agent": agent,
             "$other_user": next(u for u in USERS if u != user),
             "$other_agent": next(a for a in AGENTS if a != agent)}
    if isinstance(tree, dict):
        return {k: for_pair(v, user, agent) for k, v in tree.items()}
    if isinstance(tree, list):
        return [for_pair(v, user, agent) for v in tree]
    return names.get(tree, tree)


class SelfHostedMachine(CrowdedPairMachine):
    """Also reads and deletes by conditions naming several identifiers."""

    _by_identifiers = dict(about=MemoryMachine.memories, user=users, agent=agents, scopes=scopes,
                           template=st.sampled_from(IDENTIFIER_TREES))

    def pair(self, about, user, agent):
        m = self.model.memories.get(about)
        return (m.user, m.agent) if m is not None else (user, agent)

    @rule(**_by_identifiers, page_size=st.sampled_from((3, 100)))
    def list_by_identifiers(self, about, user, agent, scopes, template, page_size):
        user, agent = self.pair(about, user, agent)
        self.run(ListAll(user, agent, scopes, for_pair(template, user, agent), page_size))

    @rule(**_by_identifiers, word=st.sampled_from(WORDS))
    def search_by_identifiers(self, about, user, agent, scopes, template, word):
        user, agent = self.pair(about, user, agent)
        self.run(Search(user, agent, scopes, None, word, for_pair(template, user, agent), False,
                        False))

    @rule(**_by_identifiers)
    def delete_by_identifiers(self, about, user, agent, scopes, template):
        user, agent = self.pair(about, user, agent)
        self.run(Delete(user, agent, scopes, None, for_pair(template, user, agent)))


def test_self_hosted_on_the_server_double(tmp_path):
    with SelfHostedServer() as server:
        manager = MemoryManager(api_key=server.api_key, host=server.url,
                                maintenance_settings=NO_MAINTENANCE)
        harness = Harness(manager, Driver(), store=ServerReader(server), history=None, graph=None,
                          embedded_scores=False, touches_written=False,
                          every_turn_per_scope=True,
                          server_ignores_paging=not server.honor_paging,
                          server_list_limit=server.list_limit)
        try:
            run_machine(SelfHostedMachine, harness, examples=15, steps=30)
        finally:
            close(harness)


# ---- concurrent calls: tasks of one loop, or threads with a loop each -----------------------------

def batch_specs(memories):
    """Calls that may run at once: adds, and writes and reads that touch different memories."""
    return st.lists(st.one_of(
        add_ops(),
        st.tuples(st.just("update"), memories, st.booleans()),
        st.tuples(st.just("delete"), memories),
        st.tuples(st.just("search"), users, agents, scopes, st.sampled_from(WORDS)),
        st.tuples(st.just("list"), users, agents, scopes)), min_size=2, max_size=4)


class ConcurrentMachine(MemoryMachine):
    threads = 1

    def batch(self, specs):
        ops, claimed = [], set()
        for spec in specs:
            if isinstance(spec, Add):
                ops.append(spec)
                continue
            kind, *args = spec
            if kind in ("update", "delete"):
                m = self.model.memories.get(args[0])
                if m is None or m.id in claimed:
                    continue  # two writes of one memory at once have no single answer
                claimed.add(m.id)
                if kind == "update":
                    text = f"Update {self.model.token()} of tea" if args[1] else None
                    ops.append(Update(m.id, m.user, m.agent, None, text, None, not m.important))
                else:
                    ops.append(Delete(m.user, m.agent, None, (m.id,), None))
            elif kind == "search":
                ops.append(Search(args[0], args[1], args[2], None, args[3], None, False, False))
            else:
                ops.append(ListAll(args[0], args[1], args[2], None, 100))
        return ops

    def at_once(self, specs):
        ops = self.batch(specs)
        # The model follows the calls in the order they completed.
        self.h.check_concurrently(self.h.run_concurrently(ops, threads=self.threads))
        return self.added(*[op for op in ops if isinstance(op, Add)])

    _args = dict(target=MemoryMachine.memories, specs=batch_specs(MemoryMachine.memories))
    calls_at_once = often(at_once, 1, **_args)
    calls_at_once_again = often(at_once, 2, **_args)
    calls_at_once_once_more = often(at_once, 3, **_args)


class HeldRead:
    """Holds the first request to the node whose path holds `part` until `release` is set, or at
    most `ceiling` seconds: the node sits on one caller's read."""

    ceiling = 30.0

    def __init__(self, part: str):
        self.part = part
        self.taken = False
        self.holding, self.release = threading.Event(), threading.Event()
        self.lock = threading.Lock()
        self.released_by_ceiling = False

    def __call__(self, perform, transport, method, target, *args, **kwargs):
        with self.lock:
            hold = not self.taken and self.part in target
            self.taken = self.taken or hold
        if hold:
            self.holding.set()
            self.released_by_ceiling = not self.release.wait(self.ceiling)
        return perform(transport, method, target, *args, **kwargs)

    @contextlib.contextmanager
    def installed(self):
        import elastic_transport

        perform = elastic_transport.Transport.perform_request
        elastic_transport.Transport.perform_request = (
            lambda transport, *a, **kw: self(perform, transport, *a, **kw))
        try:
            yield self
        finally:
            self.release.set()
            elastic_transport.Transport.perform_request = perform


def _shared_write(kind, m, model):
    if kind == "update":
        return Update(m.id, m.user, m.agent, None, f"Update {model.token()} of hiking", None, None)
    return Delete(m.user, m.agent, None, (m.id,), None)


class SharedReadMachine(ConcurrentMachine):
    """Also holds one user's update or delete at the node, its read (by id, or of its scope) left
    unanswered, while other users update and delete their own memories beside it: requests that
    share a round trip with the held one must not wait for it, so the others all finish while it
    is still held (the node lets it go once they are done, or after a ceiling that only a caller
    stuck behind it reaches); every call then gets its own outcome."""

    @rule(kind=st.sampled_from(("update", "delete")), target_id=MemoryMachine.memories,
          kinds=st.lists(st.sampled_from(("update", "delete")), min_size=2, max_size=4))
    def others_beside_a_held_read(self, kind, target_id, kinds):
        model = self.model
        held = model.memories.get(target_id)
        if held is None or held.deleted:
            self.run(Add(USERS[0], AGENTS[0], frozenset({USER}), False, None, None, False, 0, 0))
            held = model.live()[-1]
        # One memory of each other user, added where missing.
        others = []
        for n, user in enumerate(u for u in USERS if u != held.user):
            mine = [m for m in model.live() if m.user == user and m.scope == USER]
            if not mine:
                self.run(Add(user, AGENTS[n % 2], frozenset({USER}), False, None, None, False,
                             n, n))
                mine = [m for m in model.live() if m.user == user and m.scope == USER]
            others.append(mine[0])
        first = _shared_write(kind, held, model)
        beside = [_shared_write(kinds[i % len(kinds)], m, model) for i, m in enumerate(others)]
        for op in [first, *beside]:
            self.h.place(op)
        hold = HeldRead(f"/_doc/{held.id}" if kind == "update" else "/_search")

        async def main():
            calls = [asyncio.ensure_future(outcome_of(lambda: first.call(self.h)))]
            assert await asyncio.to_thread(hold.holding.wait, 30), "the held read was never sent"
            done = await asyncio.gather(*(outcome_of(lambda op=op: op.call(self.h))
                                          for op in beside))
            hold.release.set()
            return [await calls[0], *done]

        with hold.installed():
            outcomes = self.h.driver.run(main())
        for op, outcome in zip([first, *beside], outcomes):
            trace(op, outcome, "held" if op is first else "beside")
        assert not hold.released_by_ceiling, (
            f"other users' calls waited on one user's held {kind} read until it was let go")
        for op, outcome in zip([first, *beside], outcomes):
            op.check(self.h, outcome)


class TwoThreadsMachine(ConcurrentMachine):
    threads = 2


def test_in_process_with_concurrent_tasks_on_one_loop(es_url, tmp_path):
    run_in_process(SharedReadMachine, es_url, tmp_path, Driver(), examples=10, steps=20)


def test_in_process_with_two_threads_each_with_its_own_loop(es_url, tmp_path):
    run_in_process(TwoThreadsMachine, es_url, tmp_path, RunPerStep(), examples=4, steps=16)


# ---- callers that give up --------------------------------------------------------------------------

def cut_specs(memories):
    return st.one_of(add_ops(), st.tuples(st.just("update"), memories),
                     st.tuples(st.just("delete"), memories))


class CutShortMachine(MemoryMachine):
    def cut_short(self, spec, timeout):
        """A call under asyncio.wait_for: finished, it is checked as any other; cut short, it
        happened completely or not at all (store, history and graph together)."""
        if isinstance(spec, Add):
            op = spec
        else:
            m = self.model.memories.get(spec[1])
            if m is None:  # an add that stored nothing left an id no memory has
                op = Update(spec[1], USERS[0], AGENTS[0], None, None, None, True)
            elif spec[0] == "update":
                op = Update(m.id, m.user, m.agent, None, f"Update {self.model.token()} of jazz",
                            None, not m.important)
            else:
                op = Delete(m.user, m.agent, None, (m.id,), None)
        self.h.cut_short(op, timeout)
        return self.added(op) if isinstance(op, Add) else multiple()

    _args = dict(target=MemoryMachine.memories, spec=cut_specs(MemoryMachine.memories),
                 timeout=st.sampled_from((0.0, 0.005, 0.02, 0.1, 0.3, 1.0)))
    given_up = often(cut_short, 1, **_args)
    given_up_again = often(cut_short, 2, **_args)
    given_up_once_more = often(cut_short, 3, **_args)


def test_in_process_with_calls_cut_short(es_url, neo4j_auth, tmp_path):
    run_in_process(CutShortMachine, es_url, tmp_path, Driver(), neo4j_auth=neo4j_auth,
                   examples=8, steps=20)


# ---- maintenance on demand, on the test's clock -----------------------------------------------------

RETENTION_DAYS = 30


class MaintenanceMachine(MemoryMachine):
    """Days pass on the test's clock (every stored time of the example moves back), and a
    maintenance run with retention comes when drawn. Nothing stored, changed, returned by a
    search or important within the retention window is deleted; everything else is; the history
    and the graph follow each deletion (the invariants after every step)."""

    # No sum of these is the window itself: a row is clearly inside it or past it.
    @rule(days=st.sampled_from((7, 20, 45)))
    def days_pass(self, days):
        es, index = self.h.store.es, self.h.store.index
        for memory_id, row in self.h.store.rows(self.model).items():
            meta = row["metadata"]
            times = {k: shifted(meta[k], days) for k in ("created_at", "updated_at", "retrieved_at")
                     if meta.get(k) is not None}
            es.update(index=index, id=memory_id, doc={"metadata": times})
        es.indices.refresh(index=index)
        for m in self.model.live():
            if m.idle_days is not None:
                m.idle_days += days

    @rule(late=st.booleans())
    def maintenance_runs(self, late):
        """`late`: each candidate of the example is returned by a search after the run found it
        and before it deletes it; the delete's re-check must keep it."""
        live = self.model.live()

        async def searches(candidates):
            model, touched = self.model, []
            # A retrieval time from before the searches (a stored one, moved back) does not count.
            since = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=5)
            for c in candidates:
                m = model.memories.get(str(c.id))
                if m is None or m.deleted:
                    continue
                found = await self.h.manager.search(
                    query=m.text, user_id=model.uid(m.user), agent_id=model.uid(m.agent),
                    scopes={m.scope})
                if m.id in {f.id for f in found}:
                    touched.append(m)
            def fresh(stamp):
                try:
                    return datetime.datetime.fromisoformat(stamp) >= since
                except (TypeError, ValueError):
                    return False

            deadline = time.monotonic() + TOUCH_WINDOW
            landed = set()
            while touched and time.monotonic() < deadline:
                stamps = self.h.store.retrieved_at([m.id for m in touched])
                landed = {i for i, stamp in stamps.items() if fresh(stamp)}
                if len(landed) == len(touched):
                    break
                await asyncio.sleep(0.05)
            for m in touched:
                # A retrieval time still unwritten leaves the row's fate open.
                m.idle_days = 0 if m.id in landed else None

        self.h.before_retention_deletes = searches if late else None
        try:
            result = self.h.driver.run(self.h.maintenance())
        finally:
            self.h.before_retention_deletes = None
        assert not result.has_failures, result
        stored = self.h.store.rows(self.model)
        for m in live:
            if m.important or (m.idle_days is not None and m.idle_days <= RETENTION_DAYS):
                assert m.id in stored, (
                    f"retention deleted {m.text!r}, {'important' if m.important else ''} idle "
                    f"{m.idle_days} days of {RETENTION_DAYS}")
            elif m.idle_days is not None:
                assert m.id not in stored, (
                    f"retention kept {m.text!r}, idle {m.idle_days} days of {RETENTION_DAYS}")
            if m.id not in stored:
                m.deleted = True


class LateSearches:
    """The store's maintenance scanner, with the harness's searches landing between a retention
    run's scan and its deletes."""

    def __init__(self, scanner, harness):
        self._scanner, self._harness = scanner, harness

    def __getattr__(self, name):
        return getattr(self._scanner, name)

    async def delete_retention_candidates(self, candidates, cutoff):
        before = self._harness.before_retention_deletes
        if before is not None:
            await before(candidates)
        return await self._scanner.delete_retention_candidates(candidates, cutoff)


def maintenance_of(config, harness):
    """One maintenance run of the configuration with retention only."""
    settings = MemoryMaintenanceSettings(retention_enabled=True, retention_days=RETENTION_DAYS,
                                         dedupe_enabled=False)
    return runner_of(config, settings, lambda scanner: LateSearches(scanner, harness))


def test_in_process_with_maintenance_on_demand(es_url, neo4j_auth, tmp_path):
    harness = in_process(es_url, tmp_path, Driver(), neo4j_auth=neo4j_auth)
    harness.maintenance = maintenance_of(harness.config, harness)
    harness.before_retention_deletes = None
    try:
        run_machine(MaintenanceMachine, harness, examples=6, steps=20)
    finally:
        close(harness)


# ---- deduplication on demand -------------------------------------------------------------------

# Near-copies made on purpose (a word added, the case changed) score above it; two facts of one
# kind (another token) stay below.
DEDUPE_SIMILARITY = 0.85


def facts(text: str) -> set[str]:
    """The facts a text states, as a merge writes and compares them: its parts between "; ",
    trimmed, case folded."""
    return {p.strip().casefold() for p in text.split("; ") if p.strip()}


def near_copy(text: str, how: str) -> str:
    if how == "case":  # the same fact, its first word in another case
        first, rest = text.split(" ", 1)
        return f"{first.swapcase()} {rest}"
    if how == "more":  # a fact of its own that shares nearly every word
        return f"{text} too"
    return text


@dataclasses.dataclass
class NearCopies:
    """Copies of one fact for one pair, each worded as its entry of `wordings` says; the members
    at `important` (mostly one or none) are important; `beside` also gives the fact to a
    neighbour of the pair (another user, agent, scope, application or topic)."""
    user: str
    agent: str
    scope: object
    kind: int
    wordings: list
    important: list
    app: str | None
    topic: str | None
    beside: str | None


def near_copies():
    return st.builds(NearCopies, user=users, agent=agents,
                     scope=st.sampled_from((USER, ASSISTANT)), kind=st.integers(0, 14),
                     wordings=st.lists(st.sampled_from(("exact", "case", "more")), min_size=2,
                                       max_size=4),
                     important=st.lists(st.integers(0, 3), max_size=2),
                     app=st.sampled_from((None,) + APPS), topic=st.sampled_from((None,) + TOPICS),
                     beside=st.sampled_from((None, "user", "agent", "scope", "app", "topic")))


class DedupeMachine(MemoryMachine):
    """Near-copies of one fact for one pair (some important), the same fact beside them for
    another user, agent, scope or application, and a deduplication run when drawn. A merge
    loses no fact of a member it deletes, never deletes or rewrites an important memory, merges
    only memories of one owner, scope and metadata, reports what it deleted, and leaves no two
    copies of one text where no member is important; history and graph follow each deletion (the
    invariants after every step)."""

    def place_copies(self, copies: NearCopies) -> list[Add]:
        """Adds the copies of one fact for one pair; the fact beside them for a neighbour."""
        c = copies
        token = self.model.token()
        text = (user_sentence(c.kind, token) if c.scope == USER
                else f"I will mention {WORDS[c.kind % len(WORDS)]} {token}a")

        def add(text, important, user=c.user, agent=c.agent, scope=c.scope, app=c.app,
                topic=c.topic):
            return Add(user, agent, frozenset({scope}), False, app, topic, important, 0, 0,
                       user_text=text, assistant_text=text)

        marked = {i % len(c.wordings) for i in c.important}
        ops = [add(near_copy(text, how), i in marked) for i, how in enumerate(c.wordings)]
        beside = c.beside
        if beside == "scope" and RELATION.search(text):
            beside = "user"  # an assistant's turn states no relation of the graph's
        if beside == "user":
            ops.append(add(text, False, user=USERS[(USERS.index(c.user) + 1) % len(USERS)]))
        elif beside == "agent":
            ops.append(add(text, False, agent=AGENTS[(AGENTS.index(c.agent) + 1) % len(AGENTS)]))
        elif beside == "scope":
            ops.append(add(text, False, scope=ASSISTANT if c.scope == USER else USER))
        elif beside == "app":
            ops.append(add(text, False, app=APPS[1] if c.app == APPS[0] else APPS[0]))
        elif beside == "topic":
            ops.append(add(text, False, topic=TOPICS[1] if c.topic == TOPICS[0] else TOPICS[0]))
        for op in ops:
            self.run(op)
        return ops

    @initialize(target=MemoryMachine.memories, copies=near_copies())
    def seed_near_copies(self, copies):
        return self.added(*self.place_copies(copies))

    @rule(target=MemoryMachine.memories, copies=near_copies())
    def add_near_copies(self, copies):
        return self.added(*self.place_copies(copies))

    def dedupe_runs(self, copies):
        """`copies`: near-copies added right before the run."""
        ops = self.place_copies(copies) if copies is not None else []
        before = {m.id: dataclasses.replace(m) for m in self.model.live()}

        def group(m):
            return (m.user, m.agent, m.scope, m.app, m.topic)

        result = self.h.driver.run(self.h.dedupe())
        assert not result.has_failures, result
        rows = self.h.store.rows(self.model)
        after = {i: rows[i]["text"] for i in before if i in rows}
        gone = [m for m in before.values() if m.id not in after]
        for m in gone:
            assert not m.important, f"deduplication deleted the important memory {m.text!r}"
            kept = [after[k.id] for k in before.values() if k.id in after and group(k) == group(m)]
            assert any(facts(m.text) <= facts(text) for text in kept), (
                f"deduplication deleted {m.text!r} of {group(m)}; no memory kept of its owner, "
                f"scope and metadata states it: {sorted(kept)}")
        for i, text in after.items():
            m = before[i]
            if text == m.text:
                continue
            assert not m.important, f"deduplication rewrote the important {m.text!r} as {text!r}"
            assert facts(m.text) <= facts(text), f"a merge dropped facts of {m.text!r}: {text!r}"
            own = set().union(*(facts(k.text) for k in before.values() if group(k) == group(m)))
            assert facts(text) <= own, (
                f"a merge wrote facts of other owners, scopes or metadata into {m.text!r}: "
                f"{sorted(facts(text) - own)}")
        reported = {str(i) for ids in result.dedupe.merged_memory_ids.values() for i in ids}
        reported &= set(before)  # the run covers the earlier examples' memories too
        assert reported == {m.id for m in gone}, (
            f"deduplication reported deleting {sorted(before[i].text for i in reported)}, "
            f"deleted {sorted(m.text for m in gone)}")
        # Memories stating the same facts, where none of their kind is important, are merged.
        seen = {}
        for i, text in after.items():
            m = before[i]
            if any(k.important for k in before.values() if group(k) == group(m)):
                continue
            key = (group(m), frozenset(facts(text)))
            assert key not in seen, f"deduplication left copies of {text!r}: {seen[key]}, {i}"
            seen[key] = i
        for m in gone:
            self.model.memories[m.id].deleted = True
        for i, text in after.items():
            self.model.memories[i].text = text
        return self.added(*ops)

    _run = dict(target=MemoryMachine.memories, copies=st.one_of(st.none(), near_copies()))
    deduplication = often(dedupe_runs, 1, **_run)
    deduplication_again = often(dedupe_runs, 2, **_run)


def test_in_process_with_deduplication_on_demand(es_url, neo4j_auth, tmp_path):
    harness = in_process(es_url, tmp_path, Driver(), neo4j_auth=neo4j_auth)
    harness.dedupe = runner_of(harness.config, MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=True, similarity_threshold=DEDUPE_SIMILARITY))
    try:
        run_machine(DedupeMachine, harness, examples=6, steps=20)
    finally:
        close(harness)


# ---- a store that fails ----------------------------------------------------------------------------

FAULTS = {
    "500": Fault.status(500), "503": Fault.status(503), "429": Fault.status(429),
    "timeout": Fault.timeout(), "lost answer": Fault.timeout(forward=True),
    "dropped": Fault.drop(), "dropped after the node acted": Fault.drop(forward=True),
    "partial shards": Fault.shards_failed(),
    "partial shards, hits lost": Fault.shards_failed(lose_hits=True),
}
LOST_AFTER_THE_NODE_ACTED = {"dropped after the node acted": Fault.drop(forward=True),
                             "500 after the node acted": Fault.status(500, forward=True)}
# Requests a fault may meet: any, reads, writes, refreshes.
REQUESTS = {"any": r".", "search": r"/_search$", "bulk": r"/_bulk$", "refresh": r"/_refresh$",
            "document": r"/_doc/|/_update/"}


def fault_specs(memories):
    return st.one_of(
        add_ops(), st.tuples(st.just("update"), memories), st.tuples(st.just("delete"), memories),
        st.tuples(st.just("search"), users, agents, scopes, st.sampled_from(WORDS)),
        st.tuples(st.just("list"), users, agents, scopes))


FAULT_ARGS = dict(target=MemoryMachine.memories, spec=fault_specs(MemoryMachine.memories),
                  fault=st.sampled_from(sorted(FAULTS)), request=st.sampled_from(sorted(REQUESTS)),
                  skip=st.integers(0, 2))


class FaultMachine(MemoryMachine):
    proxy: FaultProxy

    def faulty(self, spec, fault, request, skip):
        """A call while the store fails: a read answers correctly or reports failure (an empty
        answer counts); a write reported done is done as predicted; a write reported failed leaves
        the store as it was."""
        op = self.op_for(spec, fault)
        self.h.place(op)
        impatient(self.h.manager)
        # A held request costs the client's whole time-out: hold one, not each retry.
        times = 1 if FAULTS[fault].kind == "timeout" else None
        rule_ = self.proxy.inject(None, REQUESTS[request], FAULTS[fault], skip=skip, times=times)
        try:
            outcome = self.h.run(op)
        finally:
            self.proxy.clear()
            self.proxy.settle()
        trace(op, outcome, f"{fault} on {request} (fired {rule_.fired})")
        # A fault that lets the node act and loses every answer (the retries' too) leaves the
        # outcome unknown to the library: a write reported failed may still have happened, and a
        # scope of an add whose answer was lost may be stored unreported.
        sound = not FAULTS[fault].forward
        if not op.writes:
            # A page or a scope whose read failed is contained as an empty answer: a read under
            # a fault may answer less (a walk of pages ends early), never something wrong.
            if outcome.error is None and outcome.result:
                op.check(self.h, outcome, concurrent=True)
                if FAULTS[fault].kind == "shards_failed":
                    op.check_whole_scopes(self.h, outcome)
            return multiple()
        if not op.reported_failure(outcome) and (sound or not isinstance(op, Add)):
            if isinstance(op, Add):
                # What the add did not report must not be stored: the store check after the
                # step finds any memory no call reported.
                self.h.settle(op)
                op.check(self.h, outcome, partial=True)
            else:
                op.check(self.h, outcome)
        else:
            before = self.snapshot()
            touched = [] if isinstance(op, Add) else op.touches(self.h)
            self.h.settle(op)
            self.h.adopt(op, whole=sound)
            changed = {i for i, v in self.snapshot().items() if before.get(i) != v}
            if sound:
                assert not changed, (f"{op.name} reported failed ({outcome.error!r}) yet changed "
                                     f"{sorted(self.model.memories[i].text for i in changed)}")
            else:
                self.h.unsure.update(changed | set(touched))
                excuse_history(self.h)
        return self.added(op) if isinstance(op, Add) else multiple()

    def snapshot(self):
        return {i: (m.text, m.deleted, m.important) for i, m in self.model.memories.items()}

    def op_for(self, spec, fault=None):
        if isinstance(spec, Add):
            return spec
        kind, *args = spec
        if kind in ("update", "delete"):
            m = self.model.memories.get(args[0])
            if m is None:  # an add that stored nothing left an id no memory has
                return Update(args[0], USERS[0], AGENTS[0], None, None, None, True)
            if kind == "update":
                return Update(m.id, m.user, m.agent, None, f"Update {self.model.token()} of Oslo",
                              None, not m.important)
            return Delete(m.user, m.agent, None, (m.id,), None)
        if kind == "search":
            return Search(args[0], args[1], args[2], None, args[3], None, False, False)
        # A walk of pages ends early at a failed page (it reads as the end); under failed shards
        # the listing is one page, answered whole or not at all.
        shards = fault is not None and FAULTS[fault].kind == "shards_failed"
        return ListAll(args[0], args[1], args[2], None, 100 if shards else 2)

    # Calls under a fault come about as often as the other calls together.
    under_fault = often(faulty, 1, **FAULT_ARGS)
    under_fault_again = often(faulty, 2, **FAULT_ARGS)
    under_fault_once_more = often(faulty, 3, **FAULT_ARGS)
    under_fault_yet_again = often(faulty, 4, **FAULT_ARGS)

    @rule(target_id=MemoryMachine.memories, several=st.sampled_from((2, 3)),
          fault=st.sampled_from(sorted(LOST_AFTER_THE_NODE_ACTED)))
    def delete_whose_every_answer_is_lost(self, target_id, several, fault):
        """A delete of several memories of a pair (the target's, topped up with adds) that the
        node applies while every answer to it is lost, its retries' too: the read that settles it
        asks the node, so the memories are reported deleted, each with its DELETE row (the
        invariants after the step)."""
        m = self.model.memories.get(target_id)
        pair = (m.user, m.agent) if m is not None else (USERS[0], AGENTS[0])

        def mine():
            # The target first; none whose state an earlier lost answer left open.
            return sorted((x for x in self.model.live() if (x.user, x.agent) == pair
                           and x.id not in self.h.unsure), key=lambda x: x.id != target_id)

        for kind in range(several - len(mine())):
            self.run(Add(*pair, frozenset({USER}), False, None, None, False, kind, kind))
        op = Delete(*pair, None, tuple(x.id for x in mine()[:several]), None)
        self.h.place(op)
        impatient(self.h.manager)
        lost = LOST_AFTER_THE_NODE_ACTED[fault]
        # Several memories go by one bulk request (a document at a time where the engine cannot).
        rules = [self.proxy.inject(None, r"/_bulk$", lost),
                 self.proxy.inject("DELETE", r"/_doc/", lost)]
        try:
            outcome = self.h.run(op)
        finally:
            self.proxy.clear()
            self.proxy.settle()
        trace(op, outcome, f"{fault}, every answer of {len(op.ids)} (bulk fired {rules[0].fired}, "
                           f"single fired {rules[1].fired})")
        assert sum(r.fired for r in rules) >= 1, "no answer of the delete was lost"
        assert not op.reported_failure(outcome), (
            f"a delete the node applied was reported failed: {outcome.error or outcome.result!r}")
        op.check(self.h, outcome)

    @rule(target_id=MemoryMachine.memories, search=st.booleans())
    def read_with_a_failed_shard(self, target_id, search):
        """A read of a memory's own scope while a shard fails and its hits are lost: the scope is
        answered whole or not at all."""
        m = self.model.memories.get(target_id)
        if m is None or m.deleted:
            return
        kind = ("search", m.user, m.agent, frozenset({m.scope}), m.text.split()[-2]) if search \
            else ("list", m.user, m.agent, frozenset({m.scope}))
        self.faulty(kind, "partial shards, hits lost", "search", 0)

    @rule(target_id=MemoryMachine.memories, important=st.sampled_from((None, True)))
    def update_text_whose_answer_is_lost(self, target_id, important):
        """A text update the node applies while its answer is lost (a gateway answers 500 once
        the node acted): read back by what was sent, it is reported done, with its UPDATE row."""
        m = self.model.memories.get(target_id)
        if m is None or m.deleted:
            return
        op = Update(m.id, m.user, m.agent, None, f"Update {self.model.token()} of Oslo", None,
                    important)
        self.h.place(op)
        impatient(self.h.manager)
        rule_ = self.proxy.inject("POST", r"/_update/", Fault.status(500, forward=True), nth=1)
        try:
            outcome = self.h.run(op)
        finally:
            self.proxy.clear()
            self.proxy.settle()
        trace(op, outcome, f"500 after the node acted on the update (fired {rule_.fired})")
        assert not op.reported_failure(outcome), (
            f"a text update that landed was reported failed: {outcome.error!r}")
        op.check(self.h, outcome)
        if self.h.history is not None:
            with sqlite3.connect(self.h.history, timeout=30) as db:
                texts = [r[0] for r in db.execute(
                    "SELECT new_memory FROM history WHERE memory_id = ? AND event = 'UPDATE'",
                    (m.id,))]
            assert op.text in texts, f"update to {op.text!r} landed without its UPDATE row"

    @rule(target=MemoryMachine.memories, kind=st.sampled_from(("add", "update", "delete")),
          target_id=MemoryMachine.memories, spec=add_ops())
    def write_held_unanswered_and_never_applied(self, kind, target_id, spec):
        """A write every attempt of which the node holds unanswered and never applies: the
        read-back finds no trace of it, yet for all the library knows it may still land, so each
        memory it names is told UNKNOWN (not "nothing stored", not an error, not done) and no
        history row is written; the store stays as it was (the invariants after the step)."""
        index = self.h.store.index
        if kind == "add":
            op = spec
        else:
            m = self.model.memories.get(target_id)
            if m is None or m.deleted:
                live = sorted(self.model.live(), key=lambda x: x.id)
                if not live:
                    self.run(Add(USERS[0], AGENTS[0], frozenset({USER}), False, None, None, False,
                                 0, 0))
                    live = self.model.live()
                m = live[0]
            op = (Update(m.id, m.user, m.agent, None, f"Update {self.model.token()} of Lisbon",
                         None, None) if kind == "update"
                  else Delete(m.user, m.agent, None, (m.id,), None))
        self.h.place(op)
        impatient(self.h.manager)
        held = Fault.timeout()
        rules = {"add": [(None, r"^/_bulk$", rf'"_index":\s*"{served_as(index)}"')],
                 "update": [("POST", r"/_update/", None)],
                 "delete": [("DELETE", r"/_doc/", None), (None, r"^/_bulk$", r'"delete"')]}[kind]
        fired = [self.proxy.inject(method, path, held, body=body) for method, path, body in rules]
        try:
            outcome = self.h.run(op)
        finally:
            self.proxy.clear()
            self.proxy.settle()
        trace(op, outcome, f"every write held ({sum(r.fired for r in fired)} held)")
        assert sum(r.fired for r in fired) >= 1, f"no request of the {kind} was held"
        assert outcome.error is None, f"a {kind} the node may still apply raised {outcome.error!r}"
        told = outcome.result if isinstance(outcome.result, list) else [outcome.result]
        assert told and all(c is not None and unknown_outcome(c) for c in told), (
            f"a {kind} the node may still apply was answered {outcome.result!r}, not UNKNOWN")
        if isinstance(op, Add):
            assert sorted(c.content for c in told) == sorted(t for t, _ in op.expected(self.h)), (
                f"the add's UNKNOWN answer names {[c.content for c in told]}")
            return self.added(op)
        if isinstance(op, Update):
            assert (told[0].id, told[0].content) == (op.target, op.text), told[0]
        else:
            assert [c.id for c in told] == list(op.ids), told
        return multiple()

    # Adds whose inserts fail outright: nothing of them may be left, their history included.
    add_while_inserts_fail = often(
        faulty, 5, target=MemoryMachine.memories, spec=add_ops(),
        fault=st.sampled_from(("500", "503", "429")), request=st.just("bulk"), skip=st.just(0))


def impatient(manager):
    """The engine's store client gives up on an unanswered request after two seconds (the
    default waits far longer than a step may)."""
    engine = getattr(manager._client, "client", None)
    store = getattr(engine, "vector_store", None)
    if store is not None and not getattr(store, "_stateful_impatient", False):
        store.client = store.client.options(request_timeout=2)
        store._stateful_impatient = True


def test_in_process_through_a_failing_store(es_url, tmp_path):
    proxy = FaultProxy(es_url)
    harness = in_process(es_url, tmp_path, Driver(), store_url=proxy.url)
    try:
        machine = type("FaultMachine", (FaultMachine,), {"proxy": proxy})
        run_machine(machine, harness, examples=8, steps=20)
    finally:
        close(harness)
        proxy.close()
