"""Retrieval helpers: rerankers."""

from vorn_retrieval.reranker import SimilarityBasedReranker, SimilarityReranker

__all__ = ["SimilarityBasedReranker", "SimilarityReranker"]
