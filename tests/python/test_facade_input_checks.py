"""MemoryManager refuses wrong-typed identifiers, messages and metadata where they enter, before
the guardrail, the orchestrator or the client sees them."""

import json
import types

import numpy
import pytest

import vorn_memory.memory_manager as mm_module
from vorn_inference.schema.message import Message, MessageRole
from vorn_memory import MemoryManager
from vorn_memory.clients.memory_client import BaseMemoryClient
from vorn_memory.errors import MemoryInputError


class RecordingClient(BaseMemoryClient):
    def __init__(self):
        self.calls = []

    async def _record(self, name, kw):
        self.calls.append((name, kw))
        return None if name == "update" else []

    async def add(self, **kw):
        return await self._record("add", kw)

    async def search(self, **kw):
        return await self._record("search", kw)

    async def list_memories(self, **kw):
        return await self._record("list_memories", kw)

    async def delete(self, **kw):
        return await self._record("delete", kw)

    async def delete_by_user_query(self, **kw):
        return await self._record("delete_by_user_query", kw)

    async def update(self, **kw):
        return await self._record("update", kw)


@pytest.fixture
def manager(monkeypatch):
    client = RecordingClient()
    monkeypatch.setattr(mm_module, "build_from_env", lambda *a, **k: client)
    built = []
    manager = MemoryManager(api_key="k")
    # A refused call never gets as far as building the guardrail.
    monkeypatch.setattr(manager, "_build_memory_input_guardrail", lambda cfg: built.append(cfg))
    manager.guardrail_builds = built
    return manager


REFUSED = [
    ("add", (123, "a1"), {}, "user_id"),
    ("add", ("u1", 5), {}, "agent_id"),
    ("add", ("u1", "a1"), {"messages": "hello"}, "messages"),
    ("add", ("u1", "a1"), {"messages": [{"role": "user", "content": "hi"}]}, "messages"),
    ("add", ("u1", "a1"), {"messages": {"role": "user"}}, "messages"),
    ("add", ("u1", "a1"), {"metadata": "x"}, "metadata"),
    ("add", ("u1", "a1"), {"metadata": [("k", "v")]}, "metadata"),
    ("search", ("q",), {"user_id": 1}, "user_id"),
    ("search", ("q",), {"metadata": ["k"]}, "metadata"),
    ("list_memories", (), {"agent_id": b"a1"}, "agent_id"),
    ("list_memories", (), {"metadata": 3}, "metadata"),
    ("delete", (), {"memory_ids": "m1"}, "memory_ids"),
    ("delete", (), {"memory_ids": ["m1", 2]}, "memory_ids"),
    ("delete", (), {"user_id": 7}, "user_id"),
    ("delete_by_user_query", ("q",), {"user_id": object()}, "user_id"),
    ("delete_by_user_query", ("q",), {"metadata": "x"}, "metadata"),
    ("update", (7,), {}, "memory_id"),
    ("update", ("m1",), {"agent_id": ["a"]}, "agent_id"),
    ("update", ("m1",), {"metadata": 1}, "metadata"),
    # The store keeps the flag as a boolean: any other value lost the whole write.
    ("add", ("u1", "a1"), {"is_important": 1}, "is_important"),
    ("add", ("u1", "a1"), {"is_important": 0}, "is_important"),
    ("add", ("u1", "a1"), {"is_important": "yes"}, "is_important"),
    ("update", ("m1",), {"is_important": 1.0}, "is_important"),
    ("update", ("m1",), {"is_important": "true"}, "is_important"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("operation, args, kwargs, parameter", REFUSED)
async def test_wrong_types_are_refused_naming_the_parameter(manager, operation, args, kwargs,
                                                            parameter):
    with pytest.raises(MemoryInputError) as info:
        await getattr(manager, operation)(*args, **kwargs)
    error = info.value
    assert f"'{parameter}'" in str(error) and error.code == "VORN-MEM-INPUT-INVALID"
    assert error.debug_info["invalid_fields"] == [parameter]
    assert error.debug_info["operation"] == f"memory.{operation}"
    assert manager._client.calls == [] and manager.guardrail_builds == []


@pytest.mark.asyncio
async def test_well_typed_arguments_reach_the_client(manager, monkeypatch):
    async def no_guardrail():
        return None

    monkeypatch.setattr(manager, "_get_memory_input_guardrail", no_guardrail)
    odd = "caf\u00e9-\U0001F375"  # text beyond ASCII and the basic plane
    turns = (Message(role=MessageRole.USER, contents=["hi"]),)
    metadata = types.MappingProxyType({"topic": "tea"})
    await manager.add(odd, None, list(turns), metadata=metadata)
    await manager.add("u1", "a1", turns)
    await manager.search("q" + json.loads('"\\ud800"'), user_id=odd, metadata={"k": "v"})
    await manager.list_memories(user_id=None, agent_id="a1")
    await manager.delete(memory_ids=("m1", odd))
    await manager.delete_by_user_query("q", agent_id=odd)
    await manager.update("m1", "new", {"k": "v"}, user_id="u1")
    await manager.add("u1", "a1", list(turns), is_important=numpy.True_)
    await manager.update("m1", is_important=numpy.False_)
    assert [name for name, _ in manager._client.calls] == [
        "add", "add", "search", "list_memories", "delete", "delete_by_user_query", "update", "add",
        "update"]
    assert manager._client.calls[0][1]["user_id"] is odd
