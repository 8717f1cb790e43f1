"""Elasticsearch store under failures of the node, injected by the loopback fault proxy: each one
surfaces as the client's error (or, for partial shard results, as an error rather than fewer rows)
and nothing is stored half."""

from __future__ import annotations

import elasticsearch
import pytest
from es_store_support import live_config, store_module, stored
from fault_proxy import FAILURES, Fault, asks_for_complete_results

ROWS = {"m1": [1.0, 0.0, 0.0], "m2": [0.9, 0.1, 0.0], "m3": [0.0, 1.0, 0.0]}
SEARCH = r"/_search$"
BULK = r"^/_bulk$"


@pytest.fixture
def store(fault_proxy, direct):
    """A store whose every request goes through the proxy, holding three memories; its client
    gives up on a held request after three seconds (a bulk delete waits for a refresh, up to one
    second)."""
    es = store_module()
    made = es.ElasticsearchDB(**live_config(host="http://127.0.0.1", port=fault_proxy.port))
    made.insert(list(ROWS.values()),
                [{"data": f"memory {i}", "user_id": "u1",
                  "created_at": f"2024-01-0{n}T00:00:00Z", "updated_at": f"2024-01-0{n}T00:00:00Z"}
                 for n, i in enumerate(ROWS, start=1)],
                list(ROWS))
    direct.indices.refresh(index=made.collection_name)
    made.client = made.client.options(request_timeout=3)
    made.direct = direct
    yield made
    direct.options(ignore_status=404).indices.delete(index=made.collection_name)


# ---- search and listing ----

@pytest.mark.parametrize("fault, error", FAILURES)
def test_search_failure_surfaces(store, fault_proxy, fault, error):
    fault_proxy.inject("POST", SEARCH, fault)
    with pytest.raises(error) as info:
        store.search("q", [1.0, 0.0, 0.0], top_k=3)
    if isinstance(info.value, elasticsearch.ApiError):
        assert info.value.meta.status == fault.code
    fault_proxy.clear()
    assert {r.id for r in store.search("q", [1.0, 0.0, 0.0], top_k=3)} == set(ROWS)


@pytest.mark.parametrize("fault, error", FAILURES)
def test_listing_failure_surfaces(store, fault_proxy, fault, error):
    fault_proxy.inject("POST", SEARCH, fault)
    with pytest.raises(error):
        store.list(filters={"user_id": "u1"})
    fault_proxy.clear()
    assert [r.id for r in store.list(filters={"user_id": "u1"})[0]] == ["m3", "m2", "m1"]


def test_a_single_dropped_connection_is_retried_by_the_client(store, fault_proxy):
    fault_proxy.inject("POST", SEARCH, Fault.drop(), nth=1)
    assert [r.id for r in store.list()[0]] == ["m3", "m2", "m1"]
    assert [s.fault for s in fault_proxy.requests("POST", SEARCH)] == ["drop", None]


def test_search_with_failed_shards_is_an_error_not_fewer_rows(store, fault_proxy):
    fault_proxy.inject("POST", SEARCH, Fault.shards_failed())
    with pytest.raises(Exception):
        store.search("q", [1.0, 0.0, 0.0], top_k=3)


def test_listing_with_failed_shards_is_an_error_not_fewer_rows(store, fault_proxy):
    fault_proxy.inject("POST", SEARCH, Fault.shards_failed())
    with pytest.raises(Exception):
        store.list(filters={"user_id": "u1"})


def test_every_search_asks_the_node_for_complete_results(store, fault_proxy):
    store.search("q", [1.0, 0.0, 0.0], top_k=1)
    store.list()
    sent = fault_proxy.requests("POST", SEARCH)
    assert len(sent) == 2 and all(asks_for_complete_results(s) for s in sent)


def test_a_real_shard_failure_is_an_error_not_fewer_rows(store):
    """No proxy trick: the node itself fails the shards that cannot read the value (the memory
    index has five), answering 200 with the rows of the others unless told otherwise."""
    with pytest.raises(Exception):
        store.list(filters={"created_at": {"gte": "not a date"}})
    with pytest.raises(Exception):
        store.search("q", [1.0, 0.0, 0.0], top_k=3, filters={"created_at": {"gte": "not a date"}})


# ---- bulk delete ----

@pytest.fixture
def many(store):
    """1001 memories: three bulk-delete batches (500, 500, 1)."""
    ids = [f"d{i:04d}" for i in range(1001)]
    store.direct.bulk(
        operations=[x for i in ids for x in ({"index": {"_index": store.collection_name, "_id": i}},
                                             {"vector": [1.0, 0.0, 0.0], "metadata": {"n": i}})],
        refresh=True)
    return ids


@pytest.mark.parametrize("fault", [Fault.status(500), Fault.timeout(), Fault.drop()],
                         ids=["500", "timeout", "dropped"])
def test_bulk_delete_stops_at_a_failed_batch_and_deletes_nothing_of_it(store, fault_proxy, many,
                                                                       fault):
    from vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete import PartialBulkDeleteError

    # The first batch goes through; the second fails each time it is sent (the store sends a
    # write whose answer did not come four times in all).
    fault_proxy.inject(None, BULK, fault, skip=1)
    with pytest.raises(PartialBulkDeleteError) as info:
        store.delete_many(many)
    err = info.value
    assert err.successful_ids == set(many[:500])
    assert err.ambiguous_ids == tuple(many[500:1000])
    left = stored(store)
    # The first batch is gone, the failed batch and the one after it are whole.
    assert not any(i in left for i in many[:500])
    assert all(i in left for i in many[500:])


def test_bulk_delete_whose_answer_is_lost_acknowledges_what_the_node_deleted(store, fault_proxy,
                                                                           many, caplog):
    import logging

    from es_store_support import STORE_MODULE

    fault_proxy.inject(None, BULK, Fault.timeout(forward=True), nth=2)
    with caplog.at_level(logging.WARNING, logger=STORE_MODULE):
        # The node deleted batch 2 although its answer was lost; the retry finds those memories
        # gone, which is the delete that was asked for, and the last batch is sent as well.
        assert store.delete_many(many) == set(many)
    fault_proxy.settle()
    assert [s.fault for s in fault_proxy.requests(None, BULK)][-4:] == [None, "timeout", None,
                                                                         None]
    assert "bulk delete item failed" not in caplog.text
    assert not set(stored(store)) & set(many)


# ---- retrieval touch ----

T0 = "2024-06-01T00:00:00.000Z"


@pytest.mark.parametrize("fault, error", FAILURES)
def test_touch_failure_surfaces_and_writes_nothing(store, fault_proxy, fault, error):
    before = stored(store)
    fault_proxy.inject(None, BULK, fault)
    with pytest.raises(error):
        store.touch_retrieved_at_many(list(ROWS), T0)
    assert stored(store) == before
    fault_proxy.clear()
    assert store.touch_retrieved_at_many(list(ROWS), T0) == set(ROWS)
    assert all(doc["metadata"]["retrieved_at"] == T0 for doc in stored(store).values())


# ---- two first calls on one new collection ----

def test_stores_made_at_once_on_a_new_collection_can_each_search_at_once(fault_proxy, direct):
    # Both stores see no index, so both create it: the one the node refuses (the index exists)
    # searches straight away, while the other's creation may still be starting the shards.
    import threading

    es = store_module()
    config = live_config(host="http://127.0.0.1", port=fault_proxy.port)
    fault_proxy.inject("HEAD", rf"^/{config['collection_name']}$", Fault.status(404))
    start, results = threading.Barrier(2), {}

    def first_call(key):
        start.wait()
        try:
            store = es.ElasticsearchDB(**config)
            results[key] = store.search("q", [1.0, 0.0, 0.0], top_k=3)
        except Exception as error:  # noqa: BLE001 - the test reports what each call met
            results[key] = error

    try:
        threads = [threading.Thread(target=first_call, args=(k,)) for k in "ab"]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert results == {"a": [], "b": []}
        creates = [s for s in fault_proxy.requests("PUT", rf"^/{config['collection_name']}$")]
        assert len(creates) == 2
    finally:
        direct.options(ignore_status=404).indices.delete(index=config["collection_name"])
