"""RetrievalRerankingSearch: candidate expansion, fallback to the client's order, and the merge
of important memories."""

import asyncio
import logging
import sys

import pytest

from doubles.em import HashingEMInvoker
from vorn_core.schema import Chunk
from vorn_memory.clients.memory_client import BaseMemoryClient
from vorn_memory.clients.retrieval_reranker import RetrievalReranker, RetrievalRerankingSearch
from vorn_memory.errors import Mem0UnavailableError

PROVIDER = "vorn_retrieval_similarity"
FAILED = "memory_retrieval_rerank_failed fallback=backend_chunks error_type=%s"


class Client(BaseMemoryClient):
    """Answers scripted search and listing results and records every call by keyword."""

    def __init__(self, hits=None, important=None, fail=None):
        self.hits, self.important, self.fail, self.calls = hits, important, fail or {}, []

    async def _run(self, name, kw, result):
        self.calls.append((name, kw))
        await asyncio.sleep(0)
        if name in self.fail:
            raise self.fail[name]
        return result

    async def search(self, **kw):
        return await self._run("search", kw, self.hits if self.hits is not None else [])

    async def list_memories(self, **kw):
        return await self._run("list_memories", kw,
                               self.important if self.important is not None else [])

    async def add(self, **kw): ...
    async def delete(self, **kw): ...
    async def delete_by_user_query(self, **kw): ...
    async def update(self, **kw): ...


def make_search(top_k=None, invoker=None):
    config = {"em_invoker": invoker or HashingEMInvoker(dimensions=1024)}
    if top_k is not None:
        config["top_k"] = top_k
    return RetrievalRerankingSearch(RetrievalReranker({"provider": PROVIDER, "config": config}))


def memory(i, text, **metadata):
    return Chunk(id=f"m{i}", content=text, metadata=metadata)


def memories(n):
    return [memory(i, f"memory number {i}", created_at=f"2024-01-{i + 1:02d}T00:00:00Z")
            for i in range(n)]


@pytest.mark.asyncio
async def test_without_rerank_the_client_list_comes_back_untouched():
    hits = memories(5)
    client = Client(hits)
    out = await make_search(top_k=2).search(memory_client=client, query="q", user_id="u",
                                            top_k=4, metadata={"k": "v"})
    assert out is hits  # not trimmed by the configured top_k either
    assert client.calls == [("search", {
        "query": "q", "user_id": "u", "agent_id": None, "scopes": None, "metadata": {"k": "v"},
        "threshold": 0.3, "top_k": 4, "include_important": False, "rerank": False})]


@pytest.mark.asyncio
@pytest.mark.parametrize("top_k, configured, asked, most", [
    (10, None, 20, 10), (10, 3, 20, 3), (None, None, None, 25), (None, 4, None, 4)])
async def test_rerank_asks_for_twice_the_candidates_and_cuts_to_the_output_limit(
        top_k, configured, asked, most):
    client = Client(memories(25))
    out = await make_search(top_k=configured).search(memory_client=client, query="memory 3",
                                                     user_id="u", top_k=top_k, rerank=True)
    assert client.calls[0][1]["top_k"] == asked
    assert client.calls[0][1]["rerank"] is False
    assert len(out) == most
    assert out[0].id == "m3"  # the exact match ranks first


@pytest.mark.asyncio
async def test_no_candidates_and_one_candidate(caplog, monkeypatch):
    search = make_search()
    with caplog.at_level(logging.DEBUG, logger="RetrievalRerankingSearch"):
        assert await search.search(memory_client=Client([]), query="q", user_id="u",
                                   rerank=True) == []
        assert "Executing retrieval reranker" not in caplog.text
        monkeypatch.setitem(sys.modules, "vorn_retrieval.reranker", None)
        one = memories(1)
        assert await search.search(memory_client=Client(one), query="q", user_id="u",
                                   rerank=True) == one
    assert ("[search] Executing retrieval reranker provider=vorn_retrieval_similarity with 1 "
            "candidate chunks") in caplog.text
    assert "memory_retrieval_rerank_failed" not in caplog.text


class Raising:
    def __init__(self, error):
        self.error = error

    def invoke(self, content, **kw):
        raise self.error


@pytest.mark.asyncio
@pytest.mark.parametrize("error, name", [
    (KeyError("secret-text"), "KeyError"), (NotImplementedError("secret-text"), "NotImplementedError"),
    (ValueError("secret-text"), "ValueError"), (TypeError("secret-text"), "TypeError")])
async def test_handled_failures_fall_back_to_the_client_order(caplog, error, name):
    hits = memories(6)
    search = make_search(top_k=3, invoker=Raising(error))
    with caplog.at_level(logging.WARNING, logger="RetrievalRerankingSearch"):
        out = await search.search(memory_client=Client(hits), query="q", user_id="u", top_k=4,
                                  rerank=True)
    assert out == hits[:3]
    warnings = [r for r in caplog.records if r.name == "RetrievalRerankingSearch"]
    assert [(r.levelname, r.msg, r.args) for r in warnings] == [("WARNING", FAILED, (name,))]
    assert "secret-text" not in caplog.text  # the error's message is never logged


@pytest.mark.asyncio
async def test_missing_library_falls_back_naming_the_specific_error(caplog, monkeypatch):
    monkeypatch.setitem(sys.modules, "vorn_retrieval.reranker", None)
    with caplog.at_level(logging.WARNING, logger="RetrievalRerankingSearch"):
        out = await make_search().search(memory_client=Client(memories(5)), query="q",
                                         user_id="u", top_k=2, rerank=True)
    assert [c.id for c in out] == ["m0", "m1"]
    assert [r.args for r in caplog.records] == [("ModuleNotFoundError",)]


@pytest.mark.asyncio
async def test_other_failures_fail_the_search(caplog):
    search = make_search(invoker=Raising(ConnectionError("down")))
    with pytest.raises(ConnectionError):
        await search.search(memory_client=Client(memories(3)), query="q", user_id="u",
                            rerank=True)
    assert "memory_retrieval_rerank_failed" not in caplog.text
    with pytest.raises(Mem0UnavailableError):
        await search.search(memory_client=Client(fail={"search": Mem0UnavailableError()}),
                            query="q", user_id="u")


@pytest.mark.asyncio
async def test_important_memories_are_fetched_alongside_and_placed_first():
    hits = [memory(i, f"hit {i}", created_at=f"2024-02-0{i + 1}T00:00:00Z") for i in range(4)]
    important = [memory(10 + i, f"vip {i}", is_important=True,
                        mark_important_at=f"2024-03-0{i + 1}T00:00:00Z") for i in range(5)]
    client = Client(hits, important)
    caller_metadata = {"is_important": False, "topic": "tea"}
    out = await make_search().search(memory_client=client, query="hit", user_id="u", top_k=2,
                                     metadata=caller_metadata, include_important=True,
                                     rerank=True)
    assert [c.id for c in out[:5]] == ["m14", "m13", "m12", "m11", "m10"]
    assert len(out) == 7 and {c.id for c in out[5:]} <= {c.id for c in hits}
    calls = dict(client.calls)
    assert calls["search"]["metadata"] is caller_metadata
    assert calls["list_memories"] == {"user_id": "u", "agent_id": None, "scopes": None,
                                      "metadata": {"is_important": True, "topic": "tea"},
                                      "page": 1, "page_size": 100}
    assert caller_metadata == {"is_important": False, "topic": "tea"}


@pytest.mark.asyncio
async def test_a_memory_found_both_ways_comes_back_once():
    shared_query = memory(1, "shared", is_important=True)
    shared_listed = memory(1, "shared", is_important=True)
    client = Client([shared_query, memory(2, "other")], [shared_listed])
    out = await make_search().search(memory_client=client, query="q", user_id="u",
                                     include_important=True)
    assert [c.id for c in out] == ["m1", "m2"] and out[0] is shared_query
    # The important copy wins only with a strictly higher score on both sides.
    scored_q = shared_query.model_copy(update={"score": 0.5})
    scored_l = shared_listed.model_copy(update={"score": 0.9})
    out = await make_search().search(memory_client=Client([scored_q], [scored_l]), query="q",
                                     user_id="u", include_important=True)
    assert out == [scored_l] and out[0] is scored_l


@pytest.mark.asyncio
async def test_a_failing_listing_fails_the_search():
    client = Client(memories(2), fail={"list_memories": Mem0UnavailableError()})
    with pytest.raises(Mem0UnavailableError):
        await make_search().search(memory_client=client, query="q", user_id="u",
                                   include_important=True)
    assert sorted(name for name, _ in client.calls) == ["list_memories", "search"]
