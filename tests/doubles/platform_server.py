"""A local HTTP server that speaks the hosted memory platform's HTTP, as the engine's platform
client (``mem0.client.main.AsyncMemoryClient`` of mem0 2.0.5) calls it.

Routes, each behind ``Authorization: Token <key>`` (401 otherwise):

- ``GET /v1/ping/``: the key check the client's constructor makes; answers the organisation and
  project of the key and the user's e-mail.
- ``GET /api/v1/orgs/organizations/{org}/projects/{project}/``: the project, whose ``name`` the
  library uses as its application id.
- ``POST /v3/memories/add/``: stores one memory per message with the body's identifiers and
  metadata and answers ``{"results": [{"id", "memory", "event": "ADD"}]}``.
- ``POST /v3/memories/search/``: ``{"results": [...]}`` of the memories that satisfy the body's
  ``filters``, scored by word overlap with ``query``.
- ``POST /v3/memories/``: the listing of the memories that satisfy the body's ``filters``, oldest
  first, paged by the ``page``/``page_size`` query parameters:
  ``{"count", "next", "previous", "results"}``.
- ``GET``/``PUT``/``DELETE /v1/memories/{id}/``, ``DELETE /v1/batch/`` (body
  ``{"memories": [{"memory_id": ...}]}``) and ``DELETE /v1/memories/`` (query identifiers).

A filter tree is read as ``AND``/``OR`` lists, identifier equality (``user_id``, ``agent_id``,
``run_id``, ``app_id``), a ``metadata`` mapping of equalities and, for any other plain key, metadata
equality; other conditions pass.
"""

from __future__ import annotations

import json
import re
import threading
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler
from typing import Any
from urllib.parse import parse_qs, urlsplit

from doubles.loopback import LoopbackServer

IDENTIFIERS = ("user_id", "agent_id", "run_id", "app_id")
_WORD = re.compile(r"[a-z0-9]+")


def _words(text: str) -> set[str]:
    return set(_WORD.findall(text.lower()))


@dataclass
class PlatformServer(LoopbackServer):
    api_key: str = "platform-key"
    org_id: str = "org-1"
    project_id: str = "project-1"
    project_name: str = "vorn-app"
    memories: dict[str, dict] = field(default_factory=dict)
    # (method, path) of every request, in order
    requests: list[tuple[str, str]] = field(default_factory=list)

    _thread_name = "platform-double"

    def __post_init__(self) -> None:
        self._lock = threading.Lock()

    # -- request handling ------------------------------------------------------------------------
    def _dispatch(self, h: BaseHTTPRequestHandler) -> None:
        parts = urlsplit(h.path)
        length = int(h.headers.get("Content-Length") or 0)
        raw = h.rfile.read(length) if length else b""
        body = json.loads(raw) if raw else {}
        query = {k: v[0] for k, v in parse_qs(parts.query).items()}
        with self._lock:
            self.requests.append((h.command, parts.path))
        if h.headers.get("Authorization") != f"Token {self.api_key}":
            return self._send(h, 401, {"detail": "Invalid API key"})
        path, method = parts.path, h.command
        project = f"/api/v1/orgs/organizations/{self.org_id}/projects/{self.project_id}/"
        one = re.fullmatch(r"/v1/memories/([^/]+)/", path)
        if (method, path) == ("GET", "/v1/ping/"):
            status, payload = 200, {"status": "ok", "org_id": self.org_id,
                                    "project_id": self.project_id,
                                    "user_email": "someone@example.invalid"}
        elif (method, path) == ("GET", project):
            status, payload = 200, {"id": self.project_id, "name": self.project_name}
        elif (method, path) == ("POST", "/v3/memories/add/"):
            status, payload = self._add(body)
        elif (method, path) == ("POST", "/v3/memories/search/"):
            status, payload = self._search(body)
        elif (method, path) == ("POST", "/v3/memories/"):
            status, payload = self._list(body, query)
        elif (method, path) == ("DELETE", "/v1/batch/"):
            status, payload = self._batch_delete(body)
        elif (method, path) == ("DELETE", "/v1/memories/"):
            status, payload = self._delete_all(query)
        elif one and method in ("GET", "PUT", "DELETE"):
            status, payload = self._one(method, one.group(1), body)
        else:
            status, payload = 404, {"detail": "Not found."}
        self._send(h, status, payload)

    @staticmethod
    def _send(h: BaseHTTPRequestHandler, status: int, payload: Any) -> None:
        data = json.dumps(payload).encode()
        h.send_response(status)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    def _matches(self, memory: dict, tree: Any) -> bool:
        if not isinstance(tree, dict):
            return True
        for key, value in tree.items():
            if key == "AND":
                if not all(self._matches(memory, c) for c in value):
                    return False
            elif key == "OR":
                if not any(self._matches(memory, c) for c in value):
                    return False
            elif key in IDENTIFIERS and isinstance(value, str):
                if memory.get(key) != value:
                    return False
            elif key == "metadata" and isinstance(value, dict):
                if any(memory["metadata"].get(k) != v for k, v in value.items()):
                    return False
            elif not isinstance(value, (dict, list)) and memory["metadata"].get(key) != value:
                return False
        return True

    def _selected(self, filters: Any) -> list[dict]:
        with self._lock:
            rows = [dict(m) for m in self.memories.values()]
        return sorted((m for m in rows if self._matches(m, filters)), key=lambda m: m["created_at"])

    def _add(self, body: dict) -> tuple[int, Any]:
        results = []
        for message in body.get("messages") or []:
            text = (message.get("content") or "").strip()
            if not text:
                continue
            mid = str(uuid.uuid4())
            stamp = datetime.now(timezone.utc).isoformat()
            row = {"id": mid, "memory": text, "metadata": dict(body.get("metadata") or {}),
                   "created_at": stamp, "updated_at": stamp}
            row.update({k: body[k] for k in IDENTIFIERS if body.get(k)})
            with self._lock:
                self.memories[mid] = row
            results.append({"id": mid, "memory": text, "event": "ADD"})
        return 200, {"results": results}

    def _search(self, body: dict) -> tuple[int, Any]:
        wanted = _words(body.get("query") or "")
        rows = []
        for m in self._selected(body.get("filters")):
            score = len(wanted & _words(m["memory"])) / len(wanted) if wanted else 0.0
            if score > 0:
                rows.append({**m, "score": score})
        rows.sort(key=lambda r: r["score"], reverse=True)
        return 200, {"results": rows[:body.get("top_k") or len(rows)]}

    def _list(self, body: dict, query: dict) -> tuple[int, Any]:
        rows = self._selected(body.get("filters"))
        size = int(query.get("page_size") or 100)
        page = int(query.get("page") or 1)
        start = (page - 1) * size
        more = start + size < len(rows)
        return 200, {"count": len(rows), "next": f"?page={page + 1}" if more else None,
                     "previous": None, "results": rows[start:start + size]}

    def _one(self, method: str, mid: str, body: dict) -> tuple[int, Any]:
        with self._lock:
            m = self.memories.get(mid)
            if m is None:
                return 404, {"detail": "Memory not found."}
            if method == "DELETE":
                del self.memories[mid]
                return 200, {"message": "Memory deleted successfully!"}
            if method == "PUT":
                if body.get("text") is not None:
                    m["memory"] = body["text"]
                if body.get("metadata") is not None:
                    m["metadata"] = dict(body["metadata"])
            return 200, dict(m)

    def _batch_delete(self, body: dict) -> tuple[int, Any]:
        with self._lock:
            for entry in body.get("memories") or []:
                self.memories.pop(entry.get("memory_id"), None)
        return 200, {"message": "Memories deleted successfully!"}

    def _delete_all(self, query: dict) -> tuple[int, Any]:
        given = {k: v for k, v in query.items() if k in IDENTIFIERS}
        if not given:
            return 400, {"detail": "At least one filter is required."}
        with self._lock:
            for mid in [i for i, m in self.memories.items()
                        if all(m.get(k) == v for k, v in given.items())]:
                del self.memories[mid]
        return 200, {"message": "Memories deleted successfully!"}
