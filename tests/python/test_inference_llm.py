"""The engine's language-model adapter for "vorn_inference" and its output normalisation."""

import json
import threading

import pytest
from pydantic import BaseModel

from doubles import OpenAIStubServer, ScriptedLMInvoker
from mem0.llms.base import LLMBase
from vorn_inference import LMOutput, Message, MessageRole, OpenAILMInvoker
from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference as inf
from vorn_memory.llm import MemoryLLMResponse, MemoryLMComponent

Config = inf.VornInferenceLlmConfig
LLM = inf.Mem0VornInferenceLLM
JSON_OBJECT = {"type": "json_object"}


class Labelled:
    def __init__(self, model_id=None, model_name=None):
        self.model_id = model_id
        self.model_name = model_name

    def invoke(self, input=None, **kwargs):  # noqa: A002
        return "ok"


# --- configuration ------------------------------------------------------------------------------


def test_the_invoker_protocol_is_published_with_its_keyword_invoke():
    import inspect
    import typing

    proto = inf.SupportsKeywordLMInvoke
    assert typing.Protocol in proto.__mro__ and proto._is_protocol
    params = inspect.signature(proto.invoke).parameters
    assert [(n, p.kind.name, p.default) for n, p in params.items()] == [
        ("self", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("input", "POSITIONAL_OR_KEYWORD", None),
        ("kwargs", "VAR_KEYWORD", inspect.Parameter.empty),
    ]


@pytest.mark.parametrize(
    "model, invoker, label",
    [
        ("explicit", Labelled("id", "name"), "explicit"),
        (None, Labelled("id", "name"), "id"),
        ("", Labelled(None, "name"), "name"),
        (None, None, "vorn_inference"),
    ],
)
def test_model_label(model, invoker, label):
    assert Config(lm_invoker=invoker, model=model).model == label


def test_config_copies_invoke_kwargs_and_normalises_the_contract():
    kwargs = {"hyperparameters": {"t": 1}}
    config = Config(lm_invoker=Labelled(), invoke_kwargs=kwargs, mem0_json_contract=" Facts ")
    kwargs["late"] = True
    assert config.invoke_kwargs == {"hyperparameters": {"t": 1}}
    assert config.mem0_json_contract == "facts"
    assert Config(mem0_json_contract="fact").mem0_json_contract is None
    assert Config(mem0_json_contract=3).mem0_json_contract is None
    assert Config().invoke_kwargs == {}
    assert (config.temperature, config.max_tokens, config.top_p, config.top_k) == (0.1, 2000, 0.1, 1)
    with pytest.raises(TypeError):
        Config(unknown=1)


def test_adapter_from_a_mapping_and_its_validation():
    invoker = Labelled()
    llm = LLM({"lm_invoker": invoker, "invoke_kwargs": {"a": 1}})
    assert isinstance(llm, LLMBase) and isinstance(llm.config, Config)
    assert llm.lm_invoker is invoker and llm.lm_component is None and llm.invoke_kwargs == {"a": 1}
    assert llm.invoke_kwargs is not llm.config.invoke_kwargs
    with pytest.raises(ValueError, match="^`lm_invoker` or `lm_component` parameter is required$"):
        LLM({})
    with pytest.raises(ValueError, match="^Only one of"):
        LLM({"lm_invoker": invoker, "lm_component": object()})
    with pytest.raises(TypeError):
        LLM({"lm_invoker": invoker, "bogus": 1})
    assert "vorn_inference" in inf.VORN_INFERENCE_SUPPORTED_LLM_PROVIDERS
    assert len(inf.VORN_INFERENCE_SUPPORTED_LLM_PROVIDERS) == 19


# --- message conversion -------------------------------------------------------------------------


def test_engine_messages_become_inference_messages():
    content_list = ["part", {"image": 1}]
    converted = inf._to_vorn_messages([
        "skipped",
        {"content": "no role"},
        {"role": "", "content": None},
        {"role": "SYSTEM", "content": 7},
        {"role": "tool", "content": {"k": "é"}},
        {"role": " system", "content": (1, 2)},
        {"role": "assistant", "content": content_list, "metadata": {"m": 1}},
        {"role": "user", "content": True, "metadata": "dropped"},
    ])
    roles = [m.role for m in converted]
    assert roles == [MessageRole.USER, MessageRole.USER, MessageRole.SYSTEM, MessageRole.USER,
                     MessageRole.USER, MessageRole.ASSISTANT, MessageRole.USER]
    assert [m.contents for m in converted[:6]] == [["no role"], [""], ["7"], ['{"k": "\\u00e9"}'], ["[1, 2]"], content_list]
    assert converted[5].metadata == {"m": 1} and converted[6].metadata == {} and converted[6].contents == ["True"]
    assert inf._stringify_message_content(content_list) is content_list


# --- invoker path -------------------------------------------------------------------------------


def test_invoker_path_passes_messages_and_invoke_kwargs_but_not_the_engine_extras():
    invoker = ScriptedLMInvoker(["answer"])
    llm = LLM(Config(lm_invoker=invoker, invoke_kwargs={"hyperparameters": {"temperature": 0}}))
    out = llm.generate_response([{"role": "system", "content": "S"}, {"role": "user", "content": "U"}],
                                response_format={"type": "text"}, tools=[{"t": 1}], tool_choice="none", extra=1)
    assert out == "answer"
    (call,) = invoker.calls
    # The section's settings go with every call; the caller's own hyperparameters win a clash.
    assert call.kwargs == {"hyperparameters": {"temperature": 0, "max_tokens": 2000}}
    assert [(m.role, m.text) for m in call.messages] == [("system", "S"), ("user", "U")]


class PositionalInvoker:
    def __init__(self):
        self.calls = []

    def invoke(self, payload, **kwargs):
        self.calls.append((payload, kwargs))
        return LMOutput(text="positional")


def test_an_older_positional_invoker_is_retried_once_positionally():
    invoker = PositionalInvoker()
    llm = LLM({"lm_invoker": invoker, "invoke_kwargs": {"k": 1}})
    assert llm.generate_response([{"role": "user", "content": "hi"}]) == "positional"
    ((payload, kwargs),) = invoker.calls
    assert isinstance(payload[0], Message)
    assert kwargs == {"k": 1, "hyperparameters": {"temperature": 0.1, "max_tokens": 2000}}


@pytest.mark.parametrize(
    "errors, expected_calls",
    [
        ([TypeError("bad value")], 1),  # not a legacy message: raised at once
        # The invoker takes keywords, so its own TypeError is never a reason to call the model again.
        ([TypeError("f() got an unexpected keyword argument 'x'")], 1),
    ],
)
def test_other_type_errors_propagate(errors, expected_calls):
    calls = []

    class Failing:
        def invoke(self, *args, **kwargs):
            calls.append(args)
            raise errors[len(calls) - 1]

    with pytest.raises(TypeError) as info:
        LLM({"lm_invoker": Failing()}).generate_response([{"role": "user", "content": "x"}])
    assert info.value is errors[-1] and len(calls) == expected_calls


class Signatures:
    """Invokers whose signatures say how they take the payload; each records how it was called."""

    def __init__(self):
        self.calls = []

    def keyword(self, input=None, **kwargs):  # noqa: A002
        self.calls.append("keyword")
        return "ok"

    def keyword_only(self, *, input):  # noqa: A002
        self.calls.append("keyword")
        return "ok"

    def open_keywords(self, **kwargs):
        self.calls.append("keyword" if "input" in kwargs else "missing")
        return "ok"

    def positional(self, payload, **kwargs):
        self.calls.append("positional")
        return "ok"

    def positional_only(self, payload, /):
        self.calls.append("positional")
        return "ok"

    def star_args(self, *args):
        self.calls.append("positional" if args else "missing")
        return "ok"


@pytest.mark.parametrize(
    "method, style",
    [("keyword", "keyword"), ("keyword_only", "keyword"), ("open_keywords", "keyword"),
     ("positional", "positional"), ("positional_only", "positional"), ("star_args", "positional")],
)
def test_the_invokers_signature_decides_how_the_payload_is_passed(method, style):
    recorder = Signatures()

    class Invoker:
        invoke = getattr(recorder, method)

    assert LLM({"lm_invoker": Invoker()}).generate_response([{"role": "user", "content": "x"}]) == "ok"
    assert recorder.calls == [style]


def test_a_failing_model_call_is_made_once_whatever_its_error_says():
    calls = []

    class Positional:
        def invoke(self, payload):
            calls.append(payload)
            raise TypeError("invoke() got an unexpected keyword argument 'input'")

    with pytest.raises(TypeError, match="unexpected keyword argument 'input'"):
        LLM({"lm_invoker": Positional()}).generate_response([{"role": "user", "content": "x"}])
    assert len(calls) == 1


def test_an_invoker_without_a_readable_signature_keeps_the_positional_fallback():
    calls = []

    def invoke(payload):
        calls.append(payload)
        return "ok"

    invoke.__signature__ = "unreadable"  # inspect.signature refuses it with a TypeError

    class Opaque:
        pass

    opaque = Opaque()
    opaque.invoke = invoke
    assert LLM({"lm_invoker": opaque}).generate_response([{"role": "user", "content": "x"}]) == "ok"
    assert len(calls) == 1


def test_an_asynchronous_invoker_runs_on_the_background_loop():
    seen = []

    class Async:
        async def invoke(self, input=None, **kwargs):  # noqa: A002
            seen.append(threading.current_thread().name)
            return LMOutput(text="async")

    assert LLM({"lm_invoker": Async()}).generate_response([{"role": "user", "content": "x"}]) == "async"
    assert seen == ["vorn-memory-mem0-runtime-loop"]


def test_an_invoker_without_invoke_fails_at_the_first_request():
    llm = LLM({"lm_invoker": object()})
    with pytest.raises(ValueError, match="^lm_invoker must expose a callable 'invoke' method$"):
        llm.generate_response([])


def test_the_openai_invoker_against_the_local_stub_server_across_calls():
    replies = ['```json\n{"items": ["a fact"]}\n```', "no JSON here"]
    with OpenAIStubServer(chat_script=replies) as server:
        invoker = OpenAILMInvoker(model_name="gpt-test", base_url=server.base_url, api_key="k")
        llm = LLM({"lm_invoker": invoker})
        prompt = [{"role": "user", "content": "Return the 'facts' key"}]
        first = llm.generate_response(prompt, response_format=JSON_OBJECT)
        second = llm.generate_response(prompt, response_format=JSON_OBJECT)  # the client stays usable
    assert json.loads(first) == {"facts": ["a fact"]} and second == "no JSON here"


# --- component path -----------------------------------------------------------------------------


def test_component_path_runs_the_memory_component_inside_the_schema_scope():
    invoker = ScriptedLMInvoker([lambda call: {"facts": [call.response_schema["title"]], "memory": []}])
    component = MemoryLMComponent(lm_invoker=invoker)
    llm = LLM({"lm_component": component, "invoke_kwargs": {"unused": 1}})
    assert llm.config.model == "vorn_inference"
    out = llm.generate_response([{"role": "user", "content": "hi"}], response_format=JSON_OBJECT)
    assert json.loads(out) == {"facts": ["Mem0MemoryResponse"], "memory": []}
    assert invoker.response_schema is None
    assert invoker.calls[0].kwargs == {"response_format": JSON_OBJECT}


def test_component_path_passes_unconverted_messages_and_extras_and_restores_on_failure():
    seen = {}

    class Component(MemoryLMComponent):
        async def run_memory(self, request):
            seen["request"] = request
            seen["schema"] = self.lm_invoker.response_schema
            if request.runtime_kwargs.get("fail"):
                raise RuntimeError("component failed")
            return MemoryLLMResponse(output="plain text")

    invoker = ScriptedLMInvoker()
    llm = LLM({"lm_component": Component(lm_invoker=invoker)})
    messages = [{"role": "user", "content": "hi", "metadata": {"x": 1}}]
    assert llm.generate_response(messages, tools=[{"t": 1}], tool_choice="none", temperature=0) == "plain text"
    request = seen["request"]
    assert request.messages == messages and request.tools == [{"t": 1}] and request.tool_choice == "none"
    assert request.runtime_kwargs == {"temperature": 0} and seen["schema"]["title"] == "Mem0MemoryResponse"
    with pytest.raises(RuntimeError, match="component failed"):
        llm.generate_response(messages, fail=True)
    assert invoker.response_schema is None


# --- output normalisation -----------------------------------------------------------------------

FACTS_PROMPT = [{"role": "system", "content": 'Return JSON with the "facts" key'}]
MEMORY_PROMPT = [{"role": "system", "content": 'Each entry has an "event"'}]


class Record(BaseModel):
    a: int = 1


@pytest.mark.parametrize(
    "output, messages, response_format, contract, expected",
    [
        ("  plain prose\n", None, None, None, "  plain prose\n"),
        ("   ", None, None, None, "   "),
        ("42", None, None, None, "42"),
        ('"text"', None, None, None, '"text"'),
        ("42", FACTS_PROMPT, JSON_OBJECT, None, '{"facts": ["42"]}'),
        ("42", MEMORY_PROMPT, JSON_OBJECT, None, '{"memory": [42]}'),
        ("null", None, None, None, "null"),
        ("```\nnull\n```", None, None, None, "```\nnull\n```"),
        ("```JSON\n{\"a\": 1}\n```", None, JSON_OBJECT, None, '{"a": 1}'),
        ("```\nJson\n[1, 2]\n```", None, JSON_OBJECT, None, "[1, 2]"),
        ("```\n{\"a\": 1}```", None, JSON_OBJECT, None, '{"a": 1}'),  # two lines: found by the scan
        ("Sure: {\"a\": 1} and {\"b\": 2}", None, JSON_OBJECT, None, '{"a": 1}'),
        ("{bad [1, 2] still bad}", None, JSON_OBJECT, None, "[1, 2]"),
        ('{"t": "é 😀"}', None, JSON_OBJECT, None, '{"t": "\\u00e9 \\ud83d\\ude00"}'),
        ('x {"t": "\\ud800"} y', None, JSON_OBJECT, None, '{"t": "\\ud800"}'),  # a lone surrogate
        # Without a request for JSON, an answer stays as the model wrote it.
        ('Sure! Here is {"a": 1} -- restart', None, None, None, 'Sure! Here is {"a": 1} -- restart'),
        ("```json\n[1, 2]\n```", None, None, None, "```json\n[1, 2]\n```"),
        (' {"a": 1} ', None, None, None, ' {"a": 1} '),
        ("héllo", None, None, None, "héllo"),
        ('{"items": ["x"], "other": 1}', None, {"type": "json_object", "mem0_contract": " Facts "}, None,
         '{"facts": ["x"]}'),
        ('{"items": ["x"]}', None, {"type": "json_schema", "mem0_contract": "facts"}, "facts", '{"items": ["x"]}'),
        ('{"items": ["x"]}', None, {"type": "json_object", "schema": {"properties": {"memory": {}, "facts": {}}}},
         None, '{"facts": ["x"]}'),
        ('{"items": ["x"]}', None, {"type": "json_object", "json_schema": {"schema": {"properties": {"memory": {}}}}},
         None, '{"memory": ["x"]}'),
        ('{"memories": [1]}', None, JSON_OBJECT, "memory", '{"memory": [1]}'),
        ('{"memories": [1]}', None, JSON_OBJECT, "facts", '{"memories": [1]}'),
        ('{"facts": "odd", "x": 1}', None, JSON_OBJECT, "facts", '{"facts": "odd", "x": 1}'),
        ('""', None, JSON_OBJECT, "facts", '{"facts": []}'),
        ("[1, NaN]", None, JSON_OBJECT, "memory", '{"memory": [1, NaN]}'),
        ("x", [{"role": "user", "content": "'FACTS' and 'memory'"}], JSON_OBJECT, None, "x"),
        (None, None, None, None, "None"),
    ],
)
def test_text_output_normalisation(output, messages, response_format, contract, expected):
    assert inf._extract_text_from_lm_output(output, messages=messages, response_format=response_format,
                                            configured_contract=contract) == expected


@pytest.mark.parametrize(
    "output, expected",
    [
        (LMOutput(text="ignored", structured_output={}), "{}"),
        (LMOutput(text="", structured_output=None), ""),
        ({"a": [1]}, '{"a": [1]}'),
        (MemoryLLMResponse(output=LMOutput(text='{"b": 2}')), '{"b": 2}'),
        (LMOutput(structured_output=Record()), '{"a": 1}'),
        (Record(), "a=1"),  # a bare record is read through its text form
    ],
)
def test_output_records_and_structured_outputs(output, expected):
    assert inf._extract_text_from_lm_output(output) == expected


def test_texts_fallback_and_the_marker_decision():
    class Texts:
        structured_output = None
        texts = ["one", 2, "two"]

    class EmptyText(Texts):
        text = ""

    assert inf._extract_text_from_lm_output(Texts()) == "one\ntwo"
    assert inf._extract_text_from_lm_output(EmptyText()) == ""
    both = [{"role": "user", "content": '"memory" and "facts"'}, "skipped", {"role": "user"}]
    assert inf._detect_mem0_json_contract(both, JSON_OBJECT) == "facts"
    assert inf._detect_mem0_json_contract(both, {"type": "text"}, "memory") is None
    assert inf._detect_mem0_json_contract([], JSON_OBJECT, " MEMORY ") == "memory"


def test_unserialisable_structures_fail_or_fall_back_to_text():
    obj = object()
    with pytest.raises(TypeError):
        inf._extract_text_from_lm_output(LMOutput(structured_output=Record()), messages=MEMORY_PROMPT,
                                         response_format=JSON_OBJECT)
    facts = inf._extract_text_from_lm_output(LMOutput(structured_output=Record()), messages=FACTS_PROMPT,
                                             response_format=JSON_OBJECT)
    assert json.loads(facts)["facts"][0] == str(Record())
    assert inf._normalize_structured_output([obj]) == json.dumps([str(obj)])
    with pytest.raises(TypeError):
        inf._normalize_structured_output({"k": obj})


def test_deeply_nested_json_fails_with_an_error_instead_of_crashing():
    with pytest.raises(RecursionError):
        inf._extract_text_from_lm_output("[" * 200000 + "]" * 200000, response_format=JSON_OBJECT)
