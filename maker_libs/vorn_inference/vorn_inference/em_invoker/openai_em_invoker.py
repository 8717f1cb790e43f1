"""Embedding invoker for the OpenAI embeddings API and compatible servers."""

from collections.abc import Mapping
from typing import Any

from vorn_inference._openai_http import (
    DEFAULT_MAX_RETRIES,
    DEFAULT_TIMEOUT,
    OpenAIHttpClient,
    UsesOpenAIHttp,
)
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker


class OpenAIEMInvoker(UsesOpenAIHttp, BaseEMInvoker):
    provider = "openai"

    def __init__(
        self,
        model_name: str,
        api_key: str | None = None,
        base_url: str | None = None,
        default_hyperparameters: Mapping[str, Any] | None = None,
        timeout: float = DEFAULT_TIMEOUT,
        max_retries: int = DEFAULT_MAX_RETRIES,
    ) -> None:
        super().__init__(model_name, default_hyperparameters)
        self._http = OpenAIHttpClient(
            api_key, base_url, timeout=timeout, max_retries=max_retries, kind="embedding model"
        )

    async def _embed(self, texts: list[str], hyperparameters: dict[str, Any]) -> list[list[float]]:
        # Vectors are read as JSON floats, so the float encoding is not negotiable.
        payload = {**hyperparameters, "model": self.model_name, "input": texts, "encoding_format": "float"}
        body = await self._http.post("embeddings", payload)
        data = sorted(body.get("data") or [], key=lambda item: item.get("index", 0))
        if len(data) != len(texts):
            raise ValueError(f"embedding service returned {len(data)} vectors for {len(texts)} inputs")
        return [[float(x) for x in item["embedding"]] for item in data]

    async def release_resources(self) -> None:
        await self._http.aclose()
