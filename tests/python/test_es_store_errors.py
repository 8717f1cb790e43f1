"""Elasticsearch store: server errors on reads, partial answers and writes whose answer is lost."""

from __future__ import annotations

import logging

import pytest
from es_store_support import (STORE_MODULE, LostAnswers, ScriptedClient, api_error, live_config,
                              offline_config, store_module)


@pytest.fixture
def es():
    return store_module()


@pytest.fixture
def live(es_url):
    store = store_module().ElasticsearchDB(**live_config())
    raw = store.client
    yield store
    raw.options(ignore_status=404).indices.delete(index=store.collection_name)


class FailingGet:
    def __init__(self, error):
        self.error = error

    def get(self, **kwargs):
        raise self.error


# ---- reads ----

def test_get_is_none_only_for_not_found(es, caplog):
    import elasticsearch
    from elastic_transport import ConnectionError as TransportConnectionError

    store = es.ElasticsearchDB(**offline_config())
    store.client = FailingGet(api_error(404, elasticsearch.NotFoundError))
    with caplog.at_level(logging.WARNING, logger=STORE_MODULE):
        assert store.get("m") is None
    assert "document_id=m error_type=NotFoundError" in caplog.text

    # A server or transport failure is no answer about the document: it reaches the caller.
    for error in (api_error(503), api_error(500), api_error(401, elasticsearch.AuthenticationException),
                  TransportConnectionError("down")):
        store.client = FailingGet(error)
        with pytest.raises(type(error)) as info:
            store.get("m")
        assert info.value is error


# ---- partial answers ----

PARTIAL = {"_shards": {"total": 5, "successful": 3, "skipped": 0, "failed": 2,
                       "failures": [{"shard": 1, "index": "offline",
                                     "reason": {"type": "parse_exception",
                                                "reason": "failed to parse date 'secret text'"}}]},
           "hits": {"hits": [{"_id": "a", "_score": 1.0, "_source": {"metadata": {}}}]}}


def custom_body(vector, count, filters):
    return {"query": {"match_all": {}}, "size": count}


@pytest.mark.parametrize("operation, extra", [
    (lambda store: store.search("q", [1.0, 0, 0], top_k=3), {}),
    (lambda store: store.list(filters={"user_id": "u"}), {}),
    (lambda store: store.search("q", [1.0]), {"custom_search_query": custom_body}),
], ids=["search", "list", "custom-search"])
def test_an_answer_with_failed_shards_is_refused(es, operation, extra):
    from elasticsearch import TransportError

    store = es.ElasticsearchDB(**offline_config(**extra))
    store.client = ScriptedClient(search=PARTIAL)
    with pytest.raises(TransportError, match=r"partial results: 2 of 5 shards failed "
                                             r"\(parse_exception\)") as info:
        operation(store)
    # The shard's reason can quote the caller's values; the error does not.
    assert "secret" not in str(info.value)
    assert store.client.search_calls[0]["allow_partial_search_results"] is False


def test_a_query_some_shards_cannot_run_fails_whole(live):
    # Documents on several of the five shards; a date no shard can parse must not give the rows
    # of the shards that had nothing to parse.
    from elasticsearch import ApiError, TransportError

    live.insert([[1.0, 0, 0]] * 10,
                [{"data": str(i), "created_at": "2024-01-01T00:00:00Z"} for i in range(10)],
                [f"m{i}" for i in range(10)])
    with pytest.raises((ApiError, TransportError)):
        live.list(filters={"created_at": {"gte": "not a date"}})
    with pytest.raises((ApiError, TransportError)):
        live.search("q", [1.0, 0, 0], top_k=10, filters={"created_at": {"gte": "not a date"}})


def test_complete_answers_pass(es):
    store = es.ElasticsearchDB(**offline_config())
    answer = {**PARTIAL, "_shards": {"total": 5, "successful": 5, "failed": 0}}
    store.client = ScriptedClient(search=answer)
    assert [r.id for r in store.search("q", [1.0])] == ["a"]
    assert [r.id for r in store.list()[0]] == ["a"]


# ---- lost answers ----

def documents(store):
    store._refresh_collection()
    return {hit["_id"]: hit["_source"] for hit in store.client.search(
        index=store.collection_name, body={"query": {"match_all": {}}})["hits"]["hits"]}


def test_a_delete_whose_answer_was_lost_is_a_delete(live, caplog):
    from elasticsearch import NotFoundError

    live.insert([[1.0, 0, 0]] * 2, [{"data": "a"}, {"data": "b"}], ["a", "b"])
    raw = live.client
    live.client = LostAnswers(raw, {"delete": 1})
    with caplog.at_level(logging.INFO, logger=STORE_MODULE):
        live.delete("a")
    # The first attempt deleted the document; its retry found it gone.
    assert live.client.calls == ["delete", "delete"]
    assert "document_id=a was gone on the retry" in caplog.text
    assert set(documents(live)) == {"b"}
    # Without a lost answer, a missing document is still "not found".
    with pytest.raises(NotFoundError):
        live.delete("a")


def test_a_bulk_delete_whose_answer_was_lost_acknowledges_what_is_gone(live, caplog):
    live.insert([[1.0, 0, 0]] * 3, [{"data": "x"}] * 3, ["a", "b", "c"])
    raw = live.client
    live.client = LostAnswers(raw, {"bulk": 1})
    with caplog.at_level(logging.WARNING, logger=STORE_MODULE):
        assert live.delete_many(["a", "b"]) == {"a", "b"}
    assert live.client.calls == ["bulk", "bulk"]
    assert "bulk delete item failed" not in caplog.text
    assert set(documents(live)) == {"c"}
    # An answer that arrives: a missing id is not acknowledged.
    live.client = raw
    assert live.delete_many(["a", "c"]) == {"c"}


def test_lost_answers_on_every_attempt_leave_the_delete_untrusted(live):
    from elastic_transport import ConnectionError as TransportConnectionError
    from vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete import PartialBulkDeleteError

    live.insert([[1.0, 0, 0]] * 2, [{"data": "x"}] * 2, ["a", "b"])
    raw = live.client
    live.client = LostAnswers(raw, {"bulk": 10})
    with pytest.raises(PartialBulkDeleteError) as info:
        live.delete_many(["a", "b"])
    assert info.value.ambiguous_ids == ("a", "b") and info.value.successful_ids == set()
    assert isinstance(info.value.__cause__, TransportConnectionError)
    assert live.client.calls == ["bulk"] * 4


def test_an_update_whose_answer_was_lost_is_read_back_not_resent(live, caplog):
    live.insert([[1.0, 0, 0]], [{"data": "old", "retrieved_at": "2024-05-01T10:00:00.000Z"}],
                ["m"])
    raw = live.client
    live.client = LostAnswers(raw, {"update": 1})
    with caplog.at_level(logging.INFO, logger=STORE_MODULE):
        live.update("m", vector=[0, 1.0, 0], payload={"data": "new"})
    # Applied by the first attempt: the read-back shows it, nothing is sent again.
    assert live.client.calls == ["update", "get"]
    assert "document_id=m shows the update" in caplog.text
    assert documents(live)["m"] == {"vector": [0, 1.0, 0], "metadata": {
        "data": "new", "retrieved_at": "2024-05-01T10:00:00.000Z"}}


def test_an_update_that_was_not_applied_is_sent_again(live):
    live.insert([[1.0, 0, 0]], [{"data": "old"}], ["m"])
    raw = live.client

    class Unapplied(LostAnswers):
        """The first update never reaches the node; its connection drops all the same."""

        def __getattr__(self, name):
            if name == "update" and self.lose.get("update", 0) > 0:
                from elastic_transport import ConnectionError as TransportConnectionError

                def dropped(**kwargs):
                    self.calls.append(name)
                    self.lose["update"] -= 1
                    raise TransportConnectionError("connection refused")

                return dropped
            return super().__getattr__(name)

        def options(self, **kwargs):
            view = Unapplied(self._client.options(**kwargs), {})
            view.lose, view.calls = self.lose, self.calls
            return view

    live.client = Unapplied(raw, {"update": 1})
    live.update("m", payload={"data": "new"})
    assert live.client.calls == ["update", "get", "update"]
    assert documents(live)["m"]["metadata"] == {"data": "new"}
