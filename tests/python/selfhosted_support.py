"""Fixtures shared by the tests of the self-hosted client: the server double and a fault proxy
in front of it. A test module takes them with `from selfhosted_support import server, proxy`."""

from __future__ import annotations

import pytest

from doubles.selfhosted_server import SelfHostedServer
from fault_proxy import FaultProxy


@pytest.fixture
def server():
    with SelfHostedServer() as s:
        yield s


@pytest.fixture
def proxy(server):
    """The fault proxy in front of the server double."""
    proxy = FaultProxy(server.url)
    yield proxy
    proxy.close()
