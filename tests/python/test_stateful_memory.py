"""Random sequences of memory operations against a model of who owns what, on the real
Elasticsearch node and Neo4j (and on the self-hosted server double), in the shapes hosts use the
manager: one loop, one asyncio.run per call, concurrent tasks, threads with their own loops,
callers that give up, and a store that fails.

A failure prints the shrunk sequence of steps (and a blob that replays it exactly). The budget
here is CI's: a fixed seed and few examples; `scripts/soak` runs the same machines with random
seeds for as long as asked.
"""

from __future__ import annotations

import asyncio
import logging

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import (Bundle, RuleBasedStateMachine, initialize, invariant, multiple, rule,
                                 run_state_machine_as_test)

from doubles.lm import ScriptedLMInvoker
from doubles.selfhosted_server import SelfHostedServer
from integration_support import es_client, extract_graph, graph_section, public_config
from stateful_support import (AGENTS, APPS, ASSISTANT, BOTH, SCOPE_CHOICES, TOPICS, USER, USERS,
                              WORDS, Add, Delete, DeleteByQuery, Driver, ElasticsearchReader,
                              GraphReader, Harness, ListAll, RunPerStep, Search, ServerReader,
                              Update, enabled, machine_settings)
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
METADATA = (None, {"app_id": APPS[0]}, {"app_id": APPS[1]}, {"topic": TOPICS[0]},
            {"topic": TOPICS[1]})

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


class MemoryMachine(RuleBasedStateMachine):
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
        texts = {t for op in ops for t in (op.user_text, op.assistant_text)}
        return multiple(*[i for i, m in self.model.memories.items()
                          if m.text in texts and i in self.h.added])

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

    @rule(user=users, agent=agents, scopes=scopes, about=st.one_of(st.none(), memories),
          word=st.sampled_from(WORDS), metadata=metadata, include_important=st.booleans(),
          rerank=st.booleans(), own=st.booleans())
    def search(self, user, agent, scopes, about, word, metadata, include_important, rerank, own):
        user, agent = self.caller(about, own, user, agent)
        self.run(Search(user, agent, scopes, about, word, metadata, include_important, rerank))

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

    @invariant()
    def stores_agree_with_the_model(self):
        self.h.check_all()

    def teardown(self):
        # Every pair's memories are reachable by listing each scope to the end.
        for user in USERS:
            for agent in AGENTS:
                for scope in (frozenset({USER}), frozenset({ASSISTANT})):
                    if self.model.in_scope(user, agent, scope):
                        self.h.run_checked(ListAll(user, agent, scope, None, 2))


def run_machine(machine: type[MemoryMachine], harness: Harness, examples: int, steps: int):
    bound = type(machine.__name__, (machine,), {"harness": harness})
    run_state_machine_as_test(bound, settings=machine_settings(examples, steps))


# ---- harnesses ------------------------------------------------------------------------------------

def in_process(es_url, tmp_path, driver, *, neo4j_auth=None, store_url=None) -> Harness:
    history = str(tmp_path / "history.db")
    graph = (graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph))
             if neo4j_auth else None)
    config = public_config(store_url or es_url, history, rerank=True, knowledge_graph=graph)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    reader = ElasticsearchReader(es_client(es_url), config["memory_store"]["config"]["collection_name"])
    return Harness(manager, driver, store=reader, history=history,
                   graph=GraphReader(neo4j_auth[0], neo4j_auth[1]) if neo4j_auth else None,
                   embedded_scores=True, touches_written=True)


def close(harness: Harness) -> None:
    try:
        harness.driver.run(harness.manager.aclose())
    finally:
        harness.driver.close()
        if harness.graph is not None:
            harness.graph.close()


@pytest.fixture
def one_loop():
    return Driver()


# ---- the machines on each client and host shape --------------------------------------------------

def test_in_process_on_one_loop_with_the_graph(es_url, neo4j_auth, tmp_path):
    harness = in_process(es_url, tmp_path, Driver(), neo4j_auth=neo4j_auth)
    try:
        run_machine(MemoryMachine, harness, examples=6, steps=25)
    finally:
        close(harness)


def test_in_process_with_each_call_in_its_own_asyncio_run(es_url, tmp_path):
    harness = in_process(es_url, tmp_path, RunPerStep())
    try:
        run_machine(MemoryMachine, harness, examples=4, steps=20)
    finally:
        close(harness)


def test_self_hosted_on_the_server_double(tmp_path):
    with SelfHostedServer() as server:
        manager = MemoryManager(api_key=server.api_key, host=server.url,
                                maintenance_settings=NO_MAINTENANCE)
        harness = Harness(manager, Driver(), store=ServerReader(server), history=None, graph=None,
                          embedded_scores=False, touches_written=False,
                          every_turn_per_scope=True,
                          user_scope_only=not enabled("selfhosted_scopes"))
        try:
            run_machine(MemoryMachine, harness, examples=10, steps=30)
        finally:
            close(harness)
