import os

# The engine reads this once, at its first import: set it before anything can import mem0, so a
# bare `pytest` run sends nothing off this machine.
os.environ["MEM0_TELEMETRY"] = "False"

import pytest

# --- test services (tests/services) -----------------------------------------------------------
from services_fixtures import elasticsearch_url, neo4j_settings


@pytest.fixture
def es_url() -> str:
    return elasticsearch_url()


@pytest.fixture
def neo4j_auth() -> tuple[str, tuple[str, str]]:
    return neo4j_settings()


@pytest.fixture
def direct(es_url):
    """A client straight to the Elasticsearch test node, for setting up and checking what is
    stored while a test's own clients go through the fault proxy."""
    from elasticsearch import Elasticsearch

    client = Elasticsearch(es_url, request_timeout=60)
    yield client
    client.close()


@pytest.fixture
def fault_proxy(es_url):
    """A loopback proxy in front of the Elasticsearch test node that injects the failures a test
    names (fault_proxy.py); closed, with any held request let go, after the test."""
    from fault_proxy import FaultProxy

    proxy = FaultProxy(es_url)
    yield proxy
    proxy.close()


# --- parallel workers (pytest-xdist) ----------------------------------------------------------
def _sendable(value):
    """`value` with every text the channel to the controller can carry: tests feed lone
    surrogates through the library on purpose, and a report holding one (in its captured log or
    its failure text) would otherwise end the worker and the run."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            return value.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, dict):
        return {_sendable(k): _sendable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_sendable(v) for v in value)
    return value


@pytest.hookimpl(wrapper=True)
def pytest_report_to_serializable(config, report):
    return _sendable((yield))
