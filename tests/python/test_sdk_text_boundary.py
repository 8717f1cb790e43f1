"""Any host text passes through the client: lone surrogates in ids, contents and metadata keys
follow the same rules as any other text."""

import json

import pytest

import vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete as bulk
import vorn_memory.clients.mem0.sdk.mem0_sdk_client as mod
from sdk_fakes import FakeEngine, client_on, row
from vorn_memory.errors import MemoryInputError

LONE = json.loads('"\\ud800"')


@pytest.mark.asyncio
async def test_lone_surrogates_follow_the_rules():
    engine = FakeEngine([row(f"m{LONE}", data=f"tea {LONE}", user_id="U", agent_id="A",
                             role="user", **{f"k{LONE}": "v"})])
    client = client_on(engine)
    [formatted] = mod._format_vector_store_list_results([engine.vector_store.rows])
    assert formatted["id"] == f"m{LONE}" and formatted["metadata"] == {f"k{LONE}": "v"}
    [record] = mod._sdk_memory_records_from_results([formatted])
    assert record["content"] == f"tea {LONE}" and record["metadata"] == {f"k{LONE}": "v"}
    # No memory id the library writes holds one; a named id that does is refused, not looked up.
    with pytest.raises(MemoryInputError, match="'memory_ids'"):
        await client.delete(memory_ids=[f"m{LONE}"], user_id="U", agent_id="A")
    assert engine.called("delete") == []
    targets = bulk.build_unique_sdk_delete_targets(
        [{"memory_id": LONE}, {"memory_id": LONE}, {"memory_id": "\u2003"}])
    assert [t.memory_id for t in targets] == [LONE]  # repeated and blank ids dropped
    assert mod._callable_accepts_param(lambda **kw: None, LONE) is False
    with pytest.raises(TypeError):
        mod._callable_accepts_param(lambda x: None, 3)
