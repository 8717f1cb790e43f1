"""MemoryManager's retrieval wiring: the touch batcher after every search, the reranking route
built from a similarity reranker section, and closing."""

import asyncio
import gc

import pytest

import vorn_memory.memory_manager as mm_module
from doubles.em import HashingEMInvoker
from vorn_core.schema import Chunk
from vorn_memory import MemoryManager, MemoryManagerConfig
from vorn_memory.clients.memory_client import BaseMemoryClient
from vorn_memory.clients.retrieval_reranker import RetrievalRerankingSearch
from vorn_memory.errors import Mem0UnavailableError, MemoryInputError
from vorn_memory.utils.retrieval import RetrievalTouchBatcher


class Client(BaseMemoryClient):
    def __init__(self):
        self.touched, self.search_calls, self.fail, self.runner = [], [], None, None
        self.hits = [Chunk(id="u1", content="tea with milk", metadata={"role": "user"}),
                     Chunk(id="k1", content="a graph fact", metadata={}),
                     Chunk(id="a1", content="black tea", metadata={"role": "assistant"})]

    async def search(self, **kw):
        self.search_calls.append(kw)
        if self.fail:
            raise self.fail
        return list(self.hits)

    def touch_retrieved_at(self, memory_ids, retrieved_at):
        self.touched.append(list(memory_ids))
        return asyncio.sleep(0)

    def get_retrieval_reranker_awaitable_runner(self):
        return self.runner

    async def add(self, **kw): ...
    async def list_memories(self, **kw): return []
    async def delete(self, **kw): ...
    async def delete_by_user_query(self, **kw): ...
    async def update(self, **kw): ...


@pytest.fixture
def client(monkeypatch):
    made = Client()
    monkeypatch.setattr(mm_module, "build_from_env", lambda *a: made)
    return made


async def settle(manager):
    while manager._retrieval_touch_batcher._flush_task is not None:
        await asyncio.sleep(0.01)


def reranker_config(**extra):
    return {"memory_store": {"provider": "elasticsearch", "config": {}},
            "reranker": {"provider": "vorn_retrieval_similarity",
                         "config": {"em_invoker": HashingEMInvoker(dimensions=1024), **extra}}}


@pytest.mark.asyncio
async def test_search_records_the_retrieval_of_its_vector_memories(client):
    manager = MemoryManager(api_key="k")
    assert isinstance(manager._retrieval_touch_batcher, RetrievalTouchBatcher)
    assert manager._retrieval_touch_batcher._memory_client is client
    assert manager._retrieval_reranking_search is None
    results = await manager.search("tea", "u")
    assert [c.id for c in results] == ["u1", "k1", "a1"]
    await settle(manager)
    assert client.touched == [["u1", "a1"]]
    # A provider failure on the client route is an empty result and records nothing.
    client.fail = Mem0UnavailableError()
    assert await manager.search("tea", "u") == []
    assert manager._retrieval_touch_batcher._flush_task is None
    client.fail = ValueError("bad")
    with pytest.raises(ValueError):
        await manager.search("tea", "u")


@pytest.mark.asyncio
async def test_concurrent_searches_rewrite_each_memory_once_per_interval(client):
    manager = MemoryManager(api_key="k")
    batcher = manager._retrieval_touch_batcher
    # An interval no run outlasts; it then passes by moving the recorded touches an interval back.
    batcher._min_touch_interval_seconds = 3600.0
    for _ in range(3):  # each round after the previous round's write
        await asyncio.gather(*(manager.search("tea", "u", include_important=True)
                               for _ in range(64)))
        await settle(manager)
    assert client.touched == [["u1", "a1"]]
    for memory_id in list(batcher._last_touched):
        batcher._last_touched[memory_id] -= 3600.0
    await asyncio.gather(*(manager.search("tea", "u") for _ in range(64)))
    await settle(manager)
    assert client.touched == [["u1", "a1"], ["u1", "a1"]]
    await manager.aclose()


@pytest.mark.asyncio
async def test_after_aclose_searches_work_but_record_nothing(client):
    manager = MemoryManager(api_key="k")
    assert await manager.aclose() is None
    assert manager._retrieval_touch_batcher._closed
    assert not manager._retrieval_touch_batcher_finalizer.alive
    assert len(await manager.search("tea", "u")) == 3
    await asyncio.sleep(0.1)
    assert client.touched == []
    assert await manager.aclose() is None


def test_a_collected_manager_closes_its_batcher(client):
    manager = MemoryManager(api_key="k")
    batcher = manager._retrieval_touch_batcher
    del manager
    gc.collect()
    assert batcher._closed


@pytest.mark.parametrize("make_config", [
    lambda: reranker_config(top_k=1),
    lambda: MemoryManagerConfig(reranker_config(top_k=1)),
])
@pytest.mark.asyncio
async def test_a_similarity_section_routes_searches_through_reranking(client, make_config):
    client.runner = runner = lambda awaitable: asyncio.run(awaitable)
    manager = MemoryManager(config=make_config())
    search = manager._retrieval_reranking_search
    assert isinstance(search, RetrievalRerankingSearch)
    assert search._retrieval_reranker._run_awaitable is runner
    results = await manager.search("black tea", "u", top_k=2, rerank=True)
    assert [c.id for c in results] == ["a1"]  # reranked, then cut to the configured top_k
    assert client.search_calls[-1]["top_k"] == 4 and client.search_calls[-1]["rerank"] is False
    await settle(manager)
    assert client.touched == [["a1"]]
    # On this route a provider failure reaches the caller.
    client.fail = Mem0UnavailableError()
    with pytest.raises(Mem0UnavailableError):
        await manager.search("tea", "u")
    await manager.aclose()


def test_no_reranking_without_a_library_reranker_section(client):
    for config in (None, {"memory_store": {}}, {"reranker": {"provider": "cohere",
                                                             "config": {}}}):
        assert MemoryManager(api_key="k", config=config)._retrieval_reranking_search is None
    with pytest.raises(ValueError, match="em_invoker with a callable 'invoke' method"):
        MemoryManager(config={"reranker": {"provider": "vorn_retrieval_similarity",
                                           "config": {"em_invoker": None}}})


@pytest.mark.parametrize("top_k, rerank, outcome", [
    (0, False, "passed on"),   # the reranker's limit does not apply to a plain search
    (0, None, "passed on"),
    (0, True, "refused"),      # reranking keeps at least one result
    (-1, False, "refused"),    # below what any search takes
    (1, True, "passed on"),
])
@pytest.mark.asyncio
async def test_the_rerankers_count_limit_holds_only_when_it_reranks(client, top_k, rerank,
                                                                    outcome):
    manager = MemoryManager(config=reranker_config())
    if outcome == "refused":
        with pytest.raises(MemoryInputError, match="'top_k' must be a whole number of at least"):
            await manager.search("tea", "u", top_k=top_k, rerank=rerank)
        assert client.search_calls == []
        return
    await manager.search("tea", "u", top_k=top_k, rerank=rerank)
    [call] = client.search_calls
    assert call["top_k"] == (top_k * 2 if rerank else top_k)
