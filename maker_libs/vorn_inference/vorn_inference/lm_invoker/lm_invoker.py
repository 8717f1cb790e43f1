"""The language-model invoker contract."""

from abc import ABC, abstractmethod
from collections.abc import Mapping
from typing import Any

from vorn_inference.schema import LMOutput, Message, MessageRole


def to_messages(value: Any) -> list[Message]:
    """Normalises an invoker input: text, one message, or a list of messages or role mappings."""
    if isinstance(value, str):
        return [Message.user(value)]
    if isinstance(value, Message):
        return [value]
    if isinstance(value, Mapping):
        return [_message_from_mapping(value)]
    if isinstance(value, (list, tuple)):
        return [
            item if isinstance(item, Message) else _message_from_mapping(item) for item in value
        ]
    raise TypeError(f"unsupported language-model input: {type(value).__name__}")


def _message_from_mapping(item: Any) -> Message:
    if not isinstance(item, Mapping):
        raise TypeError(f"unsupported message: {type(item).__name__}")
    role = str(item.get("role") or MessageRole.USER).lower()
    if role not in MessageRole.__members__.values():
        role = MessageRole.USER
    content = item.get("contents", item.get("content"))
    contents = content if isinstance(content, list) else ([] if content is None else [content])
    return Message(role=role, contents=contents, metadata=item.get("metadata") or {})


class BaseLMInvoker(ABC):
    """Runs a language model on chat messages.

    ``response_schema`` (a JSON schema mapping or a pydantic model class) asks the model for
    structured output, which comes back parsed in ``LMOutput.structured_output``.
    """

    provider: str = "unknown"

    def __init__(
        self,
        model_name: str,
        default_hyperparameters: Mapping[str, Any] | None = None,
        response_schema: Any = None,
    ) -> None:
        if not isinstance(model_name, str) or not model_name.strip():
            raise ValueError("model_name must be a non-empty string")
        self.model_name = model_name
        self.default_hyperparameters = dict(default_hyperparameters or {})
        self.response_schema = response_schema

    @property
    def model_id(self) -> str:
        return f"{self.provider}/{self.model_name}"

    def set_response_schema(self, response_schema: Any) -> None:
        self.response_schema = response_schema

    async def invoke(
        self,
        input: Any = None,  # noqa: A002 - the invoker contract names it so
        hyperparameters: Mapping[str, Any] | None = None,
        response_format: Mapping[str, Any] | None = None,
        event_emitter: Any = None,
    ) -> LMOutput:
        if input is None:
            raise ValueError("input is required")
        messages = to_messages(input)
        params = {**self.default_hyperparameters, **dict(hyperparameters or {})}
        return await self._invoke(messages, params, response_format)

    @abstractmethod
    async def _invoke(
        self,
        messages: list[Message],
        hyperparameters: dict[str, Any],
        response_format: Mapping[str, Any] | None,
    ) -> LMOutput: ...

    async def release_resources(self) -> None:
        """Releases connections held for the running event loop."""
