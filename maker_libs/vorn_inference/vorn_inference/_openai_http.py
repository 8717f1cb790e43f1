"""HTTP access to an OpenAI-compatible API, shared by the OpenAI invokers.

Every call is bounded: each attempt has a time limit (``timeout``, seconds, covering connect,
send and the whole answer) and a failed attempt is repeated at most ``max_retries`` times, with a
short pause between attempts. A call that fails for good is logged once at WARNING on the
``vorn_inference`` logger with the model, the endpoint, the status and the server's own reason
(its error message, cut short), or "timed out after N s"; the request and the key never are.
"""

import asyncio
import logging
import os
import re
from typing import Any

import httpx

DEFAULT_BASE_URL = "https://api.openai.com/v1"
DEFAULT_TIMEOUT = 60.0
DEFAULT_MAX_RETRIES = 1
# Statuses worth another attempt: the server was busy or failed, not the request.
_RETRY_STATUSES = frozenset({408, 409, 429, 500, 502, 503, 504})
_REASON_LIMIT = 300
_PAUSE_CAP = 2.0

logger = logging.getLogger("vorn_inference")


class ModelCallError(RuntimeError):
    """A model call that failed for good. ``status`` is the HTTP status when the server answered,
    ``reason`` the server's own message (cut short) or what went wrong on the way."""

    def __init__(
        self,
        message: str,
        *,
        model: str,
        endpoint: str,
        status: int | None = None,
        reason: str = "",
        param: str | None = None,
    ) -> None:
        super().__init__(message)
        self.model = model
        self.endpoint = endpoint
        self.status = status
        self.reason = reason
        # The request field the server named as the one it refused, when it named one.
        self.param = param


class ModelRequestRefusedError(ModelCallError):
    """The model server refused the request (a 4xx answer other than a busy signal)."""


class ModelServerError(ModelCallError):
    """The model server failed or stayed busy through every attempt, or could not be reached."""


class ModelTimeoutError(ModelCallError, TimeoutError):
    """No complete answer within the call's time limit, on every attempt."""


class ModelAnswerCutError(ModelCallError):
    """The model stopped at its token limit: the answer is incomplete and must not be used."""

    def __init__(self, message: str, *, model: str, endpoint: str, limit: Any = None) -> None:
        super().__init__(message, model=model, endpoint=endpoint, reason="length")
        self.limit = limit


def _one_line(text: str) -> str:
    return re.sub(r"\s+", " ", text).strip()


def cut_reason(text: str, limit: int = _REASON_LIMIT) -> str:
    text = _one_line(text)
    return text if len(text) <= limit else text[: limit - 1] + "…"


def server_reason(response: httpx.Response) -> str:
    """The server's own message in an error answer: OpenAI and llama-server put it in
    ``error.message``, vLLM in ``message``, others in ``detail``; else the body's text."""
    try:
        body = response.json()
    except ValueError:
        return cut_reason(response.text or response.reason_phrase or "")
    candidates: list[Any] = []
    if isinstance(body, dict):
        error = body.get("error")
        if isinstance(error, dict):
            candidates.append(error.get("message"))
        candidates += [error, body.get("message"), body.get("detail")]
    for candidate in candidates:
        if isinstance(candidate, str) and candidate.strip():
            return cut_reason(candidate)
    return cut_reason(response.text or "")


def server_param(response: httpx.Response) -> str | None:
    try:
        body = response.json()
    except ValueError:
        return None
    error = body.get("error") if isinstance(body, dict) else None
    param = error.get("param") if isinstance(error, dict) else (body or {}).get("param") if isinstance(body, dict) else None
    return param if isinstance(param, str) else None


def _seconds(value: float) -> str:
    return f"{value:g}"


class UsesOpenAIHttp:
    """An invoker's view of the settings of its `_http` client."""

    _http: "OpenAIHttpClient"

    @property
    def timeout(self) -> float:
        return self._http.timeout

    @property
    def max_retries(self) -> int:
        return self._http.max_retries

    @property
    def base_url(self) -> str:
        return self._http.base_url


class OpenAIHttpClient:
    """Posts JSON to an OpenAI-compatible endpoint.

    An httpx client belongs to the event loop that first used it, and invokers are used from
    several loops (the caller's and background ones), so each loop gets its own client.
    """

    def __init__(
        self,
        api_key: str | None,
        base_url: str | None,
        timeout: float = DEFAULT_TIMEOUT,
        max_retries: int = DEFAULT_MAX_RETRIES,
        kind: str = "model",
    ) -> None:
        timeout = float(timeout)
        if not timeout > 0:
            raise ValueError("timeout must be a positive number of seconds")
        if int(max_retries) < 0:
            raise ValueError("max_retries must be zero or more")
        self._api_key = api_key
        self._base_url = (base_url or DEFAULT_BASE_URL).rstrip("/")
        self._timeout = timeout
        self._max_retries = int(max_retries)
        self._kind = kind
        self._clients: dict[asyncio.AbstractEventLoop, httpx.AsyncClient] = {}

    @property
    def base_url(self) -> str:
        return self._base_url

    @property
    def timeout(self) -> float:
        return self._timeout

    @property
    def max_retries(self) -> int:
        return self._max_retries

    def worst_case_seconds(self) -> float:
        """The longest one call can take: every attempt used up, plus the pauses between them."""
        pauses = sum(self._pause(attempt) for attempt in range(self._max_retries))
        return (self._max_retries + 1) * self._timeout + pauses

    @staticmethod
    def _pause(attempt: int) -> float:
        return min(_PAUSE_CAP, 0.25 * (2**attempt))

    def _key(self) -> str | None:
        return self._api_key or os.environ.get("OPENAI_API_KEY")

    def _client(self) -> httpx.AsyncClient:
        loop = asyncio.get_running_loop()
        # Invokers are shared across threads, each with its own loop: drop closed loops' clients
        # without assuming another thread has not dropped them first.
        for known in [known for known in list(self._clients) if known.is_closed()]:
            self._clients.pop(known, None)
        client = self._clients.get(loop)
        if client is None:
            headers = {"Content-Type": "application/json"}
            api_key = self._key()
            if api_key:
                headers["Authorization"] = f"Bearer {api_key}"
            client = httpx.AsyncClient(headers=headers, timeout=self._timeout)
            self._clients[loop] = client
        return client

    def _redact(self, text: str) -> str:
        key = self._key()
        return text.replace(key, "***") if key and len(key) >= 4 else text

    async def _attempt(self, client: httpx.AsyncClient, url: str, payload: dict[str, Any]) -> httpx.Response:
        # The whole answer, not each read, is bounded: a server that trickles bytes is a stall too.
        async with asyncio.timeout(self._timeout):
            response = await client.post(url, json=payload)
            await response.aread()
            return response

    async def post(self, path: str, payload: dict[str, Any], *, log: bool = True) -> dict[str, Any]:
        """The answer's JSON; a call that fails for good raises a ``ModelCallError`` and, unless
        ``log`` is false (the caller decides on the failure itself), logs it."""
        try:
            return await self._post(path, payload)
        except ModelCallError as error:
            if log:
                self.log_failure(error)
            raise

    async def _post(self, path: str, payload: dict[str, Any]) -> dict[str, Any]:
        endpoint = path.lstrip("/")
        url = f"{self._base_url}/{endpoint}"
        model = str(payload.get("model") or "")
        client = self._client()
        attempts = self._max_retries + 1
        for attempt in range(attempts):
            last = attempt + 1 >= attempts
            try:
                response = await self._attempt(client, url, payload)
            except (TimeoutError, httpx.TimeoutException):
                if last:
                    raise self._failed(
                        ModelTimeoutError,
                        f"timed out after {_seconds(self._timeout)} s",
                        model, endpoint, None, attempts,
                    ) from None
            except httpx.TransportError as exc:
                if last:
                    reason = cut_reason(self._redact(f"{type(exc).__name__}: {exc}"))
                    raise self._failed(ModelServerError, reason, model, endpoint, None, attempts) from None
            else:
                status = response.status_code
                if status < 400:
                    try:
                        return response.json()
                    except ValueError:
                        raise self._failed(
                            ModelServerError, "answer is not JSON", model, endpoint, status, attempts
                        ) from None
                if status not in _RETRY_STATUSES or last:
                    reason = self._redact(server_reason(response))
                    refused = 400 <= status < 500 and status not in _RETRY_STATUSES
                    cls = ModelRequestRefusedError if refused else ModelServerError
                    error = self._failed(cls, reason, model, endpoint, status, attempt + 1)
                    error.param = server_param(response)
                    raise error from None
            logger.debug("%s call attempt %d failed, retrying: model=%s endpoint=%s", self._kind, attempt + 1, model, endpoint)
            await asyncio.sleep(self._pause(attempt))
        raise AssertionError("unreachable")  # pragma: no cover

    def _failed(
        self, cls: type[ModelCallError], reason: str, model: str, endpoint: str, status: int | None, attempts: int
    ) -> ModelCallError:
        if cls is ModelTimeoutError:
            message = f"{self._kind} {model!r} at {endpoint}: {reason} (attempts: {attempts})"
        else:
            shown = f"status {status}: {reason}" if status is not None else reason
            message = f"{self._kind} {model!r} at {endpoint} failed: {shown}"
        error = cls(message, model=model, endpoint=endpoint, status=status, reason=reason)
        error.attempts = attempts
        return error

    def log_failure(self, error: ModelCallError) -> None:
        """The one WARNING line of a call that failed for good."""
        attempts = getattr(error, "attempts", 1)
        if isinstance(error, ModelTimeoutError):
            logger.warning(
                "%s call timed out after %s s: model=%s endpoint=%s attempts=%d",
                self._kind, _seconds(self._timeout), error.model, error.endpoint, attempts,
            )
        else:
            logger.warning(
                "%s call failed: model=%s endpoint=%s status=%s reason=%s attempts=%d",
                self._kind, error.model, error.endpoint, error.status, error.reason, attempts,
            )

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
