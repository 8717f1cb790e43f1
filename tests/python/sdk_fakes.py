"""A fake of the engine object the in-process client drives: it records every call and
answers from simple in-memory state, so tests can see exactly what the client sends."""

from __future__ import annotations

import asyncio
from types import SimpleNamespace

from vorn_memory.clients.mem0.sdk import Mem0SDKClient


def row(memory_id, data="text", **payload):
    return SimpleNamespace(id=memory_id, payload={"data": data, "hash": "h",
                                                  "created_at": "2024-01-01T00:00:00+00:00",
                                                  "updated_at": "2024-01-01T00:00:00+00:00",
                                                  **payload})


class FakeStore:
    def __init__(self, rows=()):
        self.rows = list(rows)
        self.list_calls: list[dict] = []
        self.delete_many_calls: list[list] = []
        self.delete_many_answer = None  # a set, or an exception to raise
        self.touch_calls: list[tuple] = []

    def list(self, filters=None, top_k=None, offset=0):
        self.list_calls.append({"filters": filters, "top_k": top_k, "offset": offset})
        return [self.rows[offset:offset + top_k]]

    def delete_many(self, vector_ids):
        self.delete_many_calls.append(vector_ids)
        if isinstance(self.delete_many_answer, BaseException):
            raise self.delete_many_answer
        return set(vector_ids) if self.delete_many_answer is None else self.delete_many_answer

    def touch_retrieved_at_many(self, vector_ids, retrieved_at):
        self.touch_calls.append((vector_ids, retrieved_at))
        return set(vector_ids)


class FakeHistory:
    def __init__(self):
        self.rows: list[tuple] = []
        self.fail_for: set[str] = set()

    def add_history(self, memory_id, old_memory, new_memory, event, *, created_at=None,
                    updated_at=None, is_deleted=0, actor_id=None, role=None):
        if memory_id in self.fail_for:
            raise OSError("disk full")
        self.rows.append((memory_id, old_memory, new_memory, event, created_at, is_deleted,
                          actor_id, role, updated_at))


class FakeEngine:
    """The engine's 2.x surface: reads take their identifiers only inside `filters`."""

    def __init__(self, rows=()):
        self.vector_store = FakeStore(rows)
        self.db = FakeHistory()
        self.calls: list[tuple[str, dict]] = []
        self.add_answers: list = []
        self.search_answer = None
        self.get_all_answer = None
        self.get_answer = {"id": "m1", "memory": "stored text"}
        self.update_answer = None
        self.delete_failures: dict[str, BaseException] = {}
        self.entity_calls: list[tuple] = []

    async def add(self, messages, *, user_id=None, agent_id=None, run_id=None, metadata=None,
                  infer=True, memory_type=None, prompt=None, llm=None):
        kwargs = {"messages": messages, "user_id": user_id, "agent_id": agent_id,
                  "metadata": metadata, "infer": infer, "prompt": prompt}
        self.calls.append(("add", kwargs))
        answer = self.add_answers.pop(0) if self.add_answers else {"results": []}
        if isinstance(answer, BaseException):
            raise answer
        return answer

    async def search(self, query, *, top_k=20, filters=None, threshold=0.1, rerank=False,
                     **kwargs):
        self.calls.append(("search", {"query": query, "top_k": top_k, "filters": filters,
                                      "threshold": threshold, "rerank": rerank, **kwargs}))
        answer = self.search_answer
        return answer(filters) if callable(answer) else answer or {"results": []}

    async def get_all(self, *, filters=None, top_k=20, **kwargs):
        self.calls.append(("get_all", {"filters": filters, "top_k": top_k, **kwargs}))
        answer = self.get_all_answer
        return answer(filters) if callable(answer) else answer or {"results": []}

    async def get(self, memory_id):
        self.calls.append(("get", {"memory_id": memory_id}))
        if isinstance(self.get_answer, BaseException):
            raise self.get_answer
        return self.get_answer

    async def update(self, memory_id, data, metadata=None):
        self.calls.append(("update", {"memory_id": memory_id, "data": data,
                                      "metadata": metadata}))
        if self.update_answer is not None:
            return self.update_answer
        return {"id": memory_id, "memory": data, **(metadata or {})}

    async def delete(self, memory_id):
        self.calls.append(("delete", {"memory_id": memory_id}))
        await asyncio.sleep(0)
        if memory_id in self.delete_failures:
            raise self.delete_failures[memory_id]
        return {"message": "deleted"}

    def _remove_memory_from_entity_store(self, memory_id, filters):
        self.entity_calls.append((memory_id, filters))

    def called(self, name):
        return [kwargs for n, kwargs in self.calls if n == name]


class OldEngine(FakeEngine):
    """An older engine surface: identifiers as keyword arguments, counts under `limit`."""

    async def search(self, query, *, user_id=None, agent_id=None, run_id=None, limit=100,
                     filters=None, threshold=None, rerank=False):
        self.calls.append(("search", {"query": query, "user_id": user_id, "agent_id": agent_id,
                                      "limit": limit, "filters": filters,
                                      "threshold": threshold, "rerank": rerank}))
        return {"results": []}


def client_on(engine, **kwargs) -> Mem0SDKClient:
    """A client whose engine already exists (no patches, no engine creation)."""
    client = Mem0SDKClient(config={"llm": {"provider": "openai", "config": {}}}, **kwargs)
    client.client = engine
    client._initialized = True
    return client
