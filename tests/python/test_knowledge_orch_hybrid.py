"""Hybrid retrieval: the memory and the knowledge side searched at once, scored, merged and cut."""

import asyncio
import logging

import pytest

from knowledge_orch_support import InMemoryClient, RecordingKnowledgeClient
from vorn_core.schema import Chunk
from vorn_memory.knowledge.models import KnowledgeFact, KnowledgeSeed
from vorn_memory.knowledge.retrieval import HybridMemoryRetriever
from vorn_memory.knowledge.retrieval import hybrid_retrieval as hr


class FixedClient(InMemoryClient):
    def __init__(self, chunks=(), error=None):
        super().__init__()
        self.chunks, self.error = list(chunks), error

    async def search(self, query, **kwargs):
        self.calls.append(("search", {"query": query, **kwargs}))
        await asyncio.sleep(0)
        if self.error:
            raise self.error
        return [c.model_copy(deep=True) for c in self.chunks]


class Seeds:
    def __init__(self, seeds=None, error=None):
        self.seeds = [KnowledgeSeed(node_properties={"name": "x"}, seed_text="x")] if seeds is None else seeds
        self.error, self.calls = error, []

    async def resolve(self, **kwargs):
        self.calls.append(kwargs)
        if self.error:
            raise self.error
        return self.seeds


def chunk(cid, score, important=None):
    metadata = {"role": "user"} if important is None else {"role": "user", "is_important": important}
    return Chunk(id=cid, content=cid, metadata=metadata, score=score)


def fact(fid, score=None):
    return KnowledgeFact(fact_id=fid, text=f"fact {fid}", score=score)


def retriever(chunks=(), facts=(), *, memory_error=None, seeds=None, knowledge_error=None, reranking=None):
    client = FixedClient(chunks, memory_error)
    knowledge = RecordingKnowledgeClient(facts=list(facts))
    resolver = Seeds(seeds, knowledge_error)
    r = HybridMemoryRetriever(memory_client=client, knowledge_client=knowledge,
                              retrieval_reranking_search=reranking, seed_resolver=resolver)
    return r, client, knowledge, resolver


async def ranked(r, **kwargs):
    chunks, ids = await r.search_with_memory_ids(**kwargs)
    return [(c.id, round(c.score, 4)) for c in chunks], ids


@pytest.mark.parametrize("query, knowledge_score", [
    ("budget for the project", 0.0),
    ("How is the budget related to the project?", 0.15),
    ("Why?", 0.15),
    ("What relationships does Alice have?", 0.15),
    ("Connections, paths or relations of Bob", 0.15),
    # Relational words are whole words: "show", "paragraph" and "pathway" only hold them.
    ("show me everything", 0.0),
    ("the PARAGRAPH on a pathway", 0.0),
])
@pytest.mark.asyncio
async def test_merge_order_and_relational_boost(query, knowledge_score):
    r, client, knowledge, resolver = retriever([chunk("m1", 0.9), chunk("m2", 0.5), chunk("m3", 0.0)],
                                               [fact("f1"), fact("f2", 0.0)])
    result, ids = await ranked(r, query=query, user_id="u", agent_id="a")
    if knowledge_score:
        assert result == [("m1", 0.9), ("m2", 0.5), ("f1", 0.15), ("f2", 0.15), ("m3", 0.0)]
    else:
        # Equal scores: memory chunks come before knowledge chunks.
        assert result == [("m1", 0.9), ("m2", 0.5), ("m3", 0.0), ("f1", 0.0), ("f2", 0.0)]
    assert ids == ["m1", "m2", "m3"]
    assert resolver.calls == [dict(query=query, user_id="u", agent_id="a", metadata=None, top_k=10)]
    assert client.calls[0][1]["top_k"] == 10 and client.calls[0][1]["include_important"] is False


@pytest.mark.asyncio
async def test_importance_scores_and_the_cut():
    memories = [chunk("i1", 0.1, True), chunk("i2", 0.2, " TRUE "), chunk("i3", 0.0, True),
                chunk("r1", 0.9), chunk("r2", 0.8), chunk("yes", 0.3, "yes"), chunk("one", 0.05, 1)]
    facts = [fact("f1", 0.85), fact("f2", 0.1), fact("f3")]
    r, *_ = retriever(memories, facts)
    result, ids = await ranked(r, query="q", top_k=2, include_important=True)
    # The best two of the regular and knowledge chunks, plus every important memory, boosted.
    # Importance is the core's rule: "yes" marks a memory important, the integer 1 does not.
    assert result == [("r1", 0.9), ("f1", 0.85), ("yes", 0.55), ("i2", 0.45), ("i1", 0.35), ("i3", 0.25)]
    assert ids == ["r1", "yes", "i2", "i1", "i3"]

    only_important, _ = await ranked(r, query="q", top_k=0, include_important=True)
    assert [c for c, _ in only_important] == ["yes", "i2", "i1", "i3"]
    # A negative limit keeps nothing but the important memories, never drops from the end.
    negative, _ = await ranked(r, query="q", top_k=-1, include_important=True)
    assert negative == only_important
    assert (await ranked(r, query="q", top_k=-2))[0] == []
    nothing, no_ids = await ranked(r, query="q", top_k=0)
    assert nothing == [] and no_ids == []
    uncut, _ = await ranked(r, query="q", top_k=None)
    assert len(uncut) == 10 and dict(uncut)["i1"] == 0.1  # no boost without include_important


@pytest.mark.parametrize("score, expected", [(0.9, 0.9), ("0.9", 0.0), (True, 1.0), (None, 0.0), (3, 3.0)])
def test_chunk_score_normalisation(score, expected):
    assert hr._normalize_chunk_score(Chunk(id="c", content="c", score=None).model_copy(update={"score": score})) == expected


@pytest.mark.asyncio
async def test_a_failing_side_is_logged_and_counts_as_empty(caplog):
    r, *_ = retriever([chunk("m1", 0.4)], [fact("f1", 0.2)], memory_error=RuntimeError("store down"))
    with caplog.at_level(logging.WARNING, logger="HybridMemoryRetriever"):
        result, ids = await ranked(r, query="q", user_id="u", agent_id="a")
    assert result == [("f1", 0.2)] and ids == []
    assert "Memory retrieval failed for user_id=u agent_id=a: store down" in caplog.text

    caplog.clear()
    r, *_ = retriever([chunk("m1", 0.4)], [fact("f1")], memory_error=ValueError("a"),
                      knowledge_error=LookupError("b"))
    with caplog.at_level(logging.WARNING, logger="HybridMemoryRetriever"):
        assert await r.search_with_memory_ids(query="q") == ([], [])
    messages = [rec.getMessage() for rec in caplog.records]
    assert messages == ["Memory retrieval failed for user_id=None agent_id=None: a",
                        "Knowledge retrieval failed for user_id=None agent_id=None: b"]

    # Errors without a text of their own are named by their class.
    caplog.clear()
    r, *_ = retriever([chunk("m1", 0.4)], [fact("f1")], memory_error=TimeoutError(),
                      knowledge_error=ConnectionError())
    with caplog.at_level(logging.WARNING, logger="HybridMemoryRetriever"):
        assert await r.search_with_memory_ids(query="q") == ([], [])
    assert [rec.getMessage() for rec in caplog.records] == [
        "Memory retrieval failed for user_id=None agent_id=None: TimeoutError",
        "Knowledge retrieval failed for user_id=None agent_id=None: ConnectionError"]


@pytest.mark.asyncio
async def test_no_seeds_means_no_traversal_and_shared_ids_survive_once(caplog):
    r, _, knowledge, _ = retriever([chunk("m1", 0.4)], [fact("f1")], seeds=[])
    with caplog.at_level(logging.WARNING):
        assert (await ranked(r, query="q"))[0] == [("m1", 0.4)]
    assert knowledge.calls == [] and caplog.records == []

    # A fact with a memory's id: one survives (the memory on equal scores) and its id is reported.
    r, *_ = retriever([chunk("same", 0.0)], [fact("same")])
    chunks, ids = await r.search_with_memory_ids(query="q")
    assert [c.content for c in chunks] == ["same"] and ids == ["same"]
    r, *_ = retriever([chunk("same", 0.0)], [fact("same")])
    chunks, ids = await r.search_with_memory_ids(query="how", top_k=None)
    assert [c.content for c in chunks] == ["fact same"] and ids == ["same"]


@pytest.mark.asyncio
async def test_reranking_search_carries_the_memory_side_and_cancellation_propagates():
    seen = {}

    class Reranking:
        async def search(self, **kwargs):
            seen.update(kwargs)
            return [chunk("r", 0.7)]

    r, client, *_ = retriever(reranking=Reranking())
    assert (await ranked(r, query="q", top_k=None))[0] == [("r", 0.7)]
    assert seen["memory_client"] is client and seen["top_k"] is None and client.calls == []

    class Slow(FixedClient):
        async def search(self, query, **kwargs):
            await asyncio.sleep(10)

    r = HybridMemoryRetriever(memory_client=Slow(), knowledge_client=RecordingKnowledgeClient(),
                              retrieval_reranking_search=None, seed_resolver=Seeds())
    task = asyncio.create_task(r.search(query="q"))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
