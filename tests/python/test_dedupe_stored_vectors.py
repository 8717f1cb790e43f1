"""Deduplication over the Elasticsearch store finds an anchor's near-copies from the anchor's
stored vector: one kNN request inside its partition, and no embedding call."""

from __future__ import annotations

import pytest
import pytest_asyncio
from integration_support import (es_client, public_config, served_as, stored_documents,
                                 user_turns)

from vorn_memory import MemoryManager
from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeJob, SemanticMemoryDedupeTarget
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store.factory import (
    build_memory_maintenance_store_scanner_from_manager_config)

pytestmark = pytest.mark.asyncio
NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)


@pytest_asyncio.fixture
async def stored(es_url, tmp_path):
    config = public_config(es_url, str(tmp_path / "history.db"))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    ids = {}
    for user, text in [("alice", "Alice drinks Sencha"), ("alice", "Alice drinks Sencha tea"),
                       ("bob", "Alice drinks Sencha"), ("alice", "Alice lives in Lisbon")]:
        (row,) = await manager.add(user, "agent", user_turns(text))
        ids[(user, text)] = row.id
    scanner = build_memory_maintenance_store_scanner_from_manager_config(config)
    index = config["memory_store"]["config"]["collection_name"]
    yield config, manager, scanner, ids
    await scanner.close()
    await manager.aclose()
    es_client(es_url).indices.delete(index=[index, index + "_entities"], ignore_unavailable=True)


async def test_a_run_embeds_nothing_and_merges_only_inside_the_partition(es_url, stored):
    config, manager, scanner, ids = stored
    em = config["embedding"]["config"]["em_invoker"]
    assert em.calls  # the adds embedded through this invoker
    before = len(em.calls)
    job = SemanticMemoryDedupeJob(memory_client=manager._client, scanner=scanner)
    result = await job.run(similarity_threshold=0.85, lookback_days=0)
    assert (result.merged_groups, result.deleted_memories) == (1, 1)
    docs = stored_documents(es_client(es_url), config["memory_store"]["config"]["collection_name"])
    kept = sorted((d["metadata"]["user_id"], d["metadata"]["data"]) for d in docs.values())
    merged = "Alice drinks Sencha tea; Alice drinks Sencha"
    assert kept == [("alice", merged), ("alice", "Alice lives in Lisbon"),
                    ("bob", "Alice drinks Sencha")]
    # The only text embedded is the merged memory's new text (and the entities the engine links
    # to it); no anchor was embedded to find its near-copies.
    embedded = [call[0] for call in em.calls[before:]]
    assert embedded[0] == merged
    assert not {"Alice drinks Sencha", "Alice drinks Sencha tea", "Alice lives in Lisbon"} & set(
        embedded), embedded


def record_refresh(monkeypatch, es):
    """The memory-index writes and index refreshes sent through any Elasticsearch client, in
    order: (operation, refresh asked)."""
    sent = []

    def indexes(kwargs):
        # A bulk request names its indexes in its actions, not in a keyword.
        if "index" in kwargs:
            return [str(kwargs["index"])]
        return [str(action[kind].get("_index", "")) for action in kwargs.get("operations") or ()
                if isinstance(action, dict) and len(action) == 1
                for kind in ("index", "create", "update", "delete") if kind in action]

    for cls, name in ((type(es), "update"), (type(es), "delete"), (type(es), "bulk"),
                      (type(es.indices), "refresh")):
        def call(self, *args, _name=name, _original=getattr(cls, name), **kwargs):
            named = indexes(kwargs)
            if not (named and all(n.endswith(("_entities", served_as("_entities")))
                                  for n in named)):
                sent.append((_name, kwargs.get("refresh", "absent")))
            return _original(self, *args, **kwargs)

        monkeypatch.setattr(cls, name, call)
    return sent


async def test_merge_writes_wait_for_no_refresh_and_show_when_the_run_returns(
        es_url, stored, monkeypatch):
    import asyncio

    from vorn_memory.clients.mem0.sdk import mem0_sdk_elasticsearch

    config, manager, scanner, ids = stored
    index = config["memory_store"]["config"]["collection_name"]
    es = es_client(es_url)
    sent = record_refresh(monkeypatch, es)
    # A caller's delete started beside the run is no part of it: it is shown by its own refresh.
    beside = asyncio.ensure_future(manager.delete(
        memory_ids=[ids[("bob", "Alice drinks Sencha")]], user_id="bob", agent_id="agent"))
    job = SemanticMemoryDedupeJob(memory_client=manager._client, scanner=scanner)
    result = await job.run(similarity_threshold=0.85, lookback_days=0)
    assert (result.merged_groups, result.deleted_memories) == (1, 1)
    assert len(await beside) == 1
    during = list(sent)
    # Visible the moment the run returns, to a search that refreshes nothing.
    hits = es.search(index=index, query={"term": {"metadata.user_id": "alice"}})["hits"]["hits"]
    assert sorted(h["_source"]["metadata"]["data"] for h in hits) == [
        "Alice drinks Sencha tea; Alice drinks Sencha", "Alice lives in Lisbon"]
    # After the run nothing of it is left in the caller's context: a caller's delete is shown
    # by a refresh of its own when it returns.
    assert mem0_sdk_elasticsearch._DEFERRED_REFRESH.get() is None
    await manager.delete(memory_ids=[ids[("alice", "Alice lives in Lisbon")]], user_id="alice",
                         agent_id="agent")
    after = sent[len(during):]

    writes = [asked for name, asked in during if name != "refresh"]
    # The merge (the canonical's update and the copy's delete) and the caller's delete beside it.
    assert writes.count(False) == 3 and "wait_for" not in writes
    # A refresh of the memory index shows the merge, after its last write.
    last_write = max(i for i, (name, asked) in enumerate(during) if asked is False)
    assert "refresh" in [name for name, _ in during[last_write + 1:]]
    assert [asked for name, asked in after if name != "refresh"] == [False]
    assert after[-1][0] == "refresh"


async def test_similar_rows_honour_partition_threshold_and_limit(stored):
    _, _, scanner, ids = stored
    sencha, tea = ids[("alice", "Alice drinks Sencha")], ids[("alice", "Alice drinks Sencha tea")]
    vectors = await scanner.load_stored_vectors([sencha, "missing", ""])
    assert list(vectors) == [sencha] and len(vectors[sencha]) > 0
    alice = SemanticMemoryDedupeTarget(scope="USER", user_id="alice", agent_id="agent")

    async def found(**kw):
        rows = await scanner.find_similar_memories(vector=vectors[sencha], target=alice, **kw)
        return [(r.id, round(r.score, 2)) for r in rows]

    answered, real_search = [], scanner._client.search

    def search(*args, **kwargs):
        answer = real_search(*args, **kwargs)
        answered.append({h["_id"] for h in answer["hits"]["hits"]})
        return answer

    scanner._client.search = search
    near = await found(threshold=0.85, top_k=10)
    assert [i for i, _ in near] == [sencha, tea]  # bob's identical copy is another partition
    # The node leaves out what is not a near copy: only those rows come back.
    assert answered[-1] == {sencha, tea}
    assert near[0][1] == 1.0 and 0.85 <= near[1][1] < 1.0
    assert [i for i, _ in await found(threshold=0.85, top_k=1)] == [sencha]
    # The index is quantised: an exact copy scores a hair under 1.
    assert [i for i, _ in await found(threshold=0.99, top_k=10)] == [sencha]
    assert await found(threshold=0.0, top_k=0) == []
    assistant = SemanticMemoryDedupeTarget(scope="ASSISTANT", user_id="alice", agent_id="agent")
    assert await scanner.find_similar_memories(vector=vectors[sencha], target=assistant,
                                               threshold=0.0, top_k=10) == []


class CountingClient:
    """The memory client, with how many deletes run at once counted."""

    def __init__(self, client):
        self._client = client
        self.running = self.most = 0

    def __getattr__(self, name):
        return getattr(self._client, name)

    async def delete(self, **kw):
        self.running += 1
        self.most = max(self.most, self.running)
        try:
            return await self._client.delete(**kw)
        finally:
            self.running -= 1


async def test_merges_overlap_and_every_group_is_counted(es_url, stored):
    from doubles.em import embed_text
    from elasticsearch import helpers
    from integration_support import DIMS

    config, manager, scanner, _ = stored
    index = config["memory_store"]["config"]["collection_name"]
    es = es_client(es_url)
    stamp = "2026-01-01T00:00:00+00:00"
    docs = []
    for i in range(12):
        text = f"Carol stores box{i}a box{i}b box{i}c box{i}d"  # words of its own: far apart
        for copy in (text, text.upper() + " "):
            docs.append({"_index": index, "_source": {"vector": embed_text(copy, DIMS), "metadata": {
                "role": "user", "source": "carol", "target": "agent", "user_id": "carol",
                "agent_id": "agent", "data": copy, "hash": f"h{len(docs)}", "created_at": stamp,
                "updated_at": stamp}}})
    helpers.bulk(es, docs, refresh=True)
    client = CountingClient(manager._client)
    job = SemanticMemoryDedupeJob(memory_client=client, scanner=scanner, retain_decisions=True)
    # Copies are exact up to case; the quantised index scores them a little under 1.
    result = await job.run(similarity_threshold=0.9, lookback_days=0)
    assert client.most > 1
    carol = [d for d in stored_documents(es, index).values()
             if d["metadata"]["user_id"] == "carol"]
    assert len(carol) == 12
    assert (result.merged_groups, result.deleted_memories) == (12, 12)
    assert len(result.decisions) == 12
    assert all(d.event == "dedupe_group_merged" for d in result.decisions)


class VectorStore:
    """An in-memory store that searches from stored "vectors" (here a row's text) and whose
    deletes take a few loop turns; it counts how many run at once."""

    def __init__(self, pairs):
        from dedupe_support import Store, stored

        rows, labels = [], {}
        for i in range(pairs):
            for copy in (f"fact {i}", f"FACT {i} "):
                rows.append(stored(f"m{len(rows):03d}", copy))
                labels[copy] = i
        self.store = Store(rows, labels=labels)
        self.embedded = self.running = self.most = self.started = self.finished = 0

    def __getattr__(self, name):
        return getattr(self.store, name)

    async def search(self, **kw):
        self.embedded += 1
        return await self.store.search(**kw)

    async def load_stored_vectors(self, ids):
        return {i: self.store.rows[i].content for i in ids if i in self.store.rows}

    async def find_similar_memories(self, *, vector, target, threshold, top_k):
        from vorn_memory.enums import MemoryScope

        return await self.store.search(query=vector, scopes={MemoryScope.USER}, top_k=top_k,
                                       metadata={"source": target.source, "target": target.target})

    async def delete(self, **kw):
        import asyncio

        self.started += 1
        self.running += 1
        self.most = max(self.most, self.running)
        try:
            for _ in range(3):
                await asyncio.sleep(0)
            gone = await self.store.delete(**kw)
            self.finished += 1
            return gone
        finally:
            self.running -= 1


async def test_overlapping_merges_are_all_counted_and_none_outlives_a_cancelled_run():
    import asyncio

    store = VectorStore(20)
    job = SemanticMemoryDedupeJob(memory_client=store, scanner=store, retain_decisions=True)
    result = await job.run(lookback_days=0)
    assert store.embedded == 0 and 1 < store.most <= 8
    assert (result.merged_groups, result.deleted_memories, len(result.decisions)) == (20, 20, 20)
    assert len(store.rows) == 20 and store.running == 0

    from vorn_memory.clients.mem0.sdk import mem0_sdk_elasticsearch

    store = VectorStore(40)
    job = SemanticMemoryDedupeJob(memory_client=store, scanner=store)
    left_deferred = []

    async def caller():
        try:
            await job.run(lookback_days=0)
        finally:
            left_deferred.append(mem0_sdk_elasticsearch._DEFERRED_REFRESH.get())

    task = asyncio.ensure_future(caller())
    while store.started < 3:
        await asyncio.sleep(0)
    task.cancel()
    finished = store.finished
    with pytest.raises(asyncio.CancelledError):
        await task
    # The writes of the cancelled run wait for no refresh, but the caller's later ones do.
    assert left_deferred == [None]
    for _ in range(10):
        await asyncio.sleep(0)
    # The merges in flight were cancelled with the run: none of their deletes completed after.
    assert store.running == 0 and store.finished == finished < store.started
