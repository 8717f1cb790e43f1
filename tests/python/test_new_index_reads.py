"""Reads of an index another process has just made: its shard may not have started when the
first read arrives (the node then answers 503), and every read of the library's indices waits for
it instead of failing - the retry queue, the lease, the entity index and the memory index."""

from __future__ import annotations

import asyncio
import threading
import time
import uuid

import pytest
from elasticsearch import ApiError
from es_store_support import live_config, store_module
from fault_proxy import Fault
from integration_support import served_as
from test_maint_store_support import (MEMORY_INDEX_MAPPING, ScriptedClient, api_error,
                                      index_with_shard_held, live_scanner, new_memory_index)
from test_maint_store_support import store_module as maintenance_module
from vorn_core import Chunk

from vorn_memory.memory_maintenance.mutation import MemoryMaintenanceMutationResult

# One try of the client and its three retries of a 503: the whole first read is answered "not
# started", as while the shard of a just-made index is still coming up.
FIRST_READ = 4
VECTOR = [1.0, 0.0, 0.0]
KEY = "memory-maintenance:" + "cd" * 32


def queued(*ids):
    return MemoryMaintenanceMutationResult(
        failed_updated_memories=[Chunk(id=i, content=f"text {i}", metadata={"n": i}) for i in ids],
        failed_deleted_memories=[])


def memory_store(port, **extra):
    es = store_module()
    return es.ElasticsearchDB(**live_config(host="http://127.0.0.1", port=port, **extra))


async def read_queue(proxy, direct):
    collection = f"fresh-queue-{uuid.uuid4().hex[:8]}"
    scanner = live_scanner(proxy.url, collection)
    index = scanner._maintenance_retry_index
    proxy.inject("POST", rf"^/{index}/_search$", Fault.shards_not_started(), times=FIRST_READ)
    try:
        assert await scanner.load_maintenance_mutation_retries(5) == []
    finally:
        direct.options(ignore_status=404).indices.delete(index=index)
    return index


async def read_queued_memories(proxy, direct):
    """The queue's records are read back as their memories stand now: a multi-get of the memory
    index, whose documents each carry the node's "no shard" error."""
    _, collection = new_memory_index(proxy.url, {"a": {"data": "a now", "role": "user"}})
    scanner = live_scanner(proxy.url, collection)
    await scanner.persist_maintenance_mutation_failures(queued("a"))
    direct.indices.refresh(index=scanner._maintenance_retry_index)
    proxy.inject("POST", rf"^/{collection}/_mget$", Fault.shards_not_started(), times=FIRST_READ)
    try:
        records = await scanner.load_maintenance_mutation_retries(5)
        assert [(r.record_id, r.action, r.memory.content) for r in records] == [
            ("a", "replace", "a now")]
    finally:
        direct.options(ignore_status=404).indices.delete(
            index=[collection, scanner._maintenance_retry_index])
    return collection


async def take_lease(proxy, direct):
    scanner = live_scanner(proxy.url, f"fresh-lease-{uuid.uuid4().hex[:8]}")
    lease = scanner.create_maintenance_lease(KEY)
    index = lease._lock_index
    proxy.inject("GET", rf"^/{index}/_doc/", Fault.shards_not_started(), times=FIRST_READ)
    try:
        assert await lease.acquire() is True
        await lease.release()
    finally:
        direct.options(ignore_status=404).indices.delete(index=index)
    return index


def search_memories(proxy, direct, **extra):
    store = memory_store(proxy.port, **extra)
    store.insert([VECTOR], [{"data": "kept", "user_id": "u1"}], ["m1"])
    direct.indices.refresh(index=store.collection_name)
    # The store reads the index it made by the library's alias.
    served = served_as(store.collection_name)
    proxy.inject("POST", rf"^/{served}/_search$", Fault.shards_not_started(), times=FIRST_READ)
    try:
        assert [hit.id for hit in store.search("kept", VECTOR, top_k=1)] == ["m1"]
    finally:
        direct.options(ignore_status=404).indices.delete(index=store.collection_name)
    return served


def search_entities(proxy, direct):
    collection = f"fresh-{uuid.uuid4().hex[:8]}_entities"
    return search_memories(proxy, direct, collection_name=collection)


def get_memory(proxy, direct):
    store = memory_store(proxy.port)
    store.insert([VECTOR], [{"data": "kept", "user_id": "u1"}], ["m1"])
    served = served_as(store.collection_name)
    proxy.inject("GET", rf"^/{served}/_doc/", Fault.shards_not_started(), times=FIRST_READ)
    try:
        assert store.get("m1").payload["data"] == "kept"
    finally:
        direct.options(ignore_status=404).indices.delete(index=store.collection_name)
    return served


@pytest.mark.asyncio
@pytest.mark.parametrize("read", [read_queue, read_queued_memories, take_lease, search_memories,
                                  search_entities, get_memory],
                         ids=["queue-search", "memory-mget", "lease-get", "memory-search",
                              "entity-search", "memory-get"])
async def test_a_first_read_answered_shard_not_started_reads_again_once_it_runs(
        fault_proxy, direct, read):
    outcome = read(fault_proxy, direct)
    index = await outcome if asyncio.iscoroutine(outcome) else outcome
    reads = [s.fault for s in fault_proxy.requests(path=rf"^/{index}/(_search|_doc/|_mget)")]
    # Every answer the first read got was "not started"; the read after the wait found the index.
    assert reads.count("not_started") >= 1 and reads[-1] is None, reads


@pytest.mark.asyncio
async def test_several_first_calls_on_a_new_collection_all_read_its_queue(fault_proxy, direct):
    """Four workers' first calls at once on one new collection: one makes the queue, and the
    first reads of all of them find its shard not started yet."""
    collection = f"fresh-many-{uuid.uuid4().hex[:8]}"
    scanners = [live_scanner(fault_proxy.url, collection) for _ in range(4)]
    index = scanners[0]._maintenance_retry_index
    fault_proxy.inject("POST", rf"^/{index}/_search$", Fault.shards_not_started(),
                       times=len(scanners) * FIRST_READ)
    start, errors = threading.Barrier(len(scanners)), []

    def first_call(n, scanner):
        start.wait()
        try:
            asyncio.run(scanner.load_maintenance_mutation_retries(5))
            asyncio.run(scanner.persist_maintenance_mutation_failures(queued(f"m{n}")))
        except Exception as error:  # noqa: BLE001 - each worker's failure is the finding
            errors.append(repr(error))

    threads = [threading.Thread(target=first_call, args=(n, s)) for n, s in enumerate(scanners)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            await asyncio.to_thread(t.join)
        assert errors == []
        direct.indices.refresh(index=index)
        assert direct.count(index=index)["count"] == len(scanners)
    finally:
        direct.options(ignore_status=404).indices.delete(index=index)


@pytest.mark.asyncio
async def test_a_memory_index_another_process_is_making_is_scanned_once_its_shard_runs(es_url):
    """On the real node: the memory index exists, its shard held unassigned as while its creation
    is under way; the maintenance scan's first page waits for it rather than failing."""
    from elasticsearch import Elasticsearch

    direct = Elasticsearch(es_url)
    collection = f"fresh-held-{uuid.uuid4().hex[:8]}"
    release = index_with_shard_held(direct, collection, MEMORY_INDEX_MAPPING)
    scanner = live_scanner(es_url, collection)
    try:
        assert await scanner.scan_page(page=1, page_size=5) == []
        await scanner.close()
    finally:
        release.join()
        direct.options(ignore_status=404).indices.delete(index=collection)


# The node's answers for a search whose only shard has no started copy (captured from the 8.19
# node), and its routing table for that shard: a new index's primary (never started) or one that
# ran and was lost with its node.
NOT_STARTED = {"error": {"root_cause": [], "type": "search_phase_execution_exception", "reason": "",
                         "phase": "query", "grouped": True, "failed_shards": [], "caused_by": {
                             "type": "search_phase_execution_exception",
                             "reason": "Search rejected due to missing shards [[q][0]]. Consider "
                                       "using `allow_partial_search_results` setting to bypass "
                                       "this error.",
                             "phase": "query", "grouped": True, "failed_shards": []}},
               "status": 503}
EMPTY = {"hits": {"total": {"value": 0, "relation": "eq"}, "hits": []},
         "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0}}


def routing(state, reason=None, recovery=None):
    copy = {"state": state, "primary": True, "node": None, "shard": 0, "index": "q"}
    if reason:
        copy["unassigned_info"] = {"reason": reason, "delayed": False}
    if recovery:
        copy["recovery_source"] = {"type": recovery}
    return {"routing_table": {"indices": {"q": {"shards": {"0": [copy]}}}}}


def health(active):
    return {"indices": {"q": {"number_of_shards": 1, "active_primary_shards": active}}}


class RoutedClient(ScriptedClient):
    """The scripted client, with the cluster's routing table to answer too."""

    def __init__(self, **answers):
        super().__init__(**answers)
        self.cluster.state = lambda **kw: self._answer("cluster.state", kw)


@pytest.mark.asyncio
@pytest.mark.parametrize("state, waits", [
    (routing("UNASSIGNED", reason="INDEX_CREATED", recovery="EMPTY_STORE"), True),
    (routing("INITIALIZING", reason="INDEX_CREATED", recovery="EMPTY_STORE"), True),
    (routing("STARTED"), True),
    (routing("UNASSIGNED", reason="NODE_LEFT", recovery="EXISTING_STORE"), False),
], ids=["new-unassigned", "new-initializing", "started-since", "lost-with-its-node"])
async def test_only_a_shard_that_never_ran_is_waited_for(state, waits):
    """A primary that ran and stopped is an outage the caller hears of at once, not a start."""
    client = RoutedClient(search=[api_error(503, NOT_STARTED), EMPTY],
                          cluster__state=[state],
                          cluster__health=[health(0), {"status": "yellow"}, health(1)])
    scanner = maintenance_module().ElasticsearchMemoryMaintenanceScanner(vector_store={
        "provider": "elasticsearch", "config": {"collection_name": "q", "host": "localhost"}})
    scanner._client = client
    started = time.monotonic()
    if waits:
        assert await asyncio.to_thread(scanner._count_maintenance_mutation_retries_sync) == 0
    else:
        with pytest.raises(ApiError):
            await asyncio.to_thread(scanner._count_maintenance_mutation_retries_sync)
        assert client.names().count("search") == 1 and "cluster.health" not in client.names()
    assert time.monotonic() - started < 10
