"""Elasticsearch store: module surface, construction, configuration overrides and helpers."""

from __future__ import annotations

import copy

import pytest
from es_store_support import STORE_MODULE, offline_config, store_module


@pytest.fixture
def es():
    return store_module()


def test_engine_loads_the_store_by_its_class_path(es):
    from mem0.utils.factory import load_class
    from mem0.vector_stores.base import VectorStoreBase

    cls = load_class(f"{STORE_MODULE}.ElasticsearchDB")
    assert cls is es.ElasticsearchDB
    assert issubclass(cls, VectorStoreBase)
    store = cls(**offline_config())
    assert isinstance(store, VectorStoreBase)
    assert es.logger.name == STORE_MODULE


def test_config_module_constants():
    from vorn_memory.clients.mem0.sdk import mem0_sdk_elasticsearch_config as cfg

    assert cfg.KEYWORDS_METADATA_KEY == "keywords"
    assert cfg.METADATA_DATA_FIELD == "metadata.data"
    assert cfg.DEFAULT_WRITE_REFRESH_POLICY == "wait_for"
    assert cfg.DEFAULT_BULK_DELETE_BATCH_SIZE == 500
    assert cfg.DEFAULT_KNN_SEARCH_DEFAULTS == {"num_candidates_multiplier": 2, "track_scores": True}
    assert cfg.DEFAULT_MEMORIES_SORT == [
        {"metadata.updated_at": {"order": "desc", "missing": "_last"}},
        {"metadata.created_at": {"order": "desc", "missing": "_last"}}]
    assert cfg.VORN_ES_KWARGS_KEYS == ("vorn_index_settings", "vorn_secondary_index_settings",
                                       "vorn_knn_search_defaults", "vorn_list_sort")
    assert list(cfg.DEFAULT_METADATA_MAPPING_PROPERTIES) == [
        "user_id", "agent_id", "run_id", "actor_id", "role", "source", "target", "hash",
        "created_at", "updated_at", "retrieved_at"]


def test_defaults_without_extension_keys(es):
    cfg = offline_config()
    before = copy.deepcopy(cfg)
    store = es.ElasticsearchDB(**cfg)
    assert store._vorn_index_settings == {} and store._vorn_secondary_index_settings == {}
    assert store._knn_search_defaults == {"num_candidates_multiplier": 2, "track_scores": True}
    assert store._memories_sort == [
        {"metadata.updated_at": {"order": "desc", "missing": "_last"}},
        {"metadata.created_at": {"order": "desc", "missing": "_last"}}]
    assert store.collection_name == "offline" and store.embedding_model_dims == 3
    assert store.custom_search_query is None
    assert cfg == before


@pytest.mark.parametrize("extra, knn, sort", [
    ({"vorn_knn_search_defaults": {"num_candidates_multiplier": 4}},
     {"num_candidates_multiplier": 4, "track_scores": True}, "default"),
    ({"vorn_knn_search_defaults": {"track_scores": False, "sort": [{"x": "asc"}]}},
     {"num_candidates_multiplier": 2, "track_scores": False, "sort": [{"x": "asc"}]}, "default"),
    ({"vorn_list_sort": []}, None, []),
    ({"vorn_list_sort": ({"x": "asc"},)}, None, "default"),
    ({"vorn_list_sort": {"x": "asc"}}, None, "default"),
    ({k: None for k in ("vorn_index_settings", "vorn_secondary_index_settings",
                        "vorn_knn_search_defaults", "vorn_list_sort")}, None, "default"),
])
def test_extension_keys(es, extra, knn, sort):
    cfg = offline_config(**extra)
    store = es.ElasticsearchDB(**cfg)
    # The extension keys never reach the engine's validation, and the caller keeps them.
    assert set(extra) <= set(cfg)
    assert store._knn_search_defaults == (knn or {"num_candidates_multiplier": 2,
                                                  "track_scores": True})
    if sort == "default":
        assert [next(iter(c)) for c in store._memories_sort] == ["metadata.updated_at",
                                                                 "metadata.created_at"]
    else:
        assert store._memories_sort is extra["vorn_list_sort"]


def test_construction_failures(es):
    from pydantic import ValidationError

    with pytest.raises(AttributeError):
        es.ElasticsearchDB(**offline_config(vorn_knn_search_defaults=[1]))
    with pytest.raises(ValidationError):
        es.ElasticsearchDB(**offline_config(unknown_field=1))
    # A settings override that is not a mapping fails when the index body is merged.
    store = es.ElasticsearchDB(**offline_config(vorn_index_settings=[1]))
    with pytest.raises(AttributeError):
        store._merged_primary_index_body()


@pytest.fixture
def client_calls(es, monkeypatch):
    import elasticsearch

    calls = []

    class FakeElasticsearch:
        def __init__(self, **kwargs):
            calls.append(kwargs)

    monkeypatch.setattr(elasticsearch, "Elasticsearch", FakeElasticsearch)
    return calls


@pytest.mark.parametrize("extra, want", [
    ({"port": 9200}, {"hosts": ["http://h:9200"], "basic_auth": ("u", "p"), "verify_certs": True,
                      "headers": {}}),
    # An API key reaches the host form too; an empty password is no credential.
    ({"password": "", "api_key": "k"}, {"hosts": ["http://h:9"], "basic_auth": None,
                                        "api_key": "k", "verify_certs": True, "headers": {}}),
    ({"ca_certs": "/etc/ca.pem"}, {"hosts": ["http://h:9"], "basic_auth": ("u", "p"),
                                   "ca_certs": "/etc/ca.pem", "verify_certs": True,
                                   "headers": {}}),
    # One scheme rule for every client of the store: a bare host takes it from use_ssl.
    ({"host": "h", "use_ssl": True}, {"hosts": ["https://h:9"], "basic_auth": ("u", "p"),
                                      "verify_certs": True, "headers": {}}),
    ({"cloud_id": "", "headers": {"X": "1"}, "verify_certs": False},
     {"hosts": ["http://h:9"], "basic_auth": ("u", "p"), "verify_certs": False,
      "headers": {"X": "1"}}),
    ({"cloud_id": "c:1"}, {"cloud_id": "c:1", "api_key": None, "basic_auth": ("u", "p"),
                           "verify_certs": True, "headers": {}}),
    # A host that names its own port keeps it; the port is appended only to a bare host.
    ({"host": "http://h:9200", "port": 9200},
     {"hosts": ["http://h:9200"], "basic_auth": ("u", "p"), "verify_certs": True, "headers": {}}),
    ({"host": "https://[::1]:9243/es", "port": 9200},
     {"hosts": ["https://[::1]:9243/es"], "basic_auth": ("u", "p"), "verify_certs": True,
      "headers": {}}),
    ({"host": "https://[::1]", "port": 9243},
     {"hosts": ["https://[::1]:9243"], "basic_auth": ("u", "p"), "verify_certs": True,
      "headers": {}}),
])
def test_client_forms(es, client_calls, extra, want):
    es.ElasticsearchDB(**{**offline_config(host="http://h"), **extra})
    assert client_calls == [want]


def test_what_the_engine_hands_over_keeps_the_sections_connection_rule(es, client_calls):
    # The engine builds the store from its configuration model's dump: a "use_ssl" and a "port"
    # the section left out stay out, so the store's client follows the same rule as the
    # maintenance scanner's, not the model's defaults (HTTPS, port 9200 added to a URL).
    for section, host in [({"host": "es.local"}, "http://es.local:9200"),
                          ({"host": "https://lb.example.com"}, "https://lb.example.com")]:
        config = {k: v for k, v in offline_config(**section).items() if k != "port"}
        dumped = es._ElasticsearchStoreConfig(**config).model_dump()
        assert dumped["use_ssl"] is None and dumped["port"] is None
        es.ElasticsearchDB(**dumped)
        assert client_calls.pop()["hosts"] == [host]


def test_a_host_with_a_path_gets_the_port_before_the_path(es):
    # Both clients of a store: the engine's and maintenance's. The node is what the client makes
    # of the text: scheme, host, port and path prefix.
    from vorn_memory.memory_maintenance.store import elasticsearch as maintenance

    section = {"host": "https://es.local/prefix", "port": 9200}
    store = es.ElasticsearchDB(**{**offline_config(), **section})
    scanner = maintenance.ElasticsearchMemoryMaintenanceScanner(
        vector_store={"provider": "elasticsearch", "config": {"collection_name": "m", **section}})
    for client in (store.client, scanner._client):
        (node,) = [n.config for n in client.transport.node_pool.all()]
        assert (node.scheme, node.host, node.port, node.path_prefix) == (
            "https", "es.local", 9200, "/prefix")


def test_a_host_with_a_port_reaches_the_node(es_url):
    from urllib.parse import urlsplit

    es = store_module()
    url = urlsplit(es_url)
    store = es.ElasticsearchDB(**offline_config(host=f"{url.scheme}://{url.hostname}:{url.port}",
                                                port=url.port))
    assert store.client.info()["version"]["number"]


def test_deep_merge(es):
    base = {"a": {"x": 1, "y": 2}, "b": 1}
    override = {"a": {"y": 3}, "c": [1]}
    snapshot = copy.deepcopy((base, override))
    assert es._deep_merge_dict(base, override) == {"a": {"x": 1, "y": 3}, "b": 1, "c": [1]}
    assert (base, override) == snapshot
    assert es._deep_merge_dict(base, {"a": 5}) == {"a": 5, "b": 1}
    assert es._deep_merge_dict({"a": 5}, {"a": {"y": 3}}) == {"a": {"y": 3}}
    assert es._deep_merge_dict({"l": [1, 2]}, {"l": [3]}) == {"l": [3]}
    # Unmerged values are the same objects.
    inner = {"k": 1}
    assert es._deep_merge_dict({"z": inner}, {})["z"] is inner


def test_small_helpers(es):
    assert es._as_dict(None) == {}
    m = {"a": 1}
    assert es._as_dict(m) is m
    assert es._as_dict([("a", 1), ("b", 2)]) == {"a": 1, "b": 2}
    assert es._as_dict("text") == {}

    kwargs = {"vorn_list_sort": [], "host": "h", "vorn_index_settings": None}
    assert es._pop_vorn_elasticsearch_kwargs(kwargs) == {"vorn_index_settings": None,
                                                         "vorn_list_sort": []}
    assert kwargs == {"host": "h"}

    for limit, top_k, default, want in [(None, None, 5, 5), (3, 7, 5, 7), (3, None, 5, 3),
                                        (None, 0, 5, 0), (None, None, None, None)]:
        assert es._resolve_result_limit(limit, top_k, default) == want

    assert es._unique_vector_ids(["a", "", None, "a", "b"]) == ["a", "b"]
    assert es._bulk_delete_operations("idx", ["a", "b"]) == [
        {"delete": {"_index": "idx", "_id": "a"}}, {"delete": {"_index": "idx", "_id": "b"}}]


def test_output_data_checks_its_fields(es):
    from pydantic import ValidationError

    payload = {"data": "x"}
    row = es.OutputData(id="a", score=1, payload=payload)
    assert row.score == 1.0 and isinstance(row.score, float)
    assert row.payload is payload
    for bad in ({"id": 1, "score": 1.0, "payload": {}}, {"id": "a", "score": "x", "payload": {}},
                {"id": "a", "score": 1.0, "payload": "x"}, {"id": "a", "score": 1.0}):
        with pytest.raises(ValidationError):
            es.OutputData(**bad)


def test_partial_bulk_delete_error():
    from vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete import PartialBulkDeleteError

    acknowledged = {"a"}
    err = PartialBulkDeleteError("batch 2 failed", successful_ids=acknowledged,
                                 ambiguous_ids=("c", "d"))
    acknowledged.add("b")
    assert isinstance(err, RuntimeError) and str(err) == "batch 2 failed"
    assert err.successful_ids == {"a"} and err.ambiguous_ids == ("c", "d")
    assert PartialBulkDeleteError("m", set(), ()).successful_ids == set()


def test_filter_translation_from_the_host(es):
    store = es.ElasticsearchDB(**offline_config())
    operand = ["w1", "w2"]
    fragment = store._build_es_filter({"keywords": {"in": operand}})
    assert fragment == {"bool": {"must": [{"bool": {"should": [
        {"terms": {"metadata.keywords": ["w1", "w2"]}},
        {"terms": {"metadata.keywords.keyword": ["w1", "w2"]}}], "minimum_should_match": 1}}]}}
    should = fragment["bool"]["must"][0]["bool"]["should"]
    assert should[0]["terms"]["metadata.keywords"] is operand
    assert store._build_es_filter(None) is None and store._build_es_filter({}) is None
    with pytest.raises(ValueError, match="Unknown Elasticsearch filter operator: regex"):
        store._build_es_filter({"user_id": {"regex": "u.*"}})
    with pytest.raises(TypeError):
        store._build_es_filter({"AND": ["user_id"]})
    with pytest.raises(TypeError):
        store._build_es_filter("user_id")


def test_any_host_text_goes_through(es, caplog):
    import json
    import logging

    from es_store_support import ScriptedClient

    s = json.loads('"\\ud800"')
    store = es.ElasticsearchDB(**offline_config())
    fragment = store._build_es_filter({s: s, "metadata": {"k" + s: {"icontains": s + "*"}}})
    first, second = fragment["bool"]["must"]
    assert [t["term"] for t in first["bool"]["should"]] == [{"metadata." + s: s},
                                                            {"metadata." + s + ".keyword": s}]
    assert second["bool"]["should"][0] == {"wildcard": {"metadata.k" + s: {
        "value": "*" + s + "\\**", "case_insensitive": True}}}
    with pytest.raises(ValueError, match="Unknown Elasticsearch filter operator: " + s):
        store._build_es_filter({"x": {s: 1}})

    store.client = ScriptedClient(search={"hits": {"hits": []}})
    with caplog.at_level(logging.DEBUG, logger=STORE_MODULE):
        store.search("q", [1.0, 0, 0], filters={"user_id": s})
    assert any(s in r.getMessage() for r in caplog.records if "KNN filter" in r.msg)


@pytest.mark.parametrize("call, error", [
    (lambda es, store: es._unique_vector_ids(None), TypeError),
    (lambda es, store: es._unique_vector_ids([["unhashable"]]), TypeError),
    (lambda es, store: es._pop_vorn_elasticsearch_kwargs(None), TypeError),
    (lambda es, store: es._bulk_delete_operations("idx", 5), TypeError),
    (lambda es, store: es._validated_bulk_delete_items({"items": []}, None), TypeError),
    (lambda es, store: store.search("q", [1.0], top_k="many"), ValueError),
    (lambda es, store: store.search("q", [1.0], top_k=[3]), TypeError),
    (lambda es, store: store.delete_many(5), TypeError),
    (lambda es, store: store.touch_retrieved_at_many(None, "T"), TypeError),
    (lambda es, store: store._build_es_filter({"OR": {"user_id": "u"}}), TypeError),
])
def test_wrong_typed_input_gets_the_hosts_own_errors(es, call, error):
    store = es.ElasticsearchDB(**offline_config())
    with pytest.raises(error) as info:
        call(es, store)
    assert not isinstance(info.value, SystemError)
