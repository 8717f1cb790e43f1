from typing import Any

from pydantic import BaseModel, Field


class Node(BaseModel):
    """A graph node: its identifier, its type and its properties."""

    id: str
    type: str = "Node"
    metadata: dict[str, Any] | None = Field(default_factory=dict)


class Edge(BaseModel):
    """A directed, typed graph relationship between two node identifiers."""

    id: str
    type: str
    source_id: str
    target_id: str
    metadata: dict[str, Any] | None = Field(default_factory=dict)
