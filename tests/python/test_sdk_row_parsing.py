"""Rows of a large result leave the loop in one worker job, in order; small ones stay inline."""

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
