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
