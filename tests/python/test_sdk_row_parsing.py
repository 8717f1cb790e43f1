"""Rows of a large result leave the loop in one worker job, in order; small ones stay inline."""

import asyncio
import functools
import threading

import pytest

from sdk_fakes import FakeEngine, client_on


@pytest.mark.asyncio
@pytest.mark.parametrize("count, off_loop", [(3, False), (4, True), (50, True)])
async def test_rows_are_parsed_in_one_job(count, off_loop):
    client = client_on(FakeEngine())
    threads = []
    real_parse = client._safe_process_retrieve_payload

    def parse(payload):
        threads.append(threading.get_ident())
        return real_parse(payload)

    client._safe_process_retrieve_payload = parse
    rows = [{"id": f"m{i}", "memory": f"memory {i}"} for i in range(count)]
    chunks = await client._chunks_from_retrieve_payloads_parallel(rows)
    assert [c.id for c in chunks] == [f"m{i}" for i in range(count)]
    assert len(set(threads)) == 1
    assert (threads[0] != threading.get_ident()) is off_loop


def _listing_client(n):
    from sdk_fakes import row

    engine = FakeEngine([row(f"m{i}", data=f"memory {i}", user_id="U") for i in range(n)])
    client = client_on(engine)
    threads = {}

    def record(name, fn):
        @functools.wraps(fn)
        def step(*args, **kwargs):
            threads.setdefault(name, set()).add(threading.get_ident())
            return fn(*args, **kwargs)
        return step

    engine.vector_store.list = record("list", engine.vector_store.list)
    client._safe_process_retrieve_payload = record("parse", client._safe_process_retrieve_payload)
    return client, threads


@pytest.mark.asyncio
async def test_a_listing_page_is_listed_and_parsed_in_one_worker_job(monkeypatch):
    client, threads = _listing_client(30)
    jobs = []
    real_to_thread = asyncio.to_thread

    def to_thread(fn, *args, **kwargs):
        jobs.append(fn)
        return real_to_thread(fn, *args, **kwargs)

    monkeypatch.setattr(asyncio, "to_thread", to_thread)
    page = await client.list_memories(user_id="U", page=1, page_size=20)
    assert sorted(c.id for c in page) == sorted(f"m{i}" for i in range(20))
    assert len(jobs) == 1
    assert threads["list"] == threads["parse"] != {threading.get_ident()}


@pytest.mark.asyncio
@pytest.mark.parametrize("step", ["_get_formatted_memories_page",
                                  "_chunks_from_retrieve_payloads_parallel"])
async def test_a_replaced_listing_step_is_still_called(step):
    client, _ = _listing_client(5)
    real = getattr(client, step)
    calls = []

    async def replaced(*args, **kwargs):
        calls.append(args)
        return await real(*args, **kwargs)

    setattr(client, step, replaced)
    page = await client.list_memories(user_id="U", page=1, page_size=10)
    assert len(calls) == 1 and sorted(c.id for c in page) == [f"m{i}" for i in range(5)]


def _varied_rows():
    """Listing rows of every shape a page can hold: plain ones, and ones that need the engine's
    item model or cannot become a chunk."""
    from types import SimpleNamespace

    from sdk_fakes import row

    return [
        row("plain", data="a plain memory", user_id="U", role="user"),
        row("extras", data="with caller keys", user_id="U", agent_id="A", source="U",
            event="ADD", memory="shadow", score=0.5, metadata={"nested": 1},
            vorn_chunk_kind="error", ünïcode_key="\ud800 lone surrogate"),
        row("no-hash", data="hash is none", hash=None, user_id="U", run_id="r"),
        row("odd-time", data="a time to normalise", user_id="U",
            created_at="2024-01-01T02:00:00+02:00", updated_at=None),
        SimpleNamespace(id="no-data", payload={"user_id": "U"}),
        row("bad-key", data="a key that is not text", user_id="U"),
    ]


async def _page(client):
    page = await client.list_memories(user_id="U", page=1, page_size=100)
    return [(c.id, c.content, list(c.metadata.items()), c.score) for c in page]


@pytest.mark.asyncio
async def test_a_listing_page_holds_the_chunks_parsing_each_formatted_row_gives():
    from sdk_fakes import FakeEngine

    rows = _varied_rows()
    rows[-1].payload[("not", "text")] = "refused by the chunk model"
    own = client_on(FakeEngine(rows))
    replaced = client_on(FakeEngine(rows))
    real = replaced._safe_process_retrieve_payload
    replaced._safe_process_retrieve_payload = lambda payload: real(payload)

    expected = await _page(replaced)
    assert await _page(own) == expected
    ids = [entry[0] for entry in expected]
    assert "bad-key" not in ids and {"plain", "extras", "no-hash", "odd-time", "no-data"} <= set(ids)
    extras = dict(next(e for e in expected if e[0] == "extras")[2])
    assert extras["memory"] == "shadow" and extras["metadata"] == {"nested": 1}
    # The caller's own key of the library's marker name stays, and marks nothing.
    assert extras["vorn_chunk_kind"] == "error"
    assert type(extras["vorn_chunk_kind"]) is str
    assert str(extras["event"]) == "RETRIEVE"


@pytest.mark.asyncio
async def test_a_replaced_retrieve_parser_is_called_for_every_row():
    from sdk_fakes import FakeEngine

    client = client_on(FakeEngine(_varied_rows()[:4]))
    processor = client.response_processor
    real = processor.process_retrieve_response
    seen = []

    def parse(result):
        seen.append(result["id"])
        return real(result)

    processor.process_retrieve_response = parse
    page = await client.list_memories(user_id="U", page=1, page_size=10)
    assert sorted(seen) == sorted(c.id for c in page) == ["extras", "no-hash", "odd-time", "plain"]
    seen.clear()
    rows = [{"id": f"m{i}", "memory": f"memory {i}"} for i in range(6)]
    chunks = await client._chunks_from_retrieve_payloads_parallel(rows)
    assert seen == [c.id for c in chunks] == [f"m{i}" for i in range(6)]


@pytest.mark.asyncio
async def test_a_listing_page_logs_each_row_when_the_processor_logs_info(caplog):
    from sdk_fakes import FakeEngine

    client = client_on(FakeEngine(_varied_rows()[:3]))
    name = client.response_processor._logger.name
    with caplog.at_level("INFO", logger=name):
        page = await client.list_memories(user_id="U", page=1, page_size=10)
    lines = [r.getMessage() for r in caplog.records if r.name == name]
    assert len(page) == 3
    assert lines == ["Successfully processed 1 memory chunks"] * 3


def _refused_payload():
    """Two rows, the second of which the chunk model refuses (a key that is not text)."""
    return {"results": [{"id": "first", "memory": "reads well"},
                        {"id": "second", "memory": "refused", ("not", "text"): 1}]}


@pytest.mark.asyncio
@pytest.mark.parametrize("level", ["DEBUG", "INFO"])
@pytest.mark.parametrize("count", [2, 6])  # on the loop, and off it in one worker job
async def test_each_payload_logs_its_own_lines_and_a_refused_one_gives_no_chunk(caplog, level,
                                                                                  count):
    client = client_on(FakeEngine())
    name = client.response_processor._logger.name
    rows = [{"id": f"m{i}", "memory": f"memory {i}"} for i in range(count)]
    with caplog.at_level(level, logger=name):
        chunks = await client._chunks_from_retrieve_payloads_parallel(
            [rows[0], _refused_payload(), *rows[1:]])
        alone = client._safe_process_retrieve_payload(_refused_payload())
    assert [c.id for c in chunks] == [f"m{i}" for i in range(count)]
    assert alone == []
    debug = level == "DEBUG"
    expected = []
    for i in range(count):
        if debug:
            expected.append(f"Processed retrieve item 1 -> chunk id=m{i}")
        expected.append("Successfully processed 1 memory chunks")
        if i == 0 and debug:
            # The refused payload's first row was read before its second one failed.
            expected.append("Processed retrieve item 1 -> chunk id=first")
    if debug:
        expected.append("Processed retrieve item 1 -> chunk id=first")
    assert [r.getMessage() for r in caplog.records if r.name == name] == expected


def test_a_chunk_class_with_its_own_construction_is_built_through_it(monkeypatch):
    from vorn_core import Chunk

    real = Chunk.__init__
    seen = []

    def init(self, **data):
        seen.append(data["id"])
        real(self, **data)

    monkeypatch.setattr(Chunk, "__init__", init)
    client = client_on(FakeEngine())
    chunks = client._safe_process_retrieve_payload({"id": "m1", "memory": "text", "k": "v"})
    assert seen == ["m1"]
    assert [(c.id, c.content, c.metadata["k"]) for c in chunks] == [("m1", "text", "v")]
