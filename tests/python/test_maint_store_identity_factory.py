"""Scheduler keys of vector stores and the maintenance store factory."""

from __future__ import annotations

import hashlib
import json

import pytest

from vorn_memory.builder.memory_manager import MemoryManagerConfig
from vorn_memory.memory_maintenance.store import factory, identity

key_of = identity.build_memory_maintenance_scheduler_key_from_vector_store_config


def es(**config):
    return {"provider": "elasticsearch", "config": config}


def expected_key(payload):
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return "memory-maintenance:" + hashlib.sha256(text.encode()).hexdigest()


BASE = {"collection_name": "mem", "host": "http://es:9200", "port": 9200}


@pytest.mark.parametrize("section", [None, "x", {}, {"provider": 3}, {"provider": "  "}])
def test_sections_without_a_provider_have_no_key(section):
    assert key_of(section) is None


def test_key_is_sha256_of_the_canonical_payload():
    assert key_of(es(**BASE, user="u", password="p")) == expected_key(
        {"provider": "elasticsearch", "identity": BASE})
    assert key_of({"provider": " elasticsearch "}) == expected_key(
        {"provider": "elasticsearch", "identity": {}})
    text = {"provider": "other", "config": {"name": "ü\u007f\n/\U0001f600", "b": [1.5, True]}}
    assert key_of(text) == expected_key({"provider": "other", "identity": text["config"]})


@pytest.mark.parametrize("left,right,same", [
    (BASE, {**BASE, "user": "x", "password": "y", "api_key": "k", "headers": {"a": 1},
            "verify_certs": False, "ca_certs": "/c", "embedding_model_dims": 8}, True),
    (BASE, {**BASE, "collection_name": "  mem ", "host": " http://es:9200/// "}, True),
    (BASE, {**BASE, "host": "es:9200"}, False),
    (BASE, {**BASE, "port": "9200"}, False),
    ({"cloud_id": "c"}, {"cloud_id": " c ", "host": None}, True),
])
def test_elasticsearch_identity_allow_list(left, right, same):
    assert (key_of(es(**left)) == key_of(es(**right))) is same


def test_provider_text_is_kept_as_written():
    assert key_of({"provider": "Elasticsearch", "config": BASE}) != key_of(es(**BASE))
    assert identity._build_scheduler_key_payload({"provider": " Elasticsearch ", "config": BASE}) \
        == {"provider": "Elasticsearch", "identity": BASE}


def test_other_providers_keep_everything_but_secrets():
    config = {"url": "x", "nested": {"password": "p", "token": "t", "keep": " v ", "blank": " ",
                                     "host": "h//"},
              "empty": {}, "items": ("a", None, " ", 2), "token": "t", "odd": object()}
    assert identity._build_identity_config("qdrant", config) == {
        "url": "x", "nested": {"keep": "v", "host": "h"}, "empty": {}, "items": ["a", 2]}
    reordered = dict(reversed(list(config.items())))
    assert key_of({"provider": "qdrant", "config": config}) == key_of(
        {"provider": "qdrant", "config": reordered})
    assert key_of({"provider": "qdrant", "config": {**config, "new": 1}}) != key_of(
        {"provider": "qdrant", "config": config})


def test_sanitising_values():
    assert identity._sanitize_identity_value(None) is None
    assert identity._sanitize_identity_value("  ") is None
    assert identity._sanitize_identity_value({1: "x", "a": None}) == {}
    assert identity._sanitize_identity_field("host", "///") == ""
    assert identity._sanitize_identity_field("url", "h/") == "h/"


# ---- factory ---------------------------------------------------------------------------------

def manager_config(provider="elasticsearch", **store):
    return MemoryManagerConfig({
        "memory_store": {"provider": provider, "config": {"collection_name": "mem",
                                                          "host": "localhost", "port": 9200, **store}},
        "embedding": {"provider": "x", "config": {}}, "llm": {"provider": "x", "config": {}}})


def test_manager_config_gives_support_scanner_and_key():
    config = manager_config()
    assert factory.supports_memory_maintenance_store_scanner_from_manager_config(config) is True
    scanner = factory.build_memory_maintenance_store_scanner_from_manager_config(config)
    assert type(scanner).__name__ == "ElasticsearchMemoryMaintenanceScanner"
    scanner._config["collection_name"] = "changed"
    assert config.to_dict()["memory_store"]["config"]["collection_name"] == "mem"
    assert factory.build_memory_maintenance_scheduler_key_from_manager_config(config) == key_of(
        config.to_dict()["memory_store"])


@pytest.mark.parametrize("config,supported,has_key", [
    ({"vector_store": es(collection_name="m", host="h", port=9200)}, True, True),
    ({"memory_store": None, "vector_store": es(collection_name="m", host="h", port=9200)}, True, True),
    ({"memory_store": {"provider": "qdrant", "config": {}},
      "vector_store": es(collection_name="m", host="h", port=9200)}, False, True),
    ({"memory_store": {"provider": " ELASTICSEARCH ", "config": {"collection_name": "m",
                                                                 "host": "h", "port": 1}}}, True, True),
    ({"memory_store": {"provider": 5, "config": {}}}, False, False),
    ({"llm": {}}, False, False),
    (None, False, False),
    ("elasticsearch", False, False),
])
def test_section_resolution(config, supported, has_key):
    assert factory.supports_memory_maintenance_store_scanner_from_manager_config(config) is supported
    scanner = factory.build_memory_maintenance_store_scanner_from_manager_config(config)
    assert (scanner is not None) is supported
    key = factory.build_memory_maintenance_scheduler_key_from_manager_config(config)
    assert (key is not None) is has_key


def test_factory_copies_and_passes_constructor_errors():
    section = {"provider": " Elasticsearch ", "config": {"collection_name": "m", "host": "h"}}
    payload = {"vector_store": section}
    resolved = factory._resolve_vector_store_payload(payload)
    resolved["config"]["collection_name"] = "x"
    assert section["config"]["collection_name"] == "m" and resolved["provider"] == " Elasticsearch "
    with pytest.raises(ValueError, match="requires collection_name"):
        factory.build_memory_maintenance_store_scanner_from_manager_config(
            {"vector_store": es(host="h", port=9200)})
