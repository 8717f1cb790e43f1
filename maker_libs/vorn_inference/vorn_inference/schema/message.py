"""One chat turn."""

from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field, field_validator


class MessageRole(StrEnum):
    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


class Message(BaseModel):
    """A chat turn: its role, its content parts (text or other parts) and its metadata."""

    role: MessageRole
    contents: list[Any] = Field(default_factory=list)
    # Metadata is usually a mapping, but stored history may decode to any JSON value.
    metadata: Any = Field(default_factory=dict)

    @field_validator("metadata", mode="before")
    @classmethod
    def _none_metadata_is_empty(cls, value: Any) -> Any:
        return {} if value is None else value

    @classmethod
    def _build(cls, role: MessageRole, content: Any, metadata: Any) -> "Message":
        contents = list(content) if isinstance(content, list) else [content]
        return cls(role=role, contents=contents, metadata=metadata)

    @classmethod
    def system(cls, content: Any, metadata: Any = None) -> "Message":
        return cls._build(MessageRole.SYSTEM, content, metadata)

    @classmethod
    def user(cls, content: Any, metadata: Any = None) -> "Message":
        return cls._build(MessageRole.USER, content, metadata)

    @classmethod
    def assistant(cls, content: Any, metadata: Any = None) -> "Message":
        return cls._build(MessageRole.ASSISTANT, content, metadata)

    @property
    def text(self) -> str:
        """The text parts of the message, joined by line feeds."""
        return "\n".join(part for part in self.contents if isinstance(part, str))
