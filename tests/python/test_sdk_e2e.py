"""The in-process engine end to end through MemoryManager: the Elasticsearch test node as the
vector store, the hashing embedder and a scripted language model (or the OpenAI-format stub server
for the default configuration path)."""

import asyncio

import pytest

from doubles.openai_server import OpenAIStubServer
from sdk_engine import DIMS, engine_config, history_events, turns
from services_fixtures import unique_name
from vorn_memory import MemoryManager
from vorn_memory.builder import MemoryManagerConfig
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT


@pytest.fixture
def native_config(es_url, tmp_path):
    return engine_config(es_url, tmp_path)


def refresh(client):
    """Retrieval times are written without a refresh; make them visible to the next listing."""
    store = client.client.vector_store
    store.client.indices.refresh(index=store.collection_name)


@pytest.mark.asyncio
async def test_every_operation_through_the_manager(native_config):
    manager = MemoryManager(config=native_config, instruction="Remember what the user drinks.")
    client = manager._client
    assert type(client) is Mem0SDKClient and client.client is None

    added = await manager.add(
        user_id="u1", agent_id="a1", scopes={USER, ASSISTANT},
        messages=turns(("user", "I drink green tea every morning"),
                       ("assistant", "I will suggest coffee shops then")))
    assert sorted(c.content for c in added) == ["I drink green tea every morning",
                                                "I will suggest coffee shops then"]

    # Each scope reads its own lane: the assistant's statement is not a user memory.
    found = await manager.search(query="green tea", user_id="u1", agent_id="a1")
    assert [c.content for c in found] == ["I drink green tea every morning"]
    assert found[0].metadata["role"] == "user" and found[0].metadata["source"] == "u1"
    both = await manager.search(query="coffee", user_id="u1", agent_id="a1",
                                scopes={USER, ASSISTANT})
    assistant_rows = [c for c in both if c.metadata["role"] == "assistant"]
    assert [c.metadata["user_id"] for c in assistant_rows] == ["a1"]
    # Another user's lane sees nothing.
    assert await manager.search(query="green tea", user_id="u2", agent_id="a1") == []

    listed = await manager.list_memories(user_id="u1", agent_id="a1", scopes={USER, ASSISTANT},
                                         page=1, page_size=10)
    assert len(listed) == 2
    tea_id = next(c.id for c in listed if "tea" in c.content)

    updated = await manager.update(memory_id=tea_id, new_content="I drink oolong tea",
                                   user_id="u1", agent_id="a1", is_important=True)
    assert updated.content == "I drink oolong tea" and updated.metadata["event"] == "UPDATE"
    assert updated.metadata["is_important"] is True
    # A memory outside the caller's scopes is neither read nor written.
    assert await manager.update(memory_id=tea_id, new_content="x", user_id="u2",
                                agent_id="a1") is None
    relisted = await manager.list_memories(user_id="u1", agent_id="a1", scopes={USER, ASSISTANT})
    assert relisted[0].id == tea_id and relisted[0].content == "I drink oolong tea"

    deleted = await manager.delete(user_id="u1", agent_id="a1")
    assert sorted(c.id for c in deleted) == sorted(c.id for c in listed)
    assert all(c.metadata == {"message": "Memory deleted successfully", "event": "DELETE"}
               for c in deleted)
    assert await manager.list_memories(user_id="u1", agent_id="a1",
                                       scopes={USER, ASSISTANT}) == []
    # Two targets took the bulk road: the history rows were written by the client itself.
    deletes = [r for r in history_events(native_config["history_db_path"]) if r[1] == "DELETE"]
    assert sorted(r[0] for r in deletes) == sorted(c.id for c in listed)
    assert all(r[2] == 1 for r in deletes)


@pytest.mark.asyncio
async def test_retrieval_time_is_written_and_never_moves_back(native_config):
    client = Mem0SDKClient(config=native_config)
    await client.add("u1", "a1", messages=turns(("user", "I like black tea")))
    [memory] = await client.list_memories(user_id="u1", agent_id="a1")
    await client.touch_retrieved_at([memory.id], "2030-01-02T00:00:00.000Z")
    await client.touch_retrieved_at([memory.id], "2020-01-01T00:00:00.000Z")
    refresh(client)
    [after] = await client.list_memories(user_id="u1", agent_id="a1")
    assert after.metadata["retrieved_at"] == "2030-01-02T00:00:00.000Z"
    # An update carries the stored retrieval time back unchanged; the caller cannot set it.
    await client.update(memory.id, new_content="I like white tea", user_id="u1", agent_id="a1",
                        metadata={"retrieved_at": "1999-01-01T00:00:00Z", "mood": "calm"})
    [changed] = await client.list_memories(user_id="u1", agent_id="a1")
    assert changed.metadata["retrieved_at"] == "2030-01-02T00:00:00.000Z"
    assert changed.metadata["mood"] == "calm"


@pytest.mark.asyncio
async def test_the_callers_own_chunk_kind_key_survives_every_read(native_config):
    # "vorn_chunk_kind" is also the name of the library's marker of acknowledgement and error
    # chunks; a caller's value under it is the caller's metadata, and the memory stays a memory.
    from vorn_memory.clients.mem0.core.mem0_response_processor import is_memory_chunk

    client = Mem0SDKClient(config=native_config)
    mine = {"vorn_chunk_kind": "error", "topic": "drinks"}
    [added] = await client.add("u1", "a1", messages=turns(("user", "I drink tea")),
                               metadata=mine)
    [listed] = await client.list_memories(user_id="u1", agent_id="a1")
    [found] = await client.search("tea", user_id="u1", agent_id="a1")
    updated = await client.update(added.id, new_content="I drink green tea", user_id="u1",
                                  agent_id="a1")
    [relisted] = await client.list_memories(user_id="u1", agent_id="a1")
    for chunk in (listed, found, relisted):
        assert chunk.metadata["vorn_chunk_kind"] == "error" and is_memory_chunk(chunk)
    assert updated is not None and is_memory_chunk(updated)
    deleted = await client.delete(memory_ids=[added.id], user_id="u1", agent_id="a1")
    assert [c.id for c in deleted] == [added.id]


@pytest.mark.asyncio
async def test_single_delete_by_id_and_by_query(native_config):
    client = Mem0SDKClient(config=native_config)
    await client.add("u1", "a1", messages=turns(("user", "I drink tea"), ("user", "I drink coffee")))
    listed = await client.list_memories(user_id="u1", agent_id="a1")
    assert len(listed) == 2
    tea = next(c for c in listed if "tea" in c.content)
    # One target goes through the engine's own delete.
    assert [c.id for c in await client.delete(memory_ids=[tea.id], user_id="u1",
                                              agent_id="a1")] == [tea.id]
    # An empty id list deletes nothing.
    assert await client.delete(memory_ids=[], user_id="u1", agent_id="a1") == []
    # (The hashed embedder puts "coffee" alone at cosine 0 to this memory: its word and "i" fall
    # on one dimension with opposite signs.)
    gone = await client.delete_by_user_query("I drink coffee", user_id="u1", agent_id="a1",
                                             threshold=0.1)
    assert [c.content for c in gone] == ["I drink coffee"]
    assert await client.list_memories(user_id="u1", agent_id="a1") == []


def test_every_engine_is_released_when_its_loop_closes(native_config):
    client = Mem0SDKClient(config=native_config)
    engines = []
    for drink in ("tea", "coffee"):
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(client.add(
                "u1", "a1", messages=turns(("user", f"I drink {drink}")), infer=False))
            engines.append(client.client)
            assert client.client is not None
            assert client._engine_lease_count == 1  # this loop holds the engine
        finally:
            loop.close()
        # Released on its own loop; the client stays usable and builds a new engine next time.
        assert client.client is None and client._initialized is False
    assert engines[0] is not engines[1]
    rows = asyncio.run(client.list_memories(user_id="u1", agent_id="a1"))
    assert sorted(c.content for c in rows) == ["I drink coffee", "I drink tea"]


@pytest.mark.asyncio
async def test_default_configuration_path(es_url, monkeypatch, tmp_path):
    """The configuration built from environment variables alone: OpenAI invokers against the local
    OpenAI-format server, the store on the test node."""
    host, port = es_url.rsplit(":", 1)

    def chat(body):
        text = body["messages"][-1]["content"]
        return {"memory": [{"text": "Drinks jasmine tea"}]} if "jasmine" in text else {"memory": []}

    with OpenAIStubServer(chat_default=chat, api_key="sk-test", dimensions=DIMS) as server:
        for name, value in {"ELASTICSEARCH_HOST": host, "ELASTICSEARCH_PORT": port,
                            "ELASTICSEARCH_COLLECTION_NAME": unique_name("default"),
                            "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": str(DIMS),
                            "ELASTICSEARCH_USER": "elastic", "ELASTICSEARCH_PASSWORD": "secret",
                            "OPENAI_API_KEY": "sk-test", "OPENAI_BASE_URL": server.base_url,
                            "OPENAI_MODEL_NAME": "stub-model"}.items():
            monkeypatch.setenv(name, value)
        for name in ("MEMORY_PROVIDER", "MEM0_API_KEY", "TIMEOUT_SEC"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.chdir(tmp_path)
        manager = MemoryManager(config=MemoryManagerConfig.builder().build())
        assert type(manager._client) is Mem0SDKClient
        added = await manager.add(user_id="u9", agent_id="a9",
                                  messages=turns(("user", "I love jasmine tea")))
        assert [c.content for c in added] == ["Drinks jasmine tea"]
        found = await manager.search(query="jasmine tea", user_id="u9", agent_id="a9")
        assert [c.content for c in found] == ["Drinks jasmine tea"]
        assert {r.path for r in server.requests} == {"/v1/chat/completions", "/v1/embeddings"}
        assert all(r.headers["Authorization"] == "Bearer sk-test" for r in server.requests)
        assert [c.content for c in await manager.delete(user_id="u9", agent_id="a9")] == [
            "Drinks jasmine tea"]
