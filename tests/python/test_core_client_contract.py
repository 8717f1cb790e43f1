import asyncio
import inspect

import pytest

from vorn_memory import BaseMemoryClient
from vorn_memory.clients.memory_client import BaseMemoryClient as ModuleBaseMemoryClient

OPERATIONS = ["add", "search", "list_memories", "delete", "delete_by_user_query", "update"]

# Every argument by name, as the callers pass them.
CALLS = {
    "add": {"user_id": "u", "agent_id": "a"},
    "search": {"query": "q", "top_k": None, "threshold": None},
    "list_memories": {},
    "delete": {"memory_ids": ["m1"]},
    "delete_by_user_query": {"query": "q"},
    "update": {"memory_id": "m1", "new_content": "x"},
}

SIGNATURES = {
    "add": [("user_id", inspect.Parameter.empty), ("agent_id", inspect.Parameter.empty),
            ("messages", None), ("scopes", None), ("metadata", None), ("infer", True),
            ("is_important", False)],
    "search": [("query", inspect.Parameter.empty), ("user_id", None), ("agent_id", None),
               ("scopes", None), ("metadata", None), ("threshold", 0.3), ("top_k", 10),
               ("include_important", False), ("rerank", False)],
    "list_memories": [("user_id", None), ("agent_id", None), ("scopes", None), ("metadata", None),
                      ("keywords", None), ("page", 1), ("page_size", 100)],
    "delete": [("memory_ids", None), ("user_id", None), ("agent_id", None), ("scopes", None),
               ("metadata", None)],
    "delete_by_user_query": [("query", inspect.Parameter.empty), ("user_id", None),
                             ("agent_id", None), ("scopes", None), ("metadata", None),
                             ("threshold", 0.3), ("top_k", 10)],
    "update": [("memory_id", inspect.Parameter.empty), ("new_content", None), ("metadata", None),
               ("user_id", None), ("agent_id", None), ("scopes", None), ("is_important", None)],
    "touch_retrieved_at": [("memory_ids", inspect.Parameter.empty),
                           ("retrieved_at", inspect.Parameter.empty)],
    "get_retrieval_reranker_awaitable_runner": [],
}


def delegating(op):
    async def method(self, **kwargs):
        return await getattr(super(type(self), self), op)(**kwargs)

    method.__name__ = op
    return method


def client_type(ops):
    return type("Client", (BaseMemoryClient,), {op: delegating(op) for op in ops})


def test_root_exports_the_contract_and_it_is_abstract():
    assert BaseMemoryClient is ModuleBaseMemoryClient
    assert BaseMemoryClient.__abstractmethods__ == frozenset(OPERATIONS)
    slots = ["get_retrieval_reranker_awaitable_runner", "touch_retrieved_at", *OPERATIONS]
    assert [n for n in vars(BaseMemoryClient) if n in SIGNATURES] == slots
    with pytest.raises(TypeError):
        BaseMemoryClient()


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_operation_signatures(name):
    fn = getattr(BaseMemoryClient, name)
    params = list(inspect.signature(fn).parameters.values())
    assert params[0].name == "self"
    assert [(p.name, p.default) for p in params[1:]] == SIGNATURES[name]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert inspect.iscoroutinefunction(fn) is (name in OPERATIONS)


@pytest.mark.parametrize("missing", OPERATIONS)
def test_a_client_missing_one_operation_cannot_be_instantiated(missing):
    cls = client_type([op for op in OPERATIONS if op != missing])
    with pytest.raises(TypeError, match=missing):
        cls()


@pytest.mark.asyncio
@pytest.mark.parametrize("op", OPERATIONS)
async def test_awaiting_a_base_operation_raises_bare_not_implemented(op):
    client = client_type(OPERATIONS)()
    with pytest.raises(NotImplementedError) as info:
        await getattr(client, op)(**CALLS[op])
    assert type(info.value) is NotImplementedError and info.value.args == ()


def test_default_hooks():
    client = client_type(OPERATIONS)()
    assert client.get_retrieval_reranker_awaitable_runner() is None
    for ids in (["m1", "m2"], []):
        awaitable = client.touch_retrieved_at(ids, "2025-01-01T00:00:00.000Z")
        assert inspect.isawaitable(awaitable)
        steps = awaitable.__await__()
        assert next(steps) is None  # yields once to the loop
        with pytest.raises(StopIteration) as done:
            next(steps)
        assert done.value.value is None


@pytest.mark.asyncio
async def test_default_touch_lets_other_tasks_run_once():
    client = client_type(OPERATIONS)()
    seen = []

    async def other():
        seen.append("other")

    task = asyncio.create_task(other())
    assert await client.touch_retrieved_at(["m1"], "2025-01-01T00:00:00.000Z") is None
    assert seen == ["other"]
    await task
