"""MemoryManager: construction, the write gate, client-route routing and provider-error
containment, and the finalizer runner."""

import asyncio
import gc
import inspect
import warnings
import weakref

import pytest

import vorn_memory
import vorn_memory.memory_manager as mm_module
from vorn_core.schema import Chunk
from vorn_memory import MemoryManager, MemoryManagerConfig
from vorn_memory.clients.memory_client import BaseMemoryClient
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import (Mem0TimeoutError, Mem0UnavailableError, MemoryConfigurationError,
                                MemoryInputError)

DEPRECATION = ("`use_knowledge_graph` is deprecated and ignored. Knowledge graph activation is "
               "now derived from `config`.")


class FakeClient(BaseMemoryClient):
    """Records every call by keyword; `fail` maps an operation to the exception it raises."""

    def __init__(self):
        self.calls = []
        self.fail = {}

    async def _run(self, name, kwargs, result):
        self.calls.append((name, kwargs))
        if name in self.fail:
            raise self.fail[name]
        return result

    async def add(self, **kw):
        return await self._run("add", kw, [Chunk(id="m1", content="c", metadata={"role": "user"})])

    async def search(self, **kw):
        return await self._run("search", kw, [Chunk(id="m2", content="s", metadata={})])

    async def list_memories(self, **kw):
        return await self._run("list_memories", kw, [])

    async def delete(self, **kw):
        return await self._run("delete", kw, [])

    async def delete_by_user_query(self, **kw):
        return await self._run("delete_by_user_query", kw, [])

    async def update(self, **kw):
        return await self._run("update", kw, Chunk(id="m1", content="new", metadata={}))


@pytest.fixture
def resolved(monkeypatch):
    """Captures what the constructor hands the client factory and gives it a FakeClient."""
    seen = []

    def build_from_env(*args, **kwargs):
        seen.append((args, kwargs))
        return FakeClient()

    monkeypatch.setattr(mm_module, "build_from_env", build_from_env)
    return seen


@pytest.fixture
def manager(resolved):
    return MemoryManager(api_key="k")


def test_class_shape():
    assert vorn_memory.MemoryManager is mm_module.MemoryManager
    assert MemoryManager.__mro__ == (MemoryManager, object)
    params = inspect.signature(MemoryManager).parameters
    assert list(params) == ["api_key", "instruction", "host", "config", "use_knowledge_graph",
                            "maintenance_settings"]
    assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in params.values())
    for name in ("add", "search", "list_memories", "delete", "delete_by_user_query", "update",
                 "aclose"):
        assert inspect.iscoroutinefunction(getattr(MemoryManager, name)), name
    assert not hasattr(MemoryManager, "close") and not hasattr(MemoryManager, "__aenter__")
    defined = [n for n in vars(MemoryManager) if callable(vars(MemoryManager)[n])]
    assert defined == ["__init__", "aclose", "_run_finalizer", "_warn_deprecated_use_knowledge_graph",
                       "_resolve_client", "_build_knowledge_orchestrator",
                       "_build_retrieval_reranking_search", "_build_memory_input_guardrail",
                       "_get_memory_input_guardrail", "add", "search", "list_memories", "delete",
                       "delete_by_user_query", "update"]


def test_constructor_passes_its_arguments_to_the_factory_positionally(resolved):
    config = MemoryManagerConfig({"memory_store": {}, "embedding": {}, "llm": {}})
    manager = MemoryManager(api_key="k", instruction="i", host="h", config=config)
    assert resolved == [(("k", "i", "h", config), {})]
    assert resolved[0][0][3] is config
    assert isinstance(manager._client, FakeClient)
    with pytest.raises(TypeError):
        MemoryManager("k")


def test_use_knowledge_graph_warns_and_changes_nothing(resolved):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        MemoryManager(api_key="k")
        MemoryManager(api_key="k", use_knowledge_graph=None)
    assert caught == []
    for value in (True, False):
        with pytest.warns(DeprecationWarning) as record:
            manager = MemoryManager(api_key="k", use_knowledge_graph=value)
        assert [str(w.message) for w in record] == [DEPRECATION]
        # Attributed to the caller's constructor call.
        assert record[0].filename == __file__
        assert isinstance(manager._client, FakeClient)
    assert len(resolved) == 4


def test_construction_failures_reach_the_caller(monkeypatch):
    for name in ("TIMEOUT_SEC", "MEMORY_PROVIDER", "MEM0_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(MemoryConfigurationError) as info:
        MemoryManager()
    assert info.value.debug_info["missing_fields"] == ["api_key"]
    monkeypatch.setenv("TIMEOUT_SEC", "2.5")
    with pytest.raises(ValueError, match="invalid literal"):
        MemoryManager(api_key="k")
    # The warning comes first: a manager that fails to build still warned.
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError):
        MemoryManager(api_key="k", use_knowledge_graph=True)
    monkeypatch.delenv("TIMEOUT_SEC")
    with pytest.raises(ValueError, match="No configured memory backend adapter"):
        MemoryManager(config={"knowledge_graph": {"x": 1}})


@pytest.mark.asyncio
async def test_add_and_update_strip_reserved_metadata(manager):
    client = manager._client
    metadata = {"retrieved_at": "2020-01-01T00:00:00Z", "topic": "tea"}
    await manager.add("u1", "a1", [], None, metadata)
    await manager.update("m1", "new text", metadata)
    add_kw, update_kw = client.calls[0][1], client.calls[1][1]
    assert add_kw["metadata"] == {"topic": "tea"} and update_kw["metadata"] == {"topic": "tea"}
    assert metadata == {"retrieved_at": "2020-01-01T00:00:00Z", "topic": "tea"}
    await manager.add("u1", "a1")
    assert client.calls[-1][1]["metadata"] is None
    # Filters of the other operations go through untouched.
    await manager.search("q", metadata=metadata)
    assert client.calls[-1][1]["metadata"] is metadata
    with pytest.raises(MemoryInputError, match="'metadata'"):
        await manager.add("u1", "a1", metadata=["retrieved_at"])
    with pytest.raises(MemoryInputError, match="'metadata'"):
        await manager.update("m1", metadata="x")
    assert len(client.calls) == 4


ROUTES = [
    ("add", ("u1", "a1"), {"user_id": "u1", "agent_id": "a1", "messages": None, "scopes": None,
                           "metadata": None, "infer": True, "is_important": False}),
    ("search", ("q",), {"query": "q", "user_id": None, "agent_id": None, "scopes": None,
                        "metadata": None, "threshold": 0.3, "top_k": 10,
                        "include_important": False, "rerank": False}),
    ("list_memories", (), {"user_id": None, "agent_id": None, "scopes": None, "metadata": None,
                           "keywords": None, "page": 1, "page_size": 100}),
    ("delete", (), {"memory_ids": None, "user_id": None, "agent_id": None, "scopes": None,
                    "metadata": None}),
    ("delete_by_user_query", ("q",), {"query": "q", "user_id": None, "agent_id": None,
                                      "scopes": None, "metadata": None, "threshold": 0.3,
                                      "top_k": 10}),
    ("update", ("m1",), {"memory_id": "m1", "new_content": None, "metadata": None,
                         "user_id": None, "agent_id": None, "scopes": None,
                         "is_important": None}),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("operation, args, expected", ROUTES, ids=[r[0] for r in ROUTES])
async def test_client_route_passes_defaults_by_keyword_in_order(manager, operation, args,
                                                                 expected):
    await getattr(manager, operation)(*args)
    name, kwargs = manager._client.calls[-1]
    assert name == operation
    assert list(kwargs.items()) == list(expected.items())


@pytest.mark.asyncio
async def test_positional_and_keyword_calls_agree(manager):
    scopes = {MemoryScope.USER, MemoryScope.ASSISTANT}
    await manager.search("tea", "u1", "a1", scopes, {"k": "v"}, 0.5, 3, True, True)
    await manager.search(query="tea", user_id="u1", agent_id="a1", scopes=scopes,
                         metadata={"k": "v"}, threshold=0.5, top_k=3, include_important=True,
                         rerank=True)
    await manager.list_memories("u1", "a1", scopes, None, ["tea"], 2, 5)
    await manager.list_memories(user_id="u1", agent_id="a1", scopes=scopes, keywords=["tea"],
                                page=2, page_size=5)
    await manager.delete(["m1"], "u1", "a1", scopes, {"k": "v"})
    await manager.delete(memory_ids=["m1"], user_id="u1", agent_id="a1", scopes=scopes,
                         metadata={"k": "v"})
    await manager.delete_by_user_query("tea", "u1", "a1", scopes, None, 0.1, 2)
    await manager.delete_by_user_query(query="tea", user_id="u1", agent_id="a1", scopes=scopes,
                                       threshold=0.1, top_k=2)
    await manager.update("m1", "x", {"a": 1}, "u1", "a1", scopes, True)
    await manager.update(memory_id="m1", new_content="x", metadata={"a": 1}, user_id="u1",
                         agent_id="a1", scopes=scopes, is_important=True)
    calls = manager._client.calls
    for positional, keyword in zip(calls[0::2], calls[1::2]):
        assert positional == keyword


PROVIDER_FAILURES = [Mem0TimeoutError(), Mem0UnavailableError()]


@pytest.mark.parametrize("operation, args", [(r[0], r[1]) for r in ROUTES],
                         ids=[r[0] for r in ROUTES])
@pytest.mark.asyncio
async def test_provider_errors_become_empty_results(manager, operation, args):
    for error in PROVIDER_FAILURES:
        manager._client.fail[operation] = error
        first = await getattr(manager, operation)(*args)
        second = await getattr(manager, operation)(*args)
        if operation == "update":
            assert first is None and second is None
        else:
            assert first == [] and second == [] and first is not second
    # Anything else reaches the caller unchanged.
    boom = ValueError("client bug")
    manager._client.fail[operation] = boom
    with pytest.raises(ValueError) as info:
        await getattr(manager, operation)(*args)
    assert info.value is boom


@pytest.mark.asyncio
async def test_results_are_returned_as_the_client_gave_them(manager):
    added = await manager.add("u1", "a1")
    assert [c.id for c in added] == ["m1"]
    found = await manager.search("s")
    assert [c.id for c in found] == ["m2"]
    assert (await manager.update("m1", "new")).content == "new"


@pytest.mark.asyncio
async def test_operations_read_the_client_afresh(manager):
    replacement = FakeClient()
    manager._client = replacement
    await manager.list_memories(user_id="u9")
    assert replacement.calls[0][1]["user_id"] == "u9"


@pytest.mark.asyncio
async def test_aclose_leaves_the_manager_usable(manager):
    assert await manager.aclose() is None
    assert await manager.aclose() is None
    assert [c.id for c in await manager.search("s")] == ["m2"]


def test_run_finalizer_runs_a_pending_finalizer_once(manager):
    runs = []
    manager._some_finalizer = weakref.finalize(manager, runs.append, "released")
    manager._run_finalizer("_some_finalizer")
    manager._run_finalizer("_some_finalizer")
    assert runs == ["released"]
    # Missing attributes and values that are not finalizers are ignored.
    manager._not_a_finalizer = lambda: runs.append("called")
    manager._run_finalizer("_not_a_finalizer")
    manager._run_finalizer("_missing")
    assert runs == ["released"]
    # A finalizer spent by _run_finalizer does not run again at collection.
    del manager
    gc.collect()
    assert runs == ["released"]


def test_manager_is_collectable_and_pending_finalizers_run_at_collection(resolved):
    runs = []
    manager = MemoryManager(api_key="k")
    weakref.finalize(manager, runs.append, "collected")
    ref = weakref.ref(manager)
    del manager
    gc.collect()
    assert ref() is None and runs == ["collected"]


CALLS = [
    ("add", dict(user_id="u", agent_id="a", messages=[{"role": "user", "content": "hi"}])),
    ("search", dict(query="q", user_id="u")),
    ("list_memories", dict(user_id="u")),
    ("delete", dict(memory_ids=["m1"], user_id="u", agent_id="a")),
    ("delete_by_user_query", dict(query="q", user_id="u")),
    ("update", dict(memory_id="m1", new_content="n", user_id="u", agent_id="a")),
]


@pytest.mark.parametrize("name, kwargs", CALLS, ids=[c[0] for c in CALLS])
def test_a_call_given_up_before_its_first_step_runs_nothing_and_warns_nothing(manager, name,
                                                                             kwargs):
    # As of a native coroutine: a caller out of time before the call started (wait_for with
    # nothing left, a task cancelled at once) hears nothing; one never awaited is named once.
    async def give_up():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(getattr(manager, name)(**kwargs), 0)
        task = asyncio.ensure_future(getattr(manager, name)(**kwargs))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        asyncio.run(give_up())
        gc.collect()
    assert [str(w.message) for w in caught] == []
    assert manager._client.calls == []

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        getattr(manager, name)(**kwargs)
        gc.collect()
    assert [str(w.message) for w in caught] == [
        f"coroutine 'MemoryManager.{name}' was never awaited"]


@pytest.mark.asyncio
async def test_concurrent_operations_are_independent(manager):
    results = await asyncio.gather(*(manager.search(f"q{i}") for i in range(20)))
    assert all([c.id for c in r] == ["m2"] for r in results)
    assert len(manager._client.calls) == 20
