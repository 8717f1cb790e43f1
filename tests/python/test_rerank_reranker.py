"""RetrievalReranker: section extraction and validation, candidate and output counts, trimming,
reranking through vorn_retrieval with the hashing embedding invoker, and the invoker wrapper."""

import asyncio
import sys
import threading
import types

import pytest

from doubles.em import HashingEMInvoker
from vorn_core.schema import Chunk
from vorn_memory.clients import retrieval_reranker as rr
from vorn_memory.clients.retrieval_reranker import RetrievalReranker

PROVIDER = "vorn_retrieval_similarity"


def section(**config):
    return {"provider": PROVIDER, "config": {"em_invoker": HashingEMInvoker(), **config}}


def chunks(*texts):
    return [Chunk(id=f"c{i}", content=t) for i, t in enumerate(texts)]


# ---- extraction ---------------------------------------------------------------------------------

def test_extraction_answers_the_library_reranker_sections_with_the_invoker_kept():
    invoker = HashingEMInvoker()
    payload = {"reranker": {"provider": PROVIDER, "config": {"em_invoker": invoker, "top_k": 3,
                                                             "invoke_kwargs": {"d": [1]}}}}
    got = rr.extract_retrieval_reranker_config(payload)
    assert got == payload["reranker"]
    assert got is not payload["reranker"]
    assert got["config"]["em_invoker"] is invoker
    # Deep copy apart from the invoker.
    assert got["config"]["invoke_kwargs"]["d"] is not payload["reranker"]["config"]["invoke_kwargs"]["d"]
    # The language-model reranker is the library's own too.
    lm = {"provider": "llm_reranker", "config": {"top_k": 3}}
    assert rr.extract_retrieval_reranker_config({"reranker": lm}) == lm
    for other in ({}, {"reranker": None}, {"reranker": ["x"]},
                  {"reranker": {"provider": "cohere", "config": {}}},
                  {"reranker": {"provider": "VORN_RETRIEVAL_SIMILARITY", "config": {}}},
                  {"reranker": {"config": {}}}):
        assert rr.extract_retrieval_reranker_config(other) is None, other
    # A malformed section of this provider is still answered: the constructor rejects it.
    assert rr.extract_retrieval_reranker_config({"reranker": {"provider": PROVIDER}}) == {
        "provider": PROVIDER}


# ---- construction -------------------------------------------------------------------------------

class StrInvoke:
    invoke = "not callable"


@pytest.mark.parametrize("config, message", [
    ([], "retrieval reranker config must be a dict"),
    ({"provider": "Vorn_Retrieval_Similarity", "config": {}}, "unsupported retrieval reranker provider"),
    ({"provider": "other"}, "unsupported retrieval reranker provider"),  # provider checked first
    ({"provider": PROVIDER}, "retrieval reranker config section must be a dict"),
    ({"provider": PROVIDER, "config": []}, "retrieval reranker config section must be a dict"),
    ({"provider": PROVIDER, "config": {"em_invoker": None}},
     "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method"),
    ({"provider": PROVIDER, "config": {"em_invoker": StrInvoke()}},
     "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method"),
    (section(top_k=2.5), "retrieval similarity reranker top_k must be an integer"),
    (section(top_k="3"), "retrieval similarity reranker top_k must be an integer"),
    (section(top_k=0), "retrieval similarity reranker top_k must be at least 1"),
    (section(top_k=-1), "retrieval similarity reranker top_k must be at least 1"),
    (section(top_k=False), "retrieval similarity reranker top_k must be at least 1"),
    (section(invoke_kwargs=["x"]), "retrieval similarity reranker invoke_kwargs must be a dict"),
    (section(invoke_kwargs={"trace_attributes": "t"}),
     "retrieval similarity reranker invoke_kwargs.trace_attributes must be a mapping"),
])
def test_construction_rejects_bad_sections_with_fixed_messages(config, message):
    with pytest.raises(ValueError) as info:
        RetrievalReranker(config)
    assert str(info.value) == message


def test_construction_keeps_fields_and_a_private_copy_of_invoke_kwargs():
    kwargs = {"dimensions": 8, "trace_attributes": None}
    config = section(top_k=True, invoke_kwargs=kwargs)
    runner = object()
    reranker = RetrievalReranker(config, run_awaitable=runner)
    assert reranker.provider == PROVIDER
    assert reranker._configured_top_k is True
    assert reranker._em_invoker is config["config"]["em_invoker"]
    assert reranker._run_awaitable is runner
    kwargs["dimensions"] = 99
    assert reranker._invoke_kwargs == {"dimensions": 8, "trace_attributes": None}
    assert RetrievalReranker(section())._invoke_kwargs == {}


# ---- counts and trimming ------------------------------------------------------------------------

def test_candidate_and_output_counts():
    plain = RetrievalReranker(section())
    assert [plain.candidate_top_k(10, True), plain.candidate_top_k(10, False),
            plain.candidate_top_k(None, True), plain.candidate_top_k(1, True)] == [20, 10, None, 2]
    assert plain.effective_output_top_k(None) is None
    assert plain.effective_output_top_k(7) == 7
    five = RetrievalReranker(section(top_k=5))
    assert [five.effective_output_top_k(v) for v in (None, 3, 10)] == [5, 3, 5]
    assert RetrievalReranker(section(top_k=True)).effective_output_top_k(None) == 1


def test_trim_chunks():
    four = chunks("a", "b", "c", "d")
    assert RetrievalReranker.trim_chunks(four, None) is four
    all_four = RetrievalReranker.trim_chunks(four, 10)
    assert all_four == four and all_four is not four
    assert RetrievalReranker.trim_chunks(four, 1) == four[:1]


@pytest.mark.parametrize("top_k", [0, -1, -9])
def test_counts_below_one_are_refused(top_k):
    # -1 used to keep all but one result, 0 none at all: neither is what a caller means.
    plain = RetrievalReranker(section())
    for call in (lambda: RetrievalReranker.trim_chunks(chunks("a", "b"), top_k),
                 lambda: plain.effective_output_top_k(top_k),
                 lambda: plain.candidate_top_k(top_k, True)):
        with pytest.raises(ValueError, match="top_k must be at least 1"):
            call()


# ---- reranking ----------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_rerank_orders_by_similarity_and_cuts_to_the_output_limit():
    invoker = HashingEMInvoker(dimensions=1024)  # wide enough that these words do not collide
    reranker = RetrievalReranker({"provider": PROVIDER, "config": {"em_invoker": invoker, "top_k": 2}})
    given = chunks("the cat sat on the mat", "green tea with honey", "a cup of black tea")
    out = await reranker.rerank("black tea", given, None)
    assert [c.id for c in out] == ["c2", "c1"]
    assert out[0].score > out[1].score
    # The configured invoker goes to the library itself when nothing is added.
    assert invoker.calls[0][0] == "black tea"
    assert await reranker.rerank("black tea", given, 1) == out[:1]


@pytest.mark.asyncio
async def test_zero_or_one_chunk_needs_no_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "vorn_retrieval.reranker", None)
    invoker = HashingEMInvoker()
    reranker = RetrievalReranker({"provider": PROVIDER, "config": {"em_invoker": invoker}})
    one = chunks("x")
    assert await reranker.rerank("q", [], 5) == []
    assert await reranker.rerank("q", one, None) is one
    assert await reranker.rerank("q", one, 1) == one
    assert invoker.calls == []
    with pytest.raises(ModuleNotFoundError):
        await reranker.rerank("q", chunks("x", "y"), None)


@pytest.mark.asyncio
async def test_library_class_choice(monkeypatch):
    made = []

    class Legacy:
        def __init__(self, **kwargs):
            made.append(kwargs)

        async def rerank(self, chunks, query):
            return list(reversed(chunks))

    legacy_only = types.ModuleType("vorn_retrieval.reranker")
    legacy_only.SimilarityReranker = None
    legacy_only.SimilarityBasedReranker = Legacy
    monkeypatch.setitem(sys.modules, "vorn_retrieval.reranker", legacy_only)
    assert rr._load_similarity_reranker() == (Legacy, "embeddings")
    invoker = HashingEMInvoker()
    reranker = RetrievalReranker({"provider": PROVIDER, "config": {"em_invoker": invoker}})
    assert [c.id for c in await reranker.rerank("q", chunks("a", "b"), None)] == ["c1", "c0"]
    assert made == [{"embeddings": invoker}]

    monkeypatch.setitem(sys.modules, "vorn_retrieval.reranker", types.ModuleType("empty"))
    with pytest.raises(ImportError) as info:
        await reranker.rerank("q", chunks("a", "b"), None)
    assert str(info.value) == "No supported similarity reranker is available from vorn_retrieval.reranker"


# ---- the invoker wrapper ------------------------------------------------------------------------

def test_wrapper_is_used_only_when_there_is_something_to_add():
    invoker = HashingEMInvoker()
    bare = RetrievalReranker({"provider": PROVIDER, "config": {"em_invoker": invoker}})
    assert bare._resolved_em_invoker() is invoker
    runner = lambda aw: None  # noqa: E731
    with_runner = RetrievalReranker({"provider": PROVIDER, "config": {"em_invoker": invoker}},
                                    run_awaitable=runner)._resolved_em_invoker()
    assert isinstance(with_runner, rr._BoundInvokeKwargsEMInvoker)
    assert with_runner._em_invoker is invoker and with_runner._run_awaitable is runner


@pytest.mark.asyncio
async def test_wrapper_merges_defaults_per_call_without_changing_them():
    invoker = HashingEMInvoker(asynchronous=False)
    wrapper = rr._BoundInvokeKwargsEMInvoker(
        invoker, {"D": 256, "trace_attributes": {"T": "a"}})
    await wrapper.invoke("x", hyperparameters={"D": 512})
    await wrapper.invoke("y")
    await wrapper.invoke("z", trace_attributes={"U": "b"})
    assert invoker.calls == [
        ("x", {"D": 512}, {"T": "a"}),
        ("y", {"D": 256}, {"T": "a"}),
        ("z", {"D": 256}, {"T": "a", "U": "b"}),
    ]
    assert wrapper._invoke_kwargs == {"D": 256, "trace_attributes": {"T": "a"}}
    # An entry named "hyperparameters" is one more hyperparameter, not the mapping itself.
    nested = rr._BoundInvokeKwargsEMInvoker(invoker, {"hyperparameters": {"D": 256}})
    assert nested._merged_invoke_kwargs(None, None) == {"hyperparameters": {"hyperparameters": {"D": 256}}}
    # Nothing configured and nothing given: the content alone.
    calls = []

    class Strict:
        def invoke(self, content):
            calls.append(content)
            return [1.0]

    assert await rr._BoundInvokeKwargsEMInvoker(Strict(), {}).invoke("only") == [1.0]
    assert calls == ["only"]


@pytest.mark.asyncio
async def test_awaitable_results_go_through_the_runner_in_a_worker_thread():
    loop = asyncio.get_running_loop()
    seen = []

    def runner(awaitable):
        seen.append(threading.current_thread() is threading.main_thread())
        return asyncio.run(awaitable)  # its own loop, blocking this worker thread

    wrapper = rr._BoundInvokeKwargsEMInvoker(HashingEMInvoker(dimensions=4), {}, run_awaitable=runner)
    vector = await wrapper.invoke("tea")
    assert len(vector) == 4 and seen == [False]
    # A finished value is answered as it is: the runner is not called.
    assert await rr._resolve_invoke_result([1.0], runner) == [1.0] and seen == [False]
    # Without a runner the awaitable is awaited on this loop.

    async def value():
        assert asyncio.get_running_loop() is loop
        return 7

    assert await rr._resolve_invoke_result(value(), None) == 7

    def failing(awaitable):
        awaitable.close()
        raise LookupError("runner")

    with pytest.raises(LookupError):
        await rr._resolve_invoke_result(value(), failing)
