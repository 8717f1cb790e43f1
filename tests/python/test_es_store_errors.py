"""Elasticsearch store: server errors on reads and answers with failed shards."""

from __future__ import annotations

import logging

import pytest
from es_store_support import (STORE_MODULE, ScriptedClient, api_error, offline_config,
                              store_module)


@pytest.fixture
def es():
    return store_module()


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


def test_complete_answers_pass(es):
    store = es.ElasticsearchDB(**offline_config())
    answer = {**PARTIAL, "_shards": {"total": 5, "successful": 5, "failed": 0}}
    store.client = ScriptedClient(search=answer)
    assert [r.id for r in store.search("q", [1.0, 0, 0])] == ["a"]
    assert [r.id for r in store.list()[0]] == ["a"]
