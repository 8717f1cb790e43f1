"""The Elasticsearch test service, reached through the official client, call by call.

Each group covers one API the library or its memory engine uses: the success shape it reads and
the error statuses it branches on (404, 409 version_conflict_engine_exception, 400
resource_already_exists_exception, ...).
"""

import json
import urllib.error
import urllib.request

import elasticsearch
import pytest
from elasticsearch import AsyncElasticsearch, Elasticsearch, helpers

from services_fixtures import unique_name

DIMS = 3


@pytest.fixture
def es(es_url):
    client = Elasticsearch(es_url)
    yield client
    client.close()


@pytest.fixture
def index(es):
    """A fresh index name, deleted again after the test."""
    name = unique_name("t")
    yield name
    es.options(ignore_status=404).indices.delete(index=name)


MEMORY_BODY = {
    "settings": {"index": {"number_of_replicas": 1, "number_of_shards": 5, "refresh_interval": "1s"}},
    "mappings": {"properties": {
        "text": {"type": "text"},
        "vector": {"type": "dense_vector", "dims": DIMS, "index": True, "similarity": "cosine"},
        "metadata": {"type": "object", "properties": {
            "user_id": {"type": "keyword"}, "role": {"type": "keyword"},
            "source": {"type": "keyword"}, "target": {"type": "keyword"},
            "created_at": {"type": "date", "format": "strict_date_optional_time||epoch_millis"},
            "updated_at": {"type": "date", "format": "strict_date_optional_time||epoch_millis"},
            "retrieved_at": {"type": "date", "format": "strict_date_optional_time||epoch_millis"},
        }},
    }},
}

# (id, vector, metadata): "data" and "tags" are left to dynamic mapping, as the engine does.
CORPUS = [
    ("m1", [1.0, 0.0, 0.0], {"user_id": "u1", "role": "user", "source": "s1", "target": "t1",
                             "data": "Alice likes green tea", "tags": ["drink", "pref"],
                             "created_at": "2024-05-01T10:00:00Z", "updated_at": "2024-05-03T10:00:00Z"}),
    ("m2", [0.8, 0.6, 0.0], {"user_id": "u1", "role": "assistant", "source": "s1", "target": "t1",
                             "data": "Bob prefers coffee", "tags": ["drink"],
                             "created_at": "2024-05-02T10:00:00Z"}),
    ("m3", [0.0, 1.0, 0.0], {"user_id": "u2", "role": "user", "source": "s2",
                             "data": "Carol plays chess", "created_at": "2024-04-01T00:00:00Z",
                             "updated_at": "2024-05-05T00:00:00Z"}),
    ("m4", [0.6, 0.0, 0.8], {"user_id": "u1", "role": "user", "data": "GREEN Tea again",
                             "score": 7}),
    ("m5", [0.0, 0.0, 1.0], {"user_id": "u3", "data": "nothing in common"}),
]


@pytest.fixture
def memories(es, index):
    es.indices.create(index=index, body=MEMORY_BODY)
    es.bulk(operations=[x for doc_id, vec, meta in CORPUS for x in (
        {"index": {"_index": index, "_id": doc_id}}, {"vector": vec, "metadata": meta})],
        refresh="wait_for")
    return index


def api_error(excinfo):
    e = excinfo.value
    return e.meta.status, e.body["error"]["type"]


# --- the node and its product check --------------------------------------------------------------

def test_info_and_product_header_on_every_answer(es, es_url):
    assert es.info()["version"]["number"].startswith("8.")
    assert es.ping()
    # The client refuses a 2xx without the header; errors carry it too on a real node.
    for path, status in (("/", 200), ("/no-such-index/_search", 404)):
        try:
            with urllib.request.urlopen(es_url + path) as r:
                got, headers, body = r.status, r.headers, json.load(r)
        except urllib.error.HTTPError as e:
            got, headers, body = e.code, e.headers, json.load(e)
        assert got == status
        assert headers["X-Elastic-Product"] == "Elasticsearch"
    assert body == {"error": body["error"], "status": 404}
    assert body["error"]["type"] == "index_not_found_exception"
    assert body["error"]["root_cause"][0]["type"] == "index_not_found_exception"


# --- indices ---------------------------------------------------------------------------------------

def test_index_lifecycle(es, index):
    assert not es.indices.exists(index=index)
    assert es.indices.create(index=index, body=MEMORY_BODY) == {
        "acknowledged": True, "shards_acknowledged": True, "index": index}
    assert es.indices.exists(index=index)

    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.indices.create(index=index, body={})
    assert api_error(exc) == (400, "resource_already_exists_exception")

    info = es.indices.get(index=index)[index]
    assert info["settings"]["index"]["number_of_shards"] == "5"  # settings come back as text
    assert info["mappings"]["properties"]["vector"]["dims"] == DIMS
    assert index in es.indices.get_alias()

    es.indices.put_mapping(index=index, body={"properties": {"metadata": {"properties": {
        "hash": {"type": "keyword"}}}}})
    meta = es.indices.get_mapping(index=index)[index]["mappings"]["properties"]["metadata"]
    assert meta["properties"]["hash"] == {"type": "keyword"}
    assert meta["properties"]["created_at"]["type"] == "date"  # earlier fields stay
    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.indices.put_mapping(index=index, body={"properties": {"metadata": {"properties": {
            "created_at": {"type": "keyword"}}}}})
    assert api_error(exc) == (400, "illegal_argument_exception")

    assert es.indices.delete(index=index) == {"acknowledged": True}
    assert not es.indices.exists(index=index)
    for call in (lambda: es.indices.delete(index=index), lambda: es.indices.get_mapping(index=index),
                 lambda: es.indices.refresh(index=index)):
        with pytest.raises(elasticsearch.NotFoundError) as exc:
            call()
        assert api_error(exc) == (404, "index_not_found_exception")


@pytest.mark.parametrize("body, error_type", [
    ({"mappings": {"properties": {"v": {"type": "dense_vector", "dims": 3, "similarity": "nope"}}}},
     "mapper_parsing_exception"),
    ({"mappings": {"properties": {"v": {"type": "no_such_type"}}}}, "mapper_parsing_exception"),
    ({"settings": {"index": {"no_such_setting": 1}}}, "illegal_argument_exception"),
])
def test_index_creation_refuses_bad_bodies(es, index, body, error_type):
    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.indices.create(index=index, body=body)
    assert api_error(exc) == (400, error_type)
    assert not es.indices.exists(index=index)


def test_invalid_index_name(es):
    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.indices.create(index="Upper_Case")
    assert api_error(exc) == (400, "invalid_index_name_exception")


def test_dynamic_mapping_of_engine_metadata(es, memories):
    props = es.indices.get_mapping(index=memories)[memories]["mappings"]["properties"]["metadata"]["properties"]
    assert props["data"] == {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 256}}}
    assert props["score"] == {"type": "long"}
    assert props["user_id"] == {"type": "keyword"}


# --- single documents --------------------------------------------------------------------------------

def test_index_get_delete_with_sequence_numbers(es, index):
    first = es.index(index=index, id="d1", document={"owner": "a"}, refresh="wait_for")
    assert (first.meta.status, first["result"], first["_version"]) == (201, "created", 1)
    second = es.index(index=index, id="d1", document={"owner": "b"})
    assert (second.meta.status, second["result"], second["_version"]) == (200, "updated", 2)
    assert second["_seq_no"] > first["_seq_no"] and second["_primary_term"] == first["_primary_term"]

    got = es.get(index=index, id="d1")
    assert got["_source"] == {"owner": "b"} and got["found"] is True
    assert (got["_seq_no"], got["_primary_term"]) == (second["_seq_no"], second["_primary_term"])

    with pytest.raises(elasticsearch.NotFoundError) as exc:
        es.get(index=index, id="nope")
    assert exc.value.body == {"_index": index, "_id": "nope", "found": False}

    deleted = es.delete(index=index, id="d1", refresh="wait_for")
    assert deleted["result"] == "deleted"
    with pytest.raises(elasticsearch.NotFoundError) as exc:
        es.delete(index=index, id="d1")
    assert exc.value.body["result"] == "not_found"


def test_create_only_and_conditional_writes(es, index):
    """The lease's protocol: create-if-absent, then compare-and-set on (seq_no, primary_term)."""
    created = es.index(index=index, id="lock", document={"owner_token": "A"}, op_type="create",
                       refresh="wait_for")
    assert created["result"] == "created"
    with pytest.raises(elasticsearch.ConflictError) as exc:
        es.index(index=index, id="lock", document={"owner_token": "B"}, op_type="create")
    assert api_error(exc) == (409, "version_conflict_engine_exception")

    seq, term = created["_seq_no"], created["_primary_term"]
    taken = es.index(index=index, id="lock", document={"owner_token": "B"}, if_seq_no=seq,
                     if_primary_term=term, refresh="wait_for")
    assert taken["result"] == "updated"
    # The first holder's stale numbers no longer fit: overwrite and delete are both refused.
    with pytest.raises(elasticsearch.ConflictError):
        es.index(index=index, id="lock", document={"owner_token": "A"}, if_seq_no=seq, if_primary_term=term)
    with pytest.raises(elasticsearch.ConflictError):
        es.delete(index=index, id="lock", if_seq_no=seq, if_primary_term=term, refresh="wait_for")
    assert es.get(index=index, id="lock")["_source"] == {"owner_token": "B"}
    es.delete(index=index, id="lock", if_seq_no=taken["_seq_no"], if_primary_term=taken["_primary_term"],
              refresh="wait_for")
    with pytest.raises(elasticsearch.ConflictError):  # compare-and-set on a missing document
        es.index(index=index, id="lock", document={}, if_seq_no=0, if_primary_term=1)


@pytest.mark.parametrize("document, error_type", [
    ({"metadata": {"created_at": "yesterday"}}, "document_parsing_exception"),
    ({"vector": [1.0, 2.0]}, "document_parsing_exception"),
    ({"vector": [0.0, 0.0, 0.0]}, "document_parsing_exception"),  # cosine needs a magnitude
    ({"metadata": "not an object"}, "document_parsing_exception"),
])
def test_documents_that_do_not_fit_the_mapping_are_refused(es, index, document, error_type):
    es.indices.create(index=index, body=MEMORY_BODY)
    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.index(index=index, id="bad", document=document)
    assert api_error(exc) == (400, error_type)
    with pytest.raises(elasticsearch.NotFoundError):
        es.get(index=index, id="bad")


def test_search_sees_writes_after_refresh_only(es, index):
    es.indices.create(index=index, body={"settings": {"index": {"refresh_interval": "-1"}}})
    es.index(index=index, id="a", document={"n": 1})
    assert es.get(index=index, id="a")["_source"] == {"n": 1}  # gets are real-time
    assert es.count(index=index)["count"] == 0
    assert es.indices.refresh(index=index)["_shards"]["failed"] == 0
    assert es.count(index=index)["count"] == 1
    es.index(index=index, id="c", document={"n": 3})  # again not visible until the next refresh
    assert es.count(index=index)["count"] == 1
    # With refresh_interval -1 nothing refreshes on its own: refresh=wait_for waits until the
    # client gives up (the write itself is done), and refresh=true refreshes at once.
    with pytest.raises(elasticsearch.ConnectionTimeout):
        es.options(request_timeout=1, max_retries=0).index(index=index, id="w", document={"n": 4},
                                                           refresh="wait_for")
    assert es.get(index=index, id="w")["_source"] == {"n": 4}
    es.index(index=index, id="b", document={"n": 2}, refresh=True)
    assert es.count(index=index, body={"query": {"term": {"n": 2}}})["count"] == 1
    assert es.count(index=index)["count"] == 4


# --- updates and scripts --------------------------------------------------------------------------------

def test_partial_update_upsert_and_missing(es, index):
    es.index(index=index, id="d", document={"metadata": {"a": 1, "b": {"c": 2}}, "vector": [1, 2, 3]})
    r = es.update(index=index, id="d", body={"doc": {"metadata": {"b": {"d": 3}}}}, refresh="wait_for")
    assert r["result"] == "updated"
    assert es.get(index=index, id="d")["_source"]["metadata"] == {"a": 1, "b": {"c": 2, "d": 3}}
    assert es.update(index=index, id="d", body={"doc": {"metadata": {"a": 1}}})["result"] == "noop"

    with pytest.raises(elasticsearch.NotFoundError) as exc:
        es.update(index=index, id="missing", body={"doc": {"x": 1}})
    assert api_error(exc) == (404, "document_missing_exception")
    r = es.update(index=index, id="fresh", body={"doc": {"x": 1}, "doc_as_upsert": True})
    assert (r.meta.status, r["result"]) == (201, "created")


TOUCH = ("if (ctx._source.metadata == null) { ctx._source.metadata = [:]; } "
         "def cur = ctx._source.metadata[params.key]; "
         "if (cur == null) { ctx._source.metadata[params.key] = params.value; return; } "
         "try { if (!ZonedDateTime.parse(cur.toString()).isAfter(ZonedDateTime.parse(params.value))) "
         "{ ctx._source.metadata[params.key] = params.value; } } "
         "catch (Exception e) { ctx._source.metadata[params.key] = params.value; }")
# Replaces the vector and/or the metadata; a stored retrieval time stays unless the payload brings
# a later, readable one.
UPDATE = ("if (params.has_vector) { ctx._source.vector = params.vector; } "
          "if (params.has_payload) { "
          "def old = ctx._source.metadata == null ? null : ctx._source.metadata[params.key]; "
          "Map next = new HashMap(params.payload); "
          "if (old != null) { def cur = next.get(params.key); boolean keep = true; "
          "if (cur != null) { try { keep = ZonedDateTime.parse(old.toString())"
          ".isAfter(ZonedDateTime.parse(cur.toString())); } catch (Exception e) { keep = true; } } "
          "if (keep) { next.put(params.key, old); } } "
          "ctx._source.metadata = next; }")

T0, T_LATER, T_EARLIER = "2024-05-01T10:00:00.000Z", "2024-05-02T10:00:00.000Z", "2024-04-30T10:00:00.000Z"


@pytest.mark.parametrize("stored, incoming, expected", [
    (None, T0, T0),                              # nothing stored yet
    (T0, T_LATER, T_LATER),                      # moves forward
    (T0, T_EARLIER, T0),                         # never moves back
    (T0, "2024-05-01T12:00:00+02:00", "2024-05-01T12:00:00+02:00"),  # same instant: incoming
    ("not a time", T0, T0),                      # unreadable stored value is replaced
])
def test_retrieval_touch_script(es, index, stored, incoming, expected):
    meta = {"data": "x"} if stored is None else {"data": "x", "retrieved_at": stored}
    es.index(index=index, id="d", document={"metadata": meta, "vector": [1, 0, 0]})
    es.update(index=index, id="d", body={"script": {"lang": "painless", "source": TOUCH,
                                                    "params": {"key": "retrieved_at", "value": incoming}}},
              retry_on_conflict=3)
    src = es.get(index=index, id="d")["_source"]
    assert src == {"metadata": {"data": "x", "retrieved_at": expected}, "vector": [1, 0, 0]}


@pytest.mark.parametrize("params, expected_meta, expected_vector", [
    ({"has_payload": True, "payload": {"data": "new"}}, {"data": "new", "retrieved_at": T0}, [1, 0, 0]),
    ({"has_payload": True, "payload": {"data": "n", "retrieved_at": T_LATER}},
     {"data": "n", "retrieved_at": T_LATER}, [1, 0, 0]),
    ({"has_payload": True, "payload": {"retrieved_at": T_EARLIER}}, {"retrieved_at": T0}, [1, 0, 0]),
    ({"has_payload": True, "payload": {"retrieved_at": "2024-05-02T10:00:00"}},  # no zone: unreadable
     {"retrieved_at": T0}, [1, 0, 0]),
    ({"has_payload": True, "payload": {}}, {"retrieved_at": T0}, [1, 0, 0]),
    ({"has_vector": True, "vector": [0, 1, 0]}, {"data": "old", "keep": 1, "retrieved_at": T0}, [0, 1, 0]),
])
def test_metadata_update_script(es, index, params, expected_meta, expected_vector):
    es.index(index=index, id="d", document={"metadata": {"data": "old", "keep": 1, "retrieved_at": T0},
                                            "vector": [1, 0, 0]})
    full = {"has_vector": False, "vector": None, "has_payload": False, "payload": {},
            "key": "retrieved_at", **params}
    es.update(index=index, id="d", body={"script": {"lang": "painless", "source": UPDATE, "params": full}},
              refresh="wait_for", retry_on_conflict=3)
    src = es.get(index=index, id="d")["_source"]
    assert src == {"metadata": expected_meta, "vector": expected_vector}


@pytest.mark.parametrize("source", [
    "ctx._source.n = ;",                          # does not compile
    "ctx._source.n = params.missing.length()",    # fails when it runs
])
def test_failing_scripts_are_refused_and_change_nothing(es, index, source):
    es.index(index=index, id="d", document={"n": 1})
    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.update(index=index, id="d", body={"script": {"source": source}})
    assert api_error(exc) == (400, "illegal_argument_exception")
    assert exc.value.body["error"]["caused_by"]["type"] == "script_exception"
    assert es.get(index=index, id="d")["_source"] == {"n": 1}
    es.update(index=index, id="d", body={"script": {"source": "ctx._source.n = params.v",
                                                    "params": {"v": 5}}})
    assert es.get(index=index, id="d")["_source"] == {"n": 5}


# --- the maintenance retry queue -----------------------------------------------------------------

RETRY_BODY = {"mappings": {"properties": {
    "action": {"type": "keyword"}, "memory_id": {"type": "keyword"}, "content": {"type": "text"},
    "metadata": {"type": "object", "enabled": False}, "retry_order_at": {"type": "date"}}}}


def test_retry_queue_index(es, index):
    es.indices.create(index=index, body=RETRY_BODY)
    with pytest.raises(elasticsearch.BadRequestError) as exc:  # a second contender
        es.indices.create(index=index, body=RETRY_BODY)
    assert api_error(exc) == (400, "resource_already_exists_exception")
    es.indices.put_mapping(index=index, body={"properties": {"retry_order_at": {"type": "date"}}})
    mapping = es.indices.get_mapping(index=index)[index]["mappings"]["properties"]
    assert mapping["metadata"] == {"type": "object", "enabled": False}

    docs = {  # "metadata" is stored, not indexed: clashing value types are fine
        "r1": {"action": "replace", "memory_id": "r1", "content": "a", "metadata": {"k": {"deep": 1}},
               "retry_order_at": "2025-03-01T08:30:15.500000Z"},
        "r2": {"action": "delete", "memory_id": "r2", "content": "", "metadata": {"k": "text"},
               "retry_order_at": "2025-03-01T08:30:15Z"},
        "r0": {"action": "delete", "memory_id": "r0", "content": "", "metadata": {}},  # before the field
    }
    r = es.bulk(operations=[x for i, d in docs.items() for x in ({"index": {"_index": index, "_id": i}}, d)],
                refresh=False)
    assert [it["index"]["status"] for it in r["items"]] == [201, 201, 201]
    es.indices.refresh(index=index)
    body = {"query": {"match_all": {}}, "size": 10,
            "sort": [{"retry_order_at": {"order": "asc", "missing": "_first", "unmapped_type": "date"}},
                     {"memory_id": "asc"}],
            "_source": {"includes": ["action", "memory_id", "content", "metadata"]}}
    hits = es.search(index=index, body=body)["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["r0", "r2", "r1"]
    assert hits[2]["_source"] == {k: v for k, v in docs["r1"].items() if k != "retry_order_at"}

    r = es.bulk(operations=[{"update": {"_index": index, "_id": "r0", "retry_on_conflict": 3}},
                            {"doc": {"retry_order_at": "2025-03-02T00:00:00Z"}},
                            {"delete": {"_index": index, "_id": "r2"}},
                            {"delete": {"_index": index, "_id": "r2"}}], refresh=False)
    assert [next(iter(it.values()))["status"] for it in r["items"]] == [200, 200, 404]
    es.indices.refresh(index=index)
    assert [h["_id"] for h in es.search(index=index, body=body)["hits"]["hits"]] == ["r1", "r0"]
    # A queue that was never created answers 404, which a load treats as empty.
    with pytest.raises(elasticsearch.NotFoundError):
        es.search(index=index + "-absent", body=body)


# --- bulk and mget ----------------------------------------------------------------------------------

def test_bulk_reports_every_item_in_request_order(es, index):
    es.index(index=index, id="keep", document={"n": 0}, refresh="wait_for")
    seq = es.get(index=index, id="keep")
    r = es.bulk(operations=[
        {"index": {"_index": index, "_id": "a"}}, {"n": 1},
        {"create": {"_index": index, "_id": "keep"}}, {"n": 2},
        {"update": {"_index": index, "_id": "a", "retry_on_conflict": 3}}, {"doc": {"m": 1}},
        {"update": {"_index": index, "_id": "missing"}}, {"doc": {"m": 1}},
        {"delete": {"_index": index, "_id": "keep", "if_seq_no": seq["_seq_no"] + 99,
                    "if_primary_term": seq["_primary_term"]}},
        {"delete": {"_index": index, "_id": "gone"}},
        {"delete": {"_index": index, "_id": "keep", "if_seq_no": seq["_seq_no"],
                    "if_primary_term": seq["_primary_term"]}},
    ], refresh="wait_for")
    summary = [(action, item["_id"], item["status"], item.get("result"), item.get("error", {}).get("type"))
               for entry in r["items"] for action, item in entry.items()]
    assert summary == [
        ("index", "a", 201, "created", None),
        ("create", "keep", 409, None, "version_conflict_engine_exception"),
        ("update", "a", 200, "updated", None),
        ("update", "missing", 404, None, "document_missing_exception"),
        ("delete", "keep", 409, None, "version_conflict_engine_exception"),
        ("delete", "gone", 404, "not_found", None),   # not found is a result, not an error
        ("delete", "keep", 200, "deleted", None),
    ]
    assert r["errors"] is True
    assert es.count(index=index)["count"] == 1  # refresh=wait_for made the deletes visible


def test_bulk_refuses_malformed_requests_whole(es, index):
    with pytest.raises(elasticsearch.BadRequestError):
        es.bulk(operations=[{"upsert": {"_index": index, "_id": "a"}}, {"n": 1}])
    assert not es.indices.exists(index=index)


def test_bulk_helper_as_the_engine_uses_it(es, index):
    ok, errors = helpers.bulk(es, [{"_index": index, "_id": str(i), "_source": {"i": i}} for i in range(3)])
    assert (ok, errors) == (3, [])
    es.indices.refresh(index=index)
    assert es.count(index=index)["count"] == 3


def test_mget_real_time_with_source_filter(es, memories):
    es.index(index=memories, id="late", document={"vector": [1, 1, 0], "metadata": {"data": "late"}})
    r = es.mget(index=memories, ids=["m1", "late", "absent"], source_includes=["metadata"])
    docs = r["docs"]
    assert [d["found"] for d in docs] == [True, True, False]
    assert set(docs[0]["_source"]) == {"metadata"}  # no vector
    assert isinstance(docs[0]["_seq_no"], int) and isinstance(docs[0]["_primary_term"], int)
    assert docs[1]["_source"] == {"metadata": {"data": "late"}}  # not refreshed, still read


# --- queries ----------------------------------------------------------------------------------------

def _ids(es, index, query, **body):
    hits = es.search(index=index, body={"query": query, "size": 100, **body})["hits"]["hits"]
    return sorted(h["_id"] for h in hits)


def term_pair(field, value):
    return {"bool": {"should": [{"term": {field: value}}, {"term": {field + ".keyword": value}}],
                     "minimum_should_match": 1}}


@pytest.mark.parametrize("query, expected", [
    ({"match_all": {}}, ["m1", "m2", "m3", "m4", "m5"]),
    ({"term": {"metadata.user_id": "u1"}}, ["m1", "m2", "m4"]),
    ({"term": {"metadata.user_id": "U1"}}, []),                       # keyword: exact
    ({"term": {"metadata.data": "Alice likes green tea"}}, []),       # text: terms are tokens
    ({"term": {"metadata.data": "alice"}}, ["m1"]),
    (term_pair("metadata.data", "Bob prefers coffee"), ["m2"]),       # via .keyword
    (term_pair("metadata.user_id", "u2"), ["m3"]),                    # keyword field, no sub-field
    ({"terms": {"metadata.tags": ["pref", "nope"]}}, ["m1"]),
    ({"terms": {"metadata.tags.keyword": []}}, []),
    ({"bool": {"should": [{"terms": {"metadata.tags": ["drink"]}},
                          {"terms": {"metadata.tags.keyword": ["drink"]}}],
               "minimum_should_match": 1}}, ["m1", "m2"]),
    ({"range": {"metadata.created_at": {"gte": "2024-05-01T10:00:00Z"}}}, ["m1", "m2"]),
    ({"range": {"metadata.created_at": {"lte": "2024-05-01"}}}, ["m1", "m3"]),  # whole day
    ({"range": {"metadata.created_at": {"gt": "2024-04-01T00:00:00Z", "lt": "2024-05-02T10:00:00Z"}}},
     ["m1"]),
    ({"range": {"metadata.score": {"gte": 7}}}, ["m4"]),
    ({"exists": {"field": "metadata.updated_at"}}, ["m1", "m3"]),
    ({"exists": {"field": "metadata.nowhere"}}, []),
    ({"ids": {"values": ["m2", "m5", "zz"]}}, ["m2", "m5"]),
    ({"wildcard": {"metadata.data": {"value": "*tea*", "case_insensitive": True}}}, ["m1", "m4"]),
    ({"wildcard": {"metadata.data": "*Tea*"}}, []),                     # tokens are lower case
    ({"wildcard": {"metadata.data": "*green tea*"}}, []),              # one token at a time
    ({"wildcard": {"metadata.data.keyword": "*green tea*"}}, ["m1"]),
    ({"wildcard": {"metadata.role": {"value": "ASSIST*", "case_insensitive": True}}}, ["m2"]),
    ({"match": {"metadata.data": "TEA chess"}}, ["m1", "m3", "m4"]),
    ({"bool": {"must": [{"term": {"metadata.user_id": "u1"}}],
               "must_not": {"term": {"metadata.role": "assistant"}}}}, ["m1", "m4"]),
    ({"bool": {"should": [{"term": {"metadata.role": "user"}}, {"term": {"metadata.source": "s1"}}],
               "minimum_should_match": 2}}, ["m1"]),
    ({"bool": {"filter": [{"term": {"metadata.user_id": "u1"}}],
               "should": [{"term": {"metadata.role": "nobody"}}]}}, ["m1", "m2", "m4"]),
    ({"bool": {"must_not": [{"bool": {"must": [term_pair("metadata.user_id", "u1")]}}]}},
     ["m3", "m5"]),
])
def test_query_dsl(es, memories, query, expected):
    assert _ids(es, memories, query) == expected


@pytest.mark.parametrize("query, error_type", [
    ({"no_such_query": {}}, "parsing_exception"),
    ({"bool": {"must": {"term": {"metadata.user_id": None}}}}, "x_content_parse_exception"),
    ({"terms": {"metadata.user_id": "u1"}}, "parsing_exception"),     # terms needs a list
])
def test_malformed_queries_fail_with_400(es, memories, query, error_type):
    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.search(index=memories, body={"query": query})
    assert api_error(exc) == (400, error_type)


def test_shard_failures_answer_200_with_partial_results_unless_refused(es, memories):
    """A value a shard cannot read fails that shard only: the answer is 200 with fewer rows and
    `_shards.failed` > 0. Only allow_partial_search_results=false turns it into an error."""
    query = {"range": {"metadata.created_at": {"gte": "not a date"}}}
    r = es.search(index=memories, body={"query": query})
    assert r.meta.status == 200 and r["_shards"]["failed"] > 0
    assert r["_shards"]["failures"][0]["reason"]["type"] == "parse_exception"
    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.search(index=memories, body={"query": query}, allow_partial_search_results=False)
    assert api_error(exc) == (400, "search_phase_execution_exception")
    assert exc.value.body["error"]["root_cause"][0]["type"] == "parse_exception"


def test_search_on_missing_index(es):
    with pytest.raises(elasticsearch.NotFoundError) as exc:
        es.search(index=unique_name("absent"), body={"query": {"match_all": {}}})
    assert api_error(exc) == (404, "index_not_found_exception")


def test_count(es, memories):
    assert es.count(index=memories)["count"] == 5
    assert es.count(index=memories, body={"query": {"term": {"metadata.role": "user"}}})["count"] == 3


# --- sorting and paging ---------------------------------------------------------------------------

NEWEST_FIRST = [{"metadata.updated_at": {"order": "desc", "missing": "_last"}},
                {"metadata.created_at": {"order": "desc", "missing": "_last"}}]


def test_sort_with_missing_values(es, memories):
    r = es.search(index=memories, body={"query": {"match_all": {}}, "sort": NEWEST_FIRST})
    hits = r["hits"]["hits"]
    # updated desc (m3, m1), then no updated_at: created desc (m2), then neither (m4, m5).
    assert [h["_id"] for h in hits][:3] == ["m3", "m1", "m2"]
    assert sorted(h["_id"] for h in hits[3:]) == ["m4", "m5"]
    assert hits[0]["sort"] == [1714867200000, 1711929600000]  # dates sort as epoch millis
    assert hits[0]["_score"] is None and r["hits"]["max_score"] is None  # no track_scores

    r = es.search(index=memories, body={"sort": [{"metadata.source": {"order": "asc", "missing": "_first"}}],
                                        "size": 5})
    assert [h["sort"][0] for h in r["hits"]["hits"]] == [None, None, "s1", "s1", "s2"]


def test_sort_field_rules(es, memories):
    with pytest.raises(elasticsearch.BadRequestError):  # unmapped, no unmapped_type
        es.search(index=memories, body={"sort": [{"nowhere": {"order": "asc"}}]})
    r = es.search(index=memories, body={"sort": [{"nowhere": {"order": "asc", "unmapped_type": "date"}}]})
    assert len(r["hits"]["hits"]) == 5
    with pytest.raises(elasticsearch.BadRequestError):  # text fields have no field data
        es.search(index=memories, body={"sort": [{"metadata.data": "asc"}]})
    # _id has no field data on an 8.x node (indices.id_field_data.enabled is off by default).
    with pytest.raises(elasticsearch.BadRequestError) as exc:
        es.search(index=memories, body={"sort": [{"_id": "asc"}]})
    assert "id_field_data" in str(exc.value.body)
    # _shard_doc sorts outside a point in time too (by shard, then document).
    r = es.search(index=memories, body={"sort": [{"_shard_doc": "desc"}]})
    assert len(r["hits"]["hits"]) == 5 and all(isinstance(h["sort"][0], int) for h in r["hits"]["hits"])


def test_from_size_and_search_after(es, memories):
    sort = [{"metadata.user_id": "asc"}, {"metadata.created_at": {"order": "desc", "missing": "_last"}}]
    full = [h["_id"] for h in es.search(index=memories, body={"sort": sort})["hits"]["hits"]]
    assert full == ["m2", "m1", "m4", "m3", "m5"]
    page = es.search(index=memories, body={"sort": sort, "from": 2, "size": 2})["hits"]["hits"]
    assert [h["_id"] for h in page] == ["m4", "m3"]
    after = es.search(index=memories, body={"sort": sort, "size": 2,
                                            "search_after": page[0]["sort"]})["hits"]["hits"]
    assert [h["_id"] for h in after] == ["m3", "m5"]


# --- kNN ----------------------------------------------------------------------------------------

def test_filtered_knn_returns_only_matching_documents_in_score_order(es, memories):
    r = es.search(index=memories, body={"knn": {
        "field": "vector", "query_vector": [1.0, 0.0, 0.0], "k": 5, "num_candidates": 10,
        "filter": {"bool": {"must": [term_pair("metadata.user_id", "u1")]}}}})
    hits = [(h["_id"], h["_score"]) for h in r["hits"]["hits"]]
    # Cosine similarity is reported as (1 + cos) / 2, approximately: a dense_vector mapped without
    # index_options is int8_hnsw on 8.19, whose quantised vectors give 0.9004712 for 0.9.
    assert [i for i, _ in hits] == ["m1", "m2", "m4"]
    assert [score for _, score in hits] == pytest.approx([1.0, 0.9, 0.8], abs=0.005)
    assert r["hits"]["total"] == {"value": 3, "relation": "eq"}


def test_knn_k_limits_and_sort_with_tracked_scores(es, memories):
    knn = {"field": "vector", "query_vector": [1.0, 0.0, 0.0], "k": 2, "num_candidates": 4}
    assert [h["_id"] for h in es.search(index=memories, body={"knn": knn})["hits"]["hits"]] == ["m1", "m2"]
    r = es.search(index=memories, body={"knn": knn, "sort": NEWEST_FIRST, "track_scores": True})
    hits = r["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["m1", "m2"]
    assert [h["_score"] for h in hits] == pytest.approx([1.0, 0.9], abs=0.005)  # int8_hnsw


@pytest.mark.parametrize("knn", [
    {"field": "vector", "query_vector": [1.0, 0.0, 0.0], "k": 0, "num_candidates": 0},
    {"field": "vector", "query_vector": [1.0, 0.0, 0.0], "k": 5, "num_candidates": 2},
    {"field": "vector", "query_vector": [1.0, 0.0], "k": 1, "num_candidates": 1},
    {"field": "metadata.user_id", "query_vector": [1.0, 0.0, 0.0], "k": 1, "num_candidates": 1},
])
def test_invalid_knn_requests(es, memories, knn):
    with pytest.raises(elasticsearch.BadRequestError):
        es.search(index=memories, body={"knn": knn})


# --- point in time ------------------------------------------------------------------------------------

SCAN_SORT = [{"metadata.role": {"order": "asc", "missing": "_last"}},
             {"metadata.source": {"order": "asc", "missing": "_last"}},
             {"metadata.target": {"order": "asc", "missing": "_last"}},
             {"metadata.updated_at": {"order": "desc", "missing": "_last"}},
             {"metadata.created_at": {"order": "desc", "missing": "_last"}},
             {"_shard_doc": "desc"}]


def test_point_in_time_scan_is_a_stable_snapshot(es, memories):
    pit = es.open_point_in_time(index=memories, keep_alive="1h")["id"]
    # Changes after the point in time is opened are not seen by its pages.
    es.delete(index=memories, id="m2", refresh="wait_for")
    es.index(index=memories, id="m6", document={"vector": [1, 1, 1], "metadata": {"role": "user"}},
             refresh="wait_for")
    seen, after = [], None
    for _ in range(10):  # bounded: a cursor that does not advance must fail, not hang
        body = {"query": {"match_all": {}}, "sort": SCAN_SORT, "size": 2,
                "pit": {"id": pit, "keep_alive": "1h"}, "_source": {"includes": ["metadata"]}}
        if after:
            body["search_after"] = after
        r = es.search(body=body)
        assert r["pit_id"]
        hits = r["hits"]["hits"]
        if not hits:
            break
        assert all(set(h["_source"]) == {"metadata"} for h in hits)
        seen += [h["_id"] for h in hits]
        after = hits[-1]["sort"]
    # Partitions in order (assistant before user before no role), newest first inside one.
    assert seen == ["m2", "m1", "m3", "m4", "m5"]

    # One search context per shard is freed.
    shards = MEMORY_BODY["settings"]["index"]["number_of_shards"]
    assert es.close_point_in_time(id=pit) == {"succeeded": True, "num_freed": shards}
    with pytest.raises(elasticsearch.NotFoundError):
        es.close_point_in_time(id=pit)
    with pytest.raises(elasticsearch.NotFoundError):
        es.search(body={"query": {"match_all": {}}, "pit": {"id": pit, "keep_alive": "1m"}})


def test_point_in_time_search_names_no_index(es, memories):
    pit = es.open_point_in_time(index=memories, keep_alive="1m")["id"]
    try:
        with pytest.raises(elasticsearch.BadRequestError):
            es.search(index=memories, body={"pit": {"id": pit}})
    finally:
        es.close_point_in_time(id=pit)


# --- composite aggregation -------------------------------------------------------------------------

def test_composite_aggregation_pages_with_after_key(es, memories):
    def page(after=None):
        comp = {"size": 2, "sources": [
            {"role": {"terms": {"field": "metadata.role", "missing_bucket": True}}},
            {"source": {"terms": {"field": "metadata.source", "missing_bucket": True}}}]}
        if after:
            comp["after"] = after
        r = es.search(index=memories, body={"size": 0, "query": {"match_all": {}},
                                            "aggs": {"partition_counts": {"composite": comp}},
                                            "_source": False})
        assert r["hits"]["hits"] == []
        return r["aggregations"]["partition_counts"]

    buckets, after = [], None
    for _ in range(10):  # bounded, as above
        agg = page(after)
        if not agg["buckets"]:
            assert "after_key" not in agg
            break
        assert agg["after_key"] == agg["buckets"][-1]["key"]
        buckets += [(b["key"]["role"], b["key"]["source"], b["doc_count"]) for b in agg["buckets"]]
        after = agg["after_key"]
    # Missing values form the null bucket, which sorts first in ascending order.
    assert buckets == [(None, None, 1), ("assistant", "s1", 1), ("user", None, 1), ("user", "s1", 1),
                       ("user", "s2", 1)]


def test_composite_on_text_field_is_refused(es, memories):
    with pytest.raises(elasticsearch.BadRequestError):
        es.search(index=memories, body={"size": 0, "aggs": {"p": {"composite": {"sources": [
            {"d": {"terms": {"field": "metadata.data"}}}]}}}})


# --- the asynchronous client -------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_async_client_round_trip(es_url):
    # aiohttp is not a dependency here; the client's httpx transport serves for async.
    client = AsyncElasticsearch(es_url, node_class="httpxasync")
    name = unique_name("async")
    try:
        await client.indices.create(index=name, body=MEMORY_BODY)
        await client.index(index=name, id="a", document={"vector": [1, 0, 0], "metadata": {"user_id": "u"}},
                           refresh="wait_for")
        r = await client.search(index=name, body={"knn": {"field": "vector", "query_vector": [1, 0, 0],
                                                          "k": 1, "num_candidates": 2}})
        assert [h["_id"] for h in r["hits"]["hits"]] == ["a"]
        with pytest.raises(elasticsearch.ConflictError):
            await client.index(index=name, id="a", document={}, op_type="create")
    finally:
        await client.options(ignore_status=404).indices.delete(index=name)
        await client.close()


# --- the memory engine's own store ------------------------------------------------------------------

def test_engine_store_runs_unchanged(es_url, es):
    from mem0.vector_stores.elasticsearch import ElasticsearchDB

    host, port = es_url.rsplit(":", 1)
    name = unique_name("engine")
    store = ElasticsearchDB(collection_name=name, host=host, port=int(port), embedding_model_dims=DIMS,
                            user="unused", password="unused", verify_certs=False)
    try:
        store.insert([[1, 0, 0], [0, 1, 0]], payloads=[{"user_id": "u1", "data": "a"},
                                                        {"user_id": "u2", "data": "b"}], ids=["x", "y"])
        es.indices.refresh(index=name)
        hits = store.search("q", [1, 0, 0], top_k=2, filters={"user_id": "u1"})
        assert [(h.id, h.payload["data"]) for h in hits] == [("x", "a")]
        store.update("x", payload={"user_id": "u1", "data": "a2"})
        assert store.get("x").payload["data"] == "a2"
        es.indices.refresh(index=name)
        assert sorted(h.id for h in store.list(filters={"user_id": "u1"})[0]) == ["x"]
        store.delete("y")
        assert store.get("y") is None
        assert name in store.list_cols()
    finally:
        store.delete_col()
