"""A small local HTTP server speaking the OpenAI chat-completions and embeddings wire format.

Runs on 127.0.0.1 in a background thread. Chat answers come from a script (like
``ScriptedLMInvoker``) or a handler; embeddings are the hashed bag-of-words vectors of
``doubles.em``. Every request is recorded with its path, headers and JSON body.

Besides good answers it gives the failures real OpenAI-compatible servers were seen to give
(llama.cpp's ``llama-server`` with small GGUF models, vLLM, OpenAI itself); the facts are the
constants below and the helpers ``fail_next``, ``stall_next``, ``CutAnswer`` and
``refuse_dimensions``.
"""

import base64
import json
import struct
import threading
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler
from typing import Any

from doubles.loopback import LoopbackServer

from doubles.em import DEFAULT_DIMENSIONS, embed_text


# llama-server, a prompt past the context window: HTTP 400 with this body (its error shape is
# {"error": {"code", "message", "type", ...}}).
LLAMA_CONTEXT_EXCEEDED_STATUS = 400
LLAMA_CONTEXT_EXCEEDED_MESSAGE = (
    "request (20031 tokens) exceeds the available context size (8192 tokens), try increasing it"
)
LLAMA_CONTEXT_EXCEEDED_BODY = {
    "error": {
        "code": 400,
        "message": LLAMA_CONTEXT_EXCEEDED_MESSAGE,
        "type": "exceed_context_size_error",
        "n_prompt_tokens": 20031,
        "n_ctx": 8192,
    }
}

# vLLM, `dimensions` sent to an embedding model without matryoshka support: HTTP 400 with its
# flat error shape {"object": "error", "message", "type", "param", "code"}.
VLLM_DIMENSIONS_REFUSED_STATUS = 400


def vllm_dimensions_refused_body(model: str) -> dict[str, Any]:
    return {
        "object": "error",
        "message": f'Model "{model}" does not support matryoshka representation, '
        "changing output dimensions will lead to poor results.",
        "type": "BadRequestError",
        "param": None,
        "code": 400,
    }


# OpenAI, `max_tokens` sent to a reasoning model: HTTP 400 naming the field it takes instead.
OPENAI_MAX_TOKENS_REFUSED_STATUS = 400
OPENAI_MAX_TOKENS_REFUSED_BODY = {
    "error": {
        "message": "Unsupported parameter: 'max_tokens' is not supported with this model. "
        "Use 'max_completion_tokens' instead.",
        "type": "invalid_request_error",
        "param": "max_tokens",
        "code": "unsupported_parameter",
    }
}


# OpenAI, a temperature other than the default sent to a reasoning model: HTTP 400 naming it.
OPENAI_TEMPERATURE_REFUSED_STATUS = 400
OPENAI_TEMPERATURE_REFUSED_BODY = {
    "error": {
        "message": "Unsupported value: 'temperature' does not support 0.1 with this model. "
        "Only the default (1) value is supported.",
        "type": "invalid_request_error",
        "param": "temperature",
        "code": "unsupported_value",
    }
}


# llama.cpp's llama-server with a small model (Gemma 3 270M) asked for the engine's extraction
# without `response_format`: the model repeats its chat template until the token limit, and the
# answer ends with finish_reason "length". With {"type": "json_object"} its grammar makes it JSON.
LLAMA_TEMPLATE_LOOP = "<start_of_turn>model\n<end_of_turn>\n"

# OpenAI's refusal of JSON mode for a model without it.
OPENAI_JSON_MODE_REFUSED_BODY = {
    "error": {
        "message": "Invalid parameter: 'response_format' of type 'json_object' is not supported "
                   "with this model.",
        "type": "invalid_request_error",
        "param": "response_format",
        "code": None,
    }
}


@dataclass
class CutAnswer:
    """An answer the server stopped at the request's token limit: the text generated so far,
    with ``finish_reason`` "length" (a small model that loops, or a JSON answer cut mid-way)."""

    text: str


@dataclass
class RecordedRequest:
    path: str
    headers: dict[str, str]
    body: Any


class OpenAIStubServer(LoopbackServer):
    _thread_name = "openai-stub"

    def __init__(
        self,
        chat_script: Iterable[Any] = (),
        chat_default: Any = "ok",
        api_key: str | None = None,
        dimensions: int = DEFAULT_DIMENSIONS,
    ) -> None:
        self.chat_script = list(chat_script)
        self.chat_default = chat_default
        self.api_key = api_key
        self.dimensions = dimensions
        self.requests: list[RecordedRequest] = []
        # (status, body) answers served before anything else, one per request.
        self.failures: list[tuple[int, Any]] = []
        # Requests to hold without an answer (a server that accepted the request and stalls): one
        # entry per request, the route it applies to ("/chat/completions", "/embeddings") or None
        # for any.
        self.stalls: list[str | None] = []
        # Embedding requests carrying `dimensions` get vLLM's refusal.
        self.refuse_dimensions = False
        # Chat requests without a JSON `response_format` get llama.cpp's template loop, cut at
        # the token limit, instead of a scripted JSON answer (text answers are served as they are).
        self.json_only_when_asked = True
        # A server that refuses JSON mode: a chat request with `response_format` gets OpenAI's 400.
        self.refuse_response_format = False
        # The server's own answer budget (llama-server's `-n`): an answer longer than it, or than
        # the request's limit when lower, is cut there; `usage` says how many tokens were made.
        self.token_cap: int | None = None
        self._release = threading.Event()
        self._lock = threading.Lock()

    @property
    def base_url(self) -> str:
        assert self._httpd is not None, "server not started"
        return f"http://127.0.0.1:{self._httpd.server_address[1]}/v1"

    def fail_next(self, status: int, body: Any = None, times: int = 1) -> None:
        with self._lock:
            self.failures.extend([(status, body or {"error": {"message": "scripted failure"}})] * times)

    def stall_next(self, times: int = 1, route: str | None = None) -> None:
        """The next requests (to `route` only, when given) are read and then held with no
        answer until the server stops, as a server stuck in generation does."""
        with self._lock:
            self.stalls.extend([route] * times)

    def stop(self) -> None:
        self._release.set()
        super().stop()

    def start(self) -> "OpenAIStubServer":
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args: Any) -> None:
                pass

            def do_POST(self) -> None:  # noqa: N802
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw or b"null")
                except ValueError:
                    self._reply(400, {"error": {"message": "invalid JSON"}})
                    return
                path = self.path.split("?", 1)[0]
                route = path.removeprefix("/v1")
                with server._lock:
                    server.requests.append(RecordedRequest(path, dict(self.headers), body))
                    stall = next((i for i, r in enumerate(server.stalls) if r in (None, route)), None)
                    if stall is not None:
                        del server.stalls[stall]
                    stall = stall is not None
                    failure = server.failures.pop(0) if server.failures and not stall else None
                if stall:
                    server._release.wait()
                    return
                if failure is not None:
                    self._reply(*failure)
                    return
                if server.api_key and self.headers.get("Authorization") != f"Bearer {server.api_key}":
                    self._reply(401, {"error": {"message": "invalid api key"}})
                    return
                if route == "/chat/completions":
                    self._reply(*server._chat(body))
                elif route == "/embeddings":
                    self._reply(*server._embeddings(body))
                else:
                    self._reply(404, {"error": {"message": f"no route {path}"}})

            def _reply(self, status: int, payload: Any) -> None:
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self._serve(Handler)
        return self

    def _chat(self, body: Any) -> tuple[int, Any]:
        if not isinstance(body, dict) or not body.get("model") or not isinstance(body.get("messages"), list):
            return 400, {"error": {"message": "model and messages are required"}}
        with self._lock:
            entry = self.chat_script.pop(0) if self.chat_script else self.chat_default
        if callable(entry):
            entry = entry(body)
        if isinstance(entry, tuple):  # (status, body): an error answer
            return entry
        if self.refuse_response_format and "response_format" in body:
            return 400, OPENAI_JSON_MODE_REFUSED_BODY
        requested = body.get("max_tokens") or body.get("max_completion_tokens")
        limits = [int(n) for n in (requested, self.token_cap) if n]
        limit = min(limits) if limits else None
        asked = (body.get("response_format") or {}).get("type") in ("json_object", "json_schema")
        if self.json_only_when_asked and not asked and not isinstance(entry, (str, CutAnswer)):
            # Roughly 8 tokens a turn: the loop runs until a limit stops it.
            entry = CutAnswer(LLAMA_TEMPLATE_LOOP * max(1, (limit or 2000) // 8))
        finish_reason = "stop"
        if isinstance(entry, CutAnswer):
            entry, finish_reason = entry.text, "length"
        content = entry if isinstance(entry, str) else json.dumps(entry)
        generated = max(1, len(content) // 4)
        if limit is not None and generated > limit:  # stopped at the limit, mid-answer
            finish_reason, content = "length", content[: limit * 4]
        if finish_reason == "length":
            generated = limit or generated
        return 200, {
            "id": f"chatcmpl-{len(self.requests)}",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": body["model"],
            "choices": [
                {"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": finish_reason}
            ],
            "usage": {"prompt_tokens": 1, "completion_tokens": generated, "total_tokens": 1 + generated},
        }

    def _embeddings(self, body: Any) -> tuple[int, Any]:
        if not isinstance(body, dict) or not body.get("model") or "input" not in body:
            return 400, {"error": {"message": "model and input are required"}}
        inputs = body["input"] if isinstance(body["input"], list) else [body["input"]]
        if not inputs or not all(isinstance(item, str) and item for item in inputs):
            return 400, {"error": {"message": "input must be non-empty text"}}
        if self.refuse_dimensions and "dimensions" in body:
            return VLLM_DIMENSIONS_REFUSED_STATUS, vllm_dimensions_refused_body(body["model"])
        dimensions = int(body.get("dimensions") or self.dimensions)
        data = []
        for index, text in enumerate(inputs):
            vector = embed_text(text, dimensions)
            if body.get("encoding_format") == "base64":
                encoded: Any = base64.b64encode(struct.pack(f"<{len(vector)}f", *vector)).decode()
            else:
                encoded = vector
            data.append({"object": "embedding", "index": index, "embedding": encoded})
        return 200, {
            "object": "list",
            "data": data,
            "model": body["model"],
            "usage": {"prompt_tokens": len(inputs), "total_tokens": len(inputs)},
        }
