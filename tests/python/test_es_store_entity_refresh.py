"""Elasticsearch store: memory writes wait until they are visible; the engine's entity index,
written through the same store, waits for nothing, and shows what it was written to the listing
that follows (the engine's removal step reads through it)."""

from __future__ import annotations

import pytest
from es_store_support import Recorder, live_config, store_module
from services_fixtures import unique_name


class Passing(Recorder):
    """The recorder, with the client's private parts and plain attributes (the bulk helper reads
    them) passed on."""

    def __getattr__(self, name):
        target = getattr(self._client, name)
        if name.startswith("_") or not callable(target):
            return target
        return super().__getattr__(name)

    def options(self, **kwargs):
        other = Passing(self._client.options(**kwargs))
        other.calls = self.calls
        return other


@pytest.fixture
def pair(es_url):
    es = store_module()
    memories = es.ElasticsearchDB(**live_config())
    entities = es.ElasticsearchDB(**live_config(
        collection_name=memories.collection_name + "_entities"))
    entities._vorn_entity_index = True  # as the client marks the store the engine makes
    yield memories, entities
    for store in (memories, entities):
        store.client.options(ignore_status=404).indices.delete(index=store.collection_name)


def writes(store):
    """Inserts, updates and deletes through a recording client; the refresh each one asked."""
    raw = store.client
    store.client = recorder = Passing(raw)
    try:
        store.insert([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]], [{"data": "a"}, {"data": "b"},
                                                               {"data": "c"}], ["a", "b", "c"])
        store.update("a", vector=[0.5, 0.5, 0], payload={"data": "a2"})
        store.delete("b")
        store.delete_many(["c"])
    finally:
        store.client = raw
    asked = {}
    for name, kw in recorder.calls:
        if name in ("update", "delete", "bulk"):
            asked.setdefault(name, []).append(kw.get("refresh", "absent"))
    refreshed = [name for name, _ in recorder.calls if name == "indices.refresh"]
    return asked, refreshed


def test_only_the_memory_index_waits_for_its_writes(pair):
    memories, entities = pair
    asked, refreshed = writes(memories)
    # The insert's bulk, then the bulk delete.
    assert asked == {"update": ["wait_for"], "delete": ["wait_for"], "bulk": ["absent", "wait_for"]}
    assert refreshed == ["indices.refresh"]  # the insert
    # Visible at once.
    assert [r.id for r in memories.list()[0]] == ["a"]
    assert memories.get("a").payload == {"data": "a2"}

    asked, refreshed = writes(entities)
    assert asked == {"update": [False], "delete": [False], "bulk": ["absent", False]}
    assert refreshed == []
    # The listing after the writes refreshes once and sees them all; one with nothing written
    # since does not refresh again.
    raw = entities.client
    entities.client = recorder = Passing(raw)
    try:
        assert [r.id for r in entities.list()[0]] == ["a"]
        assert [r.payload for r in entities.list()[0]] == [{"data": "a2"}]
    finally:
        entities.client = raw
    assert [name for name, _ in recorder.calls if name == "indices.refresh"] == ["indices.refresh"]


def test_a_memory_collection_named_like_an_entity_index_waits_for_its_writes(es_url):
    # A store of "crm-…" exists in this process, but "crm-…_entities" is an application's own
    # collection, whose deletes and updates must be seen by the reads that follow them.
    es = store_module()
    base = unique_name("crm")
    other = es.ElasticsearchDB(**live_config(collection_name=base))
    memories = es.ElasticsearchDB(**live_config(collection_name=base + "_entities"))
    try:
        asked, refreshed = writes(memories)
        assert asked == {"update": ["wait_for"], "delete": ["wait_for"],
                         "bulk": ["absent", "wait_for"]}
        assert [r.id for r in memories.list()[0]] == ["a"]
    finally:
        for store in (memories, other):
            store.client.options(ignore_status=404).indices.delete(index=store.collection_name)


def test_writes_under_a_deferral_wait_for_nothing_and_note_their_store(pair):
    memories, entities = pair
    deferral = store_module()._DEFERRED_REFRESH
    noted = {}
    token = deferral.set(noted)
    try:
        asked, refreshed = writes(memories)
        entity_asked, _ = writes(entities)
    finally:
        deferral.reset(token)
    assert asked == {"update": [False], "delete": [False], "bulk": ["absent", False]}
    assert refreshed == ["indices.refresh"]  # an insert still shows its rows at once
    assert entity_asked == {"update": [False], "delete": [False], "bulk": ["absent", False]}
    assert list(noted.values()) == [memories]  # once, however many writes; the entities never
    memories._refresh_collection()
    assert [r.id for r in memories.list()[0]] == ["a"]
    assert deferral.get() is None and writes(memories)[0]["delete"] == ["wait_for"]


def test_an_entity_index_only_added_to_stays_bounded_and_loses_nothing(pair):
    # Nothing but writes: no clean-up or listing ever refreshes the index, so what the process
    # remembers of its writes must be let go by a refresh of its own once it passes its bound
    # (4,096 entries), and only what that refresh showed.
    _, entities = pair
    raw = entities.client
    entities.client = recorder = Passing(raw)
    try:
        for start in range(0, 4200, 100):
            numbers = range(start, start + 100)
            entities.insert([[1.0, 0, 0]] * 100,
                            [{"data": f"n{i}", "linked_memory_ids": [f"m{i}"]} for i in numbers],
                            [f"e{i}" for i in numbers])
    finally:
        entities.client = raw
    assert [name for name, _ in recorder.calls if name == "indices.refresh"] == ["indices.refresh"]
    # Shown by that refresh: forgotten, and found by a search instead.
    assert entities._entity_entries_written("m0") == []
    assert entities.client.count(index=entities.collection_name)["count"] >= 4100
    # Written after it: still remembered.
    assert entities._entity_entries_written("m4199") == ["e4199"]
