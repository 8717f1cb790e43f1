"""Elasticsearch store: kNN search, listing, filters on a node, bulk deletes and retrieval touch."""

from __future__ import annotations

import logging
import math

import pytest
from es_store_support import (STORE_MODULE, Recorder, ScriptedClient, delete_items, live_config,
                              offline_config, store_module)

DEFAULT_SORT = [{"metadata.updated_at": {"order": "desc", "missing": "_last"}},
                {"metadata.created_at": {"order": "desc", "missing": "_last"}}]
EMPTY = {"hits": {"hits": []}}


@pytest.fixture
def es():
    return store_module()


@pytest.fixture
def live(es_url):
    es = store_module()
    store = es.ElasticsearchDB(**live_config())
    raw = store.client
    yield store
    raw.options(ignore_status=404).indices.delete(index=store.collection_name)


def scripted(es, search=EMPTY, bulk=(), **extra):
    store = es.ElasticsearchDB(**offline_config(**extra))
    store.client = ScriptedClient(bulk=bulk, search=search)
    return store


# ---- search and list request bodies ----

@pytest.mark.parametrize("kwargs, k", [({}, 5), ({"limit": None}, 5), ({"limit": 3}, 3),
                                       ({"limit": 3, "top_k": 7}, 7)])
def test_knn_body(es, kwargs, k):
    store = scripted(es)
    vector = [0.1, 0.2, 0.3]
    assert store.search("ignored", vector, **kwargs) == []
    call = store.client.search_calls[0]
    body = call["body"]
    # "size" asks for all k hits; without it a node answers its default of 10.
    assert body == {"knn": {"field": "vector", "query_vector": vector, "k": k,
                            "num_candidates": 2 * k},
                    "size": k, "sort": DEFAULT_SORT, "track_scores": True,
                    # Rows are built from the metadata: the stored vectors are not sent back.
                    "_source": ["metadata"]}
    assert call["allow_partial_search_results"] is False
    assert body["knn"]["query_vector"] is vector
    assert body["sort"] is not store._memories_sort


def test_no_rows_asked_sends_no_knn_request(es):
    # A node refuses k < 1; no rows asked means no rows.
    store = scripted(es)
    assert store.search("q", [1.0, 0, 0], top_k=0) == []
    assert store.client.search_calls == []


def test_counts_beyond_what_a_node_takes(es):
    store = scripted(es, vorn_knn_search_defaults={"num_candidates_multiplier": 2 ** 70})
    store.search("q", [1.0, 0, 0], top_k=2 ** 70)
    body = store.client.search_calls[0]["body"]
    assert (body["knn"]["k"], body["knn"]["num_candidates"], body["size"]) == (10000, 10000, 10000)
    with pytest.raises(ValueError):
        store.search("q", [1.0, 0, 0], top_k="many")


def test_knn_filter_and_debug_line(es, caplog):
    store = scripted(es)
    with caplog.at_level(logging.DEBUG, logger=STORE_MODULE):
        store.search("q", [1.0, 0, 0], filters={"user_id": "ü"})
        store.search("q", [1.0, 0, 0], filters={})
    first, second = (c["body"]["knn"] for c in store.client.search_calls)
    assert first["filter"] == store._build_es_filter({"user_id": "ü"})
    assert list(first) == ["field", "query_vector", "k", "num_candidates", "filter"]
    assert "filter" not in second
    lines = [r.getMessage() for r in caplog.records if "KNN filter" in r.getMessage()]
    assert len(lines) == 1 and '"metadata.user_id": "ü"' in lines[0]


def test_knn_settings_and_custom_query(es):
    store = scripted(es, vorn_knn_search_defaults={"num_candidates_multiplier": 3,
                                                   "track_scores": False,
                                                   "sort": [{"metadata.created_at": "asc"}]})
    store.search("q", [1.0, 0, 0], top_k=4)
    store.list()
    knn_body, list_body = (c["body"] for c in store.client.search_calls)
    assert knn_body["knn"]["num_candidates"] == 12 and knn_body["track_scores"] is False
    assert knn_body["sort"] == [{"metadata.created_at": "asc"}]
    assert list_body["sort"] == LIST_SORT

    ignored = scripted(es, vorn_knn_search_defaults={"sort": {"x": "asc"}})
    ignored.search("q", [1.0, 0, 0])
    assert ignored.client.search_calls[0]["body"]["sort"] == DEFAULT_SORT

    seen = []

    def custom(vector, count, filters):
        seen.append((vector, count, filters))
        return {"query": {"match_all": {}}, "size": count}

    own = scripted(es, custom_search_query=custom)
    filters = {"user_id": "u"}
    own.search("q", [1.0], top_k=0, filters=filters)
    assert seen == [([1.0], 0, filters)]
    assert own.client.search_calls[0]["body"] == {"query": {"match_all": {}}, "size": 0}


def constant(query):
    return {"constant_score": {"filter": query}}


# A listing scores every row alike and leads its order with that score: with a field first, the
# node would skip shards by that field's values and lose rows that lack it (see test_sdk_scale).
LIST_SORT = [{"_score": "desc"}, *DEFAULT_SORT]
ALL = constant({"match_all": {}})
# Rows are built from the metadata: the stored vectors are not sent back.
ROWS = ["metadata"]
# Nothing reads a listing's count, whose cost grows with the scope: none is asked for.
NO_COUNT = {"track_total_hits": False}


@pytest.mark.parametrize("kwargs, want", [
    ({}, {"query": ALL, "sort": LIST_SORT, "_source": ROWS, **NO_COUNT}),
    ({"limit": 0}, {"query": ALL, "size": 0, "sort": LIST_SORT, "_source": ROWS, **NO_COUNT}),
    ({"limit": 10, "top_k": 20, "offset": 0},
     {"query": ALL, "size": 20, "sort": LIST_SORT, "_source": ROWS, **NO_COUNT}),
    ({"offset": 0, "filters": {"user_id": "u"}},
     {"query": constant({"bool": {"must": [{"bool": {"should": [
         {"term": {"metadata.user_id": "u"}}, {"term": {"metadata.user_id.keyword": "u"}}],
         "minimum_should_match": 1}}]}}), "sort": LIST_SORT, "_source": ROWS, **NO_COUNT}),
])
def test_list_body(es, kwargs, want):
    store = scripted(es)
    assert store.list(**kwargs) == [[]]
    call = store.client.search_calls[0]
    body = call["body"]
    assert body == want and list(body) == list(want)
    assert call["allow_partial_search_results"] is False


def test_hits_become_rows(es):
    # A hit without a score is no perfect match: it reads 0.0. A kNN score of the (cosine) index
    # is (1 + cos) / 2 and reads as the cosine: 0 is opposite (-1.0), 0.5 unrelated (0.0).
    hits = [{"_id": "a", "_score": None, "_source": {"metadata": {"data": "x"}, "vector": [1]}},
            {"_id": "b", "_score": 0}, {"_id": "c", "_score": 0.5, "_source": {"vector": [1]}},
            {"_id": "d", "_source": {"metadata": {}}}]
    store = scripted(es, search={"hits": {"hits": hits}})
    rows = store.search("q", [1.0, 0, 0])
    assert [(r.id, r.score, r.payload) for r in rows] == [
        ("a", 0.0, {"data": "x"}), ("b", -1.0, {}), ("c", 0.0, {}), ("d", 0.0, {})]
    assert [r.id for r in store.list()[0]] == ["a", "b", "c", "d"]


# ---- filters on the node ----

def test_filters_select_memories_on_the_node(live):
    live.insert(
        [[1.0, 0, 0], [0.9, 0.1, 0], [0, 1.0, 0]],
        [{"data": "I like Green Tea in the morning", "user_id": "u1", "role": "user",
          "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"},
         {"data": "Espresso every day", "user_id": "u1", "role": "assistant",
          "created_at": "2024-02-01T00:00:00Z", "updated_at": "2024-03-01T00:00:00Z",
          "topic": "coffee drinks"},
         {"data": "green tea is fine", "user_id": "u2", "role": "user",
          "created_at": "2024-03-01T00:00:00Z"}],
        ["m1", "m2", "m3"])

    def ids(filters):
        return [r.id for r in live.list(filters=filters)[0]]

    # Newest update first; a document without updated_at last.
    assert ids(None) == ["m2", "m1", "m3"]
    assert ids({"user_id": "u1"}) == ["m2", "m1"]
    assert ids({"OR": [{"user_id": "u2"}, {"role": "assistant"}]}) == ["m2", "m3"]
    assert ids({"user_id": "u1", "NOT": [{"role": "user"}]}) == ["m2"]
    assert ids({"created_at": {"gte": "2024-01-15T00:00:00Z"}}) == ["m2", "m3"]
    assert ids({"role": {"in": ["user"]}}) == ["m1", "m3"]
    # Phrases and capitals in substring filters match the whole memory text.
    assert ids({"keywords": {"icontains": "GREEN tea"}}) == ["m1", "m3"]
    assert ids({"keywords": {"contains": "Green Tea"}}) == ["m1"]
    assert ids({"keywords": {"icontains": ["tea", "morning"]}}) == ["m1"]
    assert ids({"metadata": {"topic": {"icontains": "coffee dr"}}}) == ["m2"]
    assert ids({"role": {"contains": "assist"}}) == ["m2"]

    # A logical list without branches, or with empty ones, is refused: never read as no condition.
    for empty in ({"user_id": "u1", "OR": []}, {"user_id": "u1", "$or": [{}, {}]},
                  {"user_id": "u1", "NOT": []}, {"user_id": "u1", "AND": [{}]}):
        with pytest.raises(ValueError, match="holds no condition"):
            ids(empty)
    # "in" and "nin" find dynamically mapped text values like "eq" and "ne" do.
    assert ids({"topic": {"in": ["coffee drinks"]}}) == ["m2"]
    assert ids({"user_id": "u1", "topic": {"nin": ["coffee drinks"]}}) == ["m1"]
    assert ids({"role": {"nin": ["user"]}}) == ["m2"]

    rows = live.search("q", [1.0, 0, 0], top_k=2, filters={"user_id": "u1"})
    assert {r.id for r in rows} == {"m1", "m2"} and all(0 < r.score <= 1 + 1e-3 for r in rows)
    assert live.search("q", [1.0, 0, 0], top_k=0) == []

    with pytest.raises(ValueError, match="Unknown Elasticsearch filter operator"):
        live.list(filters={"user_id": {"like": "u"}})


# (text, rows found by "contains", rows found by "icontains")
@pytest.mark.parametrize("text, with_case, without_case", [
    ("*", ["m2"], ["m2"]),
    ("?", ["m3"], ["m3"]),
    ("a*c", ["m2"], ["m2"]),
    ("\\", ["m1"], ["m1"]),
    ("% off: a*c", ["m2"], ["m2"]),
])
def test_substring_filters_match_the_text_literally(live, text, with_case, without_case):
    live.insert([[1.0, 0, 0]] * 3,
                [{"data": "a back\\slash note"}, {"data": "50% off: a*c PRICE"},
                 {"data": "what? really"}],
                ["m1", "m2", "m3"])

    def ids(operator):
        return sorted(r.id for r in live.list(filters={"keywords": {operator: text}})[0])

    assert (ids("contains"), ids("icontains")) == (with_case, without_case)


def test_search_returns_as_many_hits_as_asked(live):
    # Newest first among the nearest: "size" follows k, so 12 of 15 come back, not 10.
    n = 15
    live.insert([[1.0, 0.01 * i, 0] for i in range(n)],
                [{"data": f"m{i}", "updated_at": f"2024-01-{i + 1:02d}T00:00:00Z"}
                 for i in range(n)],
                [f"m{i}" for i in range(n)])
    rows = live.search("q", [1.0, 0, 0], top_k=12)
    assert len(rows) == 12
    dates = [r.payload["updated_at"] for r in rows]
    assert dates == sorted(dates, reverse=True)
    # Scores are cosine similarities (the node's (1 + cos) / 2 read back); kNN on a quantised
    # index gives them approximately, so they are compared with a tolerance.
    for r in rows:
        i = int(r.id[1:])
        cosine = 1.0 / math.sqrt(1.0 + (0.01 * i) ** 2)
        assert r.score == pytest.approx(cosine, abs=4e-3) and r.score <= 1.0
    assert len(live.search("q", [1.0, 0, 0], top_k=60)) == n


def test_listing_pages_lose_no_row_that_lacks_the_first_sort_field(live):
    # No row was ever updated, so none has "updated_at", the field the order starts with. With
    # that field first, the node skipped shards it judged out of reach of the rows gathered so
    # far, and pages lost rows (a quarter or more of the walks, each time).
    n = 3000
    for start in range(0, n, 1000):
        live.insert([[1.0, 0, 0]] * 1000,
                    [{"data": f"m{i}", "user_id": "u",
                      "created_at": f"2024-01-01T00:{i // 60 % 60:02d}:{i % 60:02d}+00:00"}
                     for i in range(start, start + 1000)],
                    [f"m{i:05d}" for i in range(start, start + 1000)])
    for _ in range(4):
        seen = []
        for page in range(n // 25):
            seen += [r.id for r in live.list(filters={"user_id": "u"}, top_k=25,
                                             offset=page * 25)[0]]
        assert len(seen) == len(set(seen)) == n
        assert seen[:2] == ["m02999", "m02998"] and seen[-1] == "m00000"


# ---- bulk delete ----

def test_delete_many_on_the_node(live, caplog):
    live.insert([[1.0, 0, 0]] * 3, [{"data": "x"}] * 3, ["a", "b", "c"])
    with caplog.at_level(logging.WARNING, logger=STORE_MODULE):
        assert live.delete_many(["a", "", "a", None, "b", "zz"]) == {"a", "b"}
    assert ("Elasticsearch bulk delete item failed: vector_id=zz status=404 result=not_found "
            "error_type=None") in caplog.text
    # Visible at once: the request waited for the refresh.
    assert [r.id for r in live.list()[0]] == ["c"]
    assert live.delete_many([]) == set() and live.delete_many(["", None]) == set()


def test_delete_many_batches_and_stops_at_an_untrustworthy_batch(es):
    from elastic_transport import ConnectionTimeout
    from vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete import PartialBulkDeleteError

    ids = [f"id{i}" for i in range(1001)]
    ok = ScriptedClient(bulk=[lambda kw: delete_items(kw["operations"])] * 3)
    store = scripted(es)
    store.client = ok
    assert store.delete_many(ids) == set(ids)
    assert [len(c["operations"]) for c in ok.bulk_calls] == [500, 500, 1]
    assert [c["operations"][0]["delete"]["_id"] for c in ok.bulk_calls] == ["id0", "id500",
                                                                           "id1000"]
    assert all(c["refresh"] == "wait_for" for c in ok.bulk_calls)

    # A batch that times out on every attempt (the first and three retries) stops the delete.
    timeout = ConnectionTimeout("timed out")
    store.client = ScriptedClient(bulk=[lambda kw: delete_items(kw["operations"])] + [timeout] * 4)
    with pytest.raises(PartialBulkDeleteError) as info:
        store.delete_many(ids)
    err = info.value
    assert str(err) == "Elasticsearch bulk delete batch 2 did not return a trustworthy response"
    assert err.successful_ids == set(ids[:500]) and err.ambiguous_ids == tuple(ids[500:1000])
    assert err.__cause__ is timeout and len(store.client.bulk_calls) == 5


def swap(items):
    items[0], items[1] = items[1], items[0]
    return items


@pytest.mark.parametrize("mangle, message", [
    (lambda items: items[:-1], "item count does not match the request"),
    (swap, "IDs do not match request order"),
    (lambda items: [{"delete": {**items[0]["delete"], "status": "200"}}] + items[1:],
     "missing a valid status"),
    (lambda items: [{"delete": {**items[0]["delete"], "status": True}}] + items[1:],
     "missing a valid status"),
    (lambda items: [{"index": items[0]["delete"]}] + items[1:], "contains an invalid action item"),
])
def test_delete_batch_response_validation(es, mangle, message):
    from vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete import PartialBulkDeleteError

    store = scripted(es, bulk=[lambda kw: {"items": mangle(delete_items(kw["operations"])["items"])}])
    with pytest.raises(PartialBulkDeleteError) as info:
        store.delete_many(["a", "b", "c"])
    assert isinstance(info.value.__cause__, ValueError)
    assert message in str(info.value.__cause__)
    assert info.value.successful_ids == set() and info.value.ambiguous_ids == ("a", "b", "c")


def test_delete_response_shapes(es, caplog):
    class Wrapped:
        def __init__(self, body):
            self.body = body

    def answer(kw):
        items = delete_items(kw["operations"])["items"]
        items[1]["delete"].update(status=200, result="not_found")
        items[2]["delete"].update(status=404, result="not_found",
                                  error={"type": "document_missing"})
        return Wrapped(items and {"items": items})

    store = scripted(es, bulk=[answer])
    with caplog.at_level(logging.WARNING, logger=STORE_MODULE):
        assert store.delete_many(["a", "b", "c"]) == {"a"}
    assert "vector_id=c status=404 result=not_found error_type=document_missing" in caplog.text
    assert es._bulk_delete_response_body([("items", [])]) == {"items": []}
    with pytest.raises(ValueError, match="invalid response body") as info:
        es._bulk_delete_response_body(42)
    assert isinstance(info.value.__cause__, TypeError)


# ---- retrieval touch ----

def test_touch_on_the_node(live):
    late, early = "2024-05-02T10:00:00.000Z", "2024-05-01T10:00:00.000Z"
    live.insert([[1.0, 0, 0]] * 2, [{"data": "a", "retrieved_at": late}, {"data": "c"}],
                ["a", "c"])
    live.client.index(index=live.collection_name, id="b",
                      document={"vector": [1.0, 0, 0], "metadata": None}, refresh=True)
    assert live.touch_retrieved_at_many(["a", "b", "c", "missing", "a", ""], early) == {"a", "b",
                                                                                       "c"}
    docs = {i: live.client.get(index=live.collection_name, id=i)["_source"] for i in "abc"}
    assert docs["a"]["metadata"] == {"data": "a", "retrieved_at": late}
    assert docs["b"]["metadata"] == {"retrieved_at": early}
    assert docs["c"]["metadata"] == {"data": "c", "retrieved_at": early}
    assert docs["a"]["vector"] == [1.0, 0, 0]
    assert live.touch_retrieved_at_many(["a"], "2024-06-01T00:00:00.000Z") == {"a"}
    assert live.get("a").payload["retrieved_at"] == "2024-06-01T00:00:00.000Z"
    assert live.touch_retrieved_at_many([None, ""], early) == set()


class Sent(Exception):
    pass


def test_touch_sends_the_bytes_the_clients_own_encoding_would(live):
    from elastic_transport._serializer import NdjsonSerializer

    ids = ['a"b', "c\\d", "é✓", "tab\there", "\ud800x", "plain"]
    stamp = "2024-05-01T10:00:00.000Z"
    sent = []

    def capture(method, path, *, body=None, **kw):
        sent.append(body)
        raise Sent

    live.client.perform_request = capture
    with pytest.raises(Sent):
        live.touch_retrieved_at_many(ids, stamp)
    (body,) = sent
    assert all(isinstance(line, str) for line in body)  # encoded here, not per line by the client
    script = {"script": {"lang": "painless", "source": store_module()._RETRIEVED_AT_SCRIPT,
                         "params": {"key": "retrieved_at", "value": stamp}}}
    expected = []
    for i in ids:
        # Through the library's alias, which a write may not do without: where the index is
        # gone, the node would make one with guessed types.
        expected += [{"update": {"_index": f"{live.collection_name}-vorn-memory-mapped", "_id": i,
                                 "retry_on_conflict": 3, "require_alias": True}}, script]
    ndjson = NdjsonSerializer()
    assert ndjson.dumps(body) == ndjson.dumps(expected)


def test_touch_gives_a_replaced_bulk_the_operations(live):
    seen = []

    def bulk(*, operations, refresh):
        seen.append(operations)
        return {"items": [{"update": {"_id": "a", "status": 200}}]}

    live.client.bulk = bulk
    assert live.touch_retrieved_at_many(["a"], "T") == {"a"}
    assert seen[0][0] == {"update": {"_index": f"{live.collection_name}-vorn-memory-mapped",
                                     "_id": "a", "retry_on_conflict": 3, "require_alias": True}}
    assert seen[0][1]["script"]["params"] == {"key": "retrieved_at", "value": "T"}


def update_items(ops, statuses):
    ids = [op["update"]["_id"] for op in ops if "update" in op]
    return {"items": [{"update": {"_id": i, "status": s,
                                  **({"error": {"type": f"e{s}"}} if s >= 400 else {})}}
                      for i, s in zip(ids, statuses)]}


def test_touch_statuses_and_request(es, caplog):
    store = scripted(es, bulk=[lambda kw: update_items(kw["operations"], [200, 201, 404, 409, 500])])
    with caplog.at_level(logging.WARNING, logger=STORE_MODULE):
        got = store.touch_retrieved_at_many(["a", "b", "c", "d", "e"], "T")
    assert got == {"a", "b"}
    call = store.client.bulk_calls[0]
    assert call["refresh"] is False and len(call["operations"]) == 10
    assert call["operations"][0] == {"update": {"_index": "offline", "_id": "a",
                                                "retry_on_conflict": 3}}
    assert call["operations"][1]["script"]["params"] == {"key": "retrieved_at", "value": "T"}
    text = caplog.text
    assert "vector_id=d status=409 error=e409" in text and "vector_id=e status=500 error=e500" in text
    assert "vector_id=c" not in text


@pytest.mark.parametrize("response, message", [
    ({"items": []}, "returned an invalid bulk response"),
    ({"items": "x"}, "returned an invalid bulk response"),
    ({"items": [{"update": {"_id": "b", "status": 200}}, {"update": {"_id": "a", "status": 200}}]},
     "does not match request identifiers"),
    ({"items": [{"index": {"_id": "a", "status": 200}}, {"update": {"_id": "b", "status": 200}}]},
     "does not match request identifiers"),
])
def test_touch_refuses_untrustworthy_responses(es, response, message):
    store = scripted(es, bulk=[response])
    with pytest.raises(ValueError, match=message):
        store.touch_retrieved_at_many(["a", "b"], "T")
