"""What the client reports is what happened: empty lanes, deletes that completed, and a store that
went away mid-session."""

import logging

import pytest
from elasticsearch import Elasticsearch

from sdk_engine import engine_config, turns
from sdk_fakes import FakeEngine, client_on, row
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import Mem0UnavailableError

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT


@pytest.mark.asyncio
async def test_a_lane_without_rows_keeps_the_others():
    engine = FakeEngine()
    engine.search_answer = lambda f: ({"results": None} if f["user_id"] == "A" else
                                      {"results": [{"id": "m1", "memory": "tea", "score": 0.9}]})
    client = client_on(engine)
    chunks = await client.search("tea", user_id="U", agent_id="A", scopes={USER, ASSISTANT})
    assert [c.id for c in chunks] == ["m1"]


@pytest.mark.asyncio
async def test_success_is_logged_only_when_something_was_deleted(caplog):
    engine = FakeEngine([row("m0", user_id="U", agent_id="A", role="user")])
    engine.vector_store.delete_many = None
    engine.delete_failures = {"m0": RuntimeError("refused")}
    client = client_on(engine)
    caplog.set_level(logging.INFO)
    assert await client.delete(memory_ids=["m0"], user_id="U", agent_id="A") == []
    assert "[delete] Completed successfully" not in [r.getMessage() for r in caplog.records]
    engine.delete_failures = {}
    assert [c.id for c in await client.delete(memory_ids=["m0"], user_id="U",
                                              agent_id="A")] == ["m0"]
    assert "[delete] Completed successfully" in [r.getMessage() for r in caplog.records]


@pytest.mark.asyncio
async def test_a_store_outage_fails_every_operation_alike(es_url, tmp_path, caplog):
    client = Mem0SDKClient(config=engine_config(es_url, tmp_path))
    [added] = await client.add("u1", "a1", messages=turns(("user", "I drink tea")))
    store = client.client.vector_store
    # The node goes away: nothing listens on the port any more.
    store.client = Elasticsearch("http://127.0.0.1:9", max_retries=0, request_timeout=2)
    operations = {
        "search": lambda: client.search("tea", user_id="u1", agent_id="a1"),
        "search with important": lambda: client.search("tea", user_id="u1", agent_id="a1",
                                                       include_important=True),
        "list": lambda: client.list_memories(user_id="u1", agent_id="a1"),
        "add": lambda: client.add("u1", "a1", messages=turns(("user", "I drink coffee"))),
        "update": lambda: client.update(added.id, new_content="x", user_id="u1", agent_id="a1"),
        "delete": lambda: client.delete(memory_ids=[added.id], user_id="u1", agent_id="a1"),
        "delete all": lambda: client.delete(user_id="u1", agent_id="a1", scopes={USER}),
    }
    for name, call in operations.items():
        with pytest.raises(Mem0UnavailableError):
            await call()
    # The store's own text never reaches the library's log above debug level.
    ours = [r.getMessage() for r in caplog.records
            if r.levelno >= logging.WARNING and not r.name.startswith("elastic")]
    assert ours and not any("127.0.0.1:9" in m for m in ours)
