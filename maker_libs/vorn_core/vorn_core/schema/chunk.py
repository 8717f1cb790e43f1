from typing import Any
from uuid import uuid4

from pydantic import BaseModel, Field


class Chunk(BaseModel):
    """One retrieved or stored piece of content, with its metadata and an optional score."""

    id: str = Field(default_factory=lambda: str(uuid4()))
    content: str | bytes = ""
    metadata: dict[str, Any] = Field(default_factory=dict)
    score: float | None = None
