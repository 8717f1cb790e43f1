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
