"""The cut-short machine: random writes, each in its own asyncio.run whose caller gives up near
the end (asyncio.wait_for) and returns at once, with no aclose between steps; asyncio.run then
cancels every task it has left before it closes the loop. Some writes run instead on a new loop
that the host closes by hand right after (no cancel-all step). After every step the stores agree
with the model: a write happened whole or not at all, across the store, the engine's history, its
entity index and the graph."""

from __future__ import annotations

import logging
import sqlite3
import uuid

from hypothesis import strategies as st
from hypothesis.stateful import Bundle, initialize, invariant, multiple, rule

from doubles.lm import ScriptedLMInvoker
from doubles.selfhosted_server import SelfHostedServer
from integration_support import es_client, extract_graph, graph_section, public_config
from stateful_support import (AGENTS, APPS, SCOPE_CHOICES, TOPICS, USERS, Add, Delete,
                              ElasticsearchReader, GraphReader, Harness, LoopPerCallClosedByHand,
                              PlannedMachine, RunPerStep, ServerReader, Update, machine_settings,
                              run_planned)
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
# The Neo4j driver reports every query that names a property no node has yet.
logging.getLogger("neo4j.notifications").setLevel(logging.ERROR)

# Seconds the caller waits: from before the first store write to past a whole call in a new loop.
TIMEOUTS = (0.05, 0.1, 0.2, 0.3, 0.45, 0.6, 0.8, 1.2)


def add_ops():
    return st.builds(Add, user=st.sampled_from(USERS), agent=st.sampled_from(AGENTS),
                     scopes=st.sampled_from(SCOPE_CHOICES), infer=st.just(False),
                     app=st.sampled_from((None,) + APPS), topic=st.sampled_from((None,) + TOPICS),
                     important=st.booleans(), user_kind=st.integers(0, 14),
                     assistant_kind=st.integers(0, 5))


def updates_recorded(path: str, memory_id: str) -> list[str]:
    with sqlite3.connect(path, timeout=30) as db:
        return [r[0] for r in db.execute(
            "SELECT new_memory FROM history WHERE memory_id = ? AND event = 'UPDATE'",
            (memory_id,))]


class CutShortPerRunMachine(PlannedMachine):
    harness: Harness  # set by the test that runs the machine

    memories = Bundle("memories")

    def __init__(self):
        super().__init__()
        self.h = type(self).harness
        self.model = self.h.start_example()

    def added(self, op):
        # As many entries as the add is expected to store, found or not: the draws replay the
        # same while Hypothesis shrinks.
        want = len(op.expected(self.h))
        ids = [i for i, m in self.model.memories.items()
               if m.text in (op.user_text, op.assistant_text) and i in self.h.added][:want]
        return multiple(*ids, *[str(uuid.uuid4()) for _ in range(want - len(ids))])

    @initialize(target=memories, ops=st.lists(add_ops(), min_size=2, max_size=4))
    def seed(self, ops):
        for op in ops:
            self.h.run_checked(op)
        return multiple(*[e for op in ops for e in self.added(op).values])

    def op_for(self, kind, target):
        m = self.model.memories.get(target)
        if m is None or m.deleted:
            return None
        if kind == "update":
            return Update(m.id, m.user, m.agent, None, f"Chen works at Globex {self.model.token()}",
                          None, None)
        if kind == "mark":
            return Update(m.id, m.user, m.agent, None, None, None, not m.important)
        if kind == "delete scope":  # every memory of the pair in the memory's scope
            return Delete(m.user, m.agent, frozenset({m.scope}), None, None)
        return Delete(m.user, m.agent, None, (m.id,), None)

    def cut_short(self, op, timeout):
        outcome = self.h.cut_short(op, timeout)
        if isinstance(op, Update) and op.text is not None and self.h.history is not None:
            m = self.model.memories[op.target]
            if m.text == op.text:
                assert op.text in updates_recorded(self.h.history, m.id), (
                    f"update to {op.text!r} stored without its UPDATE history row")

    @rule(target=memories, op=add_ops(), timeout=st.sampled_from(TIMEOUTS))
    def add(self, op, timeout):
        self.cut_short(op, timeout)
        return self.added(op)

    @rule(kind=st.sampled_from(("update", "mark", "delete", "delete scope")), memory=memories,
          timeout=st.sampled_from(TIMEOUTS))
    def change(self, kind, memory, timeout):
        op = self.op_for(kind, memory)
        if op is not None:
            self.cut_short(op, timeout)

    @rule(target=memories, op=add_ops(), timeout=st.sampled_from(TIMEOUTS))
    def add_on_a_loop_closed_by_hand(self, op, timeout):
        with self.h.driven_by(LoopPerCallClosedByHand()):
            self.cut_short(op, timeout)
        return self.added(op)

    @rule(kind=st.sampled_from(("update", "mark", "delete", "delete scope")), memory=memories,
          timeout=st.sampled_from(TIMEOUTS))
    def change_on_a_loop_closed_by_hand(self, kind, memory, timeout):
        op = self.op_for(kind, memory)
        if op is not None:
            with self.h.driven_by(LoopPerCallClosedByHand()):
                self.cut_short(op, timeout)

    @rule(doomed=st.lists(memories, min_size=2, max_size=4, unique=True),
          timeout=st.sampled_from(TIMEOUTS))
    def delete_several(self, doomed, timeout):
        mems = [self.model.memories.get(t) for t in doomed]
        mems = [m for m in mems if m is not None and not m.deleted]
        pairs = {(m.user, m.agent) for m in mems}
        if len(mems) >= 2 and len(pairs) == 1:
            (user, agent), = pairs
            self.cut_short(Delete(user, agent, None, tuple(m.id for m in mems), None), timeout)

    @invariant()
    def stores_agree_with_the_model(self):
        self.h.check_store()
        self.h.check_history()
        self.h.check_graph()
        self.h.check_entities()


def run(harness: Harness, examples: int, steps: int) -> None:
    bound = type("CutShortPerRun", (CutShortPerRunMachine,),
                 {"harness": harness})
    try:
        run_planned(bound, machine_settings(examples, steps))
    finally:
        if harness.graph is not None:
            for ns in harness.namespaces:
                harness.graph.remove(f"memory:{ns}-")
            harness.graph.close()


def test_in_process_with_the_graph_each_call_cut_short_in_its_own_run(es_url, neo4j_auth,
                                                                      tmp_path):
    history = str(tmp_path / "history.db")
    config = public_config(es_url, history, knowledge_graph=graph_section(
        neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    index = config["memory_store"]["config"]["collection_name"]
    es = es_client(es_url)
    harness = Harness(manager, RunPerStep(), store=ElasticsearchReader(es, index), history=history,
                      graph=GraphReader(*neo4j_auth), embedded_scores=True, touches_written=False)
    run(harness, examples=5, steps=12)


def test_self_hosted_each_call_cut_short_in_its_own_run():
    with SelfHostedServer() as server:
        manager = MemoryManager(api_key=server.api_key, host=server.url,
                                maintenance_settings=NO_MAINTENANCE)
        harness = Harness(manager, RunPerStep(), store=ServerReader(server), history=None,
                          graph=None, embedded_scores=False, touches_written=False,
                          every_turn_per_scope=True,
                          server_ignores_paging=not server.honor_paging,
                          server_list_limit=server.list_limit)
        run(harness, examples=5, steps=12)
