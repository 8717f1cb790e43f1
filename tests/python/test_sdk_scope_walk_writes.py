"""The library's own walks of a scope while other writers add and delete memories of it between
the walk's pages: each memory there for the whole walk is reached exactly once, and nothing
outside the scope."""

import pytest
import pytest_asyncio

from sdk_engine import engine_config
from test_sdk_scale import seed
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope

pytestmark = pytest.mark.asyncio

COUNT = 350  # four pages of the walk


class WritesBetweenPages:
    """After each page of a walk through a point in time, another writer adds rows of the scope
    and deletes rows it has not reached yet (and rows it has)."""

    def __init__(self, store, ids):
        self.store, self.real = store, store.client.search
        self.ahead = list(reversed(ids))  # deleted from the end the walk reaches last
        self.added, self.deleted, self.round = [], [], 0

    def __call__(self, *args, **kwargs):
        answer = self.real(*args, **kwargs)
        if "pit" in (kwargs.get("body") or {}) and self.round < 3:
            self.round += 1
            added = seed(self.store, "u1", 7, f"new{self.round}")
            self.added += added
            gone = [self.ahead.pop(), self.ahead.pop(0), self.ahead.pop()]
            for memory_id in gone:
                self.store.client.delete(index=self.store.collection_name, id=memory_id,
                                         refresh=True)
            self.deleted += gone
        return answer


@pytest_asyncio.fixture
async def walked(es_url, tmp_path, direct, monkeypatch):
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    await client._ensure_initialized()
    store = client.client.vector_store
    ids = seed(store, "u1", COUNT, "m")
    other = seed(store, "u2", 5, "other")
    writes = WritesBetweenPages(store, ids)
    monkeypatch.setattr(store.client, "search", writes)
    yield client, ids, other, writes
    index = config["vector_store"]["config"]["collection_name"]
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


def assert_each_once(reached, ids, writes):
    assert len(reached) == len(set(reached)), "a memory was reached twice"
    assert writes.round == 3, "the writes did not come between the pages"
    there_throughout = set(ids) - set(writes.deleted)
    assert there_throughout <= set(reached), "a memory there for the whole walk was missed"
    assert set(reached) <= set(ids) | set(writes.added), "a memory outside the scope was reached"


async def test_the_scope_walk_reaches_each_memory_once(walked):
    client, ids, other, writes = walked
    records = await client._get_all_memories_in_scope("u1", "a1", {MemoryScope.USER})
    assert_each_once([r["memory_id"] for r in records], ids, writes)


async def test_a_scope_delete_removes_each_memory_once(walked, direct):
    client, ids, other, writes = walked
    deleted = await client.delete(user_id="u1", agent_id="a1", scopes={MemoryScope.USER})
    reported = [c.id for c in deleted]
    assert_each_once([i for i in reported if i not in writes.deleted], ids, writes)
    store = client.client.vector_store
    left = {h["_id"] for h in direct.search(
        index=store.collection_name, size=1000, query={"match_all": {}})["hits"]["hits"]}
    assert not (set(ids) & left), "a memory of the scope was left"
    assert set(other) <= left, "another user's memory was deleted"
