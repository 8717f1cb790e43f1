"""A local HTTP server that speaks the self-hosted memory engine server's REST interface.

Endpoints: ``POST memories``, ``GET memories``, ``DELETE memories``, ``POST search`` and
``GET/PUT/DELETE memories/{memory_id}``. Memories live in memory; every request is recorded
(method, raw path, query, body, headers) for assertions.

By default it answers as the engine's server as released with mem0 2.0.5 was measured to answer:

- Authentication is on. ``X-API-Key: <key>`` is accepted for the admin key (``api_key``) and for
  the users' keys (``user_keys``), ``Authorization: Bearer <jwt>`` for the tokens in ``jwts``;
  ``Authorization: Token <key>`` gets 401 on every route. A key it does not know answers 401
  ``{"detail": "Invalid API key."}``. Bearer without a JWT secret configured (here: no ``jwts``)
  answers 500 ``{"detail": "JWT_SECRET is not configured."}``. The server has three 401 texts; the
  two for missing and refused credentials other than a key were not recorded, and no client path
  reads them (``REFUSED_DETAIL`` stands in).
- ``auth_disabled=True`` (the server's local mode, ``AUTH_DISABLED=true``): an ``X-API-Key`` header
  is still checked whenever one is present, before the mode is looked at, so an unknown key answers
  the same 401; a request without one is let in (as the admin), and so is the platform's
  ``Authorization: Token`` form, which that server does not read.
- ``POST memories`` takes ``user_id``, ``agent_id``, ``run_id``, ``metadata``, ``infer`` and
  ``prompt`` from the body; at least one identifier is required (400 otherwise). It answers slim
  rows (``id``, ``memory``, ``event``, ``role``, ``actor_id``) without the caller's metadata. With
  ``infer`` on, each message is one fact and a fact whose text already exists in that scope is
  skipped. With ``infer`` off a ``system`` message is not stored.
- ``GET memories`` reads only the query parameters ``user_id``, ``run_id`` and ``agent_id`` and
  lists what matches all of those given (every memory when none is given: the admin listing).
  ``filters``, ``page`` and ``page_size`` are ignored: it answers at most ``list_limit`` rows (the
  engine's default, 20) in the vector store's order (here: by id, not by time), so every page holds
  the same rows.
- Rows carry ``hash`` and ``role``, leave ``metadata`` out when it is empty and carry identifiers
  only when present.
- ``POST search`` takes the body's ``filters`` (a tree may be given) and writes the body's top-level
  ``user_id``/``agent_id``/``run_id`` into it (top level wins), then ``top_k`` and ``threshold``;
  ``rerank`` is ignored. The filters are read as the engine reads them: a plain key is a metadata
  key, and a condition whose value is a mapping must be made of operators. A refusal (no
  identifier, a ``{"metadata": {...}}`` condition, an empty query) answers 502.
- ``PUT memories/{id}`` takes ``text`` (422 without it, the missing field named with the
  ``input`` the server got) and ``metadata`` and answers
  ``{"message": "Memory updated successfully!"}``, not the row. The stored metadata is replaced
  by what was sent: a PUT with text only leaves the memory without metadata (it reads back
  ``null``).
- ``GET memories/{id}`` answers the row with ``"score": null`` and its ``metadata`` (``null`` when
  it has none); for a missing id 200 with ``null``. ``DELETE memories/{id}`` and
  ``PUT memories/{id}`` for a missing id answer 502 ``{"detail": "Upstream provider error.",
  "code": "unknown", "request_id": ...}``, as every error the server does not map.
- ``DELETE memories`` needs the admin role (the admin key, or local mode without a key) and
  deletes the memories of the three query identifiers (one required), at most 100 a call. The
  status for another caller was not recorded: ``ADMIN_ONLY_STATUS`` stands in.

A listing's tree (``honor_filters``) is evaluated as ``AND``/``OR`` lists, identifier equality and
metadata equality; other clauses pass. A search's tree is compared as the released server's store
(local mode, its embedded vector store) was measured to compare (``_store_holds``): a value matches
only a stored value of its own JSON kind (``"2"``, ``2.0`` and ``"true"`` never match a stored
``2`` or ``True``), date texts compare as texts (``"2024-04-01T00:00:00Z"`` is not
``"2024-04-01"``; bounds in text order), ``contains`` and ``icontains`` match nothing, ``ne`` and
``nin`` leave out memories without the key and match nothing over flags or against values of
another kind; lists and ``in`` match any of their values; ``"*"`` is no condition at all (the
engine's store skips it). Of an operator mapping the engine reads one operator, the first of
``eq``, ``ne``, ``in``, ``nin``, ``contains``/``icontains``, or its bounds; bounds beside another
operator are refused (502). Time ranges (``created_at``, ``updated_at``) were not measured and
pass. Search scores by word overlap with the query.

Options describe other servers: ``honor_paging=True`` is a server that pages (``GET memories``
answers the page that ``page`` and ``page_size`` ask for, oldest first, without the listing
limit) and ``honor_filters=True`` makes ``GET memories`` also evaluate the tree in its ``filters``
parameter (JSON text).
"""

from __future__ import annotations

import hashlib
import json
import re
import threading
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

from doubles.loopback import LoopbackServer

IDENTIFIERS = ("user_id", "agent_id", "run_id", "app_id")
# The identifiers the released server reads from a request.
SERVER_IDENTIFIERS = ("user_id", "agent_id", "run_id")
_WORD = re.compile(r"[a-z0-9]+")


_ABSENT = object()
_BOUNDS = {"gt", "gte", "lt", "lte"}


def _json_kind(value: Any) -> str:
    if isinstance(value, bool):
        return "flag"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "float"
    return "text" if isinstance(value, str) else "other"


def _same(stored: Any, value: Any) -> bool:
    """The store's match of one value: of the stored value's own JSON kind, and equal. A float
    matches no stored number (``{"level": 2.0}`` found no stored ``2``)."""
    entries = stored if isinstance(stored, list) else [stored]
    return any(_json_kind(e) == _json_kind(value) and _json_kind(e) in ("flag", "integer", "text")
               and e == value for e in entries)


def _in_bounds(stored: Any, bounds: dict) -> bool:
    """Numbers in number order; texts (dates among them) in text order; nothing across kinds."""
    if all(isinstance(b, str) for b in bounds.values()):
        ok = isinstance(stored, str)
    else:
        ok = (isinstance(stored, (int, float)) and not isinstance(stored, bool)
              and all(isinstance(b, (int, float)) and not isinstance(b, bool)
                      for b in bounds.values()))
    if not ok:
        return False
    tests = {"gt": lambda b: stored > b, "gte": lambda b: stored >= b,
             "lt": lambda b: stored < b, "lte": lambda b: stored <= b}
    return all(tests[op](b) for op, b in bounds.items())


def _store_holds(stored: Any, condition: Any) -> bool:
    """One field's condition as the released server's store reads it (see the module text)."""
    if not isinstance(condition, dict):
        if condition == "*":
            return True
        if isinstance(condition, list):
            return any(_same(stored, v) for v in condition)
        return _same(stored, condition)
    if set(condition) & _BOUNDS:
        return stored is not _ABSENT and _in_bounds(
            stored, {op: v for op, v in condition.items() if op in _BOUNDS})
    if "eq" in condition:
        return _same(stored, condition["eq"])
    if "ne" in condition or "nin" in condition:
        excluded = [condition["ne"]] if "ne" in condition else list(condition["nin"])
        if stored is _ABSENT or stored is None or isinstance(stored, bool):
            return False
        if any(_json_kind(v) != _json_kind(stored) for v in excluded):
            return False
        return not any(_same(stored, v) for v in excluded)
    if "in" in condition:
        return any(_same(stored, v) for v in condition["in"])
    return False  # contains, icontains: no substring test without a text index


def _words(text: str) -> set[str]:
    return set(_WORD.findall(text.lower()))


def _now() -> str:
    return datetime.now(timezone.utc).isoformat()


@dataclass
class Recorded:
    method: str
    path: str  # raw, still percent-encoded
    query: dict[str, list[str]]
    body: Any
    headers: dict[str, str]


# The released server's answer to an error it does not map (a missing id, a refused search).
UNKNOWN_ERROR_STATUS = 502
UNKNOWN_ERROR_DETAIL = "Upstream provider error."
UPDATED_MESSAGE = "Memory updated successfully!"
# An X-API-Key the server does not know, in either mode.
INVALID_KEY_DETAIL = "Invalid API key."
# Bearer while the server has no JWT secret.
JWT_UNCONFIGURED_STATUS, JWT_UNCONFIGURED_DETAIL = 500, "JWT_SECRET is not configured."
# Not recorded: the texts of the other two 401 answers, and the status of DELETE memories for a
# caller without the admin role.
REFUSED_DETAIL = "Not authenticated."
ADMIN_ONLY_STATUS = 403
# DELETE memories removes at most this many memories a call.
DELETE_ALL_LIMIT = 100


@dataclass
class SelfHostedServer(LoopbackServer):
    api_key: str = "test-key"  # the server's ADMIN_API_KEY
    user_keys: set[str] = field(default_factory=set)
    jwts: set[str] = field(default_factory=set)
    auth_disabled: bool = False
    honor_paging: bool = False
    honor_filters: bool = False
    # rows a listing answers when paging is not honoured (the engine's get_all default); None: all
    list_limit: int | None = 20
    memories: dict[str, dict] = field(default_factory=dict)
    requests: list[Recorded] = field(default_factory=list)
    # memory id -> HTTP status that its single delete answers with
    failing_deletes: dict[str, int] = field(default_factory=dict)
    # raw path -> (status, location) answered instead of the endpoint
    redirects: dict[str, tuple[int, str]] = field(default_factory=dict)
    # seconds to hold every search/listing answer, to show requests overlap
    delay: float = 0.0
    in_flight: int = 0
    max_in_flight: int = 0

    _thread_name = "selfhosted-double"

    def __post_init__(self) -> None:
        self._lock = threading.Lock()

    # -- helpers for tests -----------------------------------------------------------------------
    def seed(self, text: str, *, user_id: str | None = None, agent_id: str | None = None,
             metadata: dict | None = None, memory_id: str | None = None,
             created_at: str | None = None, run_id: str | None = None) -> str:
        mid = memory_id or str(uuid.uuid4())
        stamp = created_at or _now()
        row = {"id": mid, "memory": text, "user_id": user_id, "agent_id": agent_id,
               "metadata": dict(metadata or {}), "created_at": stamp, "updated_at": stamp}
        if run_id is not None:
            row["run_id"] = run_id
        with self._lock:
            self.memories[mid] = row
        return mid

    def calls(self, method: str, prefix: str = "") -> list[Recorded]:
        return [r for r in self.requests if r.method == method and r.path.startswith(prefix)]

    # -- request handling ------------------------------------------------------------------------
    def _dispatch(self, h: BaseHTTPRequestHandler) -> None:
        parts = urlsplit(h.path)
        length = int(h.headers.get("Content-Length") or 0)
        raw = h.rfile.read(length) if length else b""
        body = json.loads(raw) if raw else None
        query = parse_qs(parts.query, keep_blank_values=True)
        record = Recorded(h.command, parts.path, query, body, {k: v for k, v in h.headers.items()})
        with self._lock:
            self.requests.append(record)

        if parts.path in self.redirects:
            status, location = self.redirects[parts.path]
            return self._send(h, status, {"detail": "moved"}, {"Location": location})
        refused = self._refusal(h.headers)
        if refused:
            return self._send(h, *refused)
        admin = self._is_admin(h.headers)

        segments = [s for s in parts.path.split("/") if s]
        try:
            if segments == ["memories"] and h.command == "DELETE" and not admin:
                status, payload = ADMIN_ONLY_STATUS, {"detail": "Admin access required."}
            elif segments == ["memories"]:
                handler = {"POST": self._add, "GET": self._list, "DELETE": self._delete_all}
                status, payload = handler[h.command](body, query)
            elif segments == ["search"] and h.command == "POST":
                status, payload = self._search(body)
            elif len(segments) == 2 and segments[0] == "memories":
                mid = unquote(segments[1])
                handler = {"GET": self._get, "PUT": self._update, "DELETE": self._delete_one}
                status, payload = handler[h.command](mid, body)
            else:
                status, payload = 404, {"detail": "Not Found"}
        except KeyError:
            status, payload = 405, {"detail": "Method Not Allowed"}
        self._send(h, status, payload)

    def _refusal(self, headers: Any) -> tuple[int, Any] | None:
        """The answer of a request the server refuses, or None when it is let in."""
        key = headers.get("X-API-Key")
        if key is not None:  # checked whenever present, before the mode
            if key == self.api_key or key in self.user_keys:
                return None
            return 401, {"detail": INVALID_KEY_DETAIL}
        if self.auth_disabled:
            return None
        scheme, _, token = (headers.get("Authorization") or "").partition(" ")
        # "Token <key>" is the hosted platform's form; this server refuses it.
        if scheme == "Bearer":
            if not self.jwts:
                return JWT_UNCONFIGURED_STATUS, {"detail": JWT_UNCONFIGURED_DETAIL}
            if token in self.jwts:
                return None
        return 401, {"detail": REFUSED_DETAIL}

    def _is_admin(self, headers: Any) -> bool:
        key = headers.get("X-API-Key")
        return key == self.api_key or (key is None and self.auth_disabled)

    @staticmethod
    def _unknown_error(detail: str) -> tuple[int, Any]:
        # The server keeps the cause to itself: every such answer has the same text.
        del detail
        return UNKNOWN_ERROR_STATUS, {"detail": UNKNOWN_ERROR_DETAIL, "code": "unknown",
                                      "request_id": str(uuid.uuid4())}

    @staticmethod
    def _wire_row(memory: dict) -> dict:
        row = {"id": memory["id"], "memory": memory["memory"],
               "hash": hashlib.md5(memory["memory"].encode()).hexdigest(),
               "created_at": memory["created_at"], "updated_at": memory["updated_at"]}
        for key in SERVER_IDENTIFIERS:
            if memory.get(key):
                row[key] = memory[key]
        if memory.get("metadata"):
            row["metadata"] = dict(memory["metadata"])
        row["role"] = memory.get("role") or "user"
        return row

    @staticmethod
    def _send(h: BaseHTTPRequestHandler, status: int, payload: Any,
              headers: dict[str, str] | None = None) -> None:
        data = json.dumps(payload).encode()
        h.send_response(status)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        h.wfile.write(data)

    def _hold(self) -> None:
        if self.delay <= 0:
            return
        import time

        with self._lock:
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
        time.sleep(self.delay)
        with self._lock:
            self.in_flight -= 1

    # -- selection -------------------------------------------------------------------------------
    def _matches_tree(self, memory: dict, tree: Any, *, flat: bool = False) -> bool:
        """``flat``: the engine's search form, where a plain key other than the engine's own
        identifiers is a metadata key (``app_id`` among them: the engine keeps it in the
        metadata); otherwise metadata conditions sit under a ``metadata`` key."""
        if not isinstance(tree, dict):
            return True
        for key, value in tree.items():
            if key == "AND":
                if not all(self._matches_tree(memory, c, flat=flat) for c in value):
                    return False
            elif key == "OR":
                if not any(self._matches_tree(memory, c, flat=flat) for c in value):
                    return False
            elif key in (SERVER_IDENTIFIERS if flat else IDENTIFIERS) and isinstance(value, str):
                if memory.get(key) != value:
                    return False
            elif key == "metadata" and isinstance(value, dict):
                meta = memory.get("metadata") or {}
                for mk, mv in value.items():
                    if meta.get(mk) != mv:
                        return False
            elif key in ("NOT", "$not") and flat:
                if any(self._matches_tree(memory, c, flat=flat) for c in value):
                    return False
            elif key == "$or" and flat:
                if not any(self._matches_tree(memory, c, flat=flat) for c in value):
                    return False
            elif flat and key not in ("created_at", "updated_at"):
                if not _store_holds((memory.get("metadata") or {}).get(key, _ABSENT), value):
                    return False
        return True

    @staticmethod
    def _engine_refusal(filters: dict) -> str | None:
        """The engine's search reads the root and the clauses of a root AND/OR/NOT list; a
        condition there whose value is a mapping must be made of operators."""
        operators = {"eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "contains", "icontains"}
        clauses = [filters]
        for key in ("AND", "OR", "NOT"):
            if isinstance(filters.get(key), list):
                clauses += [c for c in filters[key] if isinstance(c, dict)]
        for clause in clauses:
            for key, value in clause.items():
                if key in ("AND", "OR", "NOT") or not isinstance(value, dict):
                    continue
                for op in value:
                    if op not in operators:
                        return f"Unsupported metadata filter operator: {op}"
                if set(value) & _BOUNDS and set(value) - _BOUNDS:
                    return f"Cannot mix range operators with non-range operators for field '{key}'"
        return None

    @staticmethod
    def _identifiers(source: dict) -> dict[str, str]:
        return {k: source[k] for k in SERVER_IDENTIFIERS if source.get(k)}

    def _rows(self) -> list[dict]:
        with self._lock:
            return [dict(m) for m in self.memories.values()]

    @staticmethod
    def _tree_from_query(query: dict[str, list[str]]) -> Any:
        text = (query.get("filters") or [None])[0]
        return json.loads(text) if text else None

    @staticmethod
    def _first(query: dict[str, list[str]]) -> dict[str, str]:
        return {k: v[0] for k, v in query.items() if v}

    # -- endpoints -------------------------------------------------------------------------------
    def _add(self, body: dict, query: dict) -> tuple[int, Any]:
        if not self._identifiers(body):
            return 400, {"detail": "At least one identifier (user_id, agent_id, run_id) is required."}
        scope = self._identifiers(body)
        infer = body.get("infer", True) is not False
        results = []
        for message in body.get("messages") or []:
            text = (message.get("content") or "").strip()
            if not text:
                continue
            role = message.get("role") or "user"
            if not infer and role == "system":
                continue  # stored as they are, but never the system's own words
            if infer and any(self._identifiers(m) == scope and m["memory"] == text
                             for m in self._rows()):
                continue  # the engine skips a fact the scope already holds
            mid = self.seed(text, user_id=body.get("user_id"), agent_id=body.get("agent_id"),
                            run_id=body.get("run_id"), metadata=body.get("metadata"))
            with self._lock:
                self.memories[mid]["role"] = role
            results.append({"id": mid, "memory": text, "event": "ADD", "role": role,
                            "actor_id": message.get("name")})
        return 200, {"results": results}

    def _search(self, body: dict) -> tuple[int, Any]:
        self._hold()
        filters = body.get("filters")
        filters = dict(filters) if isinstance(filters, dict) else {}
        filters.update(self._identifiers(body))  # the top-level identifiers win
        if not any(isinstance(filters.get(k), str) and filters[k] for k in SERVER_IDENTIFIERS):
            return self._unknown_error("filters must contain at least one of: user_id, agent_id, "
                                       "run_id")
        refusal = self._engine_refusal(filters)
        if refusal:
            return self._unknown_error(refusal)
        if not (body.get("query") or "").strip():
            return self._unknown_error("query must not be empty")
        wanted = _words(body.get("query") or "")
        rows = []
        for m in (r for r in self._rows() if self._matches_tree(r, filters, flat=True)):
            have = _words(m["memory"])
            score = len(wanted & have) / len(wanted) if wanted else 0.0
            threshold = body.get("threshold")
            if score <= 0 or (threshold is not None and score < threshold):
                continue
            rows.append({**self._wire_row(m), "score": score})
        rows.sort(key=lambda r: r["score"], reverse=True)
        top_k = body.get("top_k")
        return 200, {"results": rows[:top_k] if top_k else rows}

    def _list(self, body: Any, query: dict) -> tuple[int, Any]:
        self._hold()
        args = self._first(query)
        given = self._identifiers(args)  # none given: the admin listing of every memory
        rows = [m for m in self._rows() if all(m.get(k) == v for k, v in given.items())]
        tree = self._tree_from_query(query) if self.honor_filters else None
        if tree:
            rows = [m for m in rows if self._matches_tree(m, tree)]
        if self.honor_paging:
            rows.sort(key=lambda m: (m["created_at"], m["id"]))
            size = int(args.get("page_size") or 100)
            start = (int(args.get("page") or 1) - 1) * size
            rows = rows[start:start + size]
        else:
            rows.sort(key=lambda m: m["id"])  # the store's order, not the time of writing
            rows = rows if self.list_limit is None else rows[:self.list_limit]
        return 200, {"results": [self._wire_row(m) for m in rows]}

    def _delete_all(self, body: Any, query: dict) -> tuple[int, Any]:
        # Only the identifiers decide what goes; a filter tree is never read. The memories go in
        # the order the listing shows them, at most DELETE_ALL_LIMIT a call.
        given = self._identifiers(self._first(query))
        if not given:
            return 400, {"detail": "At least one identifier is required."}
        with self._lock:
            doomed = sorted(mid for mid, m in self.memories.items()
                            if all(m.get(k) == v for k, v in given.items()))[:DELETE_ALL_LIMIT]
            for mid in doomed:
                del self.memories[mid]
        return 200, {"message": f"Deleted {len(doomed)} memories"}

    def _get(self, mid: str, body: Any) -> tuple[int, Any]:
        with self._lock:
            m = self.memories.get(mid)
        if not m:
            return 200, None
        return 200, {**self._wire_row(m), "metadata": m.get("metadata") or None, "score": None}

    def _update(self, mid: str, body: dict) -> tuple[int, Any]:
        if not isinstance(body, dict) or not isinstance(body.get("text"), str):
            return 422, {"detail": [{"type": "missing", "loc": ["body", "text"],
                                     "msg": "Field required", "input": body}]}
        with self._lock:
            m = self.memories.get(mid)
            if m is not None:
                m["memory"] = body["text"]
                # Replaced, not merged: without metadata the memory keeps none.
                m["metadata"] = dict(body["metadata"]) if body.get("metadata") else {}
                m["updated_at"] = _now()
        if m is None:
            return self._unknown_error(f"Memory with id {mid} not found")
        return 200, {"message": UPDATED_MESSAGE}

    def _delete_one(self, mid: str, body: Any) -> tuple[int, Any]:
        if mid in self.failing_deletes:
            return self.failing_deletes[mid], {"detail": "delete failed"}
        with self._lock:
            gone = self.memories.pop(mid, None) is None
        if gone:
            return self._unknown_error(f"Memory with id {mid} not found")
        return 200, {"message": "Memory deleted successfully"}
