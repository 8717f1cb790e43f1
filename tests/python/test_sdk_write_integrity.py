"""A store write and its history row go together: whether the caller stops waiting at any point
of an operation, or the store's answer to a write that landed is lost."""

import asyncio
import sqlite3
import types

import elastic_transport
import pytest

from doubles.em import embed_text
from sdk_engine import DIMS, engine_config, turns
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
    for _ in range(1000):
        if all(t.done() for t in asyncio.all_tasks() if t is not current):
            return
        await asyncio.sleep(0.01)
    raise AssertionError("writes still running")


class Stepper:
    """Counts every suspension of an operation, across all the tasks it starts, and cancels the
    caller's task at the n-th: the caller stops waiting at exactly that point of the work,
    whatever the store's speed."""

    def __init__(self, n):
        self.n, self.count, self.caller, self.fired = n, 0, None, False

    @types.coroutine
    def _forward(self, awaitable):
        inner = awaitable.__await__()
        value, error = None, None
        while True:
            try:
                yielded = inner.send(value) if error is None else inner.throw(error)
            except StopIteration as done:
                return done.value
            self.count += 1
            if self.count == self.n and not self.caller.done():
                self.fired = True
                self.caller.cancel()
            try:
                value, error = (yield yielded), None
            except BaseException as thrown:
                value, error = None, thrown

    async def _counted(self, awaitable):
        return await self._forward(awaitable)

    def task_factory(self, loop, coro, **kwargs):
        return asyncio.Task(self._counted(coro), loop=loop, **kwargs)


async def cancelled_at_each_step(client, path, prepare, limit=200):
    """Cancels the operation `prepare` sets up at its 1st, 2nd, ... suspension until it completes
    before the cancel point; after each cancelled run, store and history agree."""
    loop = asyncio.get_running_loop()
    for n in range(1, limit):
        operation = await prepare()
        stepper = Stepper(n)
        loop.set_task_factory(stepper.task_factory)
        try:
            stepper.caller = task = asyncio.create_task(operation)
            try:
                result = await task
            except asyncio.CancelledError:
                result = None
            await settle()
        finally:
            loop.set_task_factory(None)
        assert_consistent(client, path)
        if not stepper.fired:
            # Completed before the cancel point: it must have done its work.
            assert result, result
            return n
        # The caller's cancellation is never swallowed.
        assert task.cancelled(), (n, result)
    raise AssertionError("the operation never completed")


def texts(template):
    """Texts the hashing embedder gives a non-zero vector (the cosine index refuses a zero one,
    which it gives when a text's words cancel out)."""
    for n in range(1000):
        text = template.format(n)
        if any(embed_text(text, DIMS)):
            yield text


@pytest.mark.asyncio
async def test_cancellation_never_splits_a_write_from_its_history(es_url, tmp_path):
    config = engine_config(es_url, tmp_path)
    path = config["history_db_path"]
    client = Mem0SDKClient(config=config)
    scope = {"user_id": "u1", "agent_id": "a1"}
    tea, coffee, water = texts("I drink tea number {}"), texts("I drink coffee {}"), texts(
        "I drink water {}")

    async def stored_one():
        [chunk] = await client.add(messages=turns(("user", next(water))), infer=False, **scope)
        return chunk.id

    async def add():
        return client.add(messages=turns(("user", next(tea))), infer=False, **scope)

    first = await stored_one()

    async def update():
        return client.update(first, new_content=next(coffee), **scope)

    async def delete_one():
        return client.delete(memory_ids=[await stored_one()], **scope)

    async def delete_all():
        for _ in range(3):
            await stored_one()
        return client.delete(scopes={USER}, **scope)

    for operation in (add, update, delete_one, delete_all):
        # At least one run of each was cancelled before it completed.
        assert await cancelled_at_each_step(client, path, operation) > 1, operation.__name__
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


@pytest.mark.asyncio
async def test_a_write_the_node_refuses_is_not_taken_for_a_lost_answer(es_url, tmp_path):
    # A metadata-only update keeps the text, so the stored text cannot tell a refused write from
    # one whose answer was lost: the refusal (a 400 here, the field is a number) must stand.
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    [row] = await client.add("u1", "a1", messages=turns(("user", "I drink tea")), infer=False)
    first = await client.update(row.id, metadata={"cups": 3}, user_id="u1", agent_id="a1")
    assert first is not None and first.metadata["cups"] == 3
    refused = await client.update(row.id, metadata={"cups": "many"}, user_id="u1", agent_id="a1")
    assert refused is None
    assert [c.metadata["cups"] for c in await client.list_memories(user_id="u1", agent_id="a1")] == [3]
    # One UPDATE row, for the write that landed.
    with sqlite3.connect(config["history_db_path"]) as db:
        events = [e for (e,) in db.execute("SELECT event FROM history ORDER BY rowid")]
    assert events == ["ADD", "UPDATE"]
