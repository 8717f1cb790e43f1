"""Maintenance scanner: point-in-time paging, close, and partition counts."""

from __future__ import annotations

import datetime as dt
import logging
import uuid

import pytest
from elasticsearch import Elasticsearch, TransportError
from test_maint_store_support import (UTC, ScriptedClient, api_error, iso, live_scanner,
                                      new_memory_index, offline_scanner, store_module)

from vorn_memory.errors import Mem0UnavailableError

pytestmark = pytest.mark.asyncio

NOW = dt.datetime(2025, 3, 1, 12, 0, tzinfo=UTC)


def meta(role, source, target, days_ago, data="m", **extra):
    t = iso(NOW - dt.timedelta(days=days_ago))
    return {"role": role, "source": source, "target": target, "data": data,
            "created_at": t, "updated_at": t, **extra}


async def read_all(scanner, page_size, **kw):
    pages, page = [], 1
    while True:
        rows = await scanner.scan_page(page=page, page_size=page_size, **kw)
        if not rows:
            return pages
        pages.append(rows)
        page += 1


async def test_scan_pages_in_partition_order_newest_first_over_a_snapshot(es_url):
    docs = {
        "a-old": meta("user", "u1", "bot", 9, data="old"),
        "a-new": meta("user", "u1", "bot", 1, data="new"),
        "b": meta("assistant", "bot", "u1", 3),
        "c": meta("user", "u0", "bot", 5),
        "no-role": {"source": "u9", "target": "bot", "data": "x"},
    }
    client, index = new_memory_index(es_url, docs)
    scanner = live_scanner(es_url, index)
    first = await scanner.scan_page(page=1, page_size=2)
    # Rows deleted while the scan runs are still delivered: the point in time is a snapshot.
    client.delete(index=index, id="no-role", refresh=True)
    rest = await read_all_from(scanner, 2, 2)
    ids = [row.id for row in first + rest]
    assert ids == ["b", "c", "a-new", "a-old", "no-role"]
    row = (first + rest)[2]
    assert row.content == "new" and row.metadata["source"] == "u1" and row.score is None
    assert "vector" not in row.metadata
    # The empty page closed the point in time; only page 1 is accepted again.
    assert scanner._pit_id is None and scanner._next_page == 1
    with pytest.raises(ValueError, match="requires sequential page access"):
        await scanner.scan_page(page=2, page_size=2)
    await scanner.close()


async def read_all_from(scanner, start, page_size):
    rows, page = [], start
    while batch := await scanner.scan_page(page=page, page_size=page_size):
        rows += batch
        page += 1
    return rows


async def test_lookback_matches_either_timestamp(es_url):
    bound = NOW - dt.timedelta(days=2)
    docs = {
        "updated-recently": {**meta("user", "u", "a", 10), "updated_at": iso(NOW)},
        "old": meta("user", "u", "a", 10),
        "created-recently": {**meta("user", "u", "a", 1), "updated_at": None},
        "no-times": {"role": "user", "source": "u", "target": "a"},
    }
    _, index = new_memory_index(es_url, docs)
    scanner = live_scanner(es_url, index)
    naive_bound = bound.replace(tzinfo=None)  # taken as UTC
    pages = await read_all(scanner, 10, lookback_since=naive_bound)
    assert sorted(r.id for p in pages for r in p) == ["created-recently", "updated-recently"]
    await scanner.close()


def routing_per_shard(client, index, shards):
    """A routing value for each shard of the index."""
    found = {}
    for n in range(200):
        shard = client.search_shards(index=index, routing=f"r{n}")["shards"][0][0]["shard"]
        found.setdefault(shard, f"r{n}")
        if len(found) == shards:
            return [found[s] for s in range(shards)]
    raise AssertionError(f"no routing found for every shard: {found}")


@pytest.mark.parametrize("roles", ["on-two-shards", "nowhere"])
async def test_scan_of_several_shards_visits_every_row_once(es_url, roles):
    # A field sort inside a point in time can pass over rows on this node: a shard whose rows
    # all lack the leading sort field (here the role; rows without one sort last) must still be
    # read once the cursor reaches the rows without it, whatever the page size.
    from elasticsearch import helpers
    from test_maint_store_support import MEMORY_INDEX_MAPPING

    client = Elasticsearch(es_url)
    index = f"maint-{uuid.uuid4().hex[:12]}"
    client.indices.create(index=index, mappings=MEMORY_INDEX_MAPPING,
                          settings={"number_of_shards": 5, "number_of_replicas": 0})
    routing = routing_per_shard(client, index, 5)
    rows = []
    for i in range(240):
        shard = i % 5
        metadata = {"data": f"m{i}", "source": f"u{i % 3}", "target": "bot"}
        if roles == "on-two-shards" and shard < 2:
            metadata["role"] = ("user", "assistant")[i % 2]
        if i % 4:
            metadata["created_at"] = iso(NOW - dt.timedelta(minutes=i))
        if i % 4 == 1:
            metadata["updated_at"] = iso(NOW - dt.timedelta(seconds=i))
        rows.append({"_index": index, "_id": f"row-{i}", "_routing": routing[shard],
                     "_source": {"metadata": metadata, "vector": [0.1, 0.2]}})
    helpers.bulk(client, rows, refresh=True)
    try:
        for page_size in (7, 100):
            scanner = live_scanner(es_url, index)
            ids = [row.id for page in await read_all(scanner, page_size) for row in page]
            await scanner.close()
            assert len(ids) == 240 and set(ids) == {f"row-{i}" for i in range(240)}, page_size
            if roles == "on-two-shards":  # rows with a role first, the rest after them
                assert {int(i[4:]) % 5 for i in ids[:96]} == {0, 1}
    finally:
        client.indices.delete(index=index)


async def test_empty_index_opens_and_closes_its_point_in_time():
    client = ScriptedClient(open_point_in_time=[{"id": "pit-1"}],
                            search=[{"hits": {"hits": []}}], close_point_in_time=[{}])
    scanner = offline_scanner(client)
    assert await scanner.scan_page(page=1, page_size=100) == []
    assert client.names() == ["open_point_in_time", "search", "close_point_in_time"]
    assert client.calls[0][1] == {"index": "memories", "keep_alive": "1h",
                                  "allow_partial_search_results": False}
    assert client.calls[2][1] == {"id": "pit-1"}
    with pytest.raises(ValueError, match="sequential page access"):
        await scanner.scan_page(page=2, page_size=100)


@pytest.mark.parametrize("page,size,message", [
    (0, 0, "page must be at least 1"),
    (1, 0, "page_size must be at least 1"),
    (2, 100, "Elasticsearch memory-maintenance scan requires sequential page access."),
])
async def test_page_arguments_are_checked_before_any_request(page, size, message):
    client = ScriptedClient()
    scanner = offline_scanner(client)
    with pytest.raises(ValueError) as info:
        await scanner.scan_page(page=page, page_size=size)
    assert str(info.value) == message
    assert client.calls == []


def hit(i, sort=None):
    return {"_id": f"m{i}", "_score": None, "_source": {"metadata": {"data": f"t{i}"}},
            "sort": sort if sort is not None else ["user", f"s{i}", i]}


async def test_cursor_pit_id_and_sequential_checks():
    client = ScriptedClient(
        open_point_in_time=[{"id": "pit-a"}, {"id": "pit-c"}],
        search=[{"pit_id": "pit-b", "hits": {"hits": [hit(1), hit(2)]}},
                {"pit_id": "  ", "hits": {"hits": [hit(3)]}},
                {"hits": {"hits": [hit(1)]}}],
        close_point_in_time=[{}])
    scanner = offline_scanner(client)
    assert [r.id for r in await scanner.scan_page(page=1, page_size=2)] == ["m1", "m2"]
    for page, size, message in [(3, 2, "sequential page access"), (2, 50, "must stay stable")]:
        with pytest.raises(ValueError, match=message):
            await scanner.scan_page(page=page, page_size=size)
    assert [r.id for r in await scanner.scan_page(page=2, page_size=2)] == ["m3"]
    first, second = client.calls[1][1]["body"], client.calls[2][1]["body"]
    assert "index" not in client.calls[1][1]
    assert first == {
        "query": {"match_all": {}}, "sort": store_module()._build_default_list_sort(),
        "size": 2, "pit": {"id": "pit-a", "keep_alive": "1h"},
        "_source": {"includes": ["metadata"]}}
    assert list(first) == ["query", "sort", "size", "pit", "_source"]
    assert second["search_after"] == ["user", "s2", 2]
    assert second["pit"]["id"] == "pit-b"  # the identifier of the latest response
    assert scanner._pit_id == "pit-b"  # a blank one keeps it
    # Page 1 again abandons the scan: its point in time is closed and a new one opened.
    await scanner.scan_page(page=1, page_size=2)
    assert client.names()[3:] == ["close_point_in_time", "open_point_in_time", "search"]
    assert client.calls[3][1] == {"id": "pit-b"}
    assert "search_after" not in client.calls[5][1]["body"]


async def test_failed_search_resets_best_effort_and_reports_the_search_error(caplog):
    boom = api_error(500)
    client = ScriptedClient(open_point_in_time=[{"id": "pit-a"}], search=[boom],
                            close_point_in_time=[ConnectionError("down")])
    scanner = offline_scanner(client)
    with caplog.at_level(logging.WARNING, logger="vorn_memory.memory_maintenance.store.elasticsearch"):
        with pytest.raises(Mem0UnavailableError) as info:
            await scanner.scan_page(page=1, page_size=10)
    assert info.value.debug_info["error_type"] == "ApiError"
    assert "memory_maintenance_scan_reset_failed collection=memories error_type=ConnectionError" \
        in caplog.text
    assert scanner._pit_id == "pit-a" and scanner._page_size == 10  # state left as it was


async def test_unusable_point_in_time_and_missing_cursor_fail_loudly():
    scanner = offline_scanner(ScriptedClient(open_point_in_time=[{"id": " "}]))
    with pytest.raises(ValueError, match="could not open a point-in-time cursor"):
        await scanner.scan_page(page=1, page_size=10)
    # A last hit without sort values would restart the scan on every page: refused.
    client = ScriptedClient(open_point_in_time=[{"id": "p"}],
                            search=[{"hits": {"hits": [hit(1, sort=[])]}}],
                            close_point_in_time=[{}])
    with pytest.raises(ValueError, match="no sort values"):
        await offline_scanner(client).scan_page(page=1, page_size=10)
    assert client.names()[-1] == "close_point_in_time"


async def test_response_without_hits_ends_the_scan():
    client = ScriptedClient(open_point_in_time=[{"id": "p"}], search=[{"took": 1}],
                            close_point_in_time=[{}])
    assert await offline_scanner(client).scan_page(page=1, page_size=5) == []
    assert client.names()[-1] == "close_point_in_time"


@pytest.mark.parametrize("hit_in,expected", [
    ({"_id": "x", "_score": 1.5, "_source": {"metadata": {"data": "hello", "k": 1}}},
     ("x", "hello", {"data": "hello", "k": 1}, 1.5)),
    ({"_id": "x"}, ("x", "", {}, None)),
    ({"_id": "x", "_source": {"metadata": {"data": 5}}}, ("x", "", {"data": 5}, None)),
    ({"_id": 7, "_source": {"metadata": "nope"}}, (None, "", {}, None)),
])
async def test_chunk_from_hit(hit_in, expected):
    row = store_module()._chunk_from_elasticsearch_hit(hit_in)
    assert (row.id, row.content, row.metadata, row.score) == expected


async def test_close_releases_point_in_time_and_client():
    class Closing(ScriptedClient):
        closed = 0

        def close(self):
            Closing.closed += 1

    client = Closing(open_point_in_time=[{"id": "p"}], search=[{"hits": {"hits": [hit(1)]}}],
                     close_point_in_time=[{}])
    scanner = offline_scanner(client)
    await scanner.scan_page(page=1, page_size=1)
    await scanner.close()
    assert client.names()[-1] == "close_point_in_time" and Closing.closed == 1
    assert scanner._pit_id is None
    # A client without close: the scan state is still reset and close returns normally.
    bare = ScriptedClient(open_point_in_time=[{"id": "p"}],
                          search=[{"hits": {"hits": [hit(1)]}}], close_point_in_time=[{}])
    scanner = offline_scanner(bare)
    await scanner.scan_page(page=1, page_size=1)
    await scanner.close()
    assert bare.names()[-1] == "close_point_in_time" and scanner._next_page == 1


@pytest.mark.parametrize("value,text", [
    (dt.datetime(2025, 3, 1), "2025-03-01T00:00:00Z"),
    (dt.datetime(2025, 3, 1, 10, 30, 15, 500000, tzinfo=dt.timezone(dt.timedelta(hours=2))),
     "2025-03-01T08:30:15.500000Z"),
    (dt.datetime(2025, 3, 1, 23, 0, 0, 1, tzinfo=dt.timezone(dt.timedelta(hours=-2))),
     "2025-03-02T01:00:00.000001Z"),
])
async def test_store_timestamp_text(value, text):
    assert store_module()._format_elasticsearch_utc_timestamp(value) == text


async def test_scan_query_shapes():
    es = store_module()
    assert es._build_elasticsearch_scan_query(None) == {"match_all": {}}
    assert es._build_elasticsearch_scan_query(dt.datetime(2025, 3, 1)) == {"bool": {
        "should": [{"range": {"metadata.created_at": {"gte": "2025-03-01T00:00:00Z"}}},
                   {"range": {"metadata.updated_at": {"gte": "2025-03-01T00:00:00Z"}}}],
        "minimum_should_match": 1}}
    sort = es._build_default_list_sort()
    sort.append("x")
    assert es._build_default_list_sort()[-1] == {"_shard_doc": "desc"}


# ---- partition counts ------------------------------------------------------------------------

async def test_partition_counts_over_the_service(es_url):
    docs = {f"u{i}": meta("user", "alice", "bot", 1) for i in range(3)}
    docs |= {"a1": meta("assistant", "bot", "alice", 8), "colon": meta("user", "a:b", "c", 1),
             "no-target": {"role": "user", "source": "x", "data": "d"}}
    _, index = new_memory_index(es_url, docs)
    scanner = live_scanner(es_url, index)
    assert await scanner.count_partition_sizes() == {
        "user:alice:bot": 3, "assistant:bot:alice": 1, "user:a:b:c": 1}
    recent = await scanner.count_partition_sizes(lookback_since=NOW - dt.timedelta(days=3))
    assert recent == {"user:alice:bot": 3, "user:a:b:c": 1}
    assert scanner._pit_id is None  # the scan state is untouched
    await scanner.close()


def agg_page(buckets, after=None):
    counts = {"buckets": buckets}
    if after is not None:
        counts["after_key"] = after
    return {"aggregations": {"partition_counts": counts}}


def bucket(role, source, target, n):
    return {"key": {"role": role, "source": source, "target": target}, "doc_count": n}


async def test_partition_count_paging_and_bucket_rules():
    client = ScriptedClient(search=[
        agg_page([bucket("user", "a", "b", 2), bucket(None, "a", "b", 9),
                  bucket("", "x", "y", 1), bucket("user", "c", "d", 1.5)], after={"k": 1}),
        {"aggregations": {"partition_counts": {"buckets": "bad", "after_key": {"k": 2}}}},
        agg_page([bucket("user", "a", "b", 5)], after={}),
    ])
    scanner = offline_scanner(client)
    assert await scanner.count_partition_sizes() == {"user:a:b": 5, ":x:y": 1}
    bodies = [kw["body"] for _, kw in client.calls]
    assert all(kw["index"] == "memories" and kw["allow_partial_search_results"] is False
               and set(kw) == {"index", "body", "allow_partial_search_results"}
               for _, kw in client.calls)
    assert "after" not in bodies[0]["aggs"]["partition_counts"]["composite"]
    assert bodies[1]["aggs"]["partition_counts"]["composite"]["after"] == {"k": 1}
    assert bodies[2]["aggs"]["partition_counts"]["composite"]["after"] == {"k": 2}
    assert bodies[0] == {
        "size": 0, "query": {"match_all": {}},
        "aggs": {"partition_counts": {"composite": {"size": 1000, "sources": [
            {"role": {"terms": {"field": "metadata.role", "missing_bucket": True}}},
            {"source": {"terms": {"field": "metadata.source", "missing_bucket": True}}},
            {"target": {"terms": {"field": "metadata.target", "missing_bucket": True}}}]}}},
        "_source": False}


async def test_partition_count_cursor_failures():
    repeat = ScriptedClient(search=[agg_page([], {"k": 1}), agg_page([], {"k": 2}),
                                    agg_page([], {"k": 1})])
    with pytest.raises(ValueError, match="did not advance after_key"):
        await offline_scanner(repeat).count_partition_sizes()
    assert len(repeat.calls) == 3

    bad = ScriptedClient(search=[agg_page([], {"k": object()})])
    with pytest.raises(ValueError, match="returned an invalid after_key") as info:
        await offline_scanner(bad).count_partition_sizes()
    assert isinstance(info.value.__cause__, TypeError)

    pages = iter(range(20000))
    endless = ScriptedClient(search=[lambda kw: agg_page([], {"k": next(pages)})] * 10001)
    with pytest.raises(RuntimeError, match="exceeded the maximum page limit"):
        await offline_scanner(endless).count_partition_sizes()
    assert len(endless.calls) == 10000


PARTIAL = {"_shards": {"total": 5, "successful": 4, "failed": 1}}


async def test_an_answer_from_part_of_the_shards_is_an_error():
    # Every search asks for complete answers; one that still reports failed shards is refused,
    # never taken for a short page, a small count or an empty queue.
    scan_client = ScriptedClient(open_point_in_time=[{"id": "pit-a"}],
                                 search=[{**PARTIAL, "hits": {"hits": [hit(1)]}}],
                                 close_point_in_time=[{}])
    scanner = offline_scanner(scan_client)
    with pytest.raises(Mem0UnavailableError) as info:
        await scanner.scan_page(page=1, page_size=10)
    assert info.value.debug_info["error_type"] == "TransportError"
    assert scan_client.calls[1][1]["allow_partial_search_results"] is False
    assert scanner._pit_id is None  # the abandoned scan's point in time is closed

    count_client = ScriptedClient(search=[{**PARTIAL, "aggregations": {}}])
    with pytest.raises(Mem0UnavailableError):
        await offline_scanner(count_client).count_partition_sizes()

    retry_client = ScriptedClient(indices__create=[{}],
                                  search=[{**PARTIAL, "hits": {"hits": []}}])
    with pytest.raises(TransportError, match="returned partial results: 1 of 5 shards failed"):
        await offline_scanner(retry_client).load_maintenance_mutation_retries(10)
    assert retry_client.calls[-1][1]["allow_partial_search_results"] is False
