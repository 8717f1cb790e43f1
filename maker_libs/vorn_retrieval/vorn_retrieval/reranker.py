"""Reorders chunks by the embedding similarity of their content to the query."""

import inspect
from collections.abc import Callable, Sequence
from typing import Any

from vorn_core.schema import Chunk
from vorn_core.utils.similarity import cosine


async def _resolve(value: Any) -> Any:
    return await value if inspect.isawaitable(value) else value


class SimilarityReranker:
    """Scores every chunk against the query with the embedding invoker and the similarity
    function, and returns copies of the chunks carrying that score, best first (ties keep
    their input order). The input chunks are left unchanged."""

    def __init__(
        self,
        em_invoker: Any,
        similarity_func: Callable[[Sequence[float], Sequence[Sequence[float]]], list[float]] = cosine,
    ) -> None:
        if not callable(getattr(em_invoker, "invoke", None)):
            raise ValueError("em_invoker must expose a callable 'invoke' method")
        self.em_invoker = em_invoker
        self.similarity_func = similarity_func

    async def rerank(self, chunks: Sequence[Chunk], query: str) -> list[Chunk]:
        chunks = list(chunks)
        if not chunks:
            return []
        query_vector = await _resolve(self.em_invoker.invoke(query))
        texts = [c.content.decode() if isinstance(c.content, bytes) else str(c.content) for c in chunks]
        chunk_vectors = await _resolve(self.em_invoker.invoke(texts))
        scores = list(self.similarity_func(query_vector, chunk_vectors))
        if len(scores) != len(chunks):
            raise ValueError(f"similarity returned {len(scores)} scores for {len(chunks)} chunks")
        order = sorted(range(len(chunks)), key=lambda i: -scores[i])
        return [chunks[i].model_copy(update={"score": float(scores[i])}) for i in order]


class SimilarityBasedReranker(SimilarityReranker):
    """The earlier name of ``SimilarityReranker``, which took the invoker as ``embeddings``."""

    def __init__(self, embeddings: Any, similarity_func: Callable[..., list[float]] = cosine) -> None:
        super().__init__(em_invoker=embeddings, similarity_func=similarity_func)
