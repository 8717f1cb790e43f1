"""Wrong-typed arguments are refused where they enter the engine clients: a MemoryInputError
that names the parameter, before any engine call, instead of an empty answer or a raw error."""

import pytest

from selfhosted_support import server  # noqa: F401  (fixtures)
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.errors import MemoryInputError

pytestmark = pytest.mark.asyncio


CASES = [
    ("add", dict(user_id=123, agent_id="a1", messages=[]), "user_id"),
    ("add", dict(user_id="u1", agent_id=b"a1", messages=[]), "agent_id"),
    ("add", dict(user_id="u1", agent_id="a1", messages=[], metadata="x"), "metadata"),
    ("add", dict(user_id="u1", agent_id="a1", messages="hello"), "messages"),
    ("add", dict(user_id="u1", agent_id="a1", messages=[{"role": "user"}]), "messages"),
    ("search", dict(query="tea", user_id=1.5), "user_id"),
    ("search", dict(query="tea", user_id="u1", metadata=["k"]), "metadata"),
    ("list_memories", dict(user_id="u1", agent_id=7), "agent_id"),
    ("delete", dict(user_id=["u1"]), "user_id"),
    ("delete", dict(user_id="u1", metadata="topic"), "metadata"),
    ("delete_by_user_query", dict(query="tea", user_id=object()), "user_id"),
    ("update", dict(memory_id=5, new_content="x", user_id="u1"), "memory_id"),
    ("update", dict(memory_id="m1", new_content="x", user_id="u1", metadata=3), "metadata"),
]


@pytest.mark.parametrize("operation, kwargs, field", CASES)
async def test_wrong_typed_arguments_are_refused_by_name(server, operation, kwargs, field):
    client = Mem0Client(api_key=server.api_key, host=server.url)
    with pytest.raises(MemoryInputError) as info:
        await getattr(client, operation)(**kwargs)
    assert info.value.debug_info["invalid_fields"] == [field]
    assert server.requests == []  # nothing reached the engine's server
