"""HTTP access to an OpenAI-compatible API, shared by the OpenAI invokers."""

import asyncio
import os
from typing import Any

import httpx

DEFAULT_BASE_URL = "https://api.openai.com/v1"
_RETRY_STATUSES = frozenset({408, 409, 429, 500, 502, 503, 504})


class OpenAIHttpClient:
    """Posts JSON to an OpenAI-compatible endpoint.

    An httpx client belongs to the event loop that first used it, and invokers are used from
    several loops (the caller's and background ones), so each loop gets its own client.
    """

    def __init__(
        self,
        api_key: str | None,
        base_url: str | None,
        timeout: float = 60.0,
        max_retries: int = 2,
    ) -> None:
        self._api_key = api_key
        self._base_url = (base_url or DEFAULT_BASE_URL).rstrip("/")
        self._timeout = timeout
        self._max_retries = max(0, int(max_retries))
        self._clients: dict[asyncio.AbstractEventLoop, httpx.AsyncClient] = {}

    @property
    def base_url(self) -> str:
        return self._base_url

    def _client(self) -> httpx.AsyncClient:
        loop = asyncio.get_running_loop()
        for known in [known for known in self._clients if known.is_closed()]:
            del self._clients[known]
        client = self._clients.get(loop)
        if client is None:
            headers = {"Content-Type": "application/json"}
            api_key = self._api_key or os.environ.get("OPENAI_API_KEY")
            if api_key:
                headers["Authorization"] = f"Bearer {api_key}"
            client = httpx.AsyncClient(headers=headers, timeout=self._timeout)
            self._clients[loop] = client
        return client

    async def post(self, path: str, payload: dict[str, Any]) -> dict[str, Any]:
        url = f"{self._base_url}/{path.lstrip('/')}"
        client = self._client()
        attempt = 0
        while True:
            try:
                response = await client.post(url, json=payload)
            except httpx.TransportError:
                if attempt >= self._max_retries:
                    raise
            else:
                if response.status_code not in _RETRY_STATUSES or attempt >= self._max_retries:
                    response.raise_for_status()
                    return response.json()
            await asyncio.sleep(0.25 * (2**attempt))
            attempt += 1

    async def aclose(self) -> None:
        """Closes the client of the running loop; clients of other loops are dropped."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        clients, self._clients = self._clients, {}
        for client_loop, client in clients.items():
            if client_loop is loop:
                await client.aclose()
