"""A delete's reads on the real node: the rows its scope check reads answer the engine's own read of
those memories inside the same call, so the node is asked once; never a read outside the call (a
concurrent task, the caller after the call); a memory gone meanwhile is still settled as deleted,
with its history row."""

import asyncio
import sqlite3

import pytest
from integration_support import served_as
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

USER_1 = {"user_id": "u1", "agent_id": "a1"}
USER_2 = {"user_id": "u2", "agent_id": "a1"}


@pytest.fixture
def setup(es_url, tmp_path, direct):
    config = engine_config(es_url, tmp_path)
    index = config["vector_store"]["config"]["collection_name"]
    yield Mem0SDKClient(config=config), index, config["history_db_path"]
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


@pytest.fixture
def reads_by_id(monkeypatch):
    """The ids of every read of one memory by id sent to the node (a read of the entity index,
    a memory's note of its entries, is not one)."""
    import elastic_transport

    perform = elastic_transport.Transport.perform_request
    sent = []

    def watched(transport, method, target, *args, **kwargs):
        entity_reads = f"{served_as('_entities')}/_doc/"
        if method == "GET" and "/_doc/" in target and entity_reads not in target:
            sent.append(target.rsplit("/", 1)[-1])
        return perform(transport, method, target, *args, **kwargs)

    monkeypatch.setattr(elastic_transport.Transport, "perform_request", watched)
    return sent


async def seed(client, scope, *texts):
    added = await asyncio.gather(*(client.add(messages=turns(("user", t)), infer=False, **scope)
                                   for t in texts))
    return [chunks[0].id for chunks in added]


def history_of(path, memory_id):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT event, old_memory FROM history WHERE memory_id = ? "
                          "ORDER BY rowid", (memory_id,)).fetchall()


def test_a_delete_reads_its_target_once_and_writes_what_the_engine_writes(setup, reads_by_id):
    client, _, history = setup

    async def main():
        (memory_id,) = await seed(client, USER_1, "I drink black tea")
        reads_by_id.clear()
        gone = await client.delete(memory_ids=[memory_id], **USER_1)
        store = client.client.vector_store
        return memory_id, gone, await asyncio.to_thread(store.get, vector_id=memory_id)

    memory_id, gone, after = asyncio.run(main())
    assert [c.id for c in gone] == [memory_id]
    # The engine's read of the target was answered by the scope check's row.
    assert reads_by_id.count(memory_id) == 1, reads_by_id  # the read after the call only
    assert after is None
    assert history_of(history, memory_id) == [("ADD", None), ("DELETE", "I drink black tea")]


def test_the_rows_a_delete_read_serve_no_read_outside_its_call(setup, reads_by_id):
    client, _, _ = setup

    async def main():
        ids_1 = await seed(client, USER_1, "I drink tea 1", "I drink tea 2", "I drink tea 3")
        (id_2,) = await seed(client, USER_2, "I drink coffee")
        engine = client.client
        store = engine.vector_store
        engine_delete = engine.delete
        paused, outside_done = asyncio.Event(), asyncio.Event()

        async def delete_after_outside_read(memory_id):
            if memory_id == ids_1[0]:
                paused.set()
                await outside_done.wait()
            return await engine_delete(memory_id)

        engine.delete = delete_after_outside_read

        async def outside():
            # A task of its own, concurrent with the call that read the row.
            await paused.wait()
            try:
                return await asyncio.to_thread(store.get, vector_id=ids_1[0])
            finally:
                outside_done.set()

        reads_by_id.clear()
        one, many, other_user, own, seen_outside = await asyncio.gather(
            client.delete(memory_ids=[ids_1[0]], **USER_1),
            # Two targets go to the node in one bulk request: their rows are read, never taken.
            client.delete(memory_ids=ids_1[1:], **USER_1),
            # Another user naming user 1's memory reads nothing of it.
            client.delete(memory_ids=[ids_1[1]], **USER_2),
            client.delete(memory_ids=[id_2], **USER_2),
            outside())
        reads_in_calls = list(reads_by_id)
        after = [store.get(vector_id=m) for m in ids_1 + [id_2]]
        return ids_1, id_2, one, many, other_user, own, seen_outside, reads_in_calls, after

    ids_1, id_2, one, many, other_user, own, seen_outside, reads_in_calls, after = asyncio.run(main())
    assert [c.id for c in one] == ids_1[:1]
    assert sorted(c.id for c in many) == sorted(ids_1[1:])
    assert [c.id for c in own] == [id_2]
    assert other_user == []
    # The concurrent read outside the call went to the node, and only it did.
    assert seen_outside is not None and seen_outside.payload["data"] == "I drink tea 1"
    assert reads_in_calls == [ids_1[0]], reads_in_calls
    # After the calls every read goes to the node: the memories are gone there.
    assert after == [None] * 4


def test_a_target_gone_before_the_engine_deletes_it_is_settled_as_deleted(setup, direct):
    client, index, history = setup

    async def main():
        (memory_id,) = await seed(client, USER_1, "I drink green tea")
        engine = client.client
        engine_delete = engine.delete

        async def deleted_meanwhile(target):
            # Another writer deletes it after the scope check read it.
            await asyncio.to_thread(direct.delete, index=index, id=target)
            return await engine_delete(target)

        engine.delete = deleted_meanwhile
        return memory_id, await client.delete(memory_ids=[memory_id], **USER_1)

    memory_id, gone = asyncio.run(main())
    assert [c.id for c in gone] == [memory_id]
    assert history_of(history, memory_id) == [("ADD", None), ("DELETE", "I drink green tea")]


def test_a_delete_whose_caller_gives_up_reads_its_target_once_and_ends(setup, reads_by_id):
    client, _, history = setup

    async def main():
        (memory_id,) = await seed(client, USER_1, "I drink white tea")
        engine = client.client
        engine_delete = engine.delete
        started, finished = asyncio.Event(), asyncio.Event()

        async def watched(target):
            started.set()
            try:
                return await engine_delete(target)
            finally:
                finished.set()

        engine.delete = watched
        reads_by_id.clear()
        call = asyncio.create_task(client.delete(memory_ids=[memory_id], **USER_1))
        await started.wait()
        call.cancel()
        (outcome,) = await asyncio.gather(call, return_exceptions=True)
        await finished.wait()
        reads = list(reads_by_id)
        return memory_id, outcome, reads, await asyncio.to_thread(engine.vector_store.get,
                                                                  vector_id=memory_id)

    memory_id, outcome, reads, after = asyncio.run(main())
    assert isinstance(outcome, asyncio.CancelledError)
    # The engine's delete, left to finish, still read its target from the call's rows.
    assert reads == []
    assert after is None
    assert history_of(history, memory_id) == [("ADD", None), ("DELETE", "I drink white tea")]
