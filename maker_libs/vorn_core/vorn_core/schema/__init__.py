"""Records passed between components, and the component base."""

from vorn_core.schema.chunk import Chunk
from vorn_core.schema.component import Component, main
from vorn_core.schema.graph import Edge, Node

__all__ = ["Chunk", "Component", "Edge", "Node", "main"]
