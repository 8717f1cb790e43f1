"""Connection settings of the test services (started by tests/services/up) for pytest.

A test that needs a service fails when its settings are missing under CI, where `scripts/test`
always starts the services, and is skipped elsewhere (for instance a bare `pytest` run).
"""

from __future__ import annotations

import os
import uuid

import pytest


def service_env(service: str, *names: str) -> dict[str, str]:
    missing = [n for n in names if not os.environ.get(n)]
    if missing:
        message = (f"{service} is not configured ({', '.join(missing)} unset); "
                   f"start it with tests/services/up or run scripts/test")
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(message)
        pytest.skip(message)
    return {n: os.environ[n] for n in names}


def elasticsearch_url() -> str:
    return service_env("Elasticsearch", "ELASTICSEARCH_URL")["ELASTICSEARCH_URL"]


def neo4j_settings() -> tuple[str, tuple[str, str]]:
    env = service_env("Neo4j", "NEO4J_URI", "NEO4J_USER", "NEO4J_PASSWORD")
    return env["NEO4J_URI"], (env["NEO4J_USER"], env["NEO4J_PASSWORD"])


def worker_tag() -> str:
    """The pytest worker this process is (`gw0`, `gw1`, ... under pytest-xdist; `main` when the
    suite runs in one process). Part of every name a test makes on a shared service, so the names
    of two workers never meet and a leftover tells which worker made it."""
    return os.environ.get("PYTEST_XDIST_WORKER", "main")


def unique_name(prefix: str) -> str:
    """A name no other test, worker (or earlier run against the same service) uses."""
    return f"{prefix}-{worker_tag()}-{uuid.uuid4().hex[:12]}"


def indices_created_as_on_a_busy_node(monkeypatch, seconds: float = 0.5) -> list:
    """Every index created through the official client from now on is answered as a busy node
    answers once its wait for the new primaries runs out: "shards_acknowledged": false, the shard
    not started yet (held unassigned, let go `seconds` after). Join the returned timers when done."""
    import threading

    from elasticsearch import Elasticsearch

    indices_client = type(Elasticsearch("http://127.0.0.1:9").indices)  # no request is made
    real, timers = indices_client.create, []

    def create(self, *, index, body=None, settings=None, **kwargs):
        held = {"index.routing.allocation.enable": "none"}
        if body is not None:
            kwargs["body"] = {**body, "settings": {**body.get("settings", {}), **held}}
        else:
            kwargs["settings"] = {**(settings or {}), **held}
        answer = real(self, index=index, timeout="200ms", **kwargs)
        assert answer["shards_acknowledged"] is False  # the answer this stands for
        timer = threading.Timer(seconds, lambda: self.put_settings(
            index=index, settings={"index.routing.allocation.enable": "all"}))
        timer.start()
        timers.append(timer)
        return answer

    monkeypatch.setattr(indices_client, "create", create)
    return timers
