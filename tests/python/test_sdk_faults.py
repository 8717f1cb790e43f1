"""The in-process engine on the suite's Elasticsearch node, reached through the fault proxy: an
insert that fails is neither reported nor recorded, a write the node applied whose answer was lost
is reported as done with its history, and an outage fails every operation alike."""

from __future__ import annotations

import asyncio
import sqlite3

import pytest
import pytest_asyncio

from fault_proxy import Fault, asks_for_complete_results
from integration_support import public_config, served_as, stored_documents, user_turns
from sdk_engine import engine_config, turns
from vorn_memory import MemoryManager
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import Mem0RateLimitError, Mem0TimeoutError, Mem0UnavailableError

pytestmark = pytest.mark.asyncio

BULK = r"^/_bulk$"
# Every failure a store insert meets in practice, and the provider error the client makes of it.
INSERT_FAILURES = [
    pytest.param(Fault.status(500), Mem0UnavailableError, id="500"),
    pytest.param(Fault.status(503), Mem0UnavailableError, id="503"),
    pytest.param(Fault.status(429), Mem0RateLimitError, id="429"),
    pytest.param(Fault.drop(), Mem0UnavailableError, id="dropped"),
    # The bulk answered, its items refused: a full write queue, a shard not available.
    pytest.param(Fault.items_refused(429), Mem0RateLimitError, id="429 per item"),
    pytest.param(Fault.items_refused(503), Mem0UnavailableError, id="503 per item"),
]
LOST_ANSWERS = [pytest.param(Fault.drop(forward=True), id="dropped-after-write"),
                pytest.param(Fault.timeout(forward=True), id="timeout-after-write")]
DRINKS = ("I drink tea", "I like coffee", "I drink green tea")


def history(path):
    """Each memory's history rows in order: (event, new text)."""
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT memory_id, event, new_memory FROM history ORDER BY rowid")
        out: dict[str, list] = {}
        for memory_id, event, text in rows.fetchall():
            out.setdefault(memory_id, []).append((event, text))
        return out


def drop_indices(direct, index):
    """The memory index and the engine's entity index beside it."""
    for name in (index, index + "_entities"):
        direct.options(ignore_status=404).indices.delete(index=name)


def impatient(engine_client):
    """The store's client gives up on an unanswered request after two seconds."""
    store = engine_client.client.vector_store
    store.client = store.client.options(request_timeout=2)


class Session:
    def __init__(self, fault_proxy, direct, tmp_path):
        self.path = str(tmp_path / "history.db")
        config = public_config(fault_proxy.url, self.path)
        self.index = config["memory_store"]["config"]["collection_name"]
        self.manager = MemoryManager(config=config)
        self.direct = direct

    def stored(self):
        return {i: doc["metadata"]["data"] for i, doc in stored_documents(self.direct,
                                                                          self.index).items()}

    async def add(self, *texts):
        added = await self.manager.add("u1", "a1", user_turns(*texts))
        impatient(self.manager._client)
        return {c.content: c.id for c in added}


@pytest_asyncio.fixture
async def session(fault_proxy, direct, tmp_path):
    session = Session(fault_proxy, direct, tmp_path)
    yield session
    fault_proxy.clear()
    fault_proxy.settle()
    drop_indices(direct, session.index)


# ---- an insert that fails is not a memory ----

@pytest.mark.parametrize("fault, _error", INSERT_FAILURES)
async def test_a_memory_whose_insert_fails_is_neither_reported_nor_recorded(session, fault_proxy,
                                                                            fault, _error):
    # Every attempt to store the coffee memory fails, the client's own resends included.
    fault_proxy.inject(None, BULK, fault, body="coffee")
    added = await session.manager.add("u1", "a1", user_turns("I like coffee at night",
                                                             "I drink green tea every morning"))
    assert [c.content for c in added] == ["I drink green tea every morning"]
    assert any(s.fault for s in fault_proxy.requests(None, BULK))
    assert session.stored() == {added[0].id: "I drink green tea every morning"}
    assert history(session.path) == {added[0].id: [("ADD", "I drink green tea every morning")]}
    listed = await session.manager.list_memories(user_id="u1", agent_id="a1")
    assert [c.id for c in listed] == [added[0].id]


@pytest.mark.parametrize("fault, error", INSERT_FAILURES)
async def test_an_add_that_stored_nothing_fails_as_a_provider_error(session, fault_proxy, direct,
                                                                   tmp_path, fault, error):
    config = engine_config(fault_proxy.url, tmp_path)
    index = config["vector_store"]["config"]["collection_name"]
    client = Mem0SDKClient(config=config)
    fault_proxy.inject(None, BULK, fault)
    try:
        with pytest.raises(error):
            await client.add("u1", "a1", messages=turns(("user", "I drink tea")))
        assert stored_documents(direct, index) == {}
        assert history(config["history_db_path"]) == {}
    finally:
        drop_indices(direct, index)
    # The facade contains the provider error: an empty answer, nothing stored or recorded.
    assert await session.manager.add("u1", "a1", user_turns("I drink tea")) == []
    assert session.stored() == {} and history(session.path) == {}


# ---- a stored memory is reported, though the refresh after it failed ----

REFRESH_FAILURES = [
    pytest.param(Fault.status(503), id="503"),
    pytest.param(Fault.status(429), id="429"),
    pytest.param(Fault.drop(), id="reset"),
    pytest.param(Fault.drop(forward=True), id="answer-lost"),
]


@pytest.mark.parametrize("fault", REFRESH_FAILURES)
async def test_a_stored_memory_is_reported_with_its_history_when_the_refresh_fails(
        session, fault_proxy, fault):
    first = await session.add("I drink tea")
    # The bulk write is acknowledged; every refresh after it fails, the client's resends too.
    rule = fault_proxy.inject("POST", r"/_refresh$", fault)
    added = await session.manager.add("u1", "a1", user_turns("I like coffee at night"))
    assert rule.fired >= 1
    assert [c.content for c in added] == ["I like coffee at night"]
    (new_id,) = [c.id for c in added]
    fault_proxy.clear()
    assert session.stored() == {**{i: t for t, i in first.items()},
                                new_id: "I like coffee at night"}
    assert history(session.path)[new_id] == [("ADD", "I like coffee at night")]


# ---- two first calls on a new collection ----

async def test_two_first_calls_creating_the_collection_both_succeed(fault_proxy, direct,
                                                                     tmp_path):
    config = public_config(fault_proxy.url, str(tmp_path / "history.db"))
    index = config["memory_store"]["config"]["collection_name"]
    # Both see no index yet, so both create it: the second creation finds it made.
    rule = fault_proxy.inject("HEAD", rf"^/{index}(_entities)?$", Fault.status(404))
    managers = [MemoryManager(config=config) for _ in range(2)]
    try:
        added = await asyncio.gather(
            managers[0].add("u1", "a1", user_turns("I drink tea")),
            managers[1].add("u2", "a1", user_turns("I like coffee")))
        assert rule.fired >= 2
        assert [[c.content for c in chunks] for chunks in added] == [["I drink tea"],
                                                                     ["I like coffee"]]
        fault_proxy.clear()
        assert sorted(d["metadata"]["data"] for d in stored_documents(direct, index).values()) == [
            "I drink tea", "I like coffee"]
    finally:
        for manager in managers:
            await manager.aclose()
        fault_proxy.clear()
        drop_indices(direct, index)


# ---- a write the node applied is done, though its answer was lost ----

DELETES = {
    # one memory: the engine's own delete of one document
    "one": (("DELETE", r"/_doc/"), ["I drink tea"],
            lambda m, ids: m.delete(memory_ids=[ids["I drink tea"]], user_id="u1",
                                    agent_id="a1")),
    # several: one bulk request
    "several": ((None, BULK), list(DRINKS),
                lambda m, ids: m.delete(memory_ids=list(ids.values()), user_id="u1",
                                        agent_id="a1")),
    # "I" is the word all three share: each scores a cosine of 0.58 or more.
    "by query": ((None, BULK), list(DRINKS),
                 lambda m, ids: m.delete_by_user_query("I", user_id="u1", agent_id="a1")),
}


@pytest.mark.parametrize("fault", LOST_ANSWERS)
@pytest.mark.parametrize("operation", list(DELETES))
async def test_a_delete_whose_answer_is_lost_is_reported_with_its_history(session, fault_proxy,
                                                                         operation, fault):
    (method, path), gone, call = DELETES[operation]
    ids = await session.add(*DRINKS)
    rule = fault_proxy.inject(method, path, fault, nth=1)
    deleted = await call(session.manager, ids)
    fault_proxy.settle()
    assert rule.fired == 1
    assert sorted(c.content for c in deleted) == sorted(gone)
    kept = {ids[t]: t for t in DRINKS if t not in gone}
    assert session.stored() == kept
    rows = history(session.path)
    for text in gone:
        assert rows[ids[text]] == [("ADD", text), ("DELETE", None)]
    for memory_id in kept:
        assert [event for event, _ in rows[memory_id]] == ["ADD"]


@pytest.mark.parametrize("fault", LOST_ANSWERS)
async def test_an_update_whose_answer_is_lost_reports_and_records_what_is_stored(
        session, fault_proxy, fault):
    ids = await session.add(*DRINKS)
    rule = fault_proxy.inject("POST", r"/_update/", fault, nth=1)
    updated = await session.manager.update(ids["I drink tea"], new_content="I drink black tea",
                                           user_id="u1", agent_id="a1")
    fault_proxy.settle()
    assert rule.fired == 1
    assert (updated.id, updated.content) == (ids["I drink tea"], "I drink black tea")
    assert session.stored()[ids["I drink tea"]] == "I drink black tea"
    assert history(session.path)[ids["I drink tea"]] == [("ADD", "I drink tea"),
                                                         ("UPDATE", "I drink black tea")]


async def test_an_update_whose_read_back_fails_reports_what_is_stored(session, fault_proxy):
    ids = await session.add(*DRINKS)
    # The engine reads the memory before it writes; every read of it after that fails. The
    # write's answer carries the memory as stored, so no read follows it.
    rule = fault_proxy.inject("GET", rf"^/{served_as(session.index)}/_doc/", Fault.status(503),
                              skip=1)
    updated = await session.manager.update(ids["I drink tea"], new_content="I drink black tea",
                                           user_id="u1", agent_id="a1")
    assert (rule.matched, rule.fired) == (1, 0)
    fault_proxy.clear()
    assert session.stored()[ids["I drink tea"]] == "I drink black tea"
    assert updated is not None
    assert (updated.id, updated.content) == (ids["I drink tea"], "I drink black tea")
    assert history(session.path)[ids["I drink tea"]][-1] == ("UPDATE", "I drink black tea")


async def test_a_delete_whose_outcome_cannot_be_learned_is_reported_unknown(session, fault_proxy):
    from vorn_memory.enums import MemoryOperationType

    ids = await session.add(*DRINKS)
    # The bulk delete is refused and the store cannot be read to learn what happened: the call
    # says it does not know, rather than that nothing was deleted.
    fault_proxy.inject(None, BULK, Fault.status(503))
    fault_proxy.inject("GET", r"/_doc/", Fault.status(503))
    deleted = await session.manager.delete(memory_ids=list(ids.values()), user_id="u1",
                                           agent_id="a1")
    fault_proxy.clear()
    assert sorted((c.id, c.metadata["event"]) for c in deleted) == sorted(
        (i, MemoryOperationType.UNKNOWN) for i in ids.values())
    assert session.stored() == {i: t for t, i in ids.items()}
    assert history(session.path) == {i: [("ADD", t)] for t, i in ids.items()}


# ---- a complete read stays complete when its point in time cannot be closed ----

# Reads that walk a point in time: the scope a delete removes, a page larger than the window.
WALKS = {
    "delete all": lambda c: c.delete(user_id="u1", agent_id="a1", scopes={MemoryScope.USER}),
    "list a page past the window": lambda c: c.list_memories(user_id="u1", agent_id="a1",
                                                             page=1, page_size=10_001),
}


# The first close's answer is lost (the client's resend finds the point in time gone), or every
# close is refused.
CLOSE_FAULTS = [pytest.param(Fault.drop(forward=True), 1, id="answer-lost"),
                pytest.param(Fault.status(503), None, id="503-every-time")]


@pytest.mark.parametrize("fault, nth", CLOSE_FAULTS)
@pytest.mark.parametrize("operation", list(WALKS))
async def test_a_point_in_time_that_cannot_be_closed_fails_no_read(session, fault_proxy,
                                                                    operation, fault, nth):
    ids = await session.add(*DRINKS)
    fault_proxy.inject("DELETE", r"/_pit$", fault, nth=nth)
    result = await WALKS[operation](session.manager._client)
    assert any(s.fault for s in fault_proxy.requests("DELETE", r"/_pit$"))
    assert sorted(c.id for c in result) == sorted(ids.values())
    if operation == "delete all":
        assert session.stored() == {}
        assert all(rows[-1][0] == "DELETE" for rows in history(session.path).values())


# ---- a read that part of the shards answered is refused, never taken for all there is ----

FOUR = DRINKS + ("I like milk",)
PARTIAL_READS = {
    "update": lambda c, ids: c.update(ids["I drink tea"], new_content="I drink black tea",
                                      user_id="u1", agent_id="a1"),
    "delete named": lambda c, ids: c.delete(memory_ids=list(ids.values()), user_id="u1",
                                            agent_id="a1"),
    "delete all": lambda c, ids: c.delete(user_id="u1", agent_id="a1"),
}


@pytest.mark.parametrize("operation", list(PARTIAL_READS))
async def test_a_read_with_failed_shards_changes_nothing_and_fails(session, fault_proxy,
                                                                    operation):
    call = PARTIAL_READS[operation]
    client = session.manager._client
    ids = await session.add(*FOUR)
    # One shard of five fails: the answer is HTTP 200 without that shard's rows.
    fault_proxy.inject("POST", r"/_search$", Fault.shards_failed(lose_hits=True))
    with pytest.raises(Mem0UnavailableError):
        await call(client, ids)
    reads = fault_proxy.requests("POST", r"/_search$")
    assert reads and all(asks_for_complete_results(r) for r in reads)
    fault_proxy.clear()
    assert session.stored() == {i: t for t, i in ids.items()}
    assert history(session.path) == {i: [("ADD", t)] for t, i in ids.items()}
    # With every shard answering, the same call does all of its work.
    result = await call(client, ids)
    if operation == "update":
        assert session.stored()[ids["I drink tea"]] == "I drink black tea"
    else:
        assert sorted(c.id for c in result) == sorted(ids.values()) and session.stored() == {}


# ---- an outage fails every operation alike ----

def refuse(proxy):
    proxy.close()  # nothing listens on the port any more


OUTAGES = [
    pytest.param(refuse, Mem0UnavailableError, id="refused"),
    pytest.param(lambda p: p.inject(None, ".", Fault.drop()), Mem0UnavailableError, id="dropped"),
    pytest.param(lambda p: p.inject(None, ".", Fault.status(503)), Mem0UnavailableError,
                 id="503"),
    pytest.param(lambda p: p.inject(None, ".", Fault.timeout()), Mem0TimeoutError, id="timeout"),
]


def every_operation(client, memory_id):
    return {
        "search": lambda: client.search("tea", user_id="u1", agent_id="a1"),
        "search with important": lambda: client.search("tea", user_id="u1", agent_id="a1",
                                                       include_important=True),
        "list": lambda: client.list_memories(user_id="u1", agent_id="a1"),
        "add": lambda: client.add("u1", "a1", turns(("user", "I drink coffee"))),
        "update": lambda: client.update(memory_id, new_content="x", user_id="u1", agent_id="a1"),
        "delete": lambda: client.delete(memory_ids=[memory_id], user_id="u1", agent_id="a1"),
        "delete all": lambda: client.delete(user_id="u1", agent_id="a1",
                                            scopes={MemoryScope.USER}),
        "delete by query": lambda: client.delete_by_user_query("tea", user_id="u1",
                                                               agent_id="a1"),
    }


@pytest.mark.parametrize("outage, error", OUTAGES)
async def test_an_outage_mid_session_is_the_same_provider_error_everywhere(
        session, fault_proxy, outage, error):
    client = session.manager._client
    ids = await session.add("I drink tea")
    outage(fault_proxy)
    for name, call in every_operation(client, ids["I drink tea"]).items():
        with pytest.raises(error):
            await call()
            pytest.fail(f"{name} answered during the outage")
    fault_proxy.clear()
    assert session.stored() == {ids["I drink tea"]: "I drink tea"}


@pytest.mark.parametrize("outage, _error", OUTAGES)
async def test_the_manager_contains_an_outage_the_same_way_everywhere(session, fault_proxy,
                                                                       outage, _error):
    ids = await session.add("I drink tea")
    outage(fault_proxy)
    for name, call in every_operation(session.manager, ids["I drink tea"]).items():
        assert await call() == (None if name == "update" else []), name
