"""Miscellaneous components: the language-model based text-to-graph transformer."""

from vorn_misc.graph_transformer import (
    GraphDocument,
    GraphNode,
    GraphRelationship,
    LMBasedGraphTransformer,
)

__all__ = ["GraphDocument", "GraphNode", "GraphRelationship", "LMBasedGraphTransformer"]
