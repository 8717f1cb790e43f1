"""Maintenance scanner: conditional retention deletes after a real-time re-read."""

from __future__ import annotations

import datetime as dt
import logging
import uuid

import pytest
from test_maint_store_support import (MEMORY_INDEX_MAPPING, UTC, ScriptedClient, iso,
                                      live_scanner, new_memory_index, offline_scanner)
from vorn_core import Chunk

pytestmark = pytest.mark.asyncio

CUTOFF = dt.datetime(2025, 1, 1, tzinfo=UTC)
OLD = iso(CUTOFF - dt.timedelta(days=30))
NEW = iso(CUTOFF + dt.timedelta(days=1))
LOGGER = "vorn_memory.memory_maintenance.store.elasticsearch"


def owned(**extra):
    return {"role": "user", "source": "u", "target": "a", "data": "d", **extra}


async def test_recheck_deletes_only_rows_still_expired(es_url, caplog):
    docs = {
        "expired": owned(created_at=OLD, updated_at=OLD),
        "at-cutoff": owned(created_at=iso(CUTOFF), updated_at=iso(CUTOFF)),
        "touched": owned(created_at=OLD, updated_at=OLD, retrieved_at=NEW),
        "important": owned(created_at=OLD, updated_at=OLD, is_important=" TRUE "),
        "orphan": {"data": "d", "created_at": OLD, "updated_at": OLD},
        "bad-marker": owned(created_at=OLD, updated_at=OLD, retrieved_at="not a time"),
        "created-only": owned(created_at=OLD),  # a creation time alone still ages
        "updated-since": owned(created_at=OLD, updated_at=NEW, retrieved_at=OLD),
    }
    client, index = new_memory_index(es_url, docs)
    scanner = live_scanner(es_url, index)
    ids = ["expired", "expired", "", "at-cutoff", "touched", "important", "orphan", "bad-marker",
           "created-only", "updated-since", "gone"]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = await scanner.delete_retention_candidates([Chunk(id=i) for i in ids], CUTOFF)
    assert result.deleted_ids == {"expired", "at-cutoff", "created-only"}
    assert result.skipped_recheck_ids == {"touched", "important", "orphan", "bad-marker",
                                          "updated-since", "gone"}
    assert result.conflict_ids == set() and result.failed_ids == set()
    assert "memory_retention_recheck_skipped_invalid_retrieved_at count=1" in caplog.text
    assert "memory_retention_delete_recheck_skipped count=6" in caplog.text
    # The delete does not wait for a refresh; the run's one refresh makes it visible.
    await scanner.refresh_retention_deletes()
    remaining = {h["_id"] for h in client.search(index=index, size=50)["hits"]["hits"]}
    assert remaining == set(docs) - {"expired", "at-cutoff", "created-only"}
    await scanner.close()


async def test_a_write_after_the_reread_makes_the_delete_yield(es_url, caplog):
    client, index = new_memory_index(es_url, {
        "raced": owned(created_at=OLD, updated_at=OLD),
        "quiet": owned(created_at=OLD, updated_at=OLD)})
    scanner = live_scanner(es_url, index)
    real_bulk = scanner._client.bulk

    def bulk_after_a_touch(**kw):
        # A retrieval touch lands between the re-read and the delete.
        client.update(index=index, id="raced", doc={"metadata": {"retrieved_at": NEW}})
        return real_bulk(**kw)

    scanner._client.bulk = bulk_after_a_touch
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = await scanner.delete_retention_candidates(
            [Chunk(id="raced"), Chunk(id="quiet")], CUTOFF)
    assert result.deleted_ids == {"quiet"} and result.conflict_ids == {"raced"}
    assert "memory_retention_delete_conflicted count=1" in caplog.text
    assert client.get(index=index, id="raced")["found"]


def mget_doc(doc_id, seq=1, term=1, **meta):
    return {"_id": doc_id, "found": True, "_seq_no": seq, "_primary_term": term,
            "_source": {"metadata": owned(created_at=OLD, updated_at=OLD, **meta)}}


class Body:
    def __init__(self, body):
        self.body = body


async def test_requests_and_status_classification(caplog):
    docs = [mget_doc("a"), mget_doc("b", seq=7, term=2), mget_doc("c"),
            {**mget_doc("d"), "_seq_no": "7"}]
    client = ScriptedClient(
        mget=[Body({"docs": docs}), {"docs": [{"_id": "b", "found": True}]}],
        bulk=[{"items": [{"delete": {"_id": "a", "status": 200}},
                         {"delete": {"_id": "b", "status": 409}},
                         {"delete": {"_id": "c", "status": 404}}]}])
    scanner = offline_scanner(client)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = await scanner.delete_retention_candidates(
            [Chunk(id=i) for i in "abcd"], CUTOFF)
    assert (result.deleted_ids, result.conflict_ids, result.failed_ids,
            result.skipped_recheck_ids) == ({"a"}, {"b"}, {"c"}, {"d"})
    assert client.calls[0] == ("mget", {"index": "memories", "ids": ["a", "b", "c", "d"],
                                        "source_includes": ["metadata"]})
    name, bulk = client.calls[1]
    assert "refresh" not in bulk
    assert bulk["operations"][1] == {"delete": {"_index": "memories", "_id": "b",
                                                "if_seq_no": 7, "if_primary_term": 2}}
    assert len(bulk["operations"]) == 3
    # The conflicted row is read again: it is still there, so it stays a conflict.
    assert client.calls[2] == ("mget", {"index": "memories", "ids": ["b"], "source": False})
    assert "memory_retention_delete_failed count=1" in caplog.text


@pytest.mark.parametrize("reread, deleted, conflict, warned", [
    ({"docs": [{"_id": "b", "found": True}]}, {"a"}, {"b"}, False),
    # Gone: a resent batch (its first answer lost) met the row the first attempt deleted.
    ({"docs": [{"_id": "b", "found": False}]}, {"a", "b"}, set(), False),
    (RuntimeError("node gone"), {"a"}, {"b"}, True),
])
async def test_a_conflicted_row_that_is_gone_was_deleted(caplog, reread, deleted, conflict,
                                                          warned):
    client = ScriptedClient(
        mget=[{"docs": [mget_doc("a"), mget_doc("b")]}, reread],
        bulk=[{"items": [{"delete": {"_id": "a", "status": 200}},
                         {"delete": {"_id": "b", "status": 409}}]}])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = await offline_scanner(client).delete_retention_candidates(
            [Chunk(id="a"), Chunk(id="b")], CUTOFF)
    assert (result.deleted_ids, result.conflict_ids, result.failed_ids) == (deleted, conflict,
                                                                            set())
    assert ("memory_retention_conflict_recheck_failed count=1 error_type=RuntimeError"
            in caplog.text) is warned
    assert ("memory_retention_delete_conflicted count=1" in caplog.text) is bool(conflict)


async def test_nothing_to_send():
    client = ScriptedClient()
    result = await offline_scanner(client).delete_retention_candidates(
        [Chunk(id=""), Chunk(id="")], CUTOFF)
    assert (result.deleted_ids, result.skipped_recheck_ids, result.conflict_ids,
            result.failed_ids) == (set(), set(), set(), set())
    assert client.calls == []
    skipped_only = ScriptedClient(mget=[{"docs": [{"_id": "x", "found": False}]}])
    result = await offline_scanner(skipped_only).delete_retention_candidates(
        [Chunk(id="x")], CUTOFF)
    assert result.skipped_recheck_ids == {"x"} and skipped_only.names() == ["mget"]


@pytest.mark.parametrize("bulk_body,message", [
    ({"errors": False}, "returned an invalid bulk response"),
    ({"items": [{"delete": {"_id": "a", "status": 200}}]}, "returned an incomplete bulk response"),
    ({"items": [{"delete": {"_id": "a", "status": 200}}, {"index": {"_id": "b"}}]},
     "returned an invalid bulk item"),
    ({"items": [{"delete": {"_id": "a", "status": 200}}, {"delete": {"_id": "a", "status": 200}}]},
     "response identifiers do not match the request"),
    ({"items": [{"delete": {"_id": "a", "status": 200}}, {"delete": {"_id": "z", "status": 200}}]},
     "response identifiers do not match the request"),
])
async def test_malformed_bulk_responses(bulk_body, message):
    client = ScriptedClient(mget=[{"docs": [mget_doc("a"), mget_doc("b")]}], bulk=[bulk_body])
    with pytest.raises(ValueError, match=message):
        await offline_scanner(client).delete_retention_candidates(
            [Chunk(id="a"), Chunk(id="b")], CUTOFF)


async def test_malformed_mget_response_deletes_nothing():
    client = ScriptedClient(mget=[{"docs": "nope"}])
    with pytest.raises(ValueError, match="returned an invalid mget response"):
        await offline_scanner(client).delete_retention_candidates([Chunk(id="a")], CUTOFF)
    assert client.names() == ["mget"]


async def test_a_run_reports_deletions_that_every_read_already_sees(es_url):
    from elasticsearch import helpers

    from vorn_memory.memory_maintenance.retention import MemoryRetentionJob

    client, index = new_memory_index(es_url, {})
    # No periodic refresh: only the run's own refresh can make its deletions visible.
    client.indices.put_settings(index=index, settings={"index": {"refresh_interval": "-1"}})
    stale = [f"old-{i}" for i in range(250)]
    helpers.bulk(client, [{"_index": index, "_id": i, "_source": {
        "metadata": owned(created_at=OLD, updated_at=OLD)}} for i in stale]
        + [{"_index": index, "_id": "fresh", "_source": {
            "metadata": owned(created_at=iso(dt.datetime.now(UTC)))}}])
    client.indices.refresh(index=index)
    scanner = live_scanner(es_url, index)
    try:
        result = await MemoryRetentionJob(scanner=scanner).run(retention_days=30)
    finally:
        await scanner.close()
    assert (result.candidate_memories, result.deleted_memories) == (250, 250)
    assert client.count(index=index)["count"] == 1
    hits = client.search(index=index, size=10)["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["fresh"]


class PagesOnly:
    """The scanner seen through the plain scan: every row comes to the pass and is re-read."""

    def __init__(self, scanner):
        self.scanner = scanner
        self.scan_page = scanner.scan_page
        self.delete_retention_candidates = scanner.delete_retention_candidates
        self.refresh_retention_deletes = scanner.refresh_retention_deletes


DATED = {"properties": {"metadata": {"properties": {
    **MEMORY_INDEX_MAPPING["properties"]["metadata"]["properties"],
    "retrieved_at": {"type": "date"}}}}}


@pytest.mark.parametrize("plain", [False, True], ids=["fresh rows stay on the node", "plain"])
async def test_a_run_deletes_the_same_rows_whichever_way_it_reads_them(es_url, plain):
    from vorn_memory.memory_maintenance.retention import MemoryRetentionJob

    now = dt.datetime.now(UTC)
    cutoff = now - dt.timedelta(days=30)
    old, fresh = iso(cutoff - dt.timedelta(days=10)), iso(now - dt.timedelta(days=1))
    docs = {f"old{i}": owned(created_at=old, updated_at=old) for i in range(5)}
    docs |= {f"fresh{i}": owned(created_at=old, updated_at=old, retrieved_at=fresh)
             for i in range(20)}
    docs["updated"] = owned(created_at=old, updated_at=fresh)
    # Retrieved half a day after the cutoff: judged by the pass (a day's margin), and kept.
    docs["near"] = owned(created_at=old, updated_at=old,
                         retrieved_at=iso(cutoff + dt.timedelta(hours=12)))
    docs["important"] = owned(created_at=old, updated_at=old, is_important=True)
    docs["raced"] = owned(created_at=old, updated_at=old)
    from elasticsearch import Elasticsearch

    client, index = Elasticsearch(es_url), f"maint-dated-{uuid.uuid4().hex[:12]}"
    client.indices.create(index=index, mappings=DATED)
    for doc_id, metadata in docs.items():
        client.index(index=index, id=doc_id, document={"metadata": metadata})
    client.indices.refresh(index=index)
    scanner = live_scanner(es_url, index)
    reads, real_mget, real_bulk = [], scanner._client.mget, scanner._client.bulk

    def mget(**kw):
        reads.append(kw)
        return real_mget(**kw)

    def bulk_after_a_touch(**kw):
        # A retrieval lands after the row was read and judged, before its delete.
        client.update(index=index, id="raced", doc={"metadata": {"retrieved_at": iso(now)}})
        return real_bulk(**kw)

    scanner._client.mget, scanner._client.bulk = mget, bulk_after_a_touch
    try:
        result = await MemoryRetentionJob(scanner=PagesOnly(scanner) if plain else scanner).run(
            retention_days=30, run_started_at=now)
    finally:
        await scanner.close()
    remaining = {h["_id"] for h in client.search(index=index, size=100)["hits"]["hits"]}
    assert remaining == set(docs) - {f"old{i}" for i in range(5)}
    assert (result.deleted_memories, result.conflicted_delete_memories) == (5, 1)
    if plain:
        assert result.scanned_memories == len(docs)
    else:
        assert result.scanned_memories == 5 + 3  # the expired rows, near, important, raced
        # Deleted under the version the scan page read: no re-read before the delete.
        assert not [kw for kw in reads if "source_includes" in kw]
    client.indices.delete(index=index)
