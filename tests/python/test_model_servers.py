"""Model servers as they answer: every failed model call says why, every call is bounded by its
settings, a cut answer is never taken for an empty one, and every documented setting reaches the
request. The models are the project's OpenAI-format double answering as llama-server, vLLM and
OpenAI were seen to answer; the memory store is the Elasticsearch test service."""

from __future__ import annotations

import asyncio
import logging
import time
import uuid

import pytest

from doubles.openai_server import (LLAMA_CONTEXT_EXCEEDED_BODY, LLAMA_CONTEXT_EXCEEDED_MESSAGE,
                                   OPENAI_MAX_TOKENS_REFUSED_BODY, OPENAI_TEMPERATURE_REFUSED_BODY,
                                   CutAnswer, OpenAIStubServer)
from doubles.lm import LMCall
from giving_up import give_up_when
from integration_support import (DIMS, extract_graph, graph_state, public_config, remove_graph,
                                 user_turns)
from vorn_core.schema import Chunk
from vorn_inference import Message
from vorn_inference import (ModelAnswerCutError, ModelRequestRefusedError, ModelServerError,
                            ModelTimeoutError, OpenAIEMInvoker, OpenAILMInvoker)
from vorn_memory import MemoryManager, MemoryManagerConfig
from vorn_memory.knowledge.builders import build_default_text_to_graph_extractor
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_misc.graph_transformer import GraphModelAnswerError, LMBasedGraphTransformer
from vorn_retrieval.reranker import LMBasedReranker

KEY = "sk-test-secret-key"
NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
PROMPT_SECRET = "my locker code is 4711"


@pytest.fixture
def server():
    with OpenAIStubServer(api_key=KEY, dimensions=DIMS) as running:
        yield running


def memories_of(body):
    """The extraction model: one memory per user line of the new messages that names tea."""
    prompt = body["messages"][-1]["content"]
    new = prompt.split("## New Messages", 1)[-1].split("##", 1)[0]
    lines = [line.partition(": ")[2].strip() for line in new.strip().splitlines()]
    return {"memory": [{"text": line} for line in lines if "tea" in line]}


def lm(server, **kwargs):
    return OpenAILMInvoker(model_name="gemma-3-270m", api_key=KEY, base_url=server.base_url, **kwargs)


def manager(es_url, tmp_path, *, llm=None, embedding=None, reranker=None, knowledge_graph=None):
    config = public_config(es_url, str(tmp_path / f"h-{uuid.uuid4().hex[:6]}.db"),
                           knowledge_graph=knowledge_graph)
    if llm is not None:
        config["llm"] = llm
    if embedding is not None:
        config["embedding"] = embedding
    if reranker is not None:
        config["reranker"] = reranker
    return MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)


class _Unused:
    """Stands in for the sections a test does not look at."""

    def invoke(self, *args, **kwargs):
        raise AssertionError("not called")


def built(configure):
    """A configuration from the builder, with placeholders for the sections not configured."""
    builder = MemoryManagerConfig.builder()
    builder.memory_store.register("unused").llm.register(_Unused()).embedding.register(_Unused())
    configure(builder)
    return builder.build()


def section(configure, name):
    return built(configure).to_dict()[name]


def llm_section(invoker, **options):
    return {"provider": "vorn_inference", "config": {"lm_invoker": invoker, **options}}


def warnings_of(caplog, logger_prefix=""):
    return [r.getMessage() for r in caplog.records
            if r.levelno >= logging.WARNING and r.name.startswith(logger_prefix)]


def chats(server):
    return [r.body for r in server.requests if r.path.endswith("/chat/completions")]


def embeddings(server):
    return [r.body for r in server.requests if r.path.endswith("/embeddings")]


# ---- every failed call says why ----------------------------------------------------------------

FAILURES = [
    # (what the server does, error class, what the log line must say)
    (lambda s: s.fail_next(400, LLAMA_CONTEXT_EXCEEDED_BODY), ModelRequestRefusedError,
     ["status=400", f"reason={LLAMA_CONTEXT_EXCEEDED_MESSAGE}"]),
    (lambda s: s.fail_next(503, {"error": {"message": "Loading model", "type": "unavailable_error"}},
                           times=2), ModelServerError, ["status=503", "reason=Loading model"]),
    (lambda s: s.stall_next(2), ModelTimeoutError, ["timed out after 1.5 s"]),
    (lambda s: s.fail_next(401, {"error": {"message": f"Incorrect API key provided: {KEY}"}}),
     ModelRequestRefusedError, ["status=401", "reason=Incorrect API key provided: ***"]),
]


@pytest.mark.parametrize("make_fail, error_cls, said", FAILURES)
@pytest.mark.parametrize("kind", ["language model", "embedding model"])
def test_a_failed_call_is_logged_once_with_its_status_and_the_servers_reason(
        server, caplog, make_fail, error_cls, said, kind):
    make_fail(server)
    if kind == "language model":
        # Room for the failure's answer on a busy machine, where a stall is the only time-out.
        invoker, call = lm(server, timeout=1.5, max_retries=1), lambda i: i.invoke(PROMPT_SECRET)
    else:
        invoker = OpenAIEMInvoker(model_name="e5", api_key=KEY, base_url=server.base_url,
                                  timeout=1.5, max_retries=1)
        call = lambda i: i.invoke(PROMPT_SECRET)  # noqa: E731
    with caplog.at_level(logging.WARNING):
        with pytest.raises(error_cls) as caught:
            asyncio.run(call(invoker))
    lines = warnings_of(caplog, "vorn_inference")
    assert len(lines) == 1 and lines[0].startswith(kind), lines
    for part in said:
        assert part in lines[0]
    # Neither the request nor the key ever reaches the log or the error.
    for text in (lines[0], str(caught.value)):
        assert PROMPT_SECRET not in text and KEY not in text
    assert caught.value.status == (None if error_cls is ModelTimeoutError else int(said[0][7:]))


def test_one_invoker_in_two_threads_keeps_each_call_bounded(server, caplog):
    import threading

    # Room for the answered call on a busy machine; the stalled one is held until the server stops.
    invoker = lm(server, timeout=1.5, max_retries=0)
    server.stall_next(1)
    results: dict[str, object] = {}

    def call(name):
        try:
            results[name] = asyncio.run(invoker.invoke("hi")).text
        except ModelTimeoutError as error:
            results[name] = error

    threads = [threading.Thread(target=call, args=(name,)) for name in ("a", "b")]
    started = time.monotonic()
    with caplog.at_level(logging.WARNING):
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
    assert time.monotonic() - started < 1.5 + 30  # never the stall, which has no end
    # One call met the stall and stopped at its limit; the other was answered.
    assert sorted(type(v).__name__ for v in results.values()) == ["ModelTimeoutError", "str"]
    assert len(warnings_of(caplog, "vorn_inference")) == 1


def test_a_long_server_reason_is_cut_to_one_short_line(server, caplog):
    server.fail_next(400, {"error": {"message": "bad\n" + "x" * 5000}})
    with caplog.at_level(logging.WARNING), pytest.raises(ModelRequestRefusedError) as caught:
        asyncio.run(lm(server).invoke("hi"))
    assert len(caught.value.reason) <= 300 and "\n" not in caught.value.reason
    assert caught.value.reason.startswith("bad x")


def test_an_engine_add_reports_the_refusal_not_an_empty_http_error(es_url, tmp_path, server, caplog):
    server.fail_next(400, LLAMA_CONTEXT_EXCEEDED_BODY)
    mm = manager(es_url, tmp_path, llm=llm_section(lm(server)))
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))) == []
    text = "\n".join(warnings_of(caplog))
    assert f"LLM extraction failed (async): language model 'gemma-3-270m' at chat/completions " \
           f"failed: status 400: {LLAMA_CONTEXT_EXCEEDED_MESSAGE}" in text
    assert "Client error" not in text


def test_an_embedder_refusal_is_a_model_error_not_the_stores(es_url, tmp_path, server, caplog):
    # vLLM refuses `dimensions` for a model without matryoshka support.
    server.refuse_dimensions = True
    server.chat_default = memories_of
    embedding = section(lambda b: b.embedding.openai(
        model="e5-small", api_key=KEY, base_url=server.base_url, dimensions=DIMS), "embedding")
    mm = manager(es_url, tmp_path, llm=llm_section(lm(server)), embedding=embedding)
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(mm.search("tea", user_id="u", agent_id="a")) == []
    text = "\n".join(warnings_of(caplog))
    assert "embedding model call failed: model=e5-small endpoint=embeddings status=400 " \
           'reason=Model "e5-small" does not support matryoshka representation' in text
    assert "VORN-MEM-MEM0-RESPONSE" not in text
    assert "[search] Failed with error_type=ModelRequestRefusedError" in text
    assert all(body["dimensions"] == DIMS and body["model"] == "e5-small" for body in embeddings(server))


# ---- every call is bounded ---------------------------------------------------------------------

def warm_up(mm):
    """Builds the engine (index, history file) so a timed call measures the model calls alone."""
    server_free = asyncio.run(mm.add(user_id="w", agent_id="a", messages=user_turns("hello")))
    assert server_free == []


def test_a_stalled_server_costs_an_add_its_stated_worst_case(es_url, tmp_path, server, caplog):
    invoker = lm(server, timeout=1.5, max_retries=1)
    bound = invoker._http.worst_case_seconds()
    assert bound == pytest.approx(2 * 1.5 + 0.25)
    mm = manager(es_url, tmp_path, llm=llm_section(invoker))
    warm_up(mm)
    server.stall_next(2, route="/chat/completions")
    started = time.monotonic()
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))) == []
    elapsed = time.monotonic() - started
    # Far below the 60 s a default time limit would cost; the slack covers a loaded machine.
    assert 2 * 1.5 <= elapsed < bound + 30, elapsed
    assert len(chats(server)) == 2 + 1
    assert any("language model call timed out after 1.5 s" in m and "attempts=2" in m
               for m in warnings_of(caplog))


@pytest.mark.serial  # bounds its elapsed time
def test_concurrent_adds_and_a_caller_that_gives_up_stay_bounded(es_url, tmp_path, server):
    server.chat_default = memories_of
    invoker = lm(server, timeout=1.5, max_retries=0)
    mm = manager(es_url, tmp_path, llm=llm_section(invoker))
    warm_up(mm)
    server.stall_next(3, route="/chat/completions")

    async def asked(before):
        while len(chats(server)) == before:
            await asyncio.sleep(0.01)

    async def run():
        add = lambda user: mm.add(user_id=user, agent_id="a",  # noqa: E731
                                  messages=user_turns("I drink tea"))
        with pytest.raises(TimeoutError):
            # Gives up once its request is held by the server.
            await give_up_when(add("gives-up"), asked(len(chats(server))))
        started = time.monotonic()
        first, second = await asyncio.gather(add("u1"), add("u2"))
        return first, second, time.monotonic() - started

    first, second, elapsed = asyncio.run(run())
    # Never the stalls, which have no end.
    assert first == second == [] and elapsed < 3 * 1.5 + 30, elapsed
    # The stalls are spent: the next add is answered and stored.
    added = asyncio.run(mm.add(user_id="u3", agent_id="a", messages=user_turns("I drink tea")))
    assert [c.content for c in added] == ["I drink tea"]


@pytest.mark.serial  # bounds its elapsed time
def test_a_stalled_embedder_stops_the_add_at_its_bound_on_the_openai_route(es_url, tmp_path, server,
                                                                           caplog):
    server.chat_default = memories_of
    embedding = section(lambda b: b.embedding.openai(
        model="e5", api_key=KEY, base_url=server.base_url, timeout=1.5, max_retries=0), "embedding")
    mm = manager(es_url, tmp_path, llm=llm_section(lm(server)), embedding=embedding)
    warm_up(mm)
    server.stall_next(10, route="/embeddings")
    before = len(chats(server))
    started = time.monotonic()
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))) == []
    elapsed = time.monotonic() - started
    # The add's first model call embeds the new messages: it stops at its limit and ends the add,
    # never waiting for the stall, which has no end.
    assert 1.5 <= elapsed < 1.5 + 30, elapsed
    lines = warnings_of(caplog)
    assert sum("embedding model call timed out after 1.5 s: model=e5" in m for m in lines) == 1
    assert any(m.startswith("[add] Mem0 SDK add failed") and "error_type=ModelTimeoutError" in m
               for m in lines)
    assert len(chats(server)) == before


def test_the_graph_models_time_limit_and_retries_come_from_text_to_graph_openai(server, caplog):
    server.stall_next(3)
    config = built(lambda b: b.knowledge_graph.text_to_graph.openai(
        model_id="smollm2", api_key=KEY, base_url=server.base_url, timeout=0.3, max_retries=2))
    extractor = build_default_text_to_graph_extractor(config)
    started = time.monotonic()
    with caplog.at_level(logging.WARNING), pytest.raises(ModelTimeoutError):
        asyncio.run(extractor.extract(messages=user_turns("Alice works at Acme"), user_id="u",
                                      agent_id="a"))
    assert time.monotonic() - started < 3 * 0.3 + 0.75 + 30  # never the stalls, which have no end
    assert len(chats(server)) == 3


# ---- a cut answer is not an empty one ----------------------------------------------------------

def test_an_answer_cut_at_its_token_limit_fails_the_extraction_with_the_model_and_limit(
        es_url, tmp_path, server, caplog):
    # A JSON answer cut mid-way: its first complete inner item would parse.
    server.chat_script = [CutAnswer('{"memory": [{"text": "Drinks tea", "attributed_to": "user"}, {"te')]
    mm = manager(es_url, tmp_path, llm=llm_section(lm(server), max_tokens=64))
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))) == []
    text = "\n".join(warnings_of(caplog))
    assert "language model answer cut at its token limit: model=gemma-3-270m limit=64" in text
    assert "LLM extraction failed (async): language model 'gemma-3-270m' stopped at its token " \
           "limit (64)" in text
    assert chats(server)[0]["max_tokens"] == 64


def test_a_cut_answer_from_any_invoker_fails_the_engine_call(caplog):
    from doubles.lm import ScriptedLMInvoker
    from vorn_inference import LMOutput
    from vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference import Mem0VornInferenceLLM

    invoker = ScriptedLMInvoker([LMOutput(text='{"memory": [{"text": "a"}, {"te',
                                          finish_reason="length")], model_name="local-gguf")
    llm = Mem0VornInferenceLLM({"lm_invoker": invoker})
    with caplog.at_level(logging.WARNING), pytest.raises(ModelAnswerCutError):
        llm.generate_response([{"role": "user", "content": "x"}],
                              response_format={"type": "json_object"})
    assert any("cut at its token limit: model=scripted/local-gguf limit=2000" in m
               for m in warnings_of(caplog))


def test_a_cut_graph_answer_is_refused_too(server):
    server.chat_script = [CutAnswer('{"nodes": [{"id": "Alice", "type": "Person"}, {"id"')]
    transformer = LMBasedGraphTransformer(lm_invoker=lm(server))
    with pytest.raises(ModelAnswerCutError):
        asyncio.run(transformer.convert_to_graph_documents([Chunk(content="Alice works at Acme")]))


# ---- documented settings reach the request -----------------------------------------------------

def test_the_language_model_sections_settings_reach_the_request(es_url, tmp_path, server):
    server.chat_default = memories_of
    for options, expected in [({}, {"temperature": 0.1, "max_tokens": 2000}),
                              ({"temperature": 0.0, "max_tokens": 256, "model": "other-model"},
                               {"temperature": 0.0, "max_tokens": 256, "model": "other-model"})]:
        llm = section(lambda b: b.llm.register(lm(server), **options), "llm")
        mm = manager(es_url, tmp_path, llm=llm)
        asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink green tea")))
        body = chats(server)[-1]
        assert {key: body[key] for key in expected} == expected
        assert body["model"] == expected.get("model", "gemma-3-270m")


def set_env_route(monkeypatch, es_url, server, **extra):
    """Every variable the environment route reads, the models on `server`, the store on `es_url`."""
    from services_fixtures import unique_name

    host, port = es_url.rsplit(":", 1)
    for name, value in {"ELASTICSEARCH_HOST": host, "ELASTICSEARCH_PORT": port,
                        "ELASTICSEARCH_COLLECTION_NAME": unique_name("env"),
                        "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": str(DIMS),
                        "ELASTICSEARCH_USER": "elastic", "ELASTICSEARCH_PASSWORD": "secret",
                        "OPENAI_API_KEY": KEY, "OPENAI_BASE_URL": server.base_url,
                        "OPENAI_MODEL_NAME": "gemma-3-270m",
                        "OPENAI_EMBEDDING_MODEL_NAME": "nomic-embed", **extra}.items():
        monkeypatch.setenv(name, value)


def test_the_environment_route_names_both_models_and_the_dimensions(es_url, server, monkeypatch,
                                                                    tmp_path):
    server.chat_default = memories_of
    set_env_route(monkeypatch, es_url, server, OPENAI_TIMEOUT_SEC="7", OPENAI_MAX_RETRIES="0")
    config = MemoryManagerConfig.builder().build().to_dict()
    assert (config["llm"]["config"]["lm_invoker"].timeout,
            config["embedding"]["config"]["em_invoker"].max_retries) == (7, 0)
    monkeypatch.chdir(tmp_path)
    mm = MemoryManager(config=MemoryManagerConfig.builder().build(),
                       maintenance_settings=NO_MAINTENANCE)
    added = asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea")))
    assert [c.content for c in added] == ["I drink tea"]
    assert {b["model"] for b in embeddings(server)} == {"nomic-embed"}
    assert {b["dimensions"] for b in embeddings(server)} == {DIMS}
    assert chats(server)[-1]["temperature"] == 0.1 and chats(server)[-1]["max_tokens"] == 2000


def test_text_to_graph_openai_sends_its_temperature_and_token_limit(server):
    server.chat_default = {"nodes": [{"id": "Alice", "type": "Person"}], "relationships": []}
    for options, expected in [({}, {"max_tokens": 2000}),
                              ({"temperature": 0.0, "max_tokens": 300},
                               {"temperature": 0.0, "max_tokens": 300})]:
        config = built(lambda b: b.knowledge_graph.text_to_graph.openai(
            model_id="smollm2", api_key=KEY, base_url=server.base_url, **options))
        extractor = build_default_text_to_graph_extractor(config)
        payload = asyncio.run(extractor.extract(messages=user_turns("Alice"), user_id="u", agent_id="a"))
        assert [n.id for n in payload.nodes] == ["Alice"]
        body = chats(server)[-1]
        assert {k: body[k] for k in ("temperature", "max_tokens") if k in body} == expected


def test_the_graph_configuration_goes_with_each_call_of_a_given_invoker(server):
    server.chat_default = {"nodes": [{"id": "Alice"}], "relationships": []}
    transformer = LMBasedGraphTransformer(lm_invoker=lm(server),
                                          config={"temperature": 0.2, "top_p": 0.5, "timeout": 5})
    asyncio.run(transformer.convert_to_graph_documents([Chunk(content="Alice")]))
    body = chats(server)[-1]
    assert (body["temperature"], body["top_p"]) == (0.2, 0.5) and "timeout" not in body


def test_a_server_that_wants_max_completion_tokens_gets_it_from_then_on(server, caplog):
    server.fail_next(400, OPENAI_MAX_TOKENS_REFUSED_BODY)
    invoker = lm(server, default_hyperparameters={"max_tokens": 50})
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(invoker.invoke("hi")).text == "ok"
        assert asyncio.run(invoker.invoke("hi")).text == "ok"
    first, retried, later = chats(server)
    assert first["max_tokens"] == 50 and "max_tokens" not in retried
    assert retried["max_completion_tokens"] == later["max_completion_tokens"] == 50
    assert warnings_of(caplog, "vorn_inference") == []


def test_a_model_that_refuses_the_temperature_gets_requests_without_it_and_a_warning(server, caplog):
    server.fail_next(400, OPENAI_TEMPERATURE_REFUSED_BODY)
    invoker = lm(server, default_hyperparameters={"temperature": 0.1, "max_tokens": 50})
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(invoker.invoke("hi")).text == "ok"
        assert asyncio.run(invoker.invoke("hi")).text == "ok"
    first, retried, later = chats(server)
    assert first["temperature"] == 0.1
    assert "temperature" not in retried and "temperature" not in later
    assert later["max_tokens"] == 50
    (line,) = warnings_of(caplog, "vorn_inference")
    assert line.startswith("language model gemma-3-270m refused temperature=0.1 (Unsupported value")


# ---- the language-model reranker ---------------------------------------------------------------

def scores_by_word(body):
    """The reranker's model: documents naming oolong score highest, then green tea."""
    document = body["messages"][-1]["content"].split("Document:", 1)[-1]
    return "0.9" if "oolong" in document else "0.6" if "green" in document else "0.1"


def test_a_configured_llm_reranker_reranks_and_keeps_its_top_k(es_url, tmp_path, server):
    server.chat_default = memories_of
    reranker = section(lambda b: b.reranker.llm_reranker(
        model="qwen-rerank", api_key=KEY, top_k=3,
        llm_config={"openai_base_url": server.base_url}), "reranker")
    mm = manager(es_url, tmp_path, llm=llm_section(lm(server)), reranker=reranker)
    texts = ["I drink black tea", "I drink green tea", "I drink oolong tea", "I drink mint tea",
             "I drink iced tea"]
    for text in texts:
        asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns(text)))
    server.chat_default = scores_by_word
    plain = asyncio.run(mm.search("tea", user_id="u", agent_id="a"))
    assert len(plain) == 5
    before = len(chats(server))
    ranked = asyncio.run(mm.search("tea", user_id="u", agent_id="a", rerank=True))
    assert [c.content for c in ranked][:2] == ["I drink oolong tea", "I drink green tea"]
    assert len(ranked) == 3
    scoring = chats(server)[before:]
    assert len(scoring) == 5 and {b["model"] for b in scoring} == {"qwen-rerank"}
    assert all(b["temperature"] == 0.0 and b["max_tokens"] == 100 for b in scoring)


def test_a_failing_reranker_model_falls_back_and_says_why(server, caplog):
    server.fail_next(400, LLAMA_CONTEXT_EXCEEDED_BODY, times=3)
    reranker = LMBasedReranker(lm(server), concurrency=1)
    chunks = [Chunk(content=t) for t in ("a", "b", "c")]
    with caplog.at_level(logging.WARNING), pytest.raises(ModelRequestRefusedError):
        asyncio.run(reranker.rerank(chunks, "q"))
    assert any("status=400" in m and LLAMA_CONTEXT_EXCEEDED_MESSAGE in m
               for m in warnings_of(caplog, "vorn_inference"))


def test_an_llm_reranker_on_another_provider_is_refused_with_the_reason():
    reranker = {"provider": "llm_reranker",
                "config": {"llm": {"provider": "anthropic", "config": {}}, "top_k": 3}}
    with pytest.raises(ValueError, match="runs on an OpenAI-compatible server; the reranker LLM "
                                         "provider 'anthropic' is not supported"):
        MemoryManager(config={"reranker": reranker}, api_key="k")


# ---- an answer that parses but gives nothing ---------------------------------------------------

def test_an_answer_under_an_unknown_key_is_reported_by_its_keys(es_url, tmp_path, server, caplog):
    server.chat_default = {"facts": ["Drinks tea"], "note": PROMPT_SECRET}
    mm = manager(es_url, tmp_path, llm=llm_section(lm(server)))
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))) == []
    lines = [m for m in warnings_of(caplog) if "has no memory entry" in m]
    assert lines == ["language model answer has no memory entry, nothing to extract: keys=facts,note"]
    assert PROMPT_SECRET not in "\n".join(warnings_of(caplog))


def test_an_empty_graph_answer_is_reported_once_by_its_shape(server, caplog):
    server.chat_default = {"nodes": [], "relationships": []}
    transformer = LMBasedGraphTransformer(lm_invoker=lm(server))
    with caplog.at_level(logging.WARNING):
        (document,) = asyncio.run(transformer.convert_to_graph_documents([Chunk(content="Alice")]))
    assert document.nodes == []
    assert warnings_of(caplog, "vorn_misc") == [
        "graph model answer gave no nodes: model=gemma-3-270m keys=nodes,relationships"]


@pytest.mark.parametrize("answer, shape", [
    ({"facts": ["Alice works at Acme"]}, "keys=facts"),
    ("I cannot find any entities.", "no JSON value"),
    ("Alice is a person.", "no JSON value"),
    ("  {}\n", "keys=(none)"),
    ([["Alice", "WORKS_AT", "Acme"]], "list of 1"),
    ({"nodes": [{"id": "Alice"}]}, "keys=nodes"),
    ({"nodes": [{"id": "Alice"}, {"id": ""}], "relationships": [{"source": "Alice"}]},
     "keys=nodes,relationships unreadable=nodes[1],relationships[0]"),
])
def test_an_answer_that_is_not_the_graph_asked_for_fails(server, caplog, answer, shape):
    # Prose, or JSON of another form, tells nothing of the text's facts: an error the caller sees
    # (and retries), never an empty graph taken for "this text yields no fact".
    server.chat_default = answer
    transformer = LMBasedGraphTransformer(lm_invoker=lm(server))
    with caplog.at_level(logging.WARNING), pytest.raises(GraphModelAnswerError) as failed:
        asyncio.run(transformer.convert_to_graph_documents([Chunk(content="Alice works at Acme")]))
    assert "Alice" not in str(failed.value)
    assert warnings_of(caplog, "vorn_misc") == [
        f"graph model answer is not the graph asked for: model=gemma-3-270m {shape}"]


# ---- the whole add with the graph model on a server --------------------------------------------

def test_a_refused_graph_model_leaves_the_memory_and_logs_the_reason(
        es_url, neo4j_auth, tmp_path, server, caplog):
    owner = f"kg-{uuid.uuid4().hex[:8]}"
    uri, (user, password) = neo4j_auth
    graph_server = OpenAIStubServer(api_key=KEY, chat_default=graph_of).start()
    try:
        server.chat_default = memories_of
        graph = {"text_to_graph": {"lm_invoker": OpenAILMInvoker(
                     model_name="smollm2", api_key=KEY, base_url=graph_server.base_url,
                     timeout=2, max_retries=0)},
                 "graph_data_store": {"config": {"uri": uri, "user": user, "password": password}}}
        mm = manager(es_url, tmp_path, llm=llm_section(lm(server)), knowledge_graph=graph)
        graph_server.fail_next(400, LLAMA_CONTEXT_EXCEEDED_BODY)
        with caplog.at_level(logging.WARNING):
            added = asyncio.run(mm.add(user_id=owner, agent_id="a",
                                       messages=user_turns("Alice drinks Jasmine tea")))
        assert [c.content for c in added] == ["Alice drinks Jasmine tea"]
        lines = warnings_of(caplog)
        assert any("language model call failed: model=smollm2 endpoint=chat/completions "
                   f"status=400 reason={LLAMA_CONTEXT_EXCEEDED_MESSAGE}" in m for m in lines)
        assert any(m.startswith("knowledge_ingestion_failed") and
                   "error_type=ModelRequestRefusedError" in m for m in lines)
        # The refused step waits in the retry queue; once the graph model answers again, the next
        # memory reaches the graph and the queued step is redone before it.
        asyncio.run(mm.add(user_id=owner, agent_id="a", messages=user_turns("Bob drinks Oolong tea")))
        nodes, edges = asyncio.run(graph_state(neo4j_auth, owner))
        assert {"bob", "oolong", "alice", "jasmine"} <= set(nodes)
    finally:
        graph_server.stop()
        remove_graph(neo4j_auth, owner)


def graph_of(body):
    """The graph model of the whole-stack tests, answering over the wire."""
    return extract_graph(LMCall([Message.user(body["messages"][-1]["content"])], {}, None))
