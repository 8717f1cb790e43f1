"""A scope larger than the store's result window: walked whole, and one memory of it updated or
deleted by id with a handful of store requests."""

import pytest

from sdk_engine import DIMS, engine_config, history_events
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope

USER = MemoryScope.USER
COUNT = 10_050


def seed(store, user, count, prefix):
    """Rows shaped like the engine's own, written through the store in large batches."""
    ids = [f"{prefix}-{i:05d}" for i in range(count)]
    payloads = [{"data": f"memory {i}", "hash": f"h{i}", "user_id": user, "agent_id": "a1",
                 "role": "user", "source": user, "target": "a1",
                 "created_at": f"2024-01-01T00:{i // 600 % 60:02d}:{i // 10 % 60:02d}+00:00"}
                for i in range(count)]
    vectors = [[1.0] + [0.0] * (DIMS - 1)] * count
    for start in range(0, count, 2000):
        store.insert(vectors[start:start + 2000], payloads[start:start + 2000],
                     ids[start:start + 2000])
    store.client.indices.refresh(index=store.collection_name)
    return ids


class CountingSearch:
    def __init__(self, es):
        self.es, self.calls, self.bodies = es, 0, []
        self.real = es.search

    def __call__(self, *args, **kwargs):
        self.calls += 1
        self.bodies.append(kwargs.get("body"))
        return self.real(*args, **kwargs)


@pytest.mark.asyncio
async def test_a_scope_past_the_result_window(es_url, tmp_path, monkeypatch):
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    await client._ensure_initialized()
    store = client.client.vector_store
    ids = seed(store, "u1", COUNT, "m")
    seed(store, "u2", 3, "other")

    records = await client._get_all_memories_in_scope("u1", "a1", {USER})
    assert len(records) == COUNT
    assert len({r["memory_id"] for r in records}) == COUNT
    assert {r["user_id"] for r in records} == {"u1"}

    counting = CountingSearch(store.client)
    monkeypatch.setattr(store.client, "search", counting)
    updated = await client.update(ids[9_999], new_content="memory changed", user_id="u1",
                                  agent_id="a1")
    assert updated is not None and updated.content == "memory changed"
    [deleted] = await client.delete(memory_ids=[ids[10_001]], user_id="u1", agent_id="a1")
    assert deleted.id == ids[10_001]
    # One ids query each: no walk of the scope.
    assert counting.calls <= 4
    assert (ids[10_001], "DELETE", 1) in history_events(config["history_db_path"])
    # Another user's memory is not reached by id.
    assert await client.delete(memory_ids=["other-00000"], user_id="u1", agent_id="a1") == []
    assert await client.update("other-00001", new_content="x", user_id="u1",
                               agent_id="a1") is None


@pytest.mark.asyncio
async def test_a_delete_naming_more_ids_than_the_result_window(es_url, tmp_path):
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    await client._ensure_initialized()
    ids = seed(client.client.vector_store, "u1", 3, "m")
    named = [f"gone-{i:05d}" for i in range(COUNT)] + ids[1:]
    deleted = await client.delete(memory_ids=named, user_id="u1", agent_id="a1")
    assert sorted(c.id for c in deleted) == ids[1:]
    assert [r["memory_id"] for r in await client._get_all_memories_in_scope(
        "u1", "a1", {USER})] == ids[:1]


@pytest.mark.asyncio
async def test_listing_pages_reach_every_memory_past_the_result_window(es_url, tmp_path,
                                                                       monkeypatch):
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    await client._ensure_initialized()
    store = client.client.vector_store
    # No row has "updated_at" (never updated), the field the listing's order starts with, and
    # ten rows share each creation time.
    ids = seed(store, "u1", 10_500, "m")
    seed(store, "u2", 3, "other")
    try:
        # Pages of 300 meet the window's edge inside page 34; with groups of ten sharing a time,
        # the page holds exactly the rows of its positions, newest first.
        for page, (first, last) in {34: (300, 600), 35: (0, 300), 36: (0, 0)}.items():
            rows = await client.list_memories(user_id="u1", agent_id="a1", page=page,
                                              page_size=300)
            assert sorted(c.id for c in rows) == ids[first:last], f"page {page} of 300"

        walking = CountingSearch(store.client)
        monkeypatch.setattr(store.client, "search", walking)
        listed, page = [], 1
        # Bounded: a walk whose deep pages repeat earlier ones never meets a short page.
        for page in range(1, 120):
            rows = await client.list_memories(user_id="u1", agent_id="a1", page=page,
                                              page_size=100)
            listed += [c.id for c in rows]
            if len(rows) < 100:
                break
        assert (page, rows) == (106, [])
        # Each page goes on from where the one before it ended: no rows passed over, one
        # request a page.
        assert not [b for b in walking.bodies if b.get("_source") is False]
        assert walking.calls == page
        monkeypatch.undo()
        assert len(listed) == len(set(listed)) == 10_500
        assert set(listed) == set(ids)
        # Newest first to oldest last, across the window's edge too.
        assert set(listed[:10]) == set(ids[-10:]) and set(listed[-10:]) == set(ids[:10])
        order = [int(i[2:]) // 10 for i in listed]
        assert order == sorted(order, reverse=True)

        # Page 11 of 1,000 holds the last 500; a page past the end is empty.
        eleventh = await client.list_memories(user_id="u1", agent_id="a1", page=11,
                                              page_size=1000)
        assert [c.id for c in eleventh] == listed[10_000:]
        assert await client.list_memories(user_id="u1", agent_id="a1", page=12,
                                          page_size=1000) == []

        # A deep page passes over the rows before it a window at a time: a handful of requests.
        counting = CountingSearch(store.client)
        monkeypatch.setattr(store.client, "search", counting)
        last = await client.list_memories(user_id="u1", agent_id="a1", page=105, page_size=100)
        assert [c.id for c in last] == listed[10_400:]
        # The next page's rows may be asked ahead (with their versions, for that page's check).
        own = [b for b in counting.bodies if not b.get("seq_no_primary_term")]
        assert len(own) <= 3 and counting.calls - len(own) <= 1
    finally:
        store.client.options(ignore_status=404).indices.delete(index=store.collection_name)
