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
