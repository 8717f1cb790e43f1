"""Elasticsearch store scores: a kNN hit on a cosine index reads as the cosine similarity, so the
library's thresholds (search 0.3, delete by query 0.3, deduplication 0.65) compare what their
documentation says, with the defaults, on the real node."""

from __future__ import annotations

import math

import pytest
import pytest_asyncio
from es_store_support import drop_memory_indexes, live_config, store_module
from integration_support import public_config, user_turns

from vorn_memory import MemoryManager
from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeJob
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store import factory

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
UNRELATED = ["I like skiing.", "I have a dog named Rex.", "My sister lives in Oslo.",
             "I am allergic to peanuts."]


@pytest.fixture
def stores(es_url):
    made = []

    def make(**extra):
        store = store_module().ElasticsearchDB(**live_config(embedding_model_dims=DIMS, **extra))
        made.append(store)
        return store

    yield make
    for store in made:
        store.client.options(ignore_status=404).indices.delete(index=store.collection_name)


DIMS = 64
# Two orthonormal directions spread over every dimension, as real embeddings are: the node's
# quantised index measures those closely.
U = [(1 if i % 2 else -1) / math.sqrt(DIMS) for i in range(DIMS)]
V = [(1 if (i // 2) % 2 else -1) / math.sqrt(DIMS) for i in range(DIMS)]


def unit(angle):
    return [math.cos(angle) * u + math.sin(angle) * v for u, v in zip(U, V)]


@pytest.mark.parametrize("angle", [0.0, math.pi / 3, math.pi / 2, 2 * math.pi / 3, math.pi])
def test_a_cosine_index_reports_the_cosine(stores, angle):
    store = stores()
    store.insert([unit(angle)], [{"data": "m"}], ["m"])
    (row,) = store.search("q", unit(0.0), top_k=1)
    # Quantised kNN gives scores approximately; (1 + cos) / 2 is 0.25 away or more.
    assert row.score == pytest.approx(math.cos(angle), abs=0.02)
    assert -1.0 <= row.score <= 1.0


def test_the_scale_follows_the_index_not_the_store_that_opened_it(stores):
    # A store that did not create the index reads its similarity from the node's mapping.
    creator = stores()
    creator.insert([unit(math.pi / 2)], [{"data": "m"}], ["m"])
    reader = stores(collection_name=creator.collection_name, auto_create_index=False)
    (row,) = reader.search("q", unit(0.0), top_k=1)
    assert row.score == pytest.approx(0.0, abs=0.02)
    # An index of another similarity keeps the node's own score: l2_norm gives 1 / (1 + d^2).
    l2 = stores(vorn_index_settings={
        "mappings": {"properties": {"vector": {"similarity": "l2_norm"}}}})
    l2.insert([unit(math.pi / 2)], [{"data": "m"}], ["m"])
    (row,) = l2.search("q", unit(0.0), top_k=1)
    assert row.score == pytest.approx(1.0 / 3.0, abs=0.02)
    # A custom search body's scores are its own: they pass unchanged.
    custom = stores(collection_name=creator.collection_name, auto_create_index=False,
                    custom_search_query=lambda vector, k, filters: {
                        "knn": {"field": "vector", "query_vector": vector, "k": k,
                                "num_candidates": 10}})
    (row,) = custom.search("q", unit(0.0), top_k=1)
    assert row.score == pytest.approx(0.5, abs=0.02)


def test_a_query_without_direction_finds_nothing(stores):
    # The node refuses a zero vector on a cosine index; nothing is near it, so nothing is found.
    store = stores()
    store.insert([unit(0.0)], [{"data": "m"}], ["m"])
    assert store.search("q", [0.0] * DIMS, top_k=3) == []
    assert store.search("q", [0] * DIMS, top_k=3, filters={"user_id": "u"}) == []
    # An l2 index measures a distance from it as from any point.
    l2 = stores(vorn_index_settings={
        "mappings": {"properties": {"vector": {"similarity": "l2_norm"}}}})
    l2.insert([unit(0.0)], [{"data": "m"}], ["m"])
    assert [r.id for r in l2.search("q", [0.0] * DIMS, top_k=3)] == ["m"]


@pytest_asyncio.fixture
async def manager(es_url, tmp_path):
    config = public_config(es_url, str(tmp_path / "history.db"))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    yield manager, config
    await manager.aclose()
    drop_memory_indexes(config)


async def add_each(manager, user, texts):
    added = {}
    for text in texts:
        (chunk,) = await manager.add(user, "agent", user_turns(text))
        added[text] = chunk.id
    return added


@pytest.mark.asyncio
async def test_delete_by_query_with_the_defaults_takes_only_the_memory_it_names(manager):
    manager, _ = manager
    added = await add_each(manager, "u-ski", UNRELATED)
    found = await manager.search("skiing", "u-ski", "agent")
    assert [c.content for c in found] == ["I like skiing."]
    assert 0.3 < found[0].score < 1.0
    deleted = await manager.delete_by_user_query("skiing", "u-ski", "agent")
    assert [c.id for c in deleted] == [added["I like skiing."]]
    left = await manager.list_memories("u-ski", "agent")
    assert sorted(c.content for c in left) == sorted(UNRELATED[1:])
    # A query without words embeds as a zero vector: it finds nothing and is no error.
    assert await manager._client.search("?!", "u-ski", "agent") == []


@pytest.mark.asyncio
async def test_deduplication_with_the_defaults_merges_only_near_duplicates(manager):
    manager, config = manager
    # Unrelated memories that share small words: cosine 0.31 to 0.43 with the hashed embedder,
    # which the node's (1 + cos) / 2 put above 0.65.
    unrelated = UNRELATED + ["My dog Rex sleeps in the kitchen."]
    added = await add_each(manager, "u-dedupe", unrelated)
    twins = await add_each(manager, "u-dedupe", ["Alice drinks Sencha", "Alice drinks Sencha tea"])
    scanner = factory.build_memory_maintenance_store_scanner_from_manager_config(config)
    try:
        job = SemanticMemoryDedupeJob(memory_client=manager._client, scanner=scanner,
                                      retain_decisions=True)
        result = await job.run(lookback_days=0)
    finally:
        await scanner.close()
    assert result.merged_groups == 1
    left = {c.id: c.content for c in await manager.list_memories("u-dedupe", "agent")}
    # Every unrelated memory is still there with its own text; the twins are one memory.
    assert {added[t]: t for t in unrelated}.items() <= left.items()
    assert len(set(twins.values()) & set(left)) == 1 and len(left) == len(unrelated) + 1


# Hashed bags of words are sparse: the node's int8 copies of such vectors scored unrelated texts
# up to 0.47 (cosine 0) and texts sharing a word 0.08 where the cosine is -0.44. The hits are
# rescored from the raw vectors, so what a threshold keeps or deletes is what the cosine says.
SPARSE = [f"I like {w} n{i}" for i, w in enumerate(["chess", "tea", "hiking", "jazz", "Oslo"] * 4)]
SPARSE += [f"Bruno works at {p} n{i}" for i, p in enumerate(["Acme", "Initech", "Globex"] * 3)]


@pytest.mark.asyncio
async def test_scores_are_exact_where_the_quantised_index_is_not(manager):
    from doubles.em import embed_text
    from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeTarget

    manager, config = manager
    await add_each(manager, "u-sparse", SPARSE)

    def cosine(a, b):
        return sum(x * y for x, y in zip(embed_text(a, DIMS), embed_text(b, DIMS)))

    # Queries that name no entity: the engine blends no entity boost into their scores.
    for query in ("hiking", "tea", "like jazz"):
        found = await manager.search(query, "u-sparse", "agent", threshold=0.0, top_k=50)
        contents = {c.content for c in found}
        assert {t for t in SPARSE if cosine(query, t) > 0.01} <= contents
        assert not {t for t in contents if cosine(query, t) < -0.01}
        for c in found:
            assert c.score == pytest.approx(cosine(query, c.content), abs=1e-4), (query, c.content)
    # Maintenance's similarity search reads the same scores.
    scanner = factory.build_memory_maintenance_store_scanner_from_manager_config(config)
    try:
        listed = {c.content: c.id for c in await manager.list_memories("u-sparse", "agent")}
        anchor = "I like chess n0"
        vectors = await scanner.load_stored_vectors([listed[anchor]])
        target = SemanticMemoryDedupeTarget(scope="USER", user_id="u-sparse", agent_id="agent")
        rows = await scanner.find_similar_memories(vector=vectors[listed[anchor]], target=target,
                                                   threshold=-1.0, top_k=50)
        assert len(rows) == len(SPARSE)
        for r in rows:
            assert r.score == pytest.approx(cosine(anchor, r.content), abs=1e-4), r.content
    finally:
        await scanner.close()
    # With the defaults a query takes only what is at least 0.3 similar to it.
    deleted = await manager.delete_by_user_query("hiking", "u-sparse", "agent")
    assert sorted(c.content for c in deleted) == sorted(
        t for t in SPARSE if cosine("hiking", t) >= 0.3)
