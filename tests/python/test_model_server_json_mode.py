"""The extraction and graph requests ask a local model server for JSON: without it a small model
behind llama.cpp's server repeats its template to the token limit and nothing is stored. A server
that refuses JSON mode is named with the setting that turns it off, and a cut names the limit that
cut it."""

import asyncio
import logging
from dataclasses import dataclass, field

import pytest

from doubles.lm import ScriptedLMInvoker
from doubles.openai_server import OpenAIStubServer
from integration_support import DIMS, user_turns
from test_model_servers import (KEY, NO_MAINTENANCE, built, chats, lm, manager, memories_of,
                                section, set_env_route, warnings_of)
from vorn_core.schema import Chunk
from vorn_inference import ModelAnswerCutError, ModelRequestRefusedError
from vorn_memory import MemoryManager, MemoryManagerConfig
from vorn_memory.knowledge.builders import build_default_text_to_graph_extractor
from vorn_misc.graph_transformer import LMBasedGraphTransformer

GRAPH = {"nodes": [{"id": "Alice", "type": "Person"}], "relationships": []}
CUT = "cut at its token limit"


@pytest.fixture
def server():
    # The double answers as llama.cpp's server does: no JSON asked, no JSON given.
    with OpenAIStubServer(api_key=KEY, dimensions=DIMS) as running:
        running.chat_default = memories_of
        yield running


@pytest.mark.parametrize("options, stored", [
    ({}, ["I drink green tea"]),
    ({"json_mode": False}, []),
    # An invoker's own keyword wins too.
    ({"invoke_kwargs": {"response_format": None}}, []),
], ids=["asked-for-json", "json-mode-off", "invoke-kwargs-none"])
def test_the_builder_route_asks_for_json(es_url, tmp_path, server, caplog, options, stored):
    llm = section(lambda b: b.llm.register(lm(server), **options), "llm")
    mm = manager(es_url, tmp_path, llm=llm)
    with caplog.at_level(logging.WARNING):
        added = asyncio.run(mm.add(user_id="u", agent_id="a",
                                   messages=user_turns("I drink green tea")))
    assert [c.content for c in added] == stored
    extraction = chats(server)[-1]
    if stored:
        assert extraction["response_format"] == {"type": "json_object"}
        assert CUT not in caplog.text
    else:
        assert "response_format" not in extraction
        assert CUT in caplog.text


@pytest.mark.parametrize("value", ["false", 0, None])
def test_json_mode_is_true_or_false(value):
    from vorn_memory import MemoryConfigurationError

    with pytest.raises(MemoryConfigurationError,
                       match="'llm.register.json_mode' must be True or False"):
        built(lambda b: b.llm.register(ScriptedLMInvoker(), json_mode=value))
    off = section(lambda b: b.llm.register(ScriptedLMInvoker(), json_mode=False), "llm")
    on = section(lambda b: b.llm.register(ScriptedLMInvoker()), "llm")
    assert off["config"]["json_mode"] is False and "json_mode" not in on["config"]


def env_route(monkeypatch, tmp_path, server, es_url, **extra):
    set_env_route(monkeypatch, es_url, server, **extra)
    monkeypatch.chdir(tmp_path)
    return MemoryManager(config=MemoryManagerConfig.builder().build(),
                         maintenance_settings=NO_MAINTENANCE)


@pytest.mark.parametrize("value, asked", [(None, True), ("true", True), (" Off ", False),
                                          ("0", False)])
def test_the_environment_route_asks_for_json_unless_turned_off(es_url, server, monkeypatch,
                                                               tmp_path, value, asked):
    extra = {} if value is None else {"OPENAI_JSON_MODE": value}
    mm = env_route(monkeypatch, tmp_path, server, es_url, **extra)
    added = asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea")))
    assert [c.content for c in added] == (["I drink tea"] if asked else [])
    sent = chats(server)[-1].get("response_format")
    assert sent == ({"type": "json_object"} if asked else None)


def test_an_unreadable_json_mode_variable_is_named_not_repeated(es_url, server, monkeypatch,
                                                                tmp_path):
    with pytest.raises(ValueError) as caught:
        env_route(monkeypatch, tmp_path, server, es_url, OPENAI_JSON_MODE="sk-misplaced")
    assert "environment variable OPENAI_JSON_MODE must be true or false" in str(caught.value)
    assert "sk-misplaced" not in str(caught.value)


# ---- the graph model -----------------------------------------------------------------------

def graph_by_openai(server, **options):
    return build_default_text_to_graph_extractor(built(lambda b: b.knowledge_graph.text_to_graph.openai(
        model_id="gemma-3-270m", api_key=KEY, base_url=server.base_url, **options)))


def graph_by_register(server, **config):
    return build_default_text_to_graph_extractor(built(
        lambda b: b.knowledge_graph.text_to_graph.register(lm(server), config=config or None)))


def graph_by_model_id(server, **config):
    return build_default_text_to_graph_extractor({"knowledge_graph": {"text_to_graph": {
        "model_id": "gemma-3-270m", "credentials": {"api_key": KEY, "base_url": server.base_url},
        "config": config or None}}})


@pytest.mark.parametrize("make, cut_at", [
    (graph_by_openai, "limit=2000"),
    # No answer budget of its own: the server's stopped the loop.
    (graph_by_register, "(the server's own; the request asked for none)"),
    (graph_by_model_id, "limit=2000"),
])
def test_every_graph_route_asks_for_json_and_json_mode_turns_it_off(server, caplog, make, cut_at):
    server.chat_default = GRAPH
    payload = asyncio.run(make(server).extract(messages=user_turns("Alice"), user_id="u",
                                               agent_id="a"))
    assert [n.id for n in payload.nodes] == ["Alice"]
    assert chats(server)[-1]["response_format"] == {"type": "json_object"}

    with caplog.at_level(logging.WARNING), pytest.raises(ModelAnswerCutError):
        asyncio.run(make(server, json_mode=False).extract(messages=user_turns("Alice"),
                                                          user_id="u", agent_id="a"))
    body = chats(server)[-1]
    assert "response_format" not in body and "json_mode" not in body
    (line,) = [m for m in warnings_of(caplog) if CUT in m]
    assert line.startswith(f"language model answer {CUT}: model=gemma-3-270m limit=")
    assert line.endswith(cut_at)


def test_a_graph_invoker_without_the_keyword_is_called_as_before():
    invoker = ScriptedLMInvoker(default=GRAPH)
    transformer = LMBasedGraphTransformer(lm_invoker=invoker)
    [document] = asyncio.run(transformer.convert_to_graph_documents([Chunk(content="Alice")]))
    assert [n.id for n in document.nodes] == ["Alice"]
    assert invoker.calls[-1].kwargs == {"response_format": {"type": "json_object"}}

    class Positional:
        def __init__(self):
            self.kwargs = []

        def invoke(self, messages, hyperparameters=None):
            self.kwargs.append(hyperparameters)
            return '{"nodes": [{"id": "Bob"}], "relationships": []}'

    plain = Positional()
    [document] = asyncio.run(LMBasedGraphTransformer(lm_invoker=plain).convert_to_graph_documents(
        [Chunk(content="Bob")]))
    assert [n.id for n in document.nodes] == ["Bob"] and plain.kwargs == [None]


# ---- a server that refuses JSON mode -------------------------------------------------------

def test_a_refusal_of_json_mode_names_the_setting_that_turns_it_off(es_url, tmp_path, server,
                                                                     caplog):
    server.refuse_response_format = True
    server.json_only_when_asked = False  # such a server answers JSON when the prompt asks
    mm = manager(es_url, tmp_path, llm=section(lambda b: b.llm.register(lm(server)), "llm"))
    with caplog.at_level(logging.DEBUG, logger="mem0"):
        assert asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))) == []
    # One refusal, one line: the engine's own line about the same call stays at DEBUG.
    lines = warnings_of(caplog, "vorn_inference")
    assert len(lines) == 1
    assert not [m for m in warnings_of(caplog, "mem0") if "LLM extraction failed" in m]
    assert lines[0].startswith("language model gemma-3-270m refused response_format=json_object "
                               "(status 400: Invalid parameter: 'response_format'")
    assert lines[0].endswith("json_mode=False (OPENAI_JSON_MODE=false on the environment route)")
    engine = [r.getMessage() for r in caplog.records if r.name == "mem0.memory.main"
              and "LLM extraction failed" in r.getMessage()]
    assert len(engine) == 1 and "json_mode=False" in engine[0]
    assert len(chats(server)) == 1  # not retried behind the host's back

    # Any other failure of the engine's call keeps the engine's own line.
    server.refuse_response_format = False
    server.fail_next(500, {"error": {"message": "model crashed", "type": "server_error"}}, times=9)
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))) == []
    assert any(r.levelno == logging.ERROR and "LLM extraction failed" in r.getMessage()
               for r in caplog.records if r.name == "mem0.memory.main")
    server.failures.clear()
    server.refuse_response_format = True

    off = section(lambda b: b.llm.register(lm(server), json_mode=False), "llm")
    mm = manager(es_url, tmp_path, llm=off)
    added = asyncio.run(mm.add(user_id="u", agent_id="a", messages=user_turns("I drink tea")))
    assert [c.content for c in added] == ["I drink tea"]


def test_a_graph_model_refusing_json_mode_is_named_too(server, caplog):
    server.refuse_response_format = True
    with caplog.at_level(logging.WARNING), pytest.raises(ModelRequestRefusedError) as caught:
        asyncio.run(graph_by_openai(server).extract(messages=user_turns("Alice"), user_id="u",
                                                    agent_id="a"))
    assert caught.value.param == "response_format" and "json_mode=False" in str(caught.value)
    assert sum("refused response_format=json_object" in m
               for m in warnings_of(caplog, "vorn_inference")) == 1


# ---- the limit that cut an answer ----------------------------------------------------------

@pytest.mark.parametrize("cap, requested, said", [
    (400, 2000, "limit=400 (the server's own; the request asked for 2000)"),
    (None, 300, "limit=300"),
    (4000, 300, "limit=300"),
])
def test_a_cut_names_the_limit_that_cut_it(server, caplog, cap, requested, said):
    server.token_cap = cap
    server.chat_default = "word " * 5000  # a model that rambles past every limit
    with caplog.at_level(logging.WARNING), pytest.raises(ModelAnswerCutError) as caught:
        asyncio.run(lm(server).invoke("hi", hyperparameters={"max_tokens": requested}))
    (line,) = warnings_of(caplog, "vorn_inference")
    assert line == f"language model answer cut at its token limit: model=gemma-3-270m {said}"
    assert caught.value.limit == (cap if cap and cap < requested else requested)
    assert said.removeprefix("limit=") in str(caught.value)


@dataclass
class UsageOutput:
    """An invoker's own output that says how much the server generated."""
    text: str
    finish_reason: str = "length"
    usage: dict = field(default_factory=dict)


class UsageInvoker:
    model_name = "local-gguf"

    def __init__(self, output):
        self.output = output

    def invoke(self, input=None, hyperparameters=None):  # noqa: A002
        return self.output


@pytest.mark.parametrize("usage, said", [
    ({"completion_tokens": 400}, "limit=400 (the server's own; the request asked for 2000)"),
    ({"completion_tokens": 2000}, "limit=2000"),
    ({}, "limit=2000"),
])
def test_an_invokers_cut_answer_names_the_servers_limit_when_its_usage_shows_it(caplog, usage,
                                                                               said):
    from vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference import Mem0VornInferenceLLM

    llm = Mem0VornInferenceLLM({"lm_invoker": UsageInvoker(UsageOutput('{"memory": [{"te',
                                                                       usage=usage))})
    with caplog.at_level(logging.WARNING), pytest.raises(ModelAnswerCutError):
        llm.generate_response([{"role": "user", "content": "x"}],
                              response_format={"type": "json_object"})
    assert f"{CUT}: model=local-gguf {said}" in caplog.text
