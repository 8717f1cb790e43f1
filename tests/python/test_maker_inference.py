"""vorn_inference: messages, components, the request processor, and the OpenAI invokers
against a local OpenAI-format server."""

import asyncio
import inspect
import json

import httpx
import pytest

from doubles import OpenAIStubServer, ScriptedLMInvoker, embed_text
from vorn_inference import (
    ModelRequestRefusedError,
    BaseEMInvoker,
    LMComponent,
    LMOutput,
    LMRequestProcessor,
    Message,
    MessageRole,
    UsesLM,
)
from vorn_inference.component import LMComponent as ComponentFromModule
from vorn_inference.em_invoker.openai_em_invoker import OpenAIEMInvoker
from vorn_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker
from vorn_inference.schema.message import Message as MessageFromModule


@pytest.fixture
def server():
    with OpenAIStubServer(api_key="sk-test") as running:
        yield running


def test_message_factories_roles_and_contents():
    assert Message is MessageFromModule and LMComponent is ComponentFromModule
    system = Message.system("be brief", metadata={"k": 1})
    assert (system.role, system.contents, system.metadata) == (MessageRole.SYSTEM, ["be brief"], {"k": 1})
    parts = ["look", {"type": "image_url", "image_url": {"url": "x"}}]
    user = Message.user(parts)
    assert user.role == "user" and user.contents == parts and user.metadata == {}
    assert Message.assistant("hi").role is MessageRole.ASSISTANT
    assert MessageRole("assistant") is MessageRole.ASSISTANT and MessageRole.USER == "user"
    # Stored history may carry metadata that decoded to something other than a mapping.
    assert Message(role="user", contents=["x"], metadata=["a"]).metadata == ["a"]
    assert Message(role=MessageRole.USER, contents=["x"], metadata=None).metadata == {}


class TwoVarComponent(LMComponent):
    prompt_vars = {"system_instruction", "messages_text"}
    default_system_template = "{system_instruction}"
    default_user_template = "{messages_text}"


def test_lm_component_renders_templates_and_passes_response_format():
    invoker = ScriptedLMInvoker(["answer"])
    component = TwoVarComponent(lm_invoker=invoker)
    output = asyncio.run(
        component._invoke_lm(
            event_emitter=None,
            system_instruction="Extract {facts} as JSON",
            messages_text="user: I like tea",
            response_format={"type": "json_object"},
        )
    )
    assert output.text == "answer"
    (call,) = invoker.calls
    assert [(m.role, m.text) for m in call.messages] == [
        ("system", "Extract {facts} as JSON"),
        ("user", "user: I like tea"),
    ]
    assert call.kwargs == {"response_format": {"type": "json_object"}}
    # The memory component inspects this signature: arbitrary keywords must be accepted.
    params = inspect.signature(component._invoke_lm).parameters
    assert any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values())
    assert {"event_emitter", "response_format"} <= params.keys()


def test_lm_component_falls_back_in_order_and_reports_events():
    events = []

    class Emitter:
        async def emit(self, event):
            events.append(event["status"])

    primary = ScriptedLMInvoker([RuntimeError("primary down")])
    fallback = ScriptedLMInvoker(["from fallback"])
    component = TwoVarComponent(lm_invoker={"default": primary}, fallback_lms=[fallback])
    output = asyncio.run(
        component._invoke_lm(event_emitter=Emitter(), system_instruction="s", messages_text="m")
    )
    assert output.text == "from fallback"
    assert (len(primary.calls), len(fallback.calls)) == (1, 1)
    assert events == ["started", "failed", "started", "completed"]
    failing = TwoVarComponent(lm_invoker=ScriptedLMInvoker([ValueError("only")]))
    with pytest.raises(ValueError, match="only"):
        asyncio.run(failing._invoke_lm(system_instruction="s", messages_text="m"))


def test_lm_component_requires_its_prompt_variables_and_runs_through_run():
    component = TwoVarComponent(lm_invoker=ScriptedLMInvoker(default="x"))
    with pytest.raises(ValueError, match="messages_text"):
        asyncio.run(component._invoke_lm(system_instruction="s"))
    assert asyncio.run(component.run(system_instruction="s", messages_text="m")).text == "x"
    assert callable(component.get_main()) and component.fallback_lms == []


def test_request_processor_fills_prompt_and_parses_json_answer():
    answer = 'Sure:\n```json\n{"relevant_pair_ids": ["a", "b"]}\n```'
    invoker = ScriptedLMInvoker([answer], structured=False)
    processor = LMRequestProcessor(
        invoker,
        system_template='Answer as {"relevant_pair_ids": [...]}',
        user_template="Pairs:\n{message_pairs}\nQuestion: {user_message}",
    )
    assert issubclass(type("P", (UsesLM,), {}), UsesLM)
    result = asyncio.run(processor.process({"message_pairs": "<Pair>...</Pair>", "user_message": None}))
    assert result == {"relevant_pair_ids": ["a", "b"]}
    (call,) = invoker.calls
    assert call.messages[0].text == 'Answer as {"relevant_pair_ids": [...]}'
    assert call.messages[1].text == "Pairs:\n<Pair>...</Pair>\nQuestion: "
    assert asyncio.run(LMRequestProcessor(ScriptedLMInvoker(["no json here"])).process({})) is None
    raw = LMRequestProcessor(ScriptedLMInvoker(["plain"]), output_parser=None)
    assert asyncio.run(raw.process({})) == LMOutput(text="plain")


def test_openai_lm_invoker_speaks_chat_completions(server):
    server.chat_script = ["Hello there"]
    invoker = OpenAILMInvoker(model_name="gpt-test", api_key="sk-test", base_url=server.base_url)
    output = asyncio.run(
        invoker.invoke(
            input=[Message.system("sys"), Message.user("hi"), {"role": "assistant", "content": "yo"}],
            hyperparameters={"temperature": 0.2},
        )
    )
    assert output == LMOutput(text="Hello there", structured_output=None, finish_reason="stop")
    (request,) = server.requests
    assert request.path == "/v1/chat/completions"
    assert request.headers["Authorization"] == "Bearer sk-test"
    assert request.body == {
        "temperature": 0.2,
        "model": "gpt-test",
        "messages": [
            {"role": "system", "content": "sys"},
            {"role": "user", "content": "hi"},
            {"role": "assistant", "content": "yo"},
        ],
    }
    assert invoker.model_id == "openai/gpt-test" and invoker.base_url == server.base_url


def test_openai_lm_invoker_response_schema_gives_structured_output(server):
    schema = {"title": "Mem0MemoryResponse", "type": "object", "properties": {"facts": {"type": "array"}}}
    server.chat_script = ['{"facts": ["likes tea"], "memory": []}']
    invoker = OpenAILMInvoker(model_name="gpt-test", api_key="sk-test", base_url=server.base_url)
    assert invoker.response_schema is None
    invoker.set_response_schema(schema)
    assert invoker.response_schema is schema
    output = asyncio.run(invoker.invoke("remember I like tea"))
    assert output.structured_output == {"facts": ["likes tea"], "memory": []}
    body = server.requests[-1].body
    assert body["response_format"] == {
        "type": "json_schema",
        "json_schema": {"name": "Mem0MemoryResponse", "schema": schema},
    }
    assert body["messages"] == [{"role": "user", "content": "remember I like tea"}]
    # A plain JSON-object request gives way to the schema; another explicit format does not.
    server.chat_script = ['{"facts": []}', '{"x": 1}']
    asyncio.run(invoker.invoke("x", response_format={"type": "json_object"}))
    assert server.requests[-1].body["response_format"]["type"] == "json_schema"
    other = {"type": "json_schema", "json_schema": {"name": "Other", "schema": {"type": "object"}}}
    assert asyncio.run(invoker.invoke("x", response_format=other)).structured_output == {"x": 1}
    assert server.requests[-1].body["response_format"] == other
    invoker.set_response_schema(None)
    server.chat_script = ['{"y": 2}']
    assert asyncio.run(invoker.invoke("x", response_format={"type": "json_object"})).structured_output == {"y": 2}
    server.chat_script = ["plain"]
    assert asyncio.run(invoker.invoke("x")).structured_output is None
    assert "response_format" not in server.requests[-1].body


def test_openai_lm_invoker_retries_transient_errors_but_not_client_errors(server):
    invoker = OpenAILMInvoker(model_name="m", api_key="sk-test", base_url=server.base_url)
    server.fail_next(503)
    server.chat_script = ["after retry"]
    assert asyncio.run(invoker.invoke("x")).text == "after retry"
    assert len(server.requests) == 2
    server.fail_next(400)
    with pytest.raises(ModelRequestRefusedError) as caught:
        asyncio.run(invoker.invoke("x"))
    assert caught.value.status == 400 and len(server.requests) == 3
    wrong_key = OpenAILMInvoker(model_name="m", api_key="sk-wrong", base_url=server.base_url)
    with pytest.raises(ModelRequestRefusedError) as caught:
        asyncio.run(wrong_key.invoke("x"))
    assert caught.value.status == 401


def test_openai_em_invoker_embeds_text_and_lists(server):
    invoker = OpenAIEMInvoker(
        model_name="embed-test", api_key="sk-test", base_url=server.base_url, default_hyperparameters={"dimensions": 16}
    )
    assert isinstance(invoker, BaseEMInvoker)
    vector = asyncio.run(invoker.invoke("I like green tea"))
    assert vector == pytest.approx(embed_text("I like green tea", 16))
    vectors = asyncio.run(invoker.invoke(["a b", "c"], {"dimensions": 8}))
    assert vectors == [pytest.approx(embed_text("a b", 8)), pytest.approx(embed_text("c", 8))]
    assert asyncio.run(invoker.invoke([])) == []
    bodies = [r.body for r in server.requests]
    assert bodies[0] == {"dimensions": 16, "model": "embed-test", "input": ["I like green tea"], "encoding_format": "float"}
    assert bodies[1]["dimensions"] == 8 and len(bodies) == 2
    with pytest.raises(TypeError):
        asyncio.run(invoker.invoke(["ok", 3]))


def test_openai_invokers_work_across_event_loops_and_release(server):
    lm = OpenAILMInvoker(model_name="m", api_key="sk-test", base_url=server.base_url)
    server.chat_script = ["one", "two"]
    # Each asyncio.run is a new loop; the invoker must not reuse the closed loop's connections.
    assert asyncio.run(lm.invoke("a")).text == "one"
    assert asyncio.run(lm.invoke("b")).text == "two"

    async def use_then_release():
        await lm.invoke("c")
        await lm.release_resources()
        return await lm.invoke("d")

    server.chat_script = ["three", "four"]
    assert asyncio.run(use_then_release()).text == "four"


def test_scripted_double_records_calls_and_refuses_unscripted_ones():
    invoker = ScriptedLMInvoker([{"facts": []}, lambda call: f"echo {call.messages[-1].text}"])
    first = asyncio.run(invoker.invoke(input="x", hyperparameters={"t": 1}))
    assert first.structured_output == {"facts": []} and json.loads(first.text) == {"facts": []}
    assert asyncio.run(invoker.invoke("hello")).text == "echo hello"
    assert invoker.calls[0].kwargs == {"hyperparameters": {"t": 1}}
    with pytest.raises(AssertionError, match="unexpected"):
        asyncio.run(invoker.invoke("again"))
