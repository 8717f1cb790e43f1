"""The extraction asks a local model server for JSON: without it a small model behind llama.cpp's
server repeats its template to the token limit and nothing is stored."""

import asyncio
import logging

import pytest

from integration_support import DIMS, user_turns
from test_model_servers import (KEY, NO_MAINTENANCE, chats, lm, manager, memories_of,
                                section)
from doubles.openai_server import OpenAIStubServer
from vorn_memory import MemoryManager, MemoryManagerConfig


@pytest.fixture
def server():
    with OpenAIStubServer(api_key=KEY, dimensions=DIMS) as running:
        running.chat_default = memories_of
        running.json_only_when_asked = True
        yield running


@pytest.mark.parametrize("options, stored", [
    ({}, ["I drink green tea"]),
    # A server that refuses the format is served without it: the invoker's own keyword wins.
    ({"invoke_kwargs": {"response_format": None}}, []),
], ids=["asked-for-json", "turned-off"])
def test_the_builder_route_asks_for_json(es_url, tmp_path, server, caplog, options, stored):
    llm = section(lambda b: b.llm.register(lm(server), **options), "llm")
    mm = manager(es_url, tmp_path, llm=llm)
    with caplog.at_level(logging.WARNING):
        added = asyncio.run(mm.add(user_id="u", agent_id="a",
                                   messages=user_turns("I drink green tea")))
    assert [c.content for c in added] == stored
    extraction = chats(server)[-1]
    if stored:
        assert extraction["response_format"] == {"type": "json_object"}
    else:
        assert "response_format" not in extraction
        assert "cut at its token limit" in caplog.text


def test_the_environment_route_asks_for_json(es_url, server, monkeypatch, tmp_path):
    from services_fixtures import unique_name

    host, port = es_url.rsplit(":", 1)
    for name, value in {"ELASTICSEARCH_HOST": host, "ELASTICSEARCH_PORT": port,
                        "ELASTICSEARCH_COLLECTION_NAME": unique_name("env"),
                        "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": str(DIMS),
                        "ELASTICSEARCH_USER": "elastic", "ELASTICSEARCH_PASSWORD": "secret",
                        "OPENAI_API_KEY": KEY, "OPENAI_BASE_URL": server.base_url,
                        "OPENAI_MODEL_NAME": "gemma-3-270m",
                        "OPENAI_EMBEDDING_MODEL_NAME": "nomic-embed"}.items():
        monkeypatch.setenv(name, value)
    monkeypatch.chdir(tmp_path)
    mm = MemoryManager(config=MemoryManagerConfig.builder().build(),
                       maintenance_settings=NO_MAINTENANCE)
    added = asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea")))
    assert [c.content for c in added] == ["I drink tea"]
    assert chats(server)[-1]["response_format"] == {"type": "json_object"}
