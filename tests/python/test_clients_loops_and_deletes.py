"""Engine clients across event loops and narrowed deletes: a delete removes only what matches
every condition the caller gave, on every client; one client object serves several
`asyncio.run` calls; retrieval bookkeeping survives a loop that closed under it."""

import asyncio
import logging
import threading
import time

import pytest

from doubles.em import HashingEMInvoker
from doubles.lm import ScriptedLMInvoker
from doubles.selfhosted_server import SelfHostedServer
from selfhosted_support import server  # noqa: F401  (fixtures)
from services_fixtures import unique_name
from vorn_inference.schema.message import Message
from vorn_memory import MemoryManager
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import MemoryInputError
from vorn_memory.utils.retrieval import RetrievalTouchBatcher

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT


def turns(*pairs):
    return [Message(role=role, contents=[text]) for role, text in pairs]


# ---- narrowed deletes on a server that ignores filters ------------------------------------------

def seed_year(server):
    return {
        "dec": server.seed("dec", user_id="u1", metadata={"priority": 1},
                           created_at="2023-12-31T23:59:59.999999+00:00"),
        "jan": server.seed("jan", user_id="u1", metadata={"priority": 5},
                           created_at="2024-01-15T10:00:00.1234567Z"),
        "feb": server.seed("feb", user_id="u1", metadata={"priority": 9},
                           created_at="2024-02-01T00:00:00+00:00"),
    }


@pytest.mark.asyncio
@pytest.mark.parametrize("metadata, survivors", [
    # A time range: January 2024 only (bounds are UTC texts).
    ({"start_time": "2024-01-01T00:00:00Z", "end_time": "2024-01-31T23:59:59Z"}, {"dec", "feb"}),
    # Operator conditions on metadata.
    ({"priority": {"gte": 5}}, {"dec"}),
    ({"priority": {"in": [1, 9]}}, {"jan"}),
    ({"priority": {"gt": 1, "lt": 9}}, {"dec", "feb"}),
    # A condition and a range together.
    ({"priority": {"gte": 5}, "start_time": "2024-02-01 00:00:00"}, {"dec", "jan"}),
    # A list of values, a number's text against stored numbers, and logical parts.
    ({"priority": [1, 9]}, {"jan"}),
    ({"priority": "5"}, {"dec", "feb"}),
    ({"NOT": [{"priority": {"lt": 5}}]}, {"dec"}),
    ({"$or": [{"priority": 1}, {"priority": 9}]}, {"jan"}),
])
async def test_delete_removes_only_what_every_condition_selects(server, metadata, survivors):
    ids = seed_year(server)
    client = Mem0Client(api_key=server.api_key, host=server.url)
    deleted = await client.delete(user_id="u1", scopes={USER}, metadata=metadata)
    assert {c.id for c in deleted} == {ids[k] for k in ids} - {ids[k] for k in survivors}
    assert {m["memory"] for m in server.memories.values()} == survivors


@pytest.mark.asyncio
@pytest.mark.parametrize("metadata", [
    {"priority": {"regex": "^1"}},      # an operator the client cannot apply
    {"priority": "high"},               # text that is no number, against stored numbers
    {"priority": {}},                   # an empty condition
])
async def test_delete_with_a_condition_that_cannot_be_checked_is_refused(server, metadata):
    seed_year(server)
    client = Mem0Client(api_key=server.api_key, host=server.url)
    with pytest.raises(MemoryInputError) as info:
        await client.delete(user_id="u1", scopes={USER}, metadata=metadata)
    assert info.value.debug_info["invalid_fields"] == ["metadata"]
    assert len(server.memories) == 3
    assert server.calls("DELETE") == []


@pytest.mark.asyncio
async def test_listing_a_page_keeps_walking_past_rows_the_filter_drops(server):
    server.honor_paging = True  # a server that pages, but still ignores the filters
    doomed = [server.seed(f"keep me {i}", user_id="u1", metadata={"topic": "x"})
              for i in range(3)]
    for i in range(150):  # the first page is full of rows the caller did not ask for
        server.seed(f"other {i}", user_id="u1", metadata={"topic": "y"})
    server.memories = dict(sorted(server.memories.items(), key=lambda kv: kv[1]["memory"] > "o"))
    client = Mem0Client(api_key=server.api_key, host=server.url)
    deleted = await client.delete(user_id="u1", scopes={USER}, metadata={"topic": "x"})
    assert sorted(c.id for c in deleted) == sorted(doomed)
    assert len(server.memories) == 150


# ---- one client, several event loops ------------------------------------------------------------

def test_one_self_hosted_client_serves_two_asyncio_runs(server):
    client = Mem0Client(api_key=server.api_key, host=server.url)

    async def add(text):
        return await client.add(user_id="u1", agent_id="a1", messages=turns(("user", text)))

    first = asyncio.run(add("I like green tea"))
    second = asyncio.run(add("I live in Lisbon"))
    assert len(first) == 1 and len(second) == 1  # the second write is reported, not lost
    assert len(server.memories) == 2
    listed = asyncio.run(client.list_memories(user_id="u1", agent_id="a1"))
    assert sorted(c.content for c in listed) == ["I like green tea", "I live in Lisbon"]


def test_one_manager_serves_two_asyncio_runs_and_closes_from_a_third(server):
    manager = MemoryManager(api_key=server.api_key, host=server.url)

    async def add(text):
        return await manager.add(user_id="u1", agent_id="a1", messages=turns(("user", text)))

    assert len(asyncio.run(add("I like green tea"))) == 1
    assert len(asyncio.run(add("I live in Lisbon"))) == 1
    found = asyncio.run(manager.search(query="tea", user_id="u1", agent_id="a1"))
    assert [c.content for c in found] == ["I like green tea"]
    asyncio.run(manager.aclose())
    assert len(server.memories) == 2


# ---- retrieval bookkeeping across loops ---------------------------------------------------------

class Recorder:
    def __init__(self):
        self.writes = []

    async def touch_retrieved_at(self, memory_ids, retrieved_at):
        self.writes.append(list(memory_ids))


def test_a_loop_that_closes_during_the_window_writes_its_retrieval_times_first():
    recorder = Recorder()
    batcher = RetrievalTouchBatcher(memory_client=recorder, batch_delay_seconds=0.05)

    async def enqueue_and_leave(ids):
        batcher.enqueue(ids)  # the flush still waits its window when the loop closes

    asyncio.run(enqueue_and_leave(["a"]))
    asyncio.run(enqueue_and_leave(["b", "c"]))
    # Each closing loop wrote what its searches left pending before it closed.
    assert recorder.writes == [["a"], ["b", "c"]]
    assert batcher._flush_task is None and not batcher._pending_memory_ids

    async def enqueue_and_wait(ids):
        batcher.enqueue(ids)
        for _ in range(3000):  # the window passes and the flush task writes, loop still open
            if recorder.writes[-1] == ids:
                return True
            await asyncio.sleep(0.01)
        return False

    assert asyncio.run(enqueue_and_wait(["d"]))
    assert recorder.writes[-1] == ["d"]  # written by the flush task, once

    asyncio.run(enqueue_and_leave(["e"]))
    asyncio.run(batcher.aclose())  # from yet another loop
    assert batcher._closed and batcher._flush_task is None
    assert recorder.writes == [["a"], ["b", "c"], ["d"], ["e"]]


@pytest.mark.parametrize("ending", ["the loop ends", "aclose"])
def test_a_write_cut_short_by_its_loops_end_is_written_again(ending):
    """The loop's end cancels its tasks before its drain runs: a flush mid-write (its job still
    queued behind other work, so nothing reached the store) is written by the drain, or by aclose,
    instead of being lost until some later search returns the memories again."""

    class Queued(Recorder):
        def __init__(self):
            super().__init__()
            self.began = 0

        async def touch_retrieved_at(self, memory_ids, retrieved_at):
            self.began += 1
            if self.began == 1:
                await asyncio.sleep(30)  # cancelled here, nothing written
            self.writes.append(list(memory_ids))

    recorder = Queued()
    batcher = RetrievalTouchBatcher(memory_client=recorder, batch_delay_seconds=0.01)

    async def search_then_other_work():
        batcher.enqueue(["a", "b"])
        while not recorder.began:
            await asyncio.sleep(0.005)
        batcher.enqueue(["c"])
        if ending == "aclose":
            await batcher.aclose()

    asyncio.run(search_then_other_work())
    assert recorder.writes == [["a", "b", "c"]]
    assert not batcher._pending_memory_ids
    batcher.close()


def test_the_rewrite_interval_holds_across_loops_and_threads():
    recorder = Recorder()
    batcher = RetrievalTouchBatcher(memory_client=recorder, batch_delay_seconds=0.05)
    # Longer than the loops below take on any machine; shortened by hand once they are done.
    batcher._min_touch_interval_seconds = 3600.0
    ids = [f"m{i}" for i in range(20)]

    async def searches(extra):
        for _ in range(10):
            batcher.enqueue(ids + extra)
            await asyncio.sleep(0.002)  # the loop closes before the last window ends

    def on_threads(*extras):
        threads = [threading.Thread(target=asyncio.run, args=(searches(extra),))
                   for extra in extras]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    asyncio.run(searches([]))  # the closing loop writes what is pending
    on_threads(["t1"], ["t2"], ["t3"])  # three loops at once, on three threads
    asyncio.run(searches(["late"]))
    written = [i for w in recorder.writes for i in w]
    assert sorted(written) == sorted(ids + ["t1", "t2", "t3", "late"])  # each once

    batcher._min_touch_interval_seconds = interval = 0.05
    time.sleep(2 * interval)  # the interval has passed: each is written again, once
    on_threads([], [])
    asyncio.run(batcher.aclose())
    assert sorted(i for w in recorder.writes for i in w) == sorted(written + ids)


def test_a_write_at_loop_close_is_bounded_by_the_clients_time_limit():
    class Hanging(Recorder):
        timeout_sec = 0.2

        async def touch_retrieved_at(self, memory_ids, retrieved_at):
            self.writes.append(list(memory_ids))
            await asyncio.sleep(3600)

    client = Hanging()
    batcher = RetrievalTouchBatcher(memory_client=client, batch_delay_seconds=0.05)

    async def enqueue_and_leave():
        batcher.enqueue(["a"])

    started = time.perf_counter()
    asyncio.run(enqueue_and_leave())
    # Its 0.2 s limit, on a busy machine more; not the hour the write would take.
    assert time.perf_counter() - started < 30 and client.writes == [["a"]]


def test_aclose_writes_what_is_pending_before_it_closes():
    recorder = Recorder()
    batcher = RetrievalTouchBatcher(memory_client=recorder, batch_delay_seconds=10)

    async def search_then_close():
        batcher.enqueue(["a", "b"])
        await batcher.aclose()

    asyncio.run(search_then_close())
    assert recorder.writes == [["a", "b"]] and batcher._closed


def test_touch_batcher_takes_over_a_task_whose_loop_closed_without_notice():
    recorder = Recorder()
    batcher = RetrievalTouchBatcher(memory_client=recorder, batch_delay_seconds=0.01)
    old = asyncio.new_event_loop()
    old.run_until_complete(asyncio.sleep(0))
    batcher._flush_task = old.create_task(asyncio.sleep(10))  # pending on a loop about to close
    old.run_until_complete(asyncio.sleep(0))
    asyncio.set_event_loop(None)

    async def enqueue_and_wait():
        batcher.enqueue(["x"])
        await asyncio.sleep(0.1)

    try:
        # A bare close: the loop's clean-up hooks ran no task of this batcher.
        type(old).close(old)
        asyncio.run(enqueue_and_wait())
    finally:
        batcher.close()
    assert recorder.writes == [["x"]]


# ---- the in-process client keeps role and identifiers beside metadata ---------------------------

@pytest.fixture
def native_config(es_url, tmp_path):
    host, port = es_url.rsplit(":", 1)
    return {
        "vector_store": {"provider": "elasticsearch",
                         "config": {"host": host, "port": int(port), "user": "elastic",
                                    "password": "secret", "collection_name": unique_name("del"),
                                    "embedding_model_dims": 64}},
        "llm": {"provider": "vorn_inference",
                "config": {"lm_invoker": ScriptedLMInvoker(
                    default=lambda call: {"memory": [{"text": "fact"}]})}},
        "embedder": {"provider": "vorn_inference",
                     "config": {"em_invoker": HashingEMInvoker(dimensions=64),
                                "embedding_dims": 64}},
        "history_db_path": str(tmp_path / "history.db"),
        "version": "v1.1",
        "vorn_disable_mem0_graph": True,
    }


@pytest.mark.asyncio
async def test_in_process_delete_by_role_deletes_the_rows_it_found(native_config):
    manager = MemoryManager(config=native_config)
    await manager.add(user_id="u1", agent_id="a1", scopes={USER, ASSISTANT}, infer=False,
                      messages=turns(("user", "I drink green tea"), ("assistant", "Noted, tea")))
    deleted = await manager.delete(user_id="u1", agent_id="a1", scopes={USER, ASSISTANT},
                                   metadata={"role": "user"})
    assert [c.content for c in deleted] == ["I drink green tea"]
    left = await manager.list_memories(user_id="u1", agent_id="a1", scopes={USER, ASSISTANT})
    assert [c.content for c in left] == ["Noted, tea"]
    await manager.aclose()


# ---- both clients page a listing of both scopes alike --------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("client_kind", ["in-process", "self-hosted"])
async def test_pages_of_both_scopes_hold_at_most_page_size(native_config, client_kind):
    server = SelfHostedServer(honor_paging=True).start()  # a server that pages
    try:
        manager = (MemoryManager(config=native_config) if client_kind == "in-process"
                   else MemoryManager(api_key=server.api_key, host=server.url))
        await manager.add("u1", "a1", turns(*[("user", f"user fact {i}") for i in range(5)]),
                          scopes={USER}, infer=False)
        await manager.add("u1", "a1",
                          turns(*[("assistant", f"assistant fact {i}") for i in range(15)]),
                          scopes={ASSISTANT}, infer=False)
        pages = [await manager.list_memories(user_id="u1", agent_id="a1",
                                             scopes={USER, ASSISTANT}, page=page, page_size=10)
                 for page in (1, 2, 3)]
        ids = [c.id for p in pages for c in p]
        assert [len(p) for p in pages] == [10, 10, 0] and len(set(ids)) == 20
        await manager.aclose()
    finally:
        server.stop()
