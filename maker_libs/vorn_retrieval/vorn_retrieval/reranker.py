"""Reorders chunks by their relevance to the query: embedding similarity, or a language model's
score."""

import asyncio
import inspect
import logging
import re
from collections.abc import Callable, Sequence
from typing import Any

from vorn_core.schema import Chunk
from vorn_core.utils.similarity import cosine
from vorn_inference.schema import Message

logger = logging.getLogger("vorn_retrieval")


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


LM_SCORING_PROMPT = (
    "You are a relevance scoring assistant. Given a query and a document, score how relevant "
    "the document is to the query, from 0.0 (not relevant) to 1.0 (directly answers it). "
    "Respond with only the number."
)
_SCORE = re.compile(r"(?<![\d.])(0(?:\.\d+)?|1(?:\.0+)?)(?![\d.])")
_MAX_INPUT = 4000
_NEUTRAL = 0.5


def _score_of(text: str) -> float | None:
    match = _SCORE.search(text or "")
    return float(match.group(1)) if match else None


class LMBasedReranker:
    """Asks a language model for the relevance of each chunk to the query (one short call per
    chunk, at most ``concurrency`` at a time) and returns copies of the chunks carrying that
    score, best first (ties keep their input order). A failed call fails the rerank: the
    caller keeps its own order then. An answer without a score counts as neutral (0.5) and is
    reported once per rerank."""

    def __init__(
        self,
        lm_invoker: Any,
        scoring_prompt: str | None = None,
        hyperparameters: dict[str, Any] | None = None,
        concurrency: int = 4,
    ) -> None:
        if not callable(getattr(lm_invoker, "invoke", None)):
            raise ValueError("lm_invoker must expose a callable 'invoke' method")
        self.lm_invoker = lm_invoker
        self.scoring_prompt = scoring_prompt or LM_SCORING_PROMPT
        self.hyperparameters = dict(hyperparameters or {})
        self.concurrency = max(1, int(concurrency))

    async def _score(self, gate: asyncio.Semaphore, query: str, text: str) -> float | None:
        messages = [
            Message.system(self.scoring_prompt),
            Message.user(f"Query: {query[:_MAX_INPUT]}\n\nDocument: {text[:_MAX_INPUT]}"),
        ]
        kwargs = {"hyperparameters": dict(self.hyperparameters)} if self.hyperparameters else {}
        async with gate:
            output = await _resolve(self.lm_invoker.invoke(messages, **kwargs))
        return _score_of(output if isinstance(output, str) else getattr(output, "text", ""))

    async def rerank(self, chunks: Sequence[Chunk], query: str) -> list[Chunk]:
        chunks = list(chunks)
        if not chunks:
            return []
        gate = asyncio.Semaphore(self.concurrency)
        texts = [c.content.decode() if isinstance(c.content, bytes) else str(c.content) for c in chunks]
        found = await asyncio.gather(*(self._score(gate, query, text) for text in texts))
        missing = sum(score is None for score in found)
        if missing:
            logger.warning("reranker model gave no score for %d of %d memories", missing, len(chunks))
        scores = [_NEUTRAL if score is None else score for score in found]
        order = sorted(range(len(chunks)), key=lambda i: -scores[i])
        return [chunks[i].model_copy(update={"score": float(scores[i])}) for i in order]
