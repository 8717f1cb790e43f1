"""Text with a lone surrogate (a half emoji cut out of UTF-16, json.loads('"\\ud83d"')) is valid
host text, but the engine hashes, stores and sends memory text as UTF-8, which has no form for it:
every add, search and update holding one used to fail inside the engine or the HTTP client and
came back as an empty result. Each lone surrogate now reaches the engine as U+FFFD, on both
clients, and the rest of the text is kept."""

from __future__ import annotations

import asyncio
import json

import pytest

from doubles.selfhosted_server import SelfHostedServer
from integration_support import manager_on_the_node, stored_documents
from vorn_inference.schema.message import Message
from vorn_memory.clients.mem0 import Mem0Client

HALF = json.loads('"\\ud83d"')  # the first half of an emoji's UTF-16 pair
LONE = json.loads('"\\udc00"')


def said(text, role="user"):
    return [Message(role=role, contents=[text])]


@pytest.mark.parametrize("infer", [True, False], ids=["inferred", "verbatim"])
def test_the_in_process_engine_stores_finds_and_updates_such_text(es_url, tmp_path, infer):
    manager, es, index, _ = manager_on_the_node(es_url, tmp_path)
    turns = said("I like green tea " + HALF)

    async def scenario():
        try:
            added = await manager.add("u1", "a1", turns, infer=infer)
            found = await manager.search("green tea " + LONE, user_id="u1", agent_id="a1")
            updated = await manager.update(memory_id=added[0].id, user_id="u1", agent_id="a1",
                                           new_content="I like black tea " + LONE)
            return added, found, updated
        finally:
            await manager.aclose()

    added, found, updated = asyncio.run(scenario())
    assert [c.content for c in added] == ["I like green tea \ufffd"]
    assert [c.id for c in found] == [added[0].id]
    assert updated is not None and updated.content == "I like black tea \ufffd"
    stored = [d["metadata"]["data"] for d in stored_documents(es, index).values()]
    assert stored == ["I like black tea \ufffd"]
    assert turns[0].contents == ["I like green tea " + HALF]  # the caller's turn is untouched


def test_the_self_hosted_client_sends_such_text_as_valid_json():
    with SelfHostedServer() as server:
        client = Mem0Client(api_key=server.api_key, host=server.url)

        async def scenario():
            added = await client.add(user_id="u1", agent_id="a1",
                                     messages=said("I like tea " + HALF + LONE))
            found = await client.search("tea " + LONE, user_id="u1", agent_id="a1")
            updated = await client.update(memory_id=added[0].id, user_id="u1", agent_id="a1",
                                          new_content="I like coffee " + HALF)
            return added, found, updated

        added, found, updated = asyncio.run(scenario())
        assert [c.content for c in added] == ["I like tea \ufffd\ufffd"]
        assert [c.id for c in found] == [added[0].id]
        assert updated is not None and updated.content == "I like coffee \ufffd"
        (post,) = server.calls("POST", "/memories")
        assert post.body["messages"][0]["content"] == "I like tea \ufffd\ufffd"
        (search,) = server.calls("POST", "/search")
        assert search.body["query"] == "tea \ufffd"
