"""The graph data store contract."""

from abc import ABC, abstractmethod
from collections.abc import Mapping
from typing import Any

from vorn_core.schema import Edge, Node


class BaseGraphDataStore(ABC):
    @abstractmethod
    async def query(self, query: str, parameters: Mapping[str, Any] | None = None) -> list[dict[str, Any]]:
        """Runs a query with parameters; returns one mapping per row, keyed by result column."""

    @abstractmethod
    async def upsert_node(self, node: Node) -> Any:
        """Creates or updates the node whose "id" property is ``node.id``."""

    @abstractmethod
    async def upsert_relationship(self, edge: Edge) -> Any:
        """Creates or updates the one relationship (source id, type, target id)."""

    @abstractmethod
    async def traverse_graph(
        self, node_properties: Mapping[str, Any], depth: int = 1
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """Node and relationship records up to ``depth`` hops from the matching nodes."""

    async def close(self) -> None:
        """Releases connections."""
