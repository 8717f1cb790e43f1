"""Maintenance scanner as the durable retry queue of failed graph mirrors."""

from __future__ import annotations

import uuid

import pytest
from elasticsearch import Elasticsearch
from services_fixtures import indices_created_as_on_a_busy_node
from test_maint_store_support import (ScriptedClient, already_exists, api_error,
                                      index_with_shard_held, live_scanner, new_memory_index,
                                      offline_scanner, store_module)
from vorn_core import Chunk

from vorn_memory.memory_maintenance.mutation import MemoryMaintenanceMutationResult

pytestmark = pytest.mark.asyncio


OWNER = {"user_id": "u1", "role": "user", "source": "u1", "target": "agent"}


@pytest.fixture
def store(es_url):
    """A memory index holding rows "a" and "b" (as they stand now), and its retry queue."""
    client, collection = new_memory_index(es_url, {
        "a": {**OWNER, "data": "a as it is now"}, "b": {**OWNER, "data": "b as it is now"}})
    scanner = live_scanner(es_url, collection)
    return scanner, client, collection + "-vorn-memory-maintenance-retry"


def chunk(i, content=None, metadata=None):
    return Chunk(id=i, content=content if content is not None else f"text {i}",
                 metadata=metadata if metadata is not None else {"n": i})


def failures(updated=(), deleted=()):
    return MemoryMaintenanceMutationResult(failed_updated_memories=list(updated),
                                           failed_deleted_memories=list(deleted))


async def test_persist_load_and_resolve_round_trip(store):
    scanner, client, index = store
    assert scanner._maintenance_retry_index == index
    await scanner.persist_maintenance_mutation_failures(failures(
        updated=[chunk("b"), "not a chunk", Chunk(id="", content="x"), chunk("a", "first a"),
                 chunk("a", "last a"), chunk("c")],
        deleted=[chunk("c", "my card PIN is 4321",
                       {**OWNER, "data": "my card PIN is 4321", "app_id": "x"})]))
    client.indices.refresh(index=index)
    stored = {h["_id"]: h["_source"] for h in client.search(index=index)["hits"]["hits"]}
    assert set(stored) == {"a", "b", "c"}
    assert list(stored["c"]) == ["action", "memory_id", "content", "metadata", "retry_order_at"]
    assert stored["a"]["content"] == "last a"
    # A delete keeps who the memory belonged to, never what it said.
    assert stored["c"]["action"] == "delete" and stored["c"]["content"] == ""
    assert stored["c"]["metadata"] == OWNER
    assert len({s["retry_order_at"] for s in stored.values()}) == 1  # one stamp per batch
    assert stored["a"]["retry_order_at"].endswith("Z")

    records = await scanner.load_maintenance_mutation_retries(100)
    # Same queue time: ordered by memory identifier, not by write order.
    assert [(r.record_id, r.action) for r in records] == [
        ("a", "replace"), ("b", "replace"), ("c", "delete")]
    assert records[2].memory.metadata == OWNER and records[2].memory.score is None

    await scanner.resolve_maintenance_mutation_retries(["a", "", "a", "missing"])
    client.indices.refresh(index=index)
    assert [r.record_id for r in await scanner.load_maintenance_mutation_retries(10)] == ["b", "c"]


async def test_no_retry_field_holding_text_is_searchable(store):
    scanner, client, index = store
    await scanner.persist_maintenance_mutation_failures(failures(
        updated=[chunk("a", "my card PIN is 4321")],
        deleted=[chunk("c", "my PIN is 1234", {**OWNER, "data": "my PIN is 1234"})]))
    client.indices.refresh(index=index)
    mapping = client.indices.get_mapping(index=index)[index]["mappings"]["properties"]
    # Elasticsearch keeps an unindexed field in the source only: no query can match it.
    assert mapping["content"] == {"type": "text", "index": False}
    assert mapping["metadata"] == {"type": "object", "enabled": False}
    assert "PIN" not in str(client.get(index=index, id="c")["_source"])


async def test_a_replay_reads_each_memory_as_it_stands_now(store):
    scanner, client, index = store
    memories = scanner._collection_name
    await scanner.persist_maintenance_mutation_failures(failures(
        updated=[chunk("a", "a before the failure", {**OWNER, "data": "a before the failure"}),
                 chunk("b", "b before the failure", {**OWNER, "data": "b before the failure"})],
        deleted=[chunk("gone", "x", dict(OWNER))]))
    # After the failure "a" changed and "b" was deleted.
    client.update(index=memories, id="a", doc={"metadata": {**OWNER, "data": "a changed"}},
                  refresh=True)
    client.delete(index=memories, id="b", refresh=True)
    client.indices.refresh(index=index)
    records = {r.record_id: r for r in await scanner.load_maintenance_mutation_retries(10)}
    assert (records["a"].action, records["a"].memory.content) == ("replace", "a changed")
    assert records["a"].memory.metadata["data"] == "a changed"
    assert (records["b"].action, records["b"].memory.content) == ("delete", "")
    assert records["b"].memory.metadata == OWNER  # the stored snapshot's partition only
    assert records["gone"].action == "delete"


async def test_memories_are_read_by_id_as_they_stand_in_one_request(store, es_url):
    scanner, client, _ = store
    client.update(index=scanner._collection_name, id="a", doc={"metadata": {**OWNER, "data": "a changed"}},
                  refresh=True)
    client.delete(index=scanner._collection_name, id="b", refresh=True)
    rows = scanner.read_memories_by_id_sync(["a", "b", "never", "a"])
    assert [None if r is None else (r.id, r.content) for r in rows] == [
        ("a", "a changed"), None, None, ("a", "a changed")]
    assert rows[0].metadata["data"] == "a changed" and scanner.read_memories_by_id_sync([]) == []
    # A memory index that is gone holds none of them.
    client.indices.delete(index=scanner._collection_name)
    assert scanner.read_memories_by_id_sync(("a",)) == [None]


@pytest.mark.parametrize("answer, message", [
    ({"docs": []}, "invalid response"),  # fewer documents than ids asked for
    ({"docs": [{"_id": "a"}]}, "invalid document"),  # neither found nor missing
])
async def test_a_read_by_id_answer_that_cannot_be_trusted_is_an_error(answer, message):
    scanner = offline_scanner(ScriptedClient(mget=[answer]))
    with pytest.raises(ValueError, match=message):
        scanner.read_memories_by_id_sync(["a"])


async def test_loads_rotate_through_a_long_queue(store):
    scanner, client, index = store
    await scanner.persist_maintenance_mutation_failures(
        failures(updated=[chunk(f"m{i:03d}") for i in range(150)]))
    client.indices.refresh(index=index)
    first = [r.record_id for r in await scanner.load_maintenance_mutation_retries(100)]
    assert first == [f"m{i:03d}" for i in range(100)]
    client.indices.refresh(index=index)
    second = [r.record_id for r in await scanner.load_maintenance_mutation_retries(100)]
    assert second == [f"m{i:03d}" for i in range(100, 150)] + first[:50]


async def test_the_queue_is_bounded_and_what_it_drops_is_logged_by_id(store, monkeypatch, caplog):
    scanner, client, index = store
    monkeypatch.setattr(type(scanner), "_maintenance_retry_queue_limit", 4)
    await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk(f"m{i}") for i in range(3)]))
    client.indices.refresh(index=index)
    assert scanner._count_maintenance_mutation_retries_sync() == 3
    with caplog.at_level("WARNING", logger="vorn_memory.memory_maintenance.store.elasticsearch"):
        # One place is left: m9 takes it; a queued id replaces its own record; the rest are dropped.
        await scanner.persist_maintenance_mutation_failures(failures(
            updated=[chunk("m9"), chunk("m1", "m1 again"), chunk("m10")],
            deleted=[chunk("m11", "", dict(OWNER))]))
    client.indices.refresh(index=index)
    stored = {h["_id"]: h["_source"] for h in client.search(index=index, size=20)["hits"]["hits"]}
    assert sorted(stored) == ["m0", "m1", "m2", "m9"] and stored["m1"]["content"] == "m1 again"
    (dropped,) = [r.getMessage() for r in caplog.records if "retry_dropped" in r.getMessage()]
    assert dropped == "memory_maintenance_retry_dropped record_ids=['m10', 'm11'] limit=4"


async def test_a_queue_not_made_yet_counts_nothing_and_refreshes_as_nothing(es_url):
    scanner = live_scanner(es_url, f"none-{uuid.uuid4().hex[:8]}")
    assert scanner._count_maintenance_mutation_retries_sync() == 0
    await scanner.refresh_maintenance_mutation_retries()
    assert not Elasticsearch(es_url).indices.exists(index=scanner._maintenance_retry_index)


async def test_first_calls_of_several_stores_at_once_all_read_the_new_queue(es_url):
    """Several workers' first calls on one collection: one creates the queue, the others are told
    it exists while its shard may not run yet; each then reads and writes it without failing."""
    import asyncio
    import threading

    for attempt in range(4):
        collection = f"maint-first-{uuid.uuid4().hex[:8]}"
        scanners = [live_scanner(es_url, collection) for _ in range(4)]
        start, errors = threading.Barrier(len(scanners)), []

        def first_call(scanner):
            start.wait()
            try:
                asyncio.run(scanner.load_maintenance_mutation_retries(5))
                asyncio.run(scanner.persist_maintenance_mutation_failures(
                    failures(updated=[chunk(f"m{threading.get_ident()}")])))
            except Exception as error:  # noqa: BLE001 - each worker's failure is the finding
                errors.append(repr(error))

        threads = [threading.Thread(target=first_call, args=(s,)) for s in scanners]
        for t in threads:
            t.start()
        for t in threads:
            await asyncio.to_thread(t.join)
        Elasticsearch(es_url).options(ignore_status=404).indices.delete(
            index=scanners[0]._maintenance_retry_index)
        assert errors == [], (attempt, errors)


async def test_a_queue_another_caller_is_still_creating_is_read_once_its_shard_runs(es_url):
    """The queue exists but its shard is not started yet (as while another worker's creation is
    under way): the store's first read and write wait for it instead of failing on missing
    shards."""
    direct = Elasticsearch(es_url)
    model = live_scanner(es_url, f"maint-model-{uuid.uuid4().hex[:8]}")
    model._ensure_maintenance_retry_index()
    made = model._maintenance_retry_index
    mappings = direct.indices.get_mapping(index=made)[made]["mappings"]
    scanner = live_scanner(es_url, f"maint-held-{uuid.uuid4().hex[:8]}")
    index = scanner._maintenance_retry_index
    # The queue as another caller makes it, its shard held unassigned; let go half a second into
    # this store's first call.
    release = index_with_shard_held(direct, index, mappings)
    try:
        assert await scanner.load_maintenance_mutation_retries(5) == []
        await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("a")]))
        direct.indices.refresh(index=index)
        assert direct.count(index=index)["count"] == 1
    finally:
        release.join()
        direct.options(ignore_status=404).indices.delete(index=[index, made])


async def test_a_queue_the_node_answered_before_its_shard_ran_is_read_once_it_runs(
        es_url, monkeypatch):
    """A busy node answers the creation once its own wait for the shard runs out: the creator's
    first read and write wait for the shard instead of failing on it."""
    scanner = live_scanner(es_url, f"maint-early-{uuid.uuid4().hex[:8]}")
    timers = indices_created_as_on_a_busy_node(monkeypatch)
    index = scanner._maintenance_retry_index
    try:
        assert await scanner.load_maintenance_mutation_retries(5) == []
        await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("a")]))
        assert [t.is_alive() for t in timers] == [False]  # made once, and let go meanwhile
    finally:
        for timer in timers:
            timer.join()
        Elasticsearch(es_url).options(ignore_status=404).indices.delete(index=index)


CREATING = {"indices": {"q": {"number_of_shards": 1, "active_primary_shards": 0}}}
RUNNING = {"indices": {"q": {"number_of_shards": 1, "active_primary_shards": 1}}}
YELLOW = {"status": "yellow"}


# A new index is yellow from the start, also while the allocator (deciding in the background on a
# busy node) has not placed its primary yet: the node's wait can return before the shard runs.
@pytest.mark.parametrize("health", [[CREATING, YELLOW, RUNNING],
                                    [CREATING, YELLOW, CREATING, YELLOW, RUNNING]],
                         ids=["started-in-the-wait", "yellow-before-it-was-placed"])
async def test_an_existing_queue_is_read_once_its_primaries_run(health):
    """Told the queue exists (another caller creating it), the store waits for its primaries
    before it reads."""
    client = ScriptedClient(indices__create=[already_exists()],
                            cluster__health=list(health),
                            indices__put_mapping=[{}],
                            search=[{"_shards": {"total": 1, "successful": 1, "failed": 0},
                                     "hits": {"hits": []}}])
    assert await offline_scanner(client).load_maintenance_mutation_retries(5) == []
    assert client.names() == ["indices.create"] + ["cluster.health"] * len(health) + [
        "indices.put_mapping", "search"]
    waits = [kw for name, kw in client.calls
             if name == "cluster.health" and "wait_for_status" in kw]
    assert len(waits) == health.count(YELLOW) and all(
        kw["wait_for_status"] == "yellow" for kw in waits)


async def test_steps_recorded_unrefreshed_are_loaded_once_the_queue_is_refreshed(store):
    scanner, client, index = store
    scanner._ensure_maintenance_retry_index()
    # The node refreshes nothing by itself: as a load within the refresh interval of the record.
    client.indices.put_settings(index=index, settings={"refresh_interval": "-1"})
    await scanner.record_graph_steps(failures(updated=[chunk("a")], deleted=[chunk("gone")]))
    assert await scanner.load_maintenance_mutation_retries(10) == []
    await scanner.refresh_maintenance_mutation_retries()
    records = await scanner.load_maintenance_mutation_retries(10)
    assert {(r.record_id, r.action) for r in records} == {("a", "replace"), ("gone", "delete")}


async def test_a_step_recorded_over_a_queued_one_is_not_cleared_by_its_call(store):
    """A call clears the records it made once its steps end; one that took the place of a record
    already queued (a step that failed earlier, another call's) stays for that step's replay."""
    scanner, client, index = store
    await scanner.persist_maintenance_mutation_failures(failures(deleted=[chunk("gone")]))
    versions = await scanner.record_graph_steps(failures(updated=[chunk("a"), chunk("gone")]))
    assert [v[0] for v in versions] == ["a"]
    await scanner.clear_graph_steps(versions)
    await scanner.refresh_maintenance_mutation_retries()
    records = await scanner.load_maintenance_mutation_retries(10)
    assert [(r.record_id, r.action) for r in records] == [("gone", "delete")]


async def test_unstamped_documents_come_first_and_get_stamped(store):
    scanner, client, index = store
    await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("z")]))
    client.index(index=index, id="legacy", document={
        "action": "replace", "memory_id": "legacy", "content": "", "metadata": {}}, refresh=True)
    client.indices.refresh(index=index)
    records = await scanner.load_maintenance_mutation_retries(1)
    assert [r.record_id for r in records] == ["legacy"]
    assert "retry_order_at" in client.get(index=index, id="legacy")["_source"]


async def test_a_malformed_record_is_skipped_and_kept_for_inspection(store, caplog):
    scanner, client, index = store
    await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("a")]))
    client.index(index=index, id="bad", document={
        "action": "update", "memory_id": "bad", "content": "", "metadata": {},
        "retry_order_at": "2000-01-01T00:00:00Z"}, refresh=True)
    with caplog.at_level("WARNING", logger="vorn_memory.memory_maintenance.store.elasticsearch"):
        # The unreadable record is first in the queue: it is skipped and moves back.
        assert await scanner.load_maintenance_mutation_retries(1) == []
    assert "memory_maintenance_retry_record_skipped record_id=bad reason=malformed" in caplog.text
    client.indices.refresh(index=index)
    assert [r.record_id for r in await scanner.load_maintenance_mutation_retries(1)] == ["a"]
    assert client.get(index=index, id="bad")["_source"]["action"] == "update"  # still there


async def test_nothing_to_write_sends_nothing(store):
    scanner, client, index = store
    await scanner.persist_maintenance_mutation_failures(
        failures(updated=[Chunk(id="", content="x"), None]))
    await scanner.resolve_maintenance_mutation_retries(["", None])
    assert not client.indices.exists(index=index)
    assert await scanner.load_maintenance_mutation_retries(5) == []  # creates the empty index
    assert client.indices.exists(index=index)


@pytest.mark.parametrize("limit", [0, -1])
async def test_limit_below_one(limit):
    client = ScriptedClient()
    with pytest.raises(ValueError, match="limit must be at least 1"):
        await offline_scanner(client).load_maintenance_mutation_retries(limit)
    assert client.calls == []


async def test_existing_index_gets_the_queue_field_and_a_missing_one_reads_empty():
    running = {"indices": {"q": {"number_of_shards": 1, "active_primary_shards": 1}}}
    client = ScriptedClient(indices__create=[already_exists()], cluster__health=[running],
                            indices__put_mapping=[{}], search=[api_error(404)])
    assert await offline_scanner(client).load_maintenance_mutation_retries(5) == []
    assert client.calls[2] == ("indices.put_mapping", {
        "index": "memories-vorn-memory-maintenance-retry",
        "body": {"properties": {"retry_order_at": {"type": "date"}}}})
    name, search = client.calls[3]
    assert search["body"]["sort"][0] == {
        "retry_order_at": {"order": "asc", "missing": "_first", "unmapped_type": "date"}}
    forbidden = ScriptedClient(indices__create=[api_error(403)])
    with pytest.raises(Exception) as info:
        await offline_scanner(forbidden).persist_maintenance_mutation_failures(
            failures(updated=[chunk("a")]))
    assert info.value.meta.status == 403 and forbidden.names() == ["indices.create"]


@pytest.mark.parametrize("action,items,message", [
    ("index", [{"index": {"status": 201}}], None),
    ("delete", [{"delete": {"status": 404}}], None),
    ("index", [], "was incomplete"),
    ("index", "x", "was incomplete"),
    ("index", [{"index": {"status": 404}}], "contained a failed item"),
    ("update", [{"update": {"status": 404}}], "contained a failed item"),
    ("update", [{"update": {"status": "200"}}], "contained a failed item"),
    ("update", [{"index": {"status": 200}}], "contained a failed item"),
    ("delete", [{"delete": {"status": 300}}], "contained a failed item"),
])
async def test_bulk_acknowledgement(action, items, message):
    validate = store_module()._validate_maintenance_retry_bulk_response
    if message is None:
        assert validate({"items": items}, expected_count=1, action=action) is None
    else:
        with pytest.raises(ValueError, match=message):
            validate({"items": items}, expected_count=1, action=action)


@pytest.mark.parametrize("response", [{"hits": {"hits": {"a": 1}}}, {"hits": "not a mapping"}])
async def test_malformed_search_responses(response):
    with pytest.raises(ValueError, match="Elasticsearch maintenance retry search returned"):
        store_module()._maintenance_mutation_retries_from_search_response(response)


async def test_malformed_hits_are_skipped():
    ok = {"_id": "ok", "_source": {"action": "delete", "memory_id": "ok", "content": "",
                                   "metadata": {}}}
    bad = [{"_id": 5, "_source": {}},
           {"_id": "x", "_source": {"action": "delete", "memory_id": 42, "content": "",
                                    "metadata": {}}},
           {"_id": "y", "_source": {"action": "delete", "memory_id": "y", "content": ""}}]
    records = store_module()._maintenance_mutation_retries_from_search_response(
        {"hits": {"hits": [*bad, ok]}})
    assert [r.record_id for r in records] == ["ok"]


async def test_record_identifier_is_the_document_identifier():
    records = store_module()._maintenance_mutation_retries_from_search_response({"hits": {"hits": [
        {"_id": "doc", "_source": {"action": "replace", "memory_id": "mem", "content": "",
                                   "metadata": {"k": 1}}}]}})
    assert records[0].record_id == "doc" and records[0].memory.id == "mem"
    assert store_module()._maintenance_mutation_retries_from_search_response({}) == []
