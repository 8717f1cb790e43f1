"""What a retention run reads of each row, and that reading less never changes what it judges."""

from __future__ import annotations

import asyncio
import datetime as dt
import enum

import pytest
from fault_proxy import LIBRARY_FAILURES
from test_maint_store_support import MEMORY_INDEX_MAPPING, iso, live_scanner, new_memory_index
from test_maintenance_retention import START, MemoryScanner, row

from vorn_memory.memory_maintenance.retention import (
    _RETENTION_SCAN_PAGE_SIZE,
    MemoryRetentionJob,
    MemoryRetentionRunResult,
    _RetentionRunContext,
)
from vorn_memory.utils import memory_partition

pytestmark = pytest.mark.asyncio

UTC = dt.timezone.utc
NOW = dt.datetime.now(UTC)
OLD = iso(NOW - dt.timedelta(days=90))
FRESH = iso(NOW - dt.timedelta(days=1))
JUDGED = ["metadata.role", "metadata.source", "metadata.target", "metadata.is_important",
          "metadata.created_at", "metadata.updated_at", "metadata.retrieved_at"]

COUNTERS = ("scanned_memories", "resolved_memories", "candidate_memories", "deleted_memories",
            "skipped_important_memories", "skipped_invalid_timestamp_memories",
            "skipped_invalid_retrieved_at_memories", "skipped_missing_partition_metadata")


def owned(**extra):
    return {"role": "user", "source": "u", "target": "a", "created_at": OLD, "updated_at": OLD,
            **extra}


# Rows whose rule no query of the node expresses as the pass reads it (stripped text, importance
# words, unreadable times): every one comes to the pass and is judged there.
ROWS = {
    "expired": (owned(data="text one"), True),
    "padded": (owned(role=" user\u2003", source=" u ", data="text two"), True),
    "assistant": (owned(role="assistant", data="text three"), True),
    "no-partition": (owned(role="robot"), False),
    "blank-target": (owned(target="  "), False),
    "important-word": (owned(is_important=" Yes "), False),
    "important-bool": (owned(is_important=True), False),
    "unimportant-word": (owned(is_important="no", data="text four"), True),
    "undated": ({"role": "user", "source": "u", "target": "a"}, False),
    "bad-retrieval": (owned(retrieved_at="yesterday"), False),
    "retrieved-since": (owned(retrieved_at=FRESH), False),
    "updated-since": (owned(updated_at=FRESH), False),
}


class RecordingCoordinator:
    def __init__(self):
        self.deleted = []

    async def synchronize_maintenance_mutations(self, *, updated_memories, deleted_memories):
        self.deleted += deleted_memories


@pytest.mark.parametrize("mirrored", [False, True], ids=["judged values", "mirrored whole"])
async def test_a_page_asks_only_for_what_judging_and_mirroring_need(es_url, mirrored):
    client, index = new_memory_index(es_url, {k: meta for k, (meta, _) in ROWS.items()})
    scanner = live_scanner(es_url, index)
    searches, real_search = [], scanner._client.search

    def search(**kw):
        searches.append(kw)
        return real_search(**kw)

    scanner._client.search = search
    coordinator = RecordingCoordinator() if mirrored else None
    try:
        result = await MemoryRetentionJob(scanner=scanner, mutation_coordinator=coordinator).run(
            retention_days=30, run_started_at=NOW)
    finally:
        await scanner.close()
    expired = {k for k, (_, gone) in ROWS.items() if gone}
    remaining = {h["_id"] for h in client.search(index=index, size=100)["hits"]["hits"]}
    assert remaining == set(ROWS) - expired
    assert {name: getattr(result, name) for name in COUNTERS} == {
        "scanned_memories": len(ROWS), "resolved_memories": len(ROWS) - 2,
        "candidate_memories": 4, "deleted_memories": 4, "skipped_important_memories": 2,
        "skipped_invalid_timestamp_memories": 1, "skipped_invalid_retrieved_at_memories": 1,
        "skipped_missing_partition_metadata": 2}
    assert searches
    for kw in searches:
        body = kw["body"]
        # The node walks its point in time as it stores it: no sort on the partition fields.
        assert body["sort"] == [{"_shard_doc": "asc"}]
        assert body["_source"] == {"includes": ["metadata"] if mirrored else JUDGED}
        assert "hits.hits._index" not in kw["filter_path"]
        assert {"_shards", "hits.hits._id", "hits.hits._seq_no"} <= set(kw["filter_path"])
    if mirrored:
        # The mirror (history, graph) gets each deleted row with its text.
        assert {(m.id, m.content) for m in coordinator.deleted} == {
            (k, ROWS[k][0]["data"]) for k in expired}
    client.indices.delete(index=index)


async def test_a_page_with_no_hits_left_ends_the_run(es_url):
    # The answer's filter keeps no "hits" key for an empty page: that is the end, not an error.
    client, index = new_memory_index(es_url, {"fresh": owned(updated_at=FRESH)})
    scanner = live_scanner(es_url, index)
    try:
        page = await scanner.scan_retention_page(page=1, page_size=10,
                                                 cutoff=NOW - dt.timedelta(days=30),
                                                 whole_rows=False)
        assert [r.id for r in page] == ["fresh"]
        assert await scanner.scan_retention_page(page=2, page_size=10,
                                                 cutoff=NOW - dt.timedelta(days=30),
                                                 whole_rows=False) == []
    finally:
        await scanner.close()
    client.indices.delete(index=index)


class Role(str, enum.Enum):
    USER = "user"


LONE = "\ud800"

# Metadata read by the library's own rules in C++ and by the published rules through the host.
EDGES = [
    {}, {"role": "user"}, {"role": "USER", "source": "u", "target": "a"},
    {"role": "\u2003assistant\n", "source": "u", "target": "a"},
    {"role": Role.USER, "source": "u", "target": "a"},
    {"role": f"user{LONE}", "source": "u", "target": "a"},
    {"role": "user", "source": LONE, "target": "a"},
    {"role": "user", "source": 5, "target": "a"}, {"role": "user", "source": None, "target": "a"},
    {"role": "user", "source": "u", "target": "\t"},
] + [
    {"role": "user", "source": "u", "target": "a", "is_important": value}
    for value in (True, False, 1, 0, None, "true", " TRUE ", "yes", "on", "1", "no", "off", "",
                  f"true{LONE}", "\u2003y\u2003", "maybe")
] + [
    {"role": "user", "source": "u", "target": "a", **times}
    for times in ({}, {"retrieved_at": None}, {"retrieved_at": 5}, {"retrieved_at": "soon"},
                  {"retrieved_at": "2024-01-01"}, {"created_at": 17}, {"updated_at": "2024-01-01"},
                  {"created_at": "2025-05-31T00:00:00Z"}, {"created_at": "2024-01-01T00:00:00Z"})
]


async def test_own_rules_judge_every_row_as_the_published_rules_do(monkeypatch):
    scanner = MemoryScanner([])
    job = MemoryRetentionJob(scanner=scanner)
    rows = []
    for i, meta in enumerate(EDGES):
        r = row(i)
        r.metadata.clear()
        r.metadata.update(meta)
        rows.append(r)

    async def outcomes():
        seen = []
        for r in rows:
            counters = MemoryRetentionRunResult()
            context = _RetentionRunContext(delete_candidates=scanner.delete_retention_candidates,
                                           cutoff=START - dt.timedelta(days=30), result=counters,
                                           renew_lease=None)
            pending = await job._process_page([r], [], context)
            seen.append(({n: getattr(counters, n) for n in COUNTERS}, len(pending)))
        return seen

    own = await outcomes()
    # The published rules, called through the host for every row.
    for name in ("resolve_memory_partition", "is_important_memory"):
        original = getattr(memory_partition, name)
        monkeypatch.setattr(memory_partition, name, lambda m, original=original: original(m))
    published = await outcomes()
    assert own == published
    # The table reaches every outcome.
    assert {tuple(n for n in COUNTERS if c[n]) for c, _ in own} >= {
        ("scanned_memories", "skipped_missing_partition_metadata"),
        ("scanned_memories", "resolved_memories", "skipped_important_memories"),
        ("scanned_memories", "resolved_memories", "skipped_invalid_retrieved_at_memories"),
        ("scanned_memories", "resolved_memories", "skipped_invalid_timestamp_memories"),
        ("scanned_memories", "resolved_memories", "candidate_memories")}


async def test_the_next_page_is_asked_before_a_page_is_judged(monkeypatch):
    scanner = MemoryScanner([row(i) for i in range(2 * _RETENTION_SCAN_PAGE_SIZE + 5)])
    asked_when_judged = []

    def important(metadata):
        asked_when_judged.append(sum(1 for c in scanner.calls if c[0] == "scan"))
        return False

    monkeypatch.setattr(memory_partition, "is_important_memory", important)
    result = await MemoryRetentionJob(scanner=scanner).run(retention_days=30,
                                                           run_started_at=START)
    assert result.deleted_memories == 2 * _RETENTION_SCAN_PAGE_SIZE + 5
    # Page n is judged once page n + 1 was asked for.
    assert asked_when_judged[0] == 2
    assert asked_when_judged[_RETENTION_SCAN_PAGE_SIZE] == 3
    assert asked_when_judged[-1] == 4


class HeldSecondPage(MemoryScanner):
    """Holds the request for page 2 until it is cancelled, or fails it (a node that went away)."""

    def __init__(self, rows, *, fail=False):
        super().__init__(rows)
        self.fail, self.held, self.cancelled = fail, asyncio.Event(), False

    async def scan_page(self, *, page, page_size, lookback_since=None):
        rows = await super().scan_page(page=page, page_size=page_size,
                                       lookback_since=lookback_since)
        if page != 2:
            return rows
        if self.fail:
            raise ConnectionError("node went away")
        self.held.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.cancelled = True
            raise


async def test_a_caller_that_gives_up_cancels_the_page_asked_ahead():
    scanner = HeldSecondPage([row(i) for i in range(_RETENTION_SCAN_PAGE_SIZE + 5)])
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(
            MemoryRetentionJob(scanner=scanner).run(retention_days=30, run_started_at=START), 0.5)
    assert scanner.held.is_set() and scanner.cancelled
    # The first page's batch was sent before the run gave up.
    assert len(scanner.rows) == 5


async def test_a_page_asked_ahead_that_fails_fails_the_run_with_the_pages_before_it_counted():
    scanner = HeldSecondPage([row(i) for i in range(_RETENTION_SCAN_PAGE_SIZE + 5)], fail=True)
    with pytest.raises(ConnectionError) as info:
        await MemoryRetentionJob(scanner=scanner).run(retention_days=30, run_started_at=START)
    partial = info.value._maintenance_partial_result
    assert (partial.scanned_memories, partial.deleted_memories) == (_RETENTION_SCAN_PAGE_SIZE,) * 2
    assert len(scanner.rows) == 5


@pytest.mark.parametrize("fault, error", LIBRARY_FAILURES)
async def test_a_node_that_fails_a_later_page_fails_the_run_and_the_next_run_finishes(
        es_url, fault_proxy, direct, fault, error):
    from elasticsearch import helpers

    client, index = new_memory_index(es_url, {})
    count = _RETENTION_SCAN_PAGE_SIZE + 7
    helpers.bulk(direct, [{"_index": index, "_id": f"old{i}", "_source": {"metadata": owned()}}
                          for i in range(count)], refresh=True)
    scanner = live_scanner(fault_proxy.url, index)
    scanner._client = scanner._client.options(request_timeout=2)
    fault_proxy.inject("POST", r"^/_search$", fault, skip=1)  # the second page
    try:
        with pytest.raises(error) as info:
            await MemoryRetentionJob(scanner=scanner).run(retention_days=30, run_started_at=NOW)
        partial = info.value._maintenance_partial_result
        # The first page was judged and its batch deleted; nothing else was touched.
        assert (partial.scanned_memories, partial.deleted_memories) == (
            _RETENTION_SCAN_PAGE_SIZE, _RETENTION_SCAN_PAGE_SIZE)
        fault_proxy.clear()
        again = await MemoryRetentionJob(scanner=scanner).run(retention_days=30,
                                                              run_started_at=NOW)
        assert (again.scanned_memories, again.deleted_memories) == (7, 7)
    finally:
        await scanner.close()
    direct.indices.refresh(index=index)
    assert direct.count(index=index)["count"] == 0
    client.indices.delete(index=index)
