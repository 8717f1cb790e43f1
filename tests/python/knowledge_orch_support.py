"""Small collaborators for the knowledge orchestration tests: an in-memory memory client that
records its calls, a recording knowledge client and a scripted extractor stack."""

from __future__ import annotations

import asyncio
import uuid
from typing import Any

from doubles import ScriptedLMInvoker
from vorn_core.schema import Chunk
from vorn_memory.clients.memory_client import BaseMemoryClient
from vorn_memory.enums import MemoryScope
from vorn_memory.knowledge.extractors import VornMiscTextToGraphExtractor
from vorn_misc import LMBasedGraphTransformer


def _text(message: Any) -> str:
    return getattr(message, "text", None) or str(getattr(message, "content", message))


class InMemoryClient(BaseMemoryClient):
    """Stores one row per message; search scores rows by the query words they contain."""

    def __init__(self, page_size_cap: int | None = None) -> None:
        self.rows: dict[str, Chunk] = {}
        self.calls: list[tuple[str, dict[str, Any]]] = []
        self.fail: dict[str, BaseException] = {}

    def _record(self, name: str, **kwargs: Any) -> None:
        self.calls.append((name, kwargs))
        if name in self.fail:
            raise self.fail[name]

    def calls_to(self, name: str) -> list[dict[str, Any]]:
        return [kwargs for n, kwargs in self.calls if n == name]

    def _matches(self, row: Chunk, user_id, agent_id, scopes, metadata) -> bool:
        md = row.metadata
        if user_id and md.get("user_id") != user_id:
            return False
        if agent_id and md.get("agent_id") != agent_id:
            return False
        wanted = scopes if scopes is not None else {MemoryScope.USER}
        if md.get("scope") not in {getattr(s, "value", s) for s in wanted}:
            return False
        return all(md.get(k) == v for k, v in (metadata or {}).items())

    def put(self, content: str, **metadata: Any) -> Chunk:
        row = Chunk(id=metadata.pop("id", None) or uuid.uuid4().hex[:8], content=content,
                    metadata={"scope": "USER", "role": "user", **metadata})
        self.rows[row.id] = row
        return row

    async def add(self, user_id, agent_id, messages=None, scopes=None, metadata=None, infer=True,
                  is_important=False):
        self._record("add", user_id=user_id, agent_id=agent_id, messages=messages, scopes=scopes,
                     metadata=metadata, infer=infer, is_important=is_important)
        return [self.put(_text(m), user_id=user_id, agent_id=agent_id, source=user_id,
                         target=agent_id, **(metadata or {})) for m in messages or []]

    async def search(self, query, user_id=None, agent_id=None, scopes=None, metadata=None,
                     threshold=0.3, top_k=10, include_important=False, rerank=False):
        self._record("search", query=query, user_id=user_id, agent_id=agent_id, scopes=scopes,
                     metadata=metadata, threshold=threshold, top_k=top_k,
                     include_important=include_important, rerank=rerank)
        words = set(query.lower().split())
        found = []
        for row in self.rows.values():
            if not self._matches(row, user_id, agent_id, scopes, metadata):
                continue
            hits = len(words & set(str(row.content).lower().split()))
            if hits:
                found.append(row.model_copy(update={"score": hits / max(len(words), 1)}))
        found.sort(key=lambda c: -c.score)
        return found[:top_k] if top_k else found

    async def list_memories(self, user_id=None, agent_id=None, scopes=None, metadata=None,
                            keywords=None, page=1, page_size=100):
        self._record("list_memories", user_id=user_id, agent_id=agent_id, scopes=scopes,
                     metadata=metadata, keywords=keywords, page=page, page_size=page_size)
        rows = [r for r in self.rows.values() if self._matches(r, user_id, agent_id, scopes, metadata)]
        return rows[(page - 1) * page_size: page * page_size]

    async def delete(self, memory_ids=None, user_id=None, agent_id=None, scopes=None, metadata=None):
        self._record("delete", memory_ids=memory_ids, user_id=user_id, agent_id=agent_id,
                     scopes=scopes, metadata=metadata)
        wanted = scopes if scopes is not None else {MemoryScope.USER, MemoryScope.ASSISTANT}
        doomed = [r for r in self.rows.values()
                  if (memory_ids is None or r.id in memory_ids)
                  and self._matches(r, user_id, agent_id, wanted, metadata)]
        for row in doomed:
            del self.rows[row.id]
        return doomed

    async def delete_by_user_query(self, query, user_id=None, agent_id=None, scopes=None,
                                   metadata=None, threshold=0.3, top_k=10):
        self._record("delete_by_user_query", query=query, user_id=user_id, agent_id=agent_id,
                     scopes=scopes, metadata=metadata, threshold=threshold, top_k=top_k)
        return []

    async def update(self, memory_id, new_content=None, metadata=None, user_id=None, agent_id=None,
                     scopes=None, is_important=None):
        self._record("update", memory_id=memory_id, new_content=new_content, metadata=metadata,
                     user_id=user_id, agent_id=agent_id, scopes=scopes, is_important=is_important)
        row = self.rows.get(memory_id)
        if row is None:
            return None
        row = row.model_copy(update={"content": new_content or row.content,
                                     "metadata": {**row.metadata, **(metadata or {})}})
        self.rows[memory_id] = row
        return row


class RecordingKnowledgeClient:
    """Knowledge client double: records contributions and delete targets, fails on request."""

    def __init__(self, facts=None) -> None:
        self.calls: list[tuple[str, Any]] = []
        self.facts = facts or []
        self.fail_with: BaseException | None = None
        self.fail_times = 0

    async def _op(self, name: str, value: Any) -> None:
        await asyncio.sleep(0)
        self.calls.append((name, value))
        if self.fail_with is not None and self.fail_times:
            self.fail_times -= 1
            raise self.fail_with

    async def upsert_contribution(self, contribution):
        await self._op("upsert", contribution)

    async def replace_contribution(self, contribution):
        await self._op("replace", contribution)

    async def delete_contribution(self, target):
        await self._op("delete", target)

    async def traverse(self, *, seeds, user_id=None, agent_id=None, metadata=None, top_k=10, depth=2):
        self.calls.append(("traverse", dict(seeds=seeds, user_id=user_id, agent_id=agent_id,
                                            metadata=metadata, top_k=top_k)))
        if self.fail_with is not None and self.fail_times:
            self.fail_times -= 1
            raise self.fail_with
        return list(self.facts)


def graph_answer(*triples: tuple[str, str, str, str, str]) -> dict[str, Any]:
    """A transformer answer: (source, source type, relation, target, target type) triples."""
    nodes, rels = {}, []
    for source, source_type, relation, target, target_type in triples:
        nodes.setdefault(source, {"id": source, "type": source_type})
        nodes.setdefault(target, {"id": target, "type": target_type})
        rels.append({"source": source, "source_type": source_type, "target": target,
                     "target_type": target_type, "type": relation})
    return {"nodes": list(nodes.values()), "relationships": rels}


def scripted_extractor(answer) -> tuple[VornMiscTextToGraphExtractor, ScriptedLMInvoker]:
    """The real extractor over the real transformer, with a scripted model behind it."""
    invoker = ScriptedLMInvoker(default=answer)
    return VornMiscTextToGraphExtractor(transformer=LMBasedGraphTransformer(lm_invoker=invoker)), invoker


class BoltProxy:
    """A loopback TCP proxy in front of the test Neo4j that can be closed: while closed, its port
    refuses connections and every connection it carried is cut, as when the server goes down.
    `reopen` brings it back on the same port, as when the server comes back. With `delay` set,
    every chunk waits that long before it is passed on, and `traffic` says that one did."""

    def __init__(self, target_host: str, target_port: int) -> None:
        import socket
        import threading

        self._target = (target_host, target_port)
        self._socket, self._threading = socket, threading
        self._open: list = []
        self._lock = threading.Lock()
        self.delay = 0.0
        self.traffic = threading.Event()
        self.port = self._listen(0)

    def _listen(self, port: int) -> int:
        listener = self._socket.create_server(("127.0.0.1", port))
        with self._lock:
            self._listener = listener
        self._threading.Thread(target=self._accept, args=(listener,), name="bolt-proxy",
                               daemon=True).start()
        return listener.getsockname()[1]

    def reopen(self) -> None:
        self._listen(self.port)

    def _accept(self, listener) -> None:
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            with self._lock:
                if listener is not self._listener:  # closed while this one was accepted
                    client.close()
                    return
            try:
                upstream = self._socket.create_connection(self._target)
            except OSError:
                client.close()
                continue
            with self._lock:
                self._open += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                self._threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, source, sink) -> None:
        import time

        try:
            while data := source.recv(65536):
                if self.delay:
                    self.traffic.set()
                    time.sleep(self.delay)
                sink.sendall(data)
        except OSError:
            pass
        finally:
            # Shut down before closing: a close alone leaves the other direction's thread blocked
            # in recv() on the socket, which then stays open towards the server (and a
            # transaction the client gave up on keeps its locks there for good).
            for s in (source, sink):
                try:
                    s.shutdown(self._socket.SHUT_RDWR)
                except OSError:
                    pass
                try:
                    s.close()
                except OSError:
                    pass

    def close(self) -> None:
        with self._lock:
            listener, self._listener = self._listener, None
        if listener is None:
            return
        # Closing alone leaves a blocked accept() listening; shutting down wakes it.
        try:
            listener.shutdown(self._socket.SHUT_RDWR)
        except OSError:
            pass
        listener.close()
        with self._lock:
            for s in self._open:
                try:
                    s.shutdown(self._socket.SHUT_RDWR)
                    s.close()
                except OSError:
                    pass
            self._open.clear()
