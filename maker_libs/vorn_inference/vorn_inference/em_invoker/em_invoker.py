"""The embedding invoker contract."""

from abc import ABC, abstractmethod
from collections.abc import Mapping
from typing import Any


class BaseEMInvoker(ABC):
    """Embeds text: one text gives one vector, a list of texts one vector per text, in order."""

    provider: str = "unknown"

    def __init__(self, model_name: str, default_hyperparameters: Mapping[str, Any] | None = None):
        if not isinstance(model_name, str) or not model_name.strip():
            raise ValueError("model_name must be a non-empty string")
        self.model_name = model_name
        self.default_hyperparameters = dict(default_hyperparameters or {})

    @property
    def model_id(self) -> str:
        return f"{self.provider}/{self.model_name}"

    async def invoke(
        self,
        content: str | list[str],
        hyperparameters: Mapping[str, Any] | None = None,
        trace_attributes: Mapping[str, Any] | None = None,
    ) -> list[float] | list[list[float]]:
        params = {**self.default_hyperparameters, **dict(hyperparameters or {})}
        if isinstance(content, str):
            return (await self._embed([content], params))[0]
        if isinstance(content, (list, tuple)):
            texts = list(content)
            bad = [type(item).__name__ for item in texts if not isinstance(item, str)]
            if bad:
                raise TypeError(f"embedding input items must be text, got {bad[0]}")
            return await self._embed(texts, params) if texts else []
        raise TypeError(f"embedding input must be text or a list of texts, got {type(content).__name__}")

    @abstractmethod
    async def _embed(self, texts: list[str], hyperparameters: dict[str, Any]) -> list[list[float]]: ...

    async def release_resources(self) -> None:
        """Releases connections held for the running event loop."""
