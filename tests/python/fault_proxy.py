"""A loopback HTTP proxy in front of the Elasticsearch test node that injects failures.

Every request is forwarded to the node unless a rule names it. A rule matches a method and a path
pattern (a regular expression searched in the path, without the query), optionally a body
pattern (a regular expression searched in the request body), and fires on every match,
or only on the nth one, or on `times` matches after the first `skip` (the client's own retries of
a failed request are matches too). The faults are what a client meets in practice:

- ``Fault.status(503)``: an error answer from the node (an Elasticsearch error body, the product
  header, nothing forwarded; ``retry_after="1"`` adds that header); ``forward=True`` forwards it first, so the node acts and its answer
  is replaced by the error (a gateway that fails on the way back);
- ``Fault.timeout()``: the request is held, unanswered and not forwarded, until the client gives up;
  ``Fault.timeout(forward=True)`` forwards it first, so the node acts and only the answer is lost;
- ``Fault.timeout(apply_after=2.0)``: the request is held until the client gives up, then sent on
  to the node `apply_after` seconds later, its answer thrown away: the node applies a write the
  client no longer waits for (one queued on a primary that was frozen, say), and a read in
  between finds nothing; ``Fault.timeout(apply_when=event)``: sent on once the client gave up
  and the test set `event`, so the test says what happens before the late write lands;
- ``Fault.drop()``: the connection closes without an answer (``forward=True``: after the node
  acted);
- ``Fault.items_refused(429)``: a `_bulk` answered as a busy node refuses each of its items
  (HTTP 200, "errors": true, every item with that status: 429 a full write queue, 503 a shard not
  available), nothing forwarded;
- ``Fault.shards_not_started()``: a read (search, count, point in time, get, multi-get) of an
  index whose shards have not started yet, answered as the node answers it while another caller's
  creation of the index is under way (the shapes below were captured from the 8.19 node), nothing
  forwarded;
- ``Fault.shards_failed()``: the node's real answer, with ``_shards`` rewritten to report failed
  shards (HTTP 200 with partial results); ``lose_hits=True`` also leaves out every other hit, the
  first included: the rows a failed shard would not have given.

The proxy records every request it saw (``proxy.seen``) and how each rule fired. The end of
this module holds what the fault tests share: the failures with the error each one surfaces as.
"""

from __future__ import annotations

import dataclasses
import http.client
import json
import re
import select
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import elasticsearch
import pytest
from elastic_transport import ConnectionError as TransportConnectionError
from elastic_transport import ConnectionTimeout

from vorn_memory.errors import Mem0TimeoutError, Mem0UnavailableError

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
              "upgrade", "content-length"}
# A held request is let go after this long even if the client never gives up.
MAX_HOLD_SECONDS = 60.0


@dataclasses.dataclass(frozen=True)
class Fault:
    kind: str
    code: int = 0
    forward: bool = False
    failed_shards: int = 1
    lose_hits: bool = False
    retry_after: str | None = None
    apply_after: float | None = None
    apply_when: threading.Event | None = None

    @staticmethod
    def status(code: int = 503, *, forward: bool = False,
               retry_after: str | None = None) -> "Fault":
        return Fault("status", code=code, forward=forward, retry_after=retry_after)

    @staticmethod
    def timeout(*, forward: bool = False, apply_after: float | None = None,
                apply_when: threading.Event | None = None) -> "Fault":
        if apply_when is not None and apply_after is None:
            apply_after = 0.0
        return Fault("timeout", forward=forward, apply_after=apply_after, apply_when=apply_when)

    @staticmethod
    def drop(*, forward: bool = False) -> "Fault":
        return Fault("drop", forward=forward)

    @staticmethod
    def items_refused(code: int = 429) -> "Fault":
        return Fault("items_refused", code=code)

    @staticmethod
    def shards_not_started() -> "Fault":
        return Fault("not_started")

    @staticmethod
    def shards_failed(failed: int = 1, *, lose_hits: bool = False) -> "Fault":
        return Fault("shards_failed", forward=True, failed_shards=failed, lose_hits=lose_hits)


@dataclasses.dataclass
class Rule:
    method: str | None
    path: re.Pattern
    fault: Fault
    skip: int = 0
    times: int | None = None
    body: re.Pattern | None = None
    matched: int = 0
    fired: int = 0

    def take(self, method: str, path: str, body: bytes = b"") -> bool:
        if self.method is not None and self.method != method:
            return False
        if not self.path.search(path):
            return False
        if self.body is not None and not self.body.search(body.decode("utf-8", "replace")):
            return False
        self.matched += 1
        hit = self.matched > self.skip and (self.times is None or self.fired < self.times)
        if hit:
            self.fired += 1
        return hit


@dataclasses.dataclass(frozen=True)
class Seen:
    method: str
    path: str
    query: str
    body: bytes
    fault: str | None

    def json(self):
        return json.loads(self.body) if self.body else None


# The node's error type for an item it refused with each status.
REFUSED_ITEM_TYPES = {429: "es_rejected_execution_exception", 503: "unavailable_shards_exception"}


def _bulk_refused(path: str, body: bytes, status: int) -> bytes:
    """The node's answer to a `_bulk` whose every item it refused with `status`."""
    default_index = path.lstrip("/").partition("/_bulk")[0] or None
    lines = iter(line for line in body.decode("utf-8").splitlines() if line.strip())
    items = []
    for line in lines:
        (op, meta), = json.loads(line).items()
        if op != "delete":
            next(lines, None)  # the document (or the update) that goes with it
        error_type = REFUSED_ITEM_TYPES.get(status, "exception")
        items.append({op: {"_index": meta.get("_index", default_index), "_id": meta.get("_id"),
                           "status": status,
                           "error": {"type": error_type,
                                     "reason": f"injected by the test proxy ({status})"}}})
    return json.dumps({"errors": True, "took": 0, "items": items}).encode()


NO_SHARD = "no_shard_available_action_exception"
SEARCH_PHASE = "search_phase_execution_exception"


def _shards_not_started(path: str, query: str, body: bytes) -> tuple[int, dict]:
    """The node's answer to a read of an index whose only shard has no started copy yet: a get is
    refused whole, a multi-get names it for each document (HTTP 200), a search, count or point in
    time fails "all shards failed" - or, asked for complete results, is rejected before any shard
    is asked."""
    index = path.lstrip("/").split("/", 1)[0]
    if "/_doc/" in path:
        reason = f"No shard available for [get [{index}][{path.partition('/_doc/')[2]}]: " \
                 "routing [null]]"
        error = {"type": NO_SHARD, "reason": reason}
        return 503, {"error": {"root_cause": [error], **error}, "status": 503}
    if path.endswith("/_mget"):
        asked = json.loads(body or b"{}")
        ids = asked.get("ids") or [doc.get("_id") for doc in asked.get("docs", [])]
        error = {"type": NO_SHARD, "reason": "No shard available for "
                 "[org.elasticsearch.action.get.MultiGetShardRequest/unset]"}
        return 200, {"docs": [{"_index": index, "_id": i, "error": {"root_cause": [error], **error}}
                              for i in ids]}
    phase = "indices:data/read/open_point_in_time" if path.endswith("/_pit") else "query"
    complete = "allow_partial_search_results=false" in query or b'"allow_partial_search_results"' \
        b':false' in body.replace(b" ", b"")
    if complete:
        rejected = {"type": SEARCH_PHASE, "reason": f"Search rejected due to missing shards "
                    f"[[{index}][0]]. Consider using `allow_partial_search_results` setting to "
                    "bypass this error.", "phase": phase, "grouped": True, "failed_shards": []}
        return 503, {"error": {"root_cause": [], "type": SEARCH_PHASE, "reason": "",
                               "phase": phase, "grouped": True, "failed_shards": [],
                               "caused_by": rejected}, "status": 503}
    no_shard = {"type": NO_SHARD, "reason": None}
    return 503, {"error": {"root_cause": [no_shard], "type": SEARCH_PHASE,
                           "reason": "all shards failed", "phase": phase, "grouped": True,
                           "failed_shards": [{"shard": 0, "index": index, "node": None,
                                              "reason": no_shard}]}, "status": 503}


class FaultProxy:
    def __init__(self, upstream_url: str):
        up = urlsplit(upstream_url)
        self.upstream = (up.hostname or "127.0.0.1", up.port or 9200)
        self._rules: list[Rule] = []
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._in_flight = 0
        self._closing = threading.Event()
        self._connections: set[socket.socket] = set()
        self.seen: list[Seen] = []
        self._server = _Server(("127.0.0.1", 0), _handler_for(self))
        self._thread = threading.Thread(target=self._server.serve_forever, name="fault-proxy",
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def inject(self, method: str | None, path: str, fault: Fault, *, nth: int | None = None,
               skip: int = 0, times: int | None = None, body: str | None = None) -> Rule:
        """Applies `fault` to requests of `method` (None: any) whose path matches `path` (and
        whose body matches `body`, when given): to the `nth` match only, or to `times` matches
        (None: all) after the first `skip`."""
        if nth is not None:
            skip, times = nth - 1, 1
        rule = Rule(method.upper() if method else None, re.compile(path), fault, skip, times,
                    re.compile(body) if body is not None else None)
        with self._lock:
            self._rules.append(rule)
        return rule

    def clear(self) -> None:
        with self._lock:
            self._rules.clear()

    def requests(self, method: str | None = None, path: str | None = None) -> list[Seen]:
        pattern = re.compile(path) if path else None
        with self._lock:
            seen = list(self.seen)
        return [s for s in seen if (method is None or s.method == method.upper())
                and (pattern is None or pattern.search(s.path))]

    def settle(self, timeout: float = 30.0) -> None:
        """Waits until every request sent on to the node has its answer (a client that gave up on
        a request forwarded first does not mean the node is done with it)."""
        with self._idle:
            if not self._idle.wait_for(lambda: self._in_flight == 0, timeout):
                raise TimeoutError("the node did not answer the forwarded requests in time")

    def close(self) -> None:
        """Stops listening and cuts every open connection: from then on the node is unreachable
        (connection refused), also for a client that kept its connection alive."""
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(5)

    # -- used by the handler --------------------------------------------------------------------

    def _fault_for(self, method: str, path: str, body: bytes = b"") -> Fault | None:
        with self._lock:
            for rule in self._rules:
                if rule.take(method, path, body):
                    return rule.fault
        return None

    def _record(self, seen: Seen) -> None:
        with self._lock:
            self.seen.append(seen)


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up on a held or dropped request leaves a broken socket behind: that
        # is the point of the fault, not an error of the proxy.
        import sys

        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def _handler_for(proxy: FaultProxy):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        upstream_conn: http.client.HTTPConnection | None = None

        def log_message(self, format, *args):  # noqa: A002 - the base class's name
            pass

        def do_GET(self):
            self._handle()

        do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_GET

        def _read_body(self) -> bytes:
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                chunks = []
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return b"".join(chunks)
                    chunks.append(self.rfile.read(size))
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def _handle(self):
            body = self._read_body()
            path, _, query = self.path.partition("?")
            fault = proxy._fault_for(self.command, path, body)
            proxy._record(Seen(self.command, path, query, body, fault.kind if fault else None))
            if fault is not None and fault.kind == "status" and not fault.forward:
                return self._answer_error(fault.code, fault.retry_after)
            if fault is not None and fault.kind == "not_started":
                status, answer = _shards_not_started(path, query, body)
                return self._send(status, [("X-elastic-product", "Elasticsearch"),
                                           ("content-type", "application/json")],
                                  json.dumps(answer).encode())
            if fault is not None and fault.kind == "items_refused":
                return self._send(200, [("X-elastic-product", "Elasticsearch"),
                                        ("content-type", "application/json")],
                                  _bulk_refused(path, body, fault.code))
            if fault is not None and fault.apply_after is not None:
                return self._apply_late(fault, body)
            if fault is not None and not fault.forward:
                return self._lose_answer(fault)
            status, headers, answer = self._forward(body)
            if fault is not None and fault.kind == "shards_failed":
                answer = _with_failed_shards(answer, fault.failed_shards, fault.lose_hits)
            elif fault is not None and fault.kind == "status":
                return self._answer_error(fault.code, fault.retry_after)
            elif fault is not None:
                return self._lose_answer(fault)
            self._send(status, headers, answer)

        def _forward(self, body: bytes):
            with proxy._idle:
                proxy._in_flight += 1
            try:
                return self._send_upstream(body)
            finally:
                with proxy._idle:
                    proxy._in_flight -= 1
                    proxy._idle.notify_all()

        def _send_upstream(self, body: bytes):
            if self.upstream_conn is None:
                self.upstream_conn = http.client.HTTPConnection(*proxy.upstream, timeout=120)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            headers["Content-Length"] = str(len(body))
            for attempt in (1, 2):  # a kept-alive upstream connection may have been closed
                try:
                    self.upstream_conn.request(self.command, self.path, body=body, headers=headers)
                    response = self.upstream_conn.getresponse()
                    data = response.read()
                    return response.status, response.getheaders(), data
                except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                    self.upstream_conn.close()
                    if attempt == 2:
                        raise
            raise AssertionError("unreachable")

        def _send(self, status, headers, data: bytes):
            self.send_response(status)
            for name, value in headers:
                if name.lower() not in HOP_BY_HOP:
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def _answer_error(self, status: int, retry_after: str | None = None):
            path = self.path.partition("?")[0]
            if status == 404 and self.command == "GET" and "/_doc/" in path:
                # The node's own answer for a document it does not hold (a copy behind its
                # primary gives the same).
                index, _, doc_id = path.lstrip("/").partition("/_doc/")
                body = json.dumps({"_index": index, "_id": doc_id, "found": False}).encode()
                return self._send(404, [("X-elastic-product", "Elasticsearch"),
                                        ("content-type", "application/json")], body)
            error_type = {500: "exception", 502: "bad_gateway", 503: "unavailable_shards_exception",
                          504: "gateway_timeout"}.get(status, "exception")
            reason = f"injected by the test proxy ({status})"
            body = json.dumps({"error": {"root_cause": [{"type": error_type, "reason": reason}],
                                         "type": error_type, "reason": reason},
                               "status": status}).encode()
            headers = [("X-elastic-product", "Elasticsearch"), ("content-type", "application/json")]
            if retry_after is not None:
                headers.append(("Retry-After", retry_after))
            self._send(status, headers, body)

        def _lose_answer(self, fault: Fault):
            if fault.kind == "timeout":
                self._hold()
            # No answer: the connection just ends.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        def _apply_late(self, fault: Fault, body: bytes):
            with proxy._idle:  # settle() waits for the write to reach the node
                proxy._in_flight += 1
            try:
                self._hold()
                self.close_connection = True
                if fault.apply_when is not None:
                    deadline = time.monotonic() + MAX_HOLD_SECONDS
                    while not fault.apply_when.wait(0.05):
                        if proxy._closing.is_set() or time.monotonic() > deadline:
                            return  # the test ended first: the write never lands
                time.sleep(fault.apply_after)
                self._send_upstream(body)
            finally:
                with proxy._idle:
                    proxy._in_flight -= 1
                    proxy._idle.notify_all()

        def _hold(self):
            """Waits until the client gives up (closes its end) or the proxy closes."""
            deadline = time.monotonic() + MAX_HOLD_SECONDS
            while not proxy._closing.is_set() and time.monotonic() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if readable:
                    try:
                        if not self.connection.recv(1, socket.MSG_PEEK):
                            return
                    except OSError:
                        return

        def setup(self):
            super().setup()
            with proxy._lock:
                proxy._connections.add(self.connection)

        def finish(self):
            with proxy._lock:
                proxy._connections.discard(self.connection)
            try:
                super().finish()
            finally:
                if self.upstream_conn is not None:
                    self.upstream_conn.close()

    return Handler


def _with_failed_shards(data: bytes, failed: int, lose_hits: bool = False) -> bytes:
    """The node's answer with `failed` of its shards reported failed (at least one shard stays
    successful, as in a real partial answer); with `lose_hits`, every other hit left out, the
    first included."""
    answer = json.loads(data)
    hits = (answer.get("hits") or {}).get("hits")
    if lose_hits and isinstance(hits, list):
        answer["hits"]["hits"] = hits[1::2]
    shards = answer.get("_shards") or {"total": 1, "successful": 1, "skipped": 0, "failed": 0}
    total = max(int(shards.get("total", 1)), failed + 1)
    answer["_shards"] = {
        "total": total, "successful": total - failed, "skipped": 0, "failed": failed,
        "failures": [{"shard": i, "index": "injected", "node": "injected",
                      "reason": {"type": "parse_exception",
                                 "reason": "injected shard failure by the test proxy"}}
                     for i in range(failed)]}
    return json.dumps(answer).encode()


# ---- shared by the fault tests ------------------------------------------------------------------

# Each failure and the error the client raises for it. A 503 is resent by the client three times
# and a dropped connection too, so the rules fire on every match; a single drop is absorbed by the
# client's retry.
FAILURES = [
    pytest.param(Fault.status(500), elasticsearch.ApiError, id="500"),
    pytest.param(Fault.status(503), elasticsearch.ApiError, id="503"),
    pytest.param(Fault.timeout(), ConnectionTimeout, id="timeout"),
    pytest.param(Fault.drop(), TransportConnectionError, id="dropped"),
]

# The same failures as the library's errors, where the library raises its own rather than the
# client's (the maintenance scanner and its lease).
LIBRARY_FAILURES = [
    pytest.param(Fault.status(500), Mem0UnavailableError, id="500"),
    pytest.param(Fault.status(503), Mem0UnavailableError, id="503"),
    pytest.param(Fault.timeout(), Mem0TimeoutError, id="timeout"),
    pytest.param(Fault.drop(), Mem0UnavailableError, id="dropped"),
]

# The library does not yet refuse partial results: these tests assert the sound behaviour and
# turn into passes (strict) when it does.
PARTIAL_NOT_REFUSED = pytest.mark.xfail(strict=True, reason="partial shard results not yet refused")


def asks_for_complete_results(request: Seen) -> bool:
    return ("allow_partial_search_results=false" in request.query
            or (request.json() or {}).get("allow_partial_search_results") is False)
