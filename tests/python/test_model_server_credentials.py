"""A model server that refuses the key (HTTP 401 or 403) fails every operation that calls it with
the library's authentication error naming the settings to check, never the key; the engine's
extraction, which reads any failure as nothing to remember, does not turn it into an empty add."""

from __future__ import annotations

import logging
import uuid

import pytest

from doubles.openai_server import OpenAIStubServer
from integration_support import DIMS, public_config, user_turns
from secured_support import assert_no_secret_piece, every_logger_at_debug
from vorn_inference import OpenAIEMInvoker, OpenAILMInvoker
from vorn_memory import MemoryManager
from vorn_memory.errors import Mem0AuthError
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

KEY = "sk-right-Key-7fQ2wZ"
WRONG = "sk-wrong-Key-Hx93pL"
NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)


@pytest.fixture
def server():
    with OpenAIStubServer(api_key=KEY, dimensions=DIMS) as running:
        running.chat_default = lambda body: {"memory": [{"text": "Bob drinks tea"}]}
        yield running


def manager_for(es_url, tmp_path, server, *, lm_key, em_key, collection=None):
    config = public_config(es_url, str(tmp_path / f"h-{uuid.uuid4().hex[:6]}.db"),
                           collection=collection)
    config["llm"] = {"provider": "vorn_inference", "config": {"lm_invoker": OpenAILMInvoker(
        model_name="gemma-3-270m", api_key=lm_key, base_url=server.base_url)}}
    config["embedding"] = {"provider": "vorn_inference", "config": {
        "em_invoker": OpenAIEMInvoker(model_name="e5", api_key=em_key, base_url=server.base_url),
        "embedding_dims": DIMS}}
    return MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)


def calls(client, owner, memory_id=None):
    return {
        "add": lambda: client.add(user_id=owner, agent_id="a", messages=user_turns("I drink tea")),
        "search": lambda: client.search(query="tea", user_id=owner, agent_id="a"),
        "update": lambda: client.update(memory_id=memory_id, new_content="Bob drinks coffee",
                                        user_id=owner, agent_id="a"),
        "delete by query": lambda: client.delete_by_user_query("tea", user_id=owner, agent_id="a"),
    }


# (which key is wrong, the section the error names, the operations that call that model)
REFUSALS = [
    ("llm", "'llm'", ["add"]),
    ("embedding", "'embedding'", ["add", "search", "update", "delete by query"]),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("wrong,section,operations", REFUSALS)
async def test_a_refused_model_key_fails_every_call_that_uses_it_by_name(
        es_url, tmp_path, server, caplog, capfd, wrong, section, operations):
    owner, collection = f"bob-{uuid.uuid4().hex[:8]}", f"keys-{uuid.uuid4().hex[:8]}"
    # A memory written with the right keys: the update has one to change.
    good = manager_for(es_url, tmp_path, server, lm_key=KEY, em_key=KEY, collection=collection)
    (kept,) = await good._client.add(user_id=owner, agent_id="a", messages=user_turns("I drink tea"))
    await good.aclose()
    mm = manager_for(es_url, tmp_path, server, lm_key=WRONG if wrong == "llm" else KEY,
                     em_key=WRONG if wrong == "embedding" else KEY, collection=collection)
    capfd.readouterr()
    with every_logger_at_debug(), caplog.at_level(logging.DEBUG):
        for name in operations:
            with pytest.raises(Mem0AuthError) as caught:
                await calls(mm._client, owner, kept.id)[name]()
            message = str(caught.value)
            assert "HTTP 401" in message and "OPENAI_API_KEY" in message, (name, message)
            assert section in message, (name, message)
        await mm.aclose()
    out, err = capfd.readouterr()
    assert_no_secret_piece(caplog.text + out + err, [WRONG, KEY])


@pytest.mark.asyncio
async def test_a_key_without_the_right_to_the_model_is_refused_alike(es_url, tmp_path, server):
    mm = manager_for(es_url, tmp_path, server, lm_key=KEY, em_key=KEY)
    server.fail_next(403, {"error": {"message": "model not allowed"}}, times=50)
    owner = f"bob-{uuid.uuid4().hex[:8]}"
    for name in ("add", "search"):
        with pytest.raises(Mem0AuthError, match="HTTP 403"):
            await calls(mm._client, owner)[name]()
    await mm.aclose()


@pytest.mark.asyncio
async def test_calls_that_use_no_model_are_not_failed_by_a_refused_key(
        es_url, tmp_path, server):
    mm = manager_for(es_url, tmp_path, server, lm_key=WRONG, em_key=WRONG)
    owner = f"bob-{uuid.uuid4().hex[:8]}"
    assert await mm._client.list_memories(user_id=owner, agent_id="a") == []
    assert await mm._client.delete(user_id=owner, agent_id="a") == []
    await mm.aclose()
