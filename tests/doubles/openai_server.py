"""A small local HTTP server speaking the OpenAI chat-completions and embeddings wire format.

Runs on 127.0.0.1 in a background thread. Chat answers come from a script (like
``ScriptedLMInvoker``) or a handler; embeddings are the hashed bag-of-words vectors of
``doubles.em``. Every request is recorded with its path, headers and JSON body.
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
        self._lock = threading.Lock()

    @property
    def base_url(self) -> str:
        assert self._httpd is not None, "server not started"
        return f"http://127.0.0.1:{self._httpd.server_address[1]}/v1"

    def fail_next(self, status: int, body: Any = None, times: int = 1) -> None:
        with self._lock:
            self.failures.extend([(status, body or {"error": {"message": "scripted failure"}})] * times)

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
                with server._lock:
                    server.requests.append(RecordedRequest(path, dict(self.headers), body))
                    failure = server.failures.pop(0) if server.failures else None
                if failure is not None:
                    self._reply(*failure)
                    return
                if server.api_key and self.headers.get("Authorization") != f"Bearer {server.api_key}":
                    self._reply(401, {"error": {"message": "invalid api key"}})
                    return
                route = path.removeprefix("/v1")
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
        content = entry if isinstance(entry, str) else json.dumps(entry)
        return 200, {
            "id": f"chatcmpl-{len(self.requests)}",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": body["model"],
            "choices": [
                {"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}
            ],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        }

    def _embeddings(self, body: Any) -> tuple[int, Any]:
        if not isinstance(body, dict) or not body.get("model") or "input" not in body:
            return 400, {"error": {"message": "model and input are required"}}
        inputs = body["input"] if isinstance(body["input"], list) else [body["input"]]
        if not inputs or not all(isinstance(item, str) and item for item in inputs):
            return 400, {"error": {"message": "input must be non-empty text"}}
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
