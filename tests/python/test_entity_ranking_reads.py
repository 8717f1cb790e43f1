"""The engine's search boosts the memories of every entity entry near enough to a name of the
query; it asks the entity index for 500 entries a name and drops those below its threshold. The
store leaves out of the node's answer the entries well below it (each entry carries every memory
it links, a list that grows with the store), and the boosts stay what they were."""

import asyncio
import math

from sdk_engine import turns
from test_sdk_entity_clean_up_requests import USER, setup  # noqa: F401  (a fixture)
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

# Cosine similarities of the entries to the query's name; the engine counts those from 0.5.
SIMILARITIES = (0.1, 0.3, 0.45, 0.49, 0.51, 0.75, 1.0)


def at_similarity(q, c):
    """A unit vector at cosine `c` to `q`."""
    norm = math.sqrt(sum(x * x for x in q))
    unit = [x / norm for x in q]
    other = [1.0 if i % 2 else -1.0 for i in range(len(q))]
    dot = sum(a * b for a, b in zip(other, unit))
    other = [a - dot * b for a, b in zip(other, unit)]
    size = math.sqrt(sum(x * x for x in other))
    return [c * a + math.sqrt(1 - c * c) * b / size for a, b in zip(unit, other)]


def test_the_ranking_reads_only_entries_near_enough_and_boosts_as_before(setup, direct):
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)

    async def run():
        await client.add(messages=turns(("user", "I drink tea in Paris")),
                         user_id="u0", agent_id="a1")
        engine = client.client
        q = engine.embedding_model.embed("Alice", "search")
        for c in SIMILARITIES:
            for user in ("u1", "u2"):
                direct.index(index=entities, id=f"{user}-{c}", document={
                    "vector": at_similarity(q, c),
                    "metadata": {"data": f"entry {c}", "user_id": user, "agent_id": "a1",
                                 "linked_memory_ids": [f"{user}-m{c}", f"{user}-n{c}"]}})
        direct.indices.refresh(index=entities)
        rows = engine._entity_store.search(query="Alice", vectors=q, top_k=500,
                                           filters=dict(USER))
        boosts = await engine._compute_entity_boosts_async([("PERSON", "Alice")], dict(USER))
        return rows, boosts

    rows, boosts = asyncio.run(run())
    answered = {r.id for r in rows}
    assert {f"u1-{c}" for c in SIMILARITIES if c >= 0.45} <= answered, answered
    assert not answered & {f"u1-{c}" for c in SIMILARITIES if c <= 0.3}, answered
    assert all(r.id.startswith("u1-") for r in rows)
    # The engine's own boost of each memory: its entry's similarity times 0.5, two memories linked.
    weight = 1.0 / (1.0 + 0.001 * (2 - 1) ** 2)
    expected = {f"u1-{k}{c}": c * 0.5 * weight for c in SIMILARITIES if c >= 0.5 for k in "mn"}
    assert boosts.keys() == expected.keys(), boosts
    for memory, boost in expected.items():
        assert math.isclose(boosts[memory], boost, rel_tol=1e-3), (memory, boosts[memory], boost)
