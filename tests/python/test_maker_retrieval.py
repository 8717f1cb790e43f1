"""vorn_retrieval: the similarity reranker, driven by the hashing embedding double."""

import asyncio

import pytest

from doubles import HashingEMInvoker, embed_text
from vorn_core.schema import Chunk
from vorn_core.utils.similarity import cosine
from vorn_retrieval.reranker import SimilarityBasedReranker, SimilarityReranker

CHUNKS = [
    Chunk(id="1", content="The user works as a nurse in Berlin", score=0.9),
    Chunk(id="2", content="The user prefers green tea over coffee", score=0.5),
    Chunk(id="3", content="The user drinks coffee every morning", score=0.7),
]


def test_hashing_embeddings_are_deterministic_and_similarity_tracks_shared_words():
    assert embed_text("Green tea") == embed_text("green TEA")
    query = embed_text("coffee in the morning")
    related, unrelated = cosine(query, [embed_text("coffee every morning"), embed_text("nurse Berlin")])
    assert related > 0.5 and unrelated == pytest.approx(0.0, abs=0.3)
    assert embed_text("") == [0.0] * 64


@pytest.mark.parametrize("asynchronous", [True, False])
def test_rerank_orders_by_similarity_and_scores_copies(asynchronous):
    invoker = HashingEMInvoker(asynchronous=asynchronous)
    reranked = asyncio.run(SimilarityReranker(em_invoker=invoker).rerank(CHUNKS, "coffee every morning"))
    assert [c.id for c in reranked] == ["3", "2", "1"]
    assert reranked[0].score == pytest.approx(cosine(embed_text("coffee every morning"), [embed_text(CHUNKS[2].content)])[0])
    assert reranked[0].score > reranked[1].score >= reranked[2].score
    assert [c.score for c in CHUNKS] == [0.9, 0.5, 0.7]  # inputs untouched
    # One call for the query, one for all chunk contents.
    assert [call[0] for call in invoker.calls] == ["coffee every morning", [c.content for c in CHUNKS]]


def test_legacy_reranker_takes_embeddings_and_edge_cases():
    legacy = SimilarityBasedReranker(embeddings=HashingEMInvoker())
    assert [c.id for c in asyncio.run(legacy.rerank(CHUNKS, "nurse in Berlin"))][0] == "1"
    assert asyncio.run(legacy.rerank([], "q")) == []
    with pytest.raises(ValueError):
        SimilarityReranker(em_invoker=object())


def test_rerank_refuses_a_similarity_that_loses_scores():
    reranker = SimilarityReranker(em_invoker=HashingEMInvoker(), similarity_func=lambda q, vs: [1.0])
    with pytest.raises(ValueError, match="scores"):
        asyncio.run(reranker.rerank(CHUNKS, "q"))
