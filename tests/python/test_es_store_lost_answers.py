"""Elasticsearch store writes whose answer is lost on the way back, through the loopback fault
proxy: what the node did decides what the store reports, not the lost answer."""

from __future__ import annotations

import logging

import pytest
from elasticsearch import Elasticsearch, NotFoundError
from es_store_support import STORE_MODULE, live_config, store_module
from fault_proxy import Fault

DOC = r"^/[^/]+/_doc/[^/]+$"
UPDATE = r"^/[^/]+/_update/[^/]+$"
ROWS = {"m1": [1.0, 0.0, 0.0], "m2": [0.9, 0.1, 0.0], "m3": [0.0, 1.0, 0.0]}
# Lost answers: the node acted, then the connection closed or the client gave up waiting.
LOST = [pytest.param(Fault.drop(forward=True), id="dropped"),
        pytest.param(Fault.timeout(forward=True), id="timed-out")]


@pytest.fixture
def direct(es_url):
    client = Elasticsearch(es_url, request_timeout=60)
    yield client
    client.close()


@pytest.fixture
def store(fault_proxy, direct):
    """A store whose requests go through the proxy, holding three memories; its client gives up
    on a held request after three seconds."""
    made = store_module().ElasticsearchDB(
        **live_config(host="http://127.0.0.1", port=fault_proxy.port))
    made.insert(list(ROWS.values()), [{"data": f"memory {i}", "user_id": "u1"} for i in ROWS],
                list(ROWS))
    made.client = made.client.options(request_timeout=3)
    made.direct = direct
    yield made
    direct.options(ignore_status=404).indices.delete(index=made.collection_name)


def stored(store):
    store.direct.indices.refresh(index=store.collection_name)
    hits = store.direct.search(index=store.collection_name, body={"size": 100})["hits"]["hits"]
    return {h["_id"]: h["_source"] for h in hits}


def faults(proxy, method, path):
    return [s.fault for s in proxy.requests(method, path)]


@pytest.mark.parametrize("fault", LOST)
def test_a_delete_whose_answer_is_lost_is_a_delete(store, fault_proxy, caplog, fault):
    fault_proxy.inject("DELETE", DOC, fault, nth=1)
    with caplog.at_level(logging.INFO, logger=STORE_MODULE):
        store.delete("m1")
    fault_proxy.settle()
    # The first attempt deleted the memory; its retry found it gone, and that is a delete.
    assert faults(fault_proxy, "DELETE", DOC) == [fault.kind, None]
    assert "document_id=m1 was gone on the retry" in caplog.text
    assert set(stored(store)) == {"m2", "m3"}
    # An answer that arrives is believed: a memory that is not there is not found.
    with pytest.raises(NotFoundError):
        store.delete("m1")


def test_a_delete_the_node_never_saw_is_sent_again(store, fault_proxy):
    fault_proxy.inject("DELETE", DOC, Fault.drop(), nth=1)
    store.delete("m2")
    assert faults(fault_proxy, "DELETE", DOC) == ["drop", None]
    assert set(stored(store)) == {"m1", "m3"}


@pytest.mark.parametrize("fault", LOST)
def test_an_update_whose_answer_is_lost_is_read_back_not_resent(store, fault_proxy, caplog,
                                                                fault):
    fault_proxy.inject("POST", UPDATE, fault, nth=1)
    with caplog.at_level(logging.INFO, logger=STORE_MODULE):
        store.update("m1", vector=[0.0, 0.0, 1.0], payload={"data": "changed", "user_id": "u1"})
    fault_proxy.settle()
    # Applied by the first attempt: the read-back shows it and nothing is written twice.
    assert faults(fault_proxy, "POST", UPDATE) == [fault.kind]
    assert faults(fault_proxy, "GET", DOC) == [None]
    assert "document_id=m1 shows the update" in caplog.text
    assert stored(store)["m1"] == {"vector": [0.0, 0.0, 1.0],
                                   "metadata": {"data": "changed", "user_id": "u1"}}


def test_an_update_the_node_never_saw_is_sent_again(store, fault_proxy):
    fault_proxy.inject("POST", UPDATE, Fault.drop(), nth=1)
    store.update("m2", payload={"data": "changed"})
    assert faults(fault_proxy, "POST", UPDATE) == ["drop", None]
    assert faults(fault_proxy, "GET", DOC) == [None]
    assert stored(store)["m2"]["metadata"] == {"data": "changed"}


def test_an_outage_still_fails_the_write(store, fault_proxy):
    from elastic_transport import ConnectionError as TransportConnectionError

    # Every attempt dropped before the node sees it: nothing happened, and the caller is told.
    fault_proxy.inject("DELETE", DOC, Fault.drop())
    with pytest.raises(TransportConnectionError):
        store.delete("m3")
    assert faults(fault_proxy, "DELETE", DOC) == ["drop"] * 4
    assert "m3" in stored(store)
