"""RetrievalTouchBatcher and the selection of vector-memory identifiers: bounded batching,
one flush task per batcher, failures logged and dropped, and closing."""

import asyncio
import gc
import logging
import re

import pytest

from vorn_core.schema import Chunk
from vorn_memory.clients.mem0.core.mem0_response_processor import _ChunkKind
from vorn_memory.clients.memory_client import BaseMemoryClient
from vorn_memory.errors import Mem0TimeoutError
from vorn_memory.utils import retrieval
from vorn_memory.utils.retrieval import RetrievalTouchBatcher, extract_vector_memory_ids

LOGGER = "vorn_memory.utils.retrieval"
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


class Recorder:
    """touch_retrieved_at double: records (ids, stamp); `gate` holds writes until set;
    `errors` are raised by the next writes, in order."""

    def __init__(self, gate=None, errors=()):
        self.writes, self.gate, self.errors = [], gate, list(errors)
        self.started = asyncio.Event()

    def touch_retrieved_at(self, memory_ids, retrieved_at):
        async def write():
            self.writes.append((list(memory_ids), retrieved_at))
            self.started.set()
            if self.gate is not None:
                await self.gate.wait()
            if self.errors:
                raise self.errors.pop(0)
        return write()


async def drain(batcher):
    while batcher._flush_task is not None:
        await asyncio.sleep(0.01)


def test_extract_vector_memory_ids():
    a = Chunk(id="A", content="a", metadata={"role": "user"})
    got = extract_vector_memory_ids([
        a,
        Chunk(id="K", content="fact", metadata={"graph": "x"}),       # knowledge fact: no role
        Chunk(id="B", content="b", metadata={"role": "assistant"}),
        a,
        Chunk(id="S", content="s", metadata={"role": "system"}),
        Chunk(id="", content="e", metadata={"role": "user"}),
        Chunk(id="U", content="u", metadata={"role": "User"}),
        Chunk(id="L", content="l", metadata={"role": ["user"]}),
        # an acknowledgement chunk is no stored memory; a caller's own key of that name marks
        # nothing
        Chunk(id="ACK", content="ok",
              metadata={"role": "user", "vorn_chunk_kind": _ChunkKind.ADD_ACKNOWLEDGEMENT}),
        Chunk(id="C", content="c", metadata={"role": "user", "vorn_chunk_kind": "add_ack"}),
        {"id": "D", "metadata": {"role": "user"}},                    # not a Chunk
    ])
    assert got == ["A", "B", "C"]
    assert extract_vector_memory_ids([]) == []


def test_construction_needs_no_loop_and_starts_nothing():
    client = Recorder()
    batcher = RetrievalTouchBatcher(memory_client=client)
    assert (batcher._memory_client, batcher._batch_delay_seconds, batcher._max_batch_size,
            batcher._max_pending_memory_ids) == (client, 0.05, 100, 1000)
    assert (list(batcher._pending_memory_ids), batcher._flush_task, batcher._closed) == (
        [], None, False)
    # A memory is rewritten at most once a minute unless told otherwise.
    assert batcher._min_touch_interval_seconds == 60.0
    assert retrieval.DEFAULT_RETRIEVAL_TOUCH_MIN_INTERVAL_SECONDS == 60.0
    assert RetrievalTouchBatcher(memory_client=client,
                                 min_touch_interval_seconds=2)._min_touch_interval_seconds == 2.0
    with pytest.raises(TypeError):
        RetrievalTouchBatcher(client)


@pytest.mark.asyncio
async def test_batches_in_insertion_order_each_with_its_own_stamp():
    client = Recorder()
    batcher = RetrievalTouchBatcher(memory_client=client)
    ids = [f"m{i}" for i in range(250)]
    batcher.enqueue(ids[:100])
    batcher.enqueue(ids[100:] + ["m5", "m7"])  # already pending: written once
    task = batcher._flush_task
    assert task.get_name() == "memory-retrieval-touch-flush" and not task.done()
    batcher.enqueue([])
    assert batcher._flush_task is task  # one task in charge
    await drain(batcher)
    assert [w[0] for w in client.writes] == [ids[:100], ids[100:200], ids[200:]]
    assert all(STAMP.match(stamp) for _, stamp in client.writes)
    assert batcher._flush_task is None and not batcher._pending_memory_ids


@pytest.mark.asyncio
async def test_full_pending_set_drops_new_identifiers(caplog):
    batcher = RetrievalTouchBatcher(memory_client=Recorder())
    batcher._add_pending_memory_ids([f"m{i}" for i in range(1000)])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        batcher.enqueue(["n1", "n2", "m3", "n3", "n4", "n5"])
    assert list(batcher._pending_memory_ids) == [f"m{i}" for i in range(1000)]
    assert [(r.levelname, r.msg % r.args) for r in caplog.records] == [
        ("DEBUG", "memory_retrieval_touch_dropped memory_count=5")]
    assert batcher._add_pending_memory_ids(["x", "x"]) == 2  # each occurrence counts
    batcher.close()


@pytest.mark.serial
@pytest.mark.asyncio
async def test_identifiers_enqueued_during_a_write_go_out_next_without_delay():
    gate = asyncio.Event()
    client = Recorder(gate=gate)
    batcher = RetrievalTouchBatcher(memory_client=client, batch_delay_seconds=0.2)
    batcher.enqueue(["a", "b"])
    await client.started.wait()
    batcher.enqueue(["c", "a"])  # "a" is being written: within its interval, not rewritten
    loop = asyncio.get_running_loop()
    gate.set()
    before = loop.time()
    await drain(batcher)
    assert loop.time() - before < 0.15
    assert [w[0] for w in client.writes] == [["a", "b"], ["c"]]


@pytest.mark.asyncio
async def test_a_memory_is_written_once_per_interval_however_often_it_is_searched():
    client = Recorder()
    interval = 0.6
    batcher = RetrievalTouchBatcher(memory_client=client, batch_delay_seconds=0.01,
                                    min_touch_interval_seconds=interval)
    ids = [f"m{i}" for i in range(150)]  # past one batch
    loop = asyncio.get_running_loop()
    started = loop.time()
    for _ in range(30):  # searches in a row, some while a write is under way
        batcher.enqueue(ids)
        await asyncio.sleep(0.003)
    await drain(batcher)
    assert loop.time() - started < interval  # else the test proves nothing
    assert [w[0] for w in client.writes] == [ids[:100], ids[100:]]
    batcher.enqueue(ids[:10] + ["new"])  # a memory not seen before goes out at once
    await drain(batcher)
    assert client.writes[-1][0] == ["new"]

    await asyncio.sleep(interval)
    for _ in range(5):
        batcher.enqueue(ids)
    await drain(batcher)
    # Once the interval has passed, each is written again, still once.
    assert [w[0] for w in client.writes[3:]] == [ids[:100], ids[100:]]
    # The record of past writes does not grow past what the interval keeps.
    await asyncio.sleep(interval)
    fresh = [f"x{i}" for i in range(1000)]
    batcher._add_pending_memory_ids(fresh)
    batcher._add_pending_memory_ids(["y"])  # the pending set is full: "y" is dropped
    assert list(batcher._last_touched) == fresh
    batcher.close()
    assert not batcher._last_touched


@pytest.mark.asyncio
async def test_failed_writes_are_logged_and_the_flush_goes_on(caplog):
    client = Recorder(errors=[asyncio.TimeoutError(), Mem0TimeoutError(),
                              ConnectionError("secret-host")])
    batcher = RetrievalTouchBatcher(memory_client=client, max_batch_size=2)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        batcher.enqueue(["a", "b", "c", "d", "e", "f", "g"])
        await drain(batcher)
    assert len(client.writes) == 4
    lines = [(r.levelname, r.msg % r.args) for r in caplog.records]
    assert lines == [
        ("DEBUG", "memory_retrieval_touch_timed_out memory_count=2"),
        ("DEBUG", "memory_retrieval_touch_timed_out memory_count=2"),
        ("WARNING", "memory_retrieval_touch_failed memory_count=2 error_type=ConnectionError"),
    ]
    assert "secret-host" not in caplog.text


@pytest.mark.asyncio
async def test_a_failed_or_cut_short_write_holds_nothing_back():
    client = Recorder(errors=[ConnectionError("down")])
    batcher = RetrievalTouchBatcher(memory_client=client, batch_delay_seconds=0.01)
    batcher.enqueue(["a", "b"])
    await drain(batcher)
    batcher.enqueue(["a", "b", "c"])  # within the interval, but nothing of a and b was written
    await drain(batcher)
    batcher.enqueue(["a", "b", "c"])  # written now: held back for the interval
    await drain(batcher)
    assert [w[0] for w in client.writes] == [["a", "b"], ["a", "b", "c"]]
    batcher.close()

    # Cut short (its task cancelled): written again by the next flush, not lost.
    gate = asyncio.Event()
    client = Recorder(gate=gate)
    batcher = RetrievalTouchBatcher(memory_client=client, batch_delay_seconds=0.01)
    batcher.enqueue(["a"])
    await client.started.wait()
    task = batcher._flush_task
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    gate.set()
    batcher.enqueue(["a"])
    await drain(batcher)
    assert [w[0] for w in client.writes] == [["a"], ["a"]]
    batcher.close()


@pytest.mark.asyncio
async def test_close_during_a_write_cancels_it_silently(caplog):
    gate = asyncio.Event()
    client = Recorder(gate=gate)
    batcher = RetrievalTouchBatcher(memory_client=client)
    batcher.enqueue(["a", "b"])
    await client.started.wait()
    task = batcher._flush_task
    batcher.enqueue(["c"])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        batcher.close()
        assert batcher._flush_task is None and not batcher._pending_memory_ids
        await asyncio.gather(task, return_exceptions=True)
        assert task.cancelled()
        batcher.enqueue(["d"])
        assert batcher._flush_task is None and not batcher._pending_memory_ids
        batcher.close()
    assert caplog.records == [] and len(client.writes) == 1


@pytest.mark.asyncio
async def test_aclose_waits_for_the_cancelled_task_and_raises_nothing():
    gate = asyncio.Event()
    client = Recorder(gate=gate)
    batcher = RetrievalTouchBatcher(memory_client=client)
    batcher.enqueue(["a"])
    await client.started.wait()
    task = batcher._flush_task
    assert await batcher.aclose() is None
    assert task.done() and batcher._closed
    assert await batcher.aclose() is None
    batcher.close()


@pytest.mark.asyncio
async def test_a_task_cancelled_by_someone_else_hands_over_to_a_fresh_one():
    gate = asyncio.Event()
    client = Recorder(gate=gate)
    batcher = RetrievalTouchBatcher(memory_client=client)
    batcher.enqueue(["a"])
    await client.started.wait()
    first = batcher._flush_task
    batcher.enqueue(["b"])
    first.cancel()
    await asyncio.gather(first, return_exceptions=True)
    second = batcher._flush_task
    assert second is not None and second is not first
    gate.set()
    await drain(batcher)
    # The cut-short batch goes out again, ahead of what waited.
    assert [w[0] for w in client.writes] == [["a"], ["a", "b"]]


@pytest.mark.asyncio
async def test_the_contract_default_hook_writes_nothing_and_completes():
    class Remote(BaseMemoryClient):
        async def add(self, **kw): ...
        async def search(self, **kw): ...
        async def list_memories(self, **kw): ...
        async def delete(self, **kw): ...
        async def delete_by_user_query(self, **kw): ...
        async def update(self, **kw): ...

    batcher = RetrievalTouchBatcher(memory_client=Remote(), batch_delay_seconds=0)
    batcher.enqueue(["a"])
    await drain(batcher)
    assert not batcher._pending_memory_ids


def test_enqueue_without_a_running_loop_keeps_the_identifiers():
    batcher = RetrievalTouchBatcher(memory_client=Recorder())
    with pytest.raises(RuntimeError):
        batcher.enqueue(["a"])
    assert list(batcher._pending_memory_ids) == ["a"]

    async def later():
        batcher.enqueue(["b"])
        await drain(batcher)

    client = batcher._memory_client
    asyncio.run(later())
    assert [w[0] for w in client.writes] == [["a", "b"]]


def test_close_as_a_finalizer_after_the_loop_closed_is_quiet(recwarn):
    client = Recorder(gate=None)
    batcher = RetrievalTouchBatcher(memory_client=client, batch_delay_seconds=10)
    loop = asyncio.new_event_loop()

    async def start():
        batcher.enqueue(["a"])
        await asyncio.sleep(0)

    loop.run_until_complete(start())
    loop.close()
    batcher.close()  # the task's loop is gone: nothing to deliver, nothing raised
    assert batcher._closed and batcher._flush_task is None
    gc.collect()
