"""A manager built from the environment alone, on the real Elasticsearch node and the project's
OpenAI-format model server: each variable the environment route reads shows in the requests it
governs, the time limit and the retries of both models included."""

from __future__ import annotations

import asyncio
import time

import pytest

from doubles.openai_server import OpenAIStubServer
from integration_support import DIMS, es_client, user_turns
from services_fixtures import unique_name
from vorn_memory import MemoryManager, MemoryManagerConfig
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

KEY = "sk-environment-key"
CHAT, EMBED = "/v1/chat/completions", "/v1/embeddings"
# Apart from the library's defaults (60 s, one retry), so a variable left unread shows.
TIMEOUT_SEC, MAX_RETRIES = 1, 2


def extraction(body):
    """The extraction model: the one fact of the conversation."""
    return {"memory": [{"text": "I drink green tea"}]}


@pytest.fixture
def env_manager(es_url, monkeypatch, tmp_path):
    """(manager, model server, collection), the manager's configuration read from the
    environment only."""
    host, port = es_url.rsplit(":", 1)
    collection = unique_name("envroute")
    with OpenAIStubServer(api_key=KEY, dimensions=DIMS, chat_default=extraction) as server:
        for name, value in {"ELASTICSEARCH_HOST": host, "ELASTICSEARCH_PORT": port,
                            "ELASTICSEARCH_COLLECTION_NAME": collection,
                            "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": str(DIMS),
                            # The engine asks for credentials; the test node takes any.
                            "ELASTICSEARCH_USER": "elastic", "ELASTICSEARCH_PASSWORD": "secret",
                            "OPENAI_API_KEY": KEY, "OPENAI_BASE_URL": server.base_url,
                            "OPENAI_MODEL_NAME": "gemma-3-270m",
                            "OPENAI_EMBEDDING_MODEL_NAME": "nomic-embed",
                            "OPENAI_TIMEOUT_SEC": str(TIMEOUT_SEC),
                            "OPENAI_MAX_RETRIES": str(MAX_RETRIES)}.items():
            monkeypatch.setenv(name, value)
        monkeypatch.chdir(tmp_path)  # the engine's history file lands here
        manager = MemoryManager(config=MemoryManagerConfig.builder().build(),
                                maintenance_settings=MemoryMaintenanceSettings(
                                    retention_enabled=False, dedupe_enabled=False))
        try:
            yield manager, server, collection
        finally:
            asyncio.run(manager.aclose())
            es_client(es_url).options(ignore_status=404).indices.delete(
                index=f"{collection},{collection}_entities")


def of(server, path):
    return [r for r in server.requests if r.path == path]


# What each variable governs, read from the requests of one add and one search.
REACHES = {
    "OPENAI_BASE_URL": lambda s, stored: bool(of(s, CHAT)) and bool(of(s, EMBED)),
    "OPENAI_API_KEY": lambda s, stored: {r.headers.get("Authorization") for r in s.requests}
    == {f"Bearer {KEY}"},
    "OPENAI_MODEL_NAME": lambda s, stored: {r.body["model"] for r in of(s, CHAT)}
    == {"gemma-3-270m"},
    "OPENAI_EMBEDDING_MODEL_NAME": lambda s, stored: {r.body["model"] for r in of(s, EMBED)}
    == {"nomic-embed"},
    "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": lambda s, stored: {
        r.body.get("dimensions") for r in of(s, EMBED)} == {DIMS},
    "ELASTICSEARCH_COLLECTION_NAME": lambda s, stored: stored == ["I drink green tea"],
}


def test_each_variable_reaches_the_requests_it_governs(env_manager, es_url):
    manager, server, collection = env_manager

    async def calls():
        added = await manager.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))
        found = await manager.search("What do I drink?", user_id="u", agent_id="a")
        return added, found

    added, found = asyncio.run(calls())
    assert [c.content for c in added] == ["I drink green tea"]
    assert [c.id for c in found] == [added[0].id]
    es = es_client(es_url)
    es.indices.refresh(index=collection)
    stored = [h["_source"]["metadata"]["data"] for h in es.search(index=collection)["hits"]["hits"]]
    unread = [name for name, reached in REACHES.items() if not reached(server, stored)]
    assert unread == [], f"variables that did not reach their requests: {unread}"


@pytest.mark.serial  # bounds its elapsed time
@pytest.mark.parametrize("route", [CHAT, EMBED])
def test_each_models_time_limit_and_retries_come_from_the_environment(env_manager, route):
    # The first attempts stall: each is given up at the variable's time limit and tried again
    # as often as the variable allows, so the call succeeds within a few limits.
    manager, server, _ = env_manager
    server.stall_next(times=MAX_RETRIES, route=route.removeprefix("/v1"))

    async def call():
        # A limit left at its default would hold the call for minutes: cut it well before.
        return await asyncio.wait_for(
            manager.add(user_id="u", agent_id="a", messages=user_turns("I drink tea")), 30)

    started = time.monotonic()
    added = asyncio.run(call())
    took = time.monotonic() - started
    assert [c.content for c in added] == ["I drink green tea"]
    assert len(of(server, route)) >= MAX_RETRIES + 1, [r.path for r in server.requests]
    assert MAX_RETRIES * TIMEOUT_SEC <= took < 20, f"the add took {took:.1f} s"
