"""The in-process engine on the suite's Elasticsearch node, reached through the fault proxy: an
insert that fails is neither reported nor recorded, a write the node applied whose answer was lost
is reported as done with its history, and an outage fails every operation alike."""

from __future__ import annotations

import sqlite3

import pytest
import pytest_asyncio

from fault_proxy import Fault
from integration_support import public_config, stored_documents, user_turns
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
    assert fault_proxy.requests(None, BULK) and any(
        s.fault for s in fault_proxy.requests(None, BULK))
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
