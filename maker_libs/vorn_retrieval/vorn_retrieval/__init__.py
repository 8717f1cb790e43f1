"""Retrieval helpers: rerankers."""

from vorn_retrieval.reranker import LMBasedReranker, SimilarityBasedReranker, SimilarityReranker

__all__ = ["LMBasedReranker", "SimilarityBasedReranker", "SimilarityReranker"]
