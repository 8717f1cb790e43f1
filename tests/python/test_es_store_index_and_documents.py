"""Elasticsearch store on the test node: the memory index, its repair, and document operations."""

from __future__ import annotations

import logging

import pytest
from es_store_support import STORE_MODULE, Recorder, live_config, store_module


@pytest.fixture
def make_store(es_url):
    es = store_module()
    made = []

    def make(**extra):
        store = es.ElasticsearchDB(**live_config(**extra))
        made.append((store.collection_name, store.client))
        return store

    yield make
    for name, client in dict(made).items():
        client.options(ignore_status=404).indices.delete(index=name)


def metadata_props(store):
    body = store.client.indices.get_mapping(index=store.collection_name).body
    return body[store.collection_name]["mappings"]["properties"]["metadata"]["properties"]


def test_created_index_has_the_memory_layout(make_store):
    store = make_store(embedding_model_dims=4,
                       vorn_index_settings={"settings": {"index": {"number_of_shards": 1}},
                                            "mappings": {"properties": {
                                                "vector": {"dims": 99},
                                                "metadata": {"properties": {
                                                    "topic": {"type": "keyword"}}}}}})
    info = store.col_info(store.collection_name).body[store.collection_name]
    settings = info["settings"]["index"]
    assert (settings["number_of_shards"], settings["number_of_replicas"],
            settings["refresh_interval"]) == ("1", "1", "1s")
    props = info["mappings"]["properties"]
    assert props["vector"]["dims"] == 4 and props["vector"]["similarity"] == "cosine"
    meta = props["metadata"]["properties"]
    assert meta["topic"] == {"type": "keyword"}
    for key in ("user_id", "agent_id", "run_id", "actor_id", "role", "source", "target", "hash"):
        assert meta[key]["type"] == "keyword"
    sent = store._merged_primary_index_body()["mappings"]["properties"]["metadata"]["properties"]
    for key in ("created_at", "updated_at", "retrieved_at"):
        assert sent[key] == {"type": "date", "format": "strict_date_optional_time||epoch_millis"}
        # That format is the node's default, which its mapping answers leave out.
        assert meta[key] == {"type": "date"}
    assert meta["data"]["fields"]["keyword"]["type"] == "keyword"
    # Bodies are rebuilt from the defaults for every store.
    other = make_store()
    assert "topic" not in other._merged_primary_index_body()["mappings"]["properties"][
        "metadata"]["properties"]


DEFAULT_INDEX_SORT = {"field": ["metadata.updated_at", "metadata.created_at"],
                      "order": ["desc", "desc"], "missing": ["_last", "_last"]}


@pytest.mark.parametrize("extra, index_sort", [
    # The default order: segments kept in it, so a page turns the rows past it away at once.
    ({}, DEFAULT_INDEX_SORT),
    # An order of the caller's own: the index is not sorted for it.
    ({"vorn_list_sort": [{"metadata.created_at": {"order": "asc"}}]}, None),
    ({"vorn_list_sort": []}, None),
    # Index settings that name a sort keep theirs, in either spelling.
    ({"vorn_index_settings": {"settings": {"index": {"sort.field": "metadata.created_at",
                                                     "sort.order": "asc"}}}},
     {"field": "metadata.created_at", "order": "asc"}),
    ({"vorn_index_settings": {"settings": {"index": {"sort": {"field": "metadata.role"}}}}},
     {"field": "metadata.role"}),
    ({"vorn_index_settings": {"settings": {"sort.field": "metadata.role"}}},
     {"field": "metadata.role"}),
])
def test_created_index_is_kept_in_the_listing_order(make_store, extra, index_sort):
    store = make_store(embedding_model_dims=3, **extra)
    info = store.col_info(store.collection_name).body[store.collection_name]
    got = info["settings"]["index"].get("sort")
    if index_sort is None:
        assert got is None
    else:
        assert {k: got[k] for k in index_sort} == index_sort
    # Rows list and search alike on a sorted index, one without "updated_at" last.
    store.insert([[1.0, 0, 0], [0.9, 0.1, 0], [0.0, 1.0, 0]],
                 [{"data": "a", "user_id": "u", "created_at": "2024-01-01T00:00:00Z",
                   "updated_at": "2024-03-01T00:00:00Z"},
                  {"data": "b", "user_id": "u", "created_at": "2024-02-01T00:00:00Z"},
                  {"data": "c", "user_id": "u", "created_at": "2024-01-15T00:00:00Z",
                   "updated_at": "2024-01-15T00:00:00Z"}],
                 ["a", "b", "c"])
    store.client.indices.refresh(index=store.collection_name)
    listed = [r.id for r in store.list(filters={"user_id": "u"}, top_k=10)[0]]
    assert sorted(listed) == ["a", "b", "c"]
    if index_sort == DEFAULT_INDEX_SORT:
        assert listed == ["a", "c", "b"]
    found = store.search("q", [1.0, 0, 0], top_k=3, filters={"user_id": "u"})
    assert {r.id for r in found} == {"a", "b", "c"}


@pytest.mark.parametrize("existing, added", [
    ({"created_at": {"type": "date"}, "updated_at": {"type": "date"}}, {"retrieved_at"}),
    ({}, {"created_at", "updated_at", "retrieved_at"}),
    ({"created_at": {"type": "text"}, "updated_at": {"type": "date"},
      "retrieved_at": {"type": "date"}}, set()),
])
def test_existing_index_gets_missing_date_fields(make_store, existing, added):
    first = make_store(auto_create_index=False)
    name = first.collection_name
    props = {"metadata": {"properties": existing}} if existing else {"text": {"type": "text"}}
    first.client.indices.create(index=name, body={"mappings": {"properties": props}})
    before = metadata_props(first) if existing else {}

    store = make_store(collection_name=name, auto_create_index=False)
    store.client = Recorder(store.client)
    store.create_index()
    puts = [kw["body"] for n, kw in store.client.calls if n == "indices.put_mapping"]
    if added:
        assert len(puts) == 1
        assert set(puts[0]["properties"]["metadata"]["properties"]) == added
    else:
        assert puts == []
    after = metadata_props(first)
    for key, mapping in before.items():
        assert after[key]["type"] == mapping["type"]


def test_date_repair_failure_is_logged_not_raised(make_store, caplog):
    from elastic_transport import ConnectionError as TransportConnectionError

    store = make_store()

    class Failing:
        def __init__(self, indices):
            self._indices = indices

        def exists(self, **kw):
            return self._indices.exists(**kw)

        def get_mapping(self, **kw):
            raise TransportConnectionError("down")

    class Client:
        indices = Failing(store.client.indices)
        cluster = store.client.cluster

    store.client = Client()
    with caplog.at_level(logging.WARNING, logger=STORE_MODULE):
        store.create_index()
    assert "mem0_sdk_elasticsearch_date_mapping_update_failed error_type=ConnectionError" in \
        caplog.text


def test_alias_mapping_uses_the_first_entry():
    es = store_module()
    mapping = {"real-index": {"mappings": {"properties": {"metadata": {"properties": {
        "created_at": {"type": "date"}}}}}}}
    assert es._metadata_mapping_properties(mapping, "alias") == {"created_at": {"type": "date"}}
    assert es._metadata_mapping_properties({}, "alias") == {}
    assert es._metadata_mapping_properties({"alias": {"mappings": []}}, "alias") == {}


def test_an_index_the_node_answered_before_its_shard_ran_is_used_once_it_runs(make_store,
                                                                               monkeypatch):
    """A busy node answers the memory index's creation once its own wait for the shards runs
    out: the store's first writes and reads wait for them instead of failing on them."""
    from services_fixtures import indices_created_as_on_a_busy_node

    timers = indices_created_as_on_a_busy_node(monkeypatch)
    try:
        store = make_store(embedding_model_dims=3)
        assert store.search("x", [1.0, 0.0, 0.0], top_k=1, filters={"user_id": "u1"}) == []
        store.insert([[1.0, 0.0, 0.0]], [{"data": "x", "user_id": "u1"}], ["m1"])
        assert store.get("m1").payload["data"] == "x"
        assert [h.id for h in store.search("x", [1.0, 0.0, 0.0], top_k=1,
                                           filters={"user_id": "u1"})] == ["m1"]
        assert len(timers) == 1
    finally:
        for timer in timers:
            timer.join()


def test_collections(make_store):
    from elasticsearch import NotFoundError

    store = make_store()
    raw = store.client
    secondary = store.collection_name + "-secondary"
    try:
        store.create_col(secondary, 3, "dot_product")
        mapping = store.client.indices.get_mapping(index=secondary).body[secondary]["mappings"]
        assert mapping["properties"]["vector"]["similarity"] == "dot_product"
        assert mapping["properties"]["vector"]["dims"] == 3
        recorder = Recorder(store.client)
        store.client = recorder
        store.create_col(secondary, 3)
        # An existing collection is not created again; one look says its primaries run.
        assert [n for n, _ in recorder.calls] == ["indices.exists", "cluster.health"]
        assert {store.collection_name, secondary} <= set(store.list_cols())
    finally:
        store.client = raw
        raw.options(ignore_status=404).indices.delete(index=secondary)

    store.insert([[1.0, 0.0, 0.0]], [{"data": "x"}], ["m1"])
    store.reset()
    assert store.list()[0] == []
    store.delete_col()
    assert store.collection_name not in store.list_cols()
    with pytest.raises(NotFoundError):
        store.reset()
    assert not store.client.indices.exists(index=store.collection_name)


def test_insert_get_and_delete(make_store, caplog):
    from elasticsearch import NotFoundError

    store = make_store()
    payloads = [{"data": "a", "user_id": "u"}, {"data": "b", "user_id": "u"}]
    rows = store.insert([[1.0, 0, 0], [0, 1.0, 0]], payloads, ["m1", "m2"])
    assert [(r.id, r.score) for r in rows] == [("m1", 1.0), ("m2", 1.0)]
    assert rows[0].payload is payloads[0]
    # Searchable at once: insert refreshes.
    assert {r.id for r in store.list()[0]} == {"m1", "m2"}
    assert store.get("m2").payload == {"data": "b", "user_id": "u"}

    # Without ids (or with none), positions name the documents; a repeat replaces them.
    for ids in (None, []):
        rows = store.insert([[1.0, 0, 0], [0, 0, 1.0]], ids=ids)
        assert [(r.id, r.payload) for r in rows] == [("0", {}), ("1", {})]
    assert sorted(r.id for r in store.list()[0]) == ["0", "1", "m1", "m2"]
    assert store.insert([]) == []

    with caplog.at_level(logging.WARNING, logger=STORE_MODULE):
        assert store.get("missing") is None
    assert ("mem0_sdk_elasticsearch_document_read_failed document_id=missing "
            "error_type=NotFoundError") in caplog.text

    store.client.index(index=store.collection_name, id="bare", document={"vector": [1, 1, 1]},
                       refresh=True)
    assert store.get("bare").payload == {}

    store.delete("m1")
    assert store.get("m1") is None
    with pytest.raises(NotFoundError):
        store.delete("m1")


def test_insert_refuses_mismatched_lists(make_store):
    store = make_store()
    store.client = Recorder(store.client)
    with pytest.raises(ValueError):
        store.insert([[1.0, 0, 0], [0, 1.0, 0]], ids=["a", "b", "c"])
    with pytest.raises(IndexError):
        store.insert([[1.0, 0, 0], [0, 1.0, 0]], payloads=[{}], ids=["a", "b"])
    assert store.client.calls == []


STORED = "2024-05-01T10:00:00.000Z"


@pytest.mark.parametrize("payload, want", [
    ({"data": "new"}, STORED),
    ({"data": "new", "retrieved_at": None}, STORED),
    ({"data": "new", "retrieved_at": "2024-05-02T10:00:00.000Z"}, "2024-05-02T10:00:00.000Z"),
    ({"data": "new", "retrieved_at": "2024-04-30T10:00:00.000Z"}, STORED),
    ({"data": "new", "retrieved_at": "2024-05-01T12:00:00+02:00"}, "2024-05-01T12:00:00+02:00"),
    ({"data": "new", "retrieved_at": "not a time"}, STORED),
    ({"data": "new", "retrieved_at": "2024-05-02T10:00:00"}, STORED),
])
def test_update_keeps_the_later_retrieval_time(make_store, payload, want):
    store = make_store()
    store.insert([[1.0, 0, 0]], [{"data": "old", "hash": "h", "retrieved_at": STORED}], ["m"])
    store.update("m", payload=payload)
    got = store.get("m").payload
    assert got == {**{k: v for k, v in payload.items() if v is not None}, "retrieved_at": want}


def test_update_parts(make_store):
    from elasticsearch import NotFoundError

    # An old index whose retrieval time is not date-mapped can hold a value that is no time.
    store = make_store(auto_create_index=False)
    # (The vector is mapped as the engine's index maps it: left to dynamic mapping, [1.0, 0, 0]
    # would map the field as float from its first value and then refuse the 0 as a long.)
    store.client.indices.create(index=store.collection_name, body={"mappings": {"properties": {
        "vector": {"type": "dense_vector", "dims": 3, "similarity": "cosine"},
        "metadata": {"properties": {"retrieved_at": {"type": "keyword"}}}}}})
    store.insert([[1.0, 0, 0]], [{"data": "old", "retrieved_at": "garbage"}], ["m"])
    store.update("m", payload={"data": "new", "retrieved_at": STORED})
    assert store.get("m").payload == {"data": "new", "retrieved_at": "garbage"}

    store.update("m", vector=[0, 0, 1.0])
    doc = store.client.get(index=store.collection_name, id="m")["_source"]
    assert doc == {"vector": [0, 0, 1.0], "metadata": {"data": "new", "retrieved_at": "garbage"}}

    store.update("m", payload={})
    assert store.get("m").payload == {"retrieved_at": "garbage"}

    with pytest.raises(NotFoundError):
        store.update("absent", payload={"data": "x"})
    assert store.get("absent") is None


def test_engine_factory_builds_and_resets_the_store(es_url, monkeypatch):
    from mem0.utils.factory import VectorStoreFactory

    monkeypatch.setitem(VectorStoreFactory.provider_to_class, "elasticsearch",
                        f"{STORE_MODULE}.ElasticsearchDB")
    config = live_config(vorn_list_sort=[{"metadata.created_at": {"order": "asc"}}])
    store = VectorStoreFactory.create("elasticsearch", config)
    try:
        assert "vorn_list_sort" in config
        assert store._memories_sort is config["vorn_list_sort"]
        store.insert([[1.0, 0, 0]], [{"data": "x", "created_at": "2024-01-01T00:00:00Z"}], ["m"])
        assert VectorStoreFactory.reset(store) is store
        assert store.list()[0] == []
        assert store.client.indices.exists(index=store.collection_name)
        # Made again as the library's own: its writes land.
        store.insert([[0, 1.0, 0]], [{"data": "y", "created_at": "2024-01-02T00:00:00Z"}], ["n"])
        assert [r.id for r in store.list()[0]] == ["n"]
    finally:
        store.client.options(ignore_status=404).indices.delete(index=store.collection_name)
