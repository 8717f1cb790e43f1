"""Every operation end to end through MemoryManager, with the remote client against a local
server speaking the self-hosted engine REST interface."""

import socket

import pytest

from selfhosted_support import server  # noqa: F401  (fixtures)
from vorn_inference.schema.message import Message
from vorn_memory import Mem0Client, MemoryManager
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import Mem0AuthError

pytestmark = pytest.mark.asyncio

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ("TIMEOUT_SEC", "MEMORY_PROVIDER", "MEM0_API_KEY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def manager(server):
    return MemoryManager(api_key=server.api_key, host=server.url, instruction="Remember facts.")


def turns(*pairs):
    return [Message(role=role, contents=[text]) for role, text in pairs]


async def test_every_operation_by_keyword(server, manager):
    assert type(manager._client) is Mem0Client
    assert manager._client.instruction == "Remember facts."
    added = await manager.add(
        user_id="u1", agent_id="a1", scopes={USER, ASSISTANT},
        messages=turns(("user", "I drink green tea every morning"), ("assistant", "Noted.")),
        metadata={"topic": "drinks", "retrieved_at": "2001-01-01T00:00:00Z"})
    assert added and {c.metadata["event"] for c in added} == {"ADD"}
    # The caller cannot write the library's retrieval time.
    for write in server.calls("POST", "/memories"):
        assert "retrieved_at" not in write.body["metadata"]
        assert write.body["metadata"]["topic"] == "drinks"
        assert write.body["prompt"] == "Remember facts."

    found = await manager.search(query="green tea", user_id="u1", agent_id="a1")
    assert [c.content for c in found] == ["I drink green tea every morning"]
    memory_id = found[0].id

    listed = await manager.list_memories(user_id="u1", agent_id="a1", page=1, page_size=10)
    assert "I drink green tea every morning" in {c.content for c in listed}

    updated = await manager.update(memory_id=memory_id, new_content="I drink oolong tea",
                                   metadata={"retrieved_at": "x", "mood": "calm"},
                                   user_id="u1", agent_id="a1", is_important=True)
    assert updated.content == "I drink oolong tea"
    stored = server.memories[memory_id]
    assert stored["memory"] == "I drink oolong tea" and stored["metadata"]["mood"] == "calm"
    assert "retrieved_at" not in stored["metadata"]

    gone = await manager.delete_by_user_query(query="oolong", user_id="u1", agent_id="a1")
    assert [c.id for c in gone] == [memory_id] and memory_id not in server.memories

    rest = await manager.delete(user_id="u1", agent_id="a1")
    assert rest and all(c.metadata["event"] == "DELETE" for c in rest)
    assert await manager.list_memories(user_id="u1", agent_id="a1") == []


async def test_every_operation_by_position(server, manager):
    added = await manager.add("u2", "a2", turns(("user", "I own a grey cat")), {USER},
                              {"topic": "pets"}, True, False)
    assert [c.content for c in added] == ["I own a grey cat"]
    found = await manager.search("grey cat", "u2", "a2", {USER}, None, 0.1, 5, False, False)
    assert [c.content for c in found] == ["I own a grey cat"]
    memory_id = found[0].id
    listed = await manager.list_memories("u2", "a2", {USER}, None, None, 1, 100)
    assert [c.id for c in listed] == [memory_id]
    updated = await manager.update(memory_id, "I own two grey cats", None, "u2", "a2",
                                   {USER}, None)
    assert updated.content == "I own two grey cats"
    assert (await manager.delete_by_user_query("dog", "u2", "a2", {USER}, None, 0.3, 10)) == []
    deleted = await manager.delete([memory_id], "u2", "a2", {USER}, None)
    assert [c.id for c in deleted] == [memory_id] and server.memories == {}


async def test_delete_without_scopes_covers_both_scopes(server, manager):
    await manager.add("u3", "a3", turns(("user", "I live in Oslo"), ("assistant", "Oslo is cold.")),
                      {USER, ASSISTANT})
    # The server stores each turn once per scope write.
    assert len(server.memories) == 4
    # Listing defaults to the user scope; deleting defaults to both.
    listed = await manager.list_memories(user_id="u3", agent_id="a3")
    assert len(listed) == 2 and {server.memories[c.id]["user_id"] for c in listed} == {"u3"}
    deleted = await manager.delete(user_id="u3", agent_id="a3")
    assert len(deleted) == 4 and server.memories == {}


async def test_a_refused_key_is_an_error_never_an_empty_result(server):
    rejected = MemoryManager(api_key="wrong-key", host=server.url)
    server.seed("some fact", user_id="u1")
    for call in (lambda: rejected.add("u1", "a1", turns(("user", "hello there"))),
                 lambda: rejected.search("fact", user_id="u1"),
                 lambda: rejected.list_memories(user_id="u1"),
                 lambda: rejected.delete(user_id="u1"),
                 lambda: rejected.delete_by_user_query("fact", user_id="u1"),
                 lambda: rejected.update("anything", "new text", user_id="u1")):
        with pytest.raises(Mem0AuthError, match="MEM0_API_KEY"):
            await call()
    assert len(server.memories) == 1
    assert all(r.headers["X-API-Key"] == "wrong-key" for r in server.requests)


async def test_unreachable_server_gives_empty_results():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    manager = MemoryManager(api_key="k", host=f"http://127.0.0.1:{port}")
    assert await manager.search("anything", user_id="u1") == []
    assert await manager.update("m1", "text", user_id="u1") is None


async def test_aclose_keeps_operations_working(server, manager):
    server.seed("likes jazz", user_id="u1")
    await manager.aclose()
    assert [c.content for c in await manager.search("jazz", user_id="u1")] == ["likes jazz"]
