"""A store write and its history row go together: whether the caller stops waiting at any point
of an operation, or the store's answer to a write that landed is lost."""

import asyncio
import sqlite3

import elastic_transport
import pytest

from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope

USER = MemoryScope.USER


def history(path):
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT memory_id, event, new_memory FROM history ORDER BY rowid")
        last = {}
        for memory_id, event, new_memory in rows.fetchall():
            last[memory_id] = (event, new_memory)
        return last


def stored(client):
    store = client.client.vector_store
    store.client.indices.refresh(index=store.collection_name)
    answer = store.client.search(index=store.collection_name,
                                 body={"query": {"match_all": {}}, "size": 1000})
    return {h["_id"]: h["_source"]["metadata"]["data"] for h in answer["hits"]["hits"]}


def assert_consistent(client, path):
    """Every stored memory's last history row holds its text; every other row is a delete."""
    rows, last = stored(client), history(path)
    for memory_id, text in rows.items():
        assert memory_id in last and last[memory_id][0] in ("ADD", "UPDATE"), memory_id
        assert last[memory_id][1] == text
    for memory_id, (event, _) in last.items():
        if memory_id not in rows:
            assert event == "DELETE", memory_id


async def settle():
    """Let every shielded write still running finish."""
    current = asyncio.current_task()
    for _ in range(500):
        if all(t.done() for t in asyncio.all_tasks() if t is not current):
            return
        await asyncio.sleep(0.01)
    raise AssertionError("writes still running")


async def cancelled_at_each_point(client, path, make_call, limit=60):
    """Ends the caller's wait after 0, 1, 2, ... ms until the call completes in time."""
    for wait_ms in range(limit):
        try:
            await asyncio.wait_for(make_call(), timeout=wait_ms / 1000)
            return wait_ms
        except TimeoutError:
            pass
        await settle()
        assert_consistent(client, path)
    raise AssertionError("the call never completed")


@pytest.mark.asyncio
async def test_cancellation_never_splits_a_write_from_its_history(es_url, tmp_path):
    config = engine_config(es_url, tmp_path)
    path = config["history_db_path"]
    client = Mem0SDKClient(config=config)
    await client.add("u1", "a1", messages=turns(("user", "I drink tea")), infer=False)
    counter = iter(range(1000))

    await cancelled_at_each_point(client, path, lambda: client.add(
        "u1", "a1", messages=turns(("user", f"I drink tea number {next(counter)}")),
        infer=False))

    [first, *_] = [c for c in await client.list_memories(user_id="u1", agent_id="a1")]
    await cancelled_at_each_point(client, path, lambda: client.update(
        first.id, new_content=f"I drink coffee {next(counter)}", user_id="u1", agent_id="a1"))

    async def delete_one():
        rows = await client.list_memories(user_id="u1", agent_id="a1")
        return await client.delete(memory_ids=[rows[0].id], user_id="u1", agent_id="a1")

    await cancelled_at_each_point(client, path, delete_one)

    async def delete_all():
        return await client.delete(user_id="u1", agent_id="a1", scopes={USER})

    for n in range(3):
        await client.add("u1", "a1", messages=turns(("user", f"I drink water {n}")), infer=False)
    await cancelled_at_each_point(client, path, delete_all)
    await settle()
    assert_consistent(client, path)


class LosesAnswers:
    """The store applies the request, then the answer never arrives."""

    def __init__(self, es, *names):
        self.es = es
        for name in names:
            setattr(self, name, self._losing(getattr(es, name)))

    def _losing(self, real):
        def call(*args, **kwargs):
            real(*args, **kwargs)
            raise elastic_transport.ConnectionError("connection reset after the request")
        return call

    def __getattr__(self, name):
        return getattr(self.es, name)


@pytest.mark.asyncio
async def test_a_write_whose_answer_is_lost_is_reported_as_done(es_url, tmp_path):
    config = engine_config(es_url, tmp_path)
    path = config["history_db_path"]
    client = Mem0SDKClient(config=config)
    for drink in ("tea", "coffee", "water"):
        await client.add("u1", "a1", messages=turns(("user", f"I drink {drink}")), infer=False)
    rows = {c.content: c.id for c in await client.list_memories(user_id="u1", agent_id="a1")}
    store = client.client.vector_store
    real = store.client
    store.client = LosesAnswers(real, "update", "delete", "bulk")

    updated = await client.update(rows["I drink tea"], new_content="I drink green tea",
                                  user_id="u1", agent_id="a1")
    assert updated is not None and updated.content == "I drink green tea"
    # One target: the engine's own delete, whose answer is lost.
    [one] = await client.delete(memory_ids=[rows["I drink coffee"]], user_id="u1", agent_id="a1")
    assert one.id == rows["I drink coffee"]
    store.client = real
    await client.add("u1", "a1", messages=turns(("user", "I drink milk")), infer=False)
    # Several targets: one bulk request, whose answer is lost.
    store.client = LosesAnswers(real, "bulk")
    gone = await client.delete(user_id="u1", agent_id="a1", scopes={USER})
    assert {c.content for c in gone} == {"I drink green tea", "I drink water", "I drink milk"}
    store.client = real
    assert stored(client) == {}
    assert_consistent(client, path)
    assert all(event == "DELETE" for event, _ in history(path).values())
