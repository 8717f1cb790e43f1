"""Maintenance scanner construction: configuration checks, its own client, response readers."""

from __future__ import annotations

import pytest
from test_maint_store_support import api_error, store_module


@pytest.fixture
def es():
    return store_module()


@pytest.fixture
def built(es, monkeypatch):
    """Constructs scanners with a recording client class instead of the real one."""
    made = []

    class Recorder:
        def __init__(self, **kw):
            made.append(kw)

    monkeypatch.setattr("elasticsearch.Elasticsearch", Recorder)

    def build(**config):
        es.ElasticsearchMemoryMaintenanceScanner(
            vector_store={"provider": "elasticsearch", "config": {"collection_name": "m", **config}})
        return made[-1]

    return build


@pytest.mark.parametrize("section,message", [
    ({"provider": "elasticsearch"}, "requires a config mapping."),
    ({"config": []}, "requires a config mapping."),
    ({"config": {"host": "h"}}, "requires collection_name."),
    ({"config": {"collection_name": "   ", "host": "h"}}, "requires collection_name."),
    ({"config": {"collection_name": "m", "host": "h", "use_ssl": 2}}, "use_ssl must be a boolean"),
    ({"config": {"collection_name": "m", "cloud_id": "c", "use_ssl": "maybe"}},
     "use_ssl must be a boolean value"),
    ({"config": {"collection_name": "m", "host": "h", "verify_certs": 1.5}},
     "verify_certs must be a boolean value"),
    ({"config": {"collection_name": "m", "host": "  "}}, "requires a non-empty host."),
    ({"config": {"collection_name": "m", "cloud_id": "  "}}, "requires a non-empty host."),
])
def test_construction_refusals(es, section, message):
    with pytest.raises(ValueError, match=message):
        es.ElasticsearchMemoryMaintenanceScanner(vector_store=section)


@pytest.mark.parametrize("config,expected", [
    ({"host": "es.local/", "port": 9200, "use_ssl": False},
     {"hosts": ["http://es.local:9200"], "basic_auth": None}),
    ({"host": " es.local// ", "port": "9200", "use_ssl": " YES "},
     {"hosts": ["https://es.local:9200"], "basic_auth": None}),
    ({"host": "https://es.local", "use_ssl": 0}, {"hosts": ["https://es.local"], "basic_auth": None}),
    # A host that names its port keeps it; the port setting fills in only a bare host.
    ({"host": "es.local:9201", "port": 9200}, {"hosts": ["http://es.local:9201"],
                                               "basic_auth": None}),
    ({"host": "http://es.local:9200", "port": "9200"}, {"hosts": ["http://es.local:9200"],
                                                        "basic_auth": None}),
    ({"host": "[::1]", "port": 9200}, {"hosts": ["http://[::1]:9200"], "basic_auth": None}),
    ({"host": "\u2003es.local\u3000", "port": 9200}, {"hosts": ["http://es.local:9200"],
                                                     "basic_auth": None}),
    # A bare host with no port reaches the Elasticsearch port; a URL keeps its scheme's.
    ({"host": "h", "user": "u"}, {"hosts": ["http://h:9200"], "basic_auth": None}),
    ({"host": "h", "user": "", "password": ""}, {"hosts": ["http://h:9200"], "basic_auth": None}),
    ({"host": "h", "user": "u", "password": "p"}, {"hosts": ["http://h:9200"],
                                                   "basic_auth": ("u", "p")}),
    # Every connection setting of the section reaches the scan's client too.
    ({"host": "h", "api_key": "k"}, {"hosts": ["http://h:9200"], "basic_auth": None,
                                     "api_key": "k"}),
    ({"host": "h", "ca_certs": "/ca.pem"}, {"hosts": ["http://h:9200"], "basic_auth": None,
                                            "ca_certs": "/ca.pem"}),
])
def test_host_form(built, config, expected):
    kw = built(**config)
    assert kw == {**expected, "verify_certs": True, "headers": {}}


def test_cloud_form_and_options(built):
    assert built(cloud_id=" c1 ", host=None) == {
        "cloud_id": " c1 ", "api_key": None, "verify_certs": True, "headers": {}}
    headers = {"X-A": "1"}
    kw = built(cloud_id="c", api_key="k", verify_certs="off", headers=headers)
    assert kw == {"cloud_id": "c", "api_key": "k", "verify_certs": False, "headers": {"X-A": "1"}}
    headers["X-B"] = "2"
    assert kw["headers"] == {"X-A": "1"}
    assert built(cloud_id=7, host="h", headers=["x"])["headers"] == {}


def test_scanner_owns_a_copy_of_its_configuration(es):
    config = {"collection_name": " spaced ", "host": "h", "port": 1, "nested": {"a": 1}}
    scanner = es.ElasticsearchMemoryMaintenanceScanner(
        vector_store={"provider": "elasticsearch", "config": config})
    config["nested"]["a"] = 2
    assert scanner._config["nested"] == {"a": 1}
    assert scanner._collection_name == " spaced "
    assert (scanner._page_size, scanner._next_page, scanner._pit_id, scanner._search_after) == (
        None, 1, None, None)


@pytest.mark.parametrize("value,result", [
    (None, True), (True, True), (False, False), (1, True), (0, False),
    (" On ", True), ("n", False), ("OFF", False),
])
def test_boolean_option_forms(es, value, result):
    assert es._resolve_elasticsearch_boolean_config(
        value, default=True, option_name="x") is result


def test_response_and_error_readers(es):
    class WithBody:
        def __init__(self, body):
            self.body = body

    payload = {"a": 1}
    assert es._response_as_dict(payload) is payload
    assert es._response_as_dict(WithBody(payload)) is payload
    for odd in (None, "text", [1], WithBody([1])):
        assert es._response_as_dict(odd) == {}

    class StatusOnly(Exception):
        status_code = 409

    class Both(Exception):
        meta = type("Meta", (), {"status": 404})()
        status_code = 500

    class TextStatus(Exception):
        meta = type("Meta", (), {"status": "404"})()
        status_code = 409

    assert es._elasticsearch_status_code(Both()) == 404
    assert es._elasticsearch_status_code(TextStatus()) == 409
    assert es._elasticsearch_status_code(api_error(503)) == 503
    assert es._elasticsearch_status_code(StatusOnly()) == 409
    assert es._elasticsearch_status_code(ValueError()) is None

    exists = {"error": {"type": "resource_already_exists_exception"}}
    assert es._is_resource_already_exists_error(api_error(400, exists)) is True
    assert es._is_resource_already_exists_error(api_error(409, exists)) is False
    assert es._is_resource_already_exists_error(
        api_error(400, {"error": "resource_already_exists_exception"})) is False
