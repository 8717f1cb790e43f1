"""The memory language-model component and the component runner the engine adapter uses."""

import asyncio
import threading
import time

import pytest

import vorn_memory
from doubles.lm import ScriptedLMInvoker
from vorn_inference import LMComponent, LMOutput
from vorn_memory import llm
from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_component_runner as runner
from vorn_memory.llm import BaseMemoryLMComponent, MemoryLLMRequest, MemoryLLMResponse, MemoryLMComponent
from vorn_memory.llm import memory_component


# --- records and the package surface -----------------------------------------------------------


def test_package_and_root_export_the_same_four_objects():
    names = ["BaseMemoryLMComponent", "MemoryLMComponent", "MemoryLLMRequest", "MemoryLLMResponse"]
    assert llm.__all__ == names
    for name in names:
        assert getattr(vorn_memory, name) is getattr(llm, name) is getattr(memory_component, name)
    root = vorn_memory.__all__
    assert root[root.index("MemoryProviderType") + 1 : root.index("build_memory_client")] == names


def test_records_have_fresh_defaults_value_equality_and_no_extra_attributes():
    a, b = MemoryLLMRequest(messages=[]), MemoryLLMRequest([])
    assert a == b and a.tool_choice == "auto" and a.response_format is None and a.tools is None
    assert a.runtime_kwargs == {} and a.runtime_kwargs is not b.runtime_kwargs
    a.tool_choice = "none"  # mutable
    assert a != b
    with pytest.raises(AttributeError):
        a.extra = 1
    response = MemoryLLMResponse("out")
    assert response.metadata == {} and response.metadata is not MemoryLLMResponse("x").metadata


def test_the_base_is_an_abstract_lm_component():
    assert issubclass(MemoryLMComponent, LMComponent)
    with pytest.raises(TypeError):
        BaseMemoryLMComponent(lm_invoker=ScriptedLMInvoker())
    component = MemoryLMComponent(lm_invoker=ScriptedLMInvoker())
    assert component.get_main() == component.execute
    assert component.prompt_vars == {"system_instruction", "messages_text"}
    assert component.system_template == "{system_instruction}"
    assert component.user_template == "{messages_text}"


def test_build_request_copies_and_drops_what_it_cannot_use():
    component = MemoryLMComponent(lm_invoker=ScriptedLMInvoker())
    message = {"role": "user", "content": "hi"}
    runtime_kwargs = {}
    request = component.build_request(
        messages=[message, "text", None], response_format="json", tools=[{"t": 1}, 3],
        tool_choice=None, runtime_kwargs=runtime_kwargs,
    )
    message["content"] = "changed"
    assert request.messages == [{"role": "user", "content": "hi"}]
    assert request.response_format is None and request.tools == [{"t": 1}] and request.tool_choice is None
    assert request.runtime_kwargs == {} and request.runtime_kwargs is not runtime_kwargs
    assert component.build_request(messages=[], response_format={}, tools=[]).response_format == {}
    assert component.build_request(messages=[], tools=[]).tools == []
    with pytest.raises(TypeError):
        component.build_request(messages=None)


@pytest.mark.parametrize(
    "messages, expected",
    [
        (
            [{"role": "system", "content": "A"}, {"role": "user", "content": "B"},
             {"role": "SYSTEM", "content": "C"}, {"role": "Assistant", "content": "D"}],
            ("A\n\nC", "user: B\n\nassistant: D"),
        ),
        ([], ("", "")),
        ([{"content": "x"}, {"role": None, "content": "y"}, {"role": "", "content": "z"}],
         ("", "user: x\n\nuser: y\n\nuser: z")),
        ([{"role": 5, "content": "n"}, {"role": " system", "content": "s"}], ("", "5: n\n\n system: s")),
        ([{"role": "system"}, {"role": "system", "content": None}, {"role": "system", "content": ""},
          {"role": "system", "content": []}, {"role": "user"}], ("", "user: ")),
        ([{"role": "user", "content": ["t", 1], "name": "ignored"}], ("", "user: t\n1")),
    ],
)
def test_memory_messages_become_the_two_prompt_texts(messages, expected):
    assert memory_component._format_memory_messages_for_prompt(messages) == expected


class RecordingComponent(MemoryLMComponent):
    """A memory component whose inherited invocation is replaced by a recorder."""

    def __init__(self, invoke_lm):
        super().__init__(lm_invoker=ScriptedLMInvoker())
        self._invoke_lm = invoke_lm


def run(coro):
    return asyncio.run(coro)


def test_run_passes_the_emitter_and_the_prompt_texts_to_the_inherited_invocation():
    seen = {}

    async def invoke_lm(**kwargs):
        seen.update(kwargs)
        return "native"

    emitter = object()
    component = RecordingComponent(invoke_lm)
    response = run(component.run(messages=[{"role": "user", "content": "hi"}], other=1, event_emitter=emitter))
    assert isinstance(response, MemoryLLMResponse) and response.output == "native" and response.metadata == {}
    assert seen == {"event_emitter": emitter, "system_instruction": "", "messages_text": "user: hi"}

    seen.clear()
    run(component.execute(messages=[]))
    assert seen["event_emitter"] is None


def test_a_run_memory_that_answers_directly_is_not_awaited():
    class Direct(BaseMemoryLMComponent):
        def run_memory(self, request):
            return MemoryLLMResponse(output=request.runtime_kwargs)

    result = run(Direct(lm_invoker=None).execute(messages=[], flag=True))
    assert result.output == {"flag": True}


async def kw_only(*, system_instruction, messages_text, event_emitter):
    return None


async def kw_only_with_format(*, system_instruction, messages_text, event_emitter, response_format=None):
    return None


async def var_kw(**kwargs):
    return None


async def missing_emitter(*, system_instruction, messages_text):
    return None


@pytest.mark.parametrize(
    "invoke_lm, response_format, forwarded",
    [
        (var_kw, {"type": "json_object"}, True),
        (kw_only_with_format, {}, True),
        (kw_only, {"type": "json_object"}, False),
        (var_kw, None, False),
    ],
)
def test_the_response_format_is_forwarded_only_where_accepted(invoke_lm, response_format, forwarded):
    seen = []

    async def recorder(**kwargs):
        seen.append(kwargs)

    component = RecordingComponent(recorder)
    component._invoke_lm = invoke_lm
    signature = component._resolve_inherited_invoke_lm_signature()
    component._invoke_lm = recorder
    component._resolve_inherited_invoke_lm_signature = lambda: signature
    run(component.execute(messages=[], response_format=response_format))
    assert ("response_format" in seen[0]) is forwarded
    if forwarded:
        assert seen[0]["response_format"] == response_format and seen[0]["response_format"] is not response_format


def test_an_inherited_invocation_that_cannot_take_the_keywords_is_refused_before_any_call():
    component = RecordingComponent(missing_emitter)
    with pytest.raises(TypeError, match=r"keyword arguments: event_emitter, messages_text, system_instruction\.$"):
        run(component.execute(messages=[]))
    component._invoke_lm = None
    with pytest.raises(TypeError, match="require one callable inherited `_invoke_lm`"):
        run(component.execute(messages=[]))


def test_the_default_component_runs_the_inherited_invocation_end_to_end():
    invoker = ScriptedLMInvoker([{"facts": ["likes tea"]}])
    component = MemoryLMComponent(lm_invoker=invoker)
    response = run(component.run(messages=[{"role": "system", "content": "Extract"},
                                           {"role": "user", "content": "I like tea"}],
                                 response_format={"type": "json_object"}))
    assert isinstance(response.output, LMOutput) and response.output.structured_output == {"facts": ["likes tea"]}
    assert invoker.calls[0].text == "system: Extract\nuser: user: I like tea"
    assert invoker.calls[0].kwargs == {"response_format": {"type": "json_object"}}


# --- registration checks ------------------------------------------------------------------------


class RunOnly:
    def run(self, **kwargs):
        return kwargs


class RunAndMain(RunOnly):
    def get_main(self):
        return self.run


class NotCallableRun:
    run = "no"


class MemoryWithoutRun(MemoryLMComponent):
    run = None


@pytest.mark.parametrize(
    "component, message",
    [
        (None, "lm_component must be provided"),
        (object(), "lm_component must expose a callable 'run' method"),
        (NotCallableRun(), "lm_component must expose a callable 'run' method"),
        (MemoryWithoutRun(lm_invoker=None), "lm_component must expose a callable 'run' method"),
        (RunOnly(), "lm_component must be an LMComponent instance or expose a compatible component contract"),
    ],
)
def test_validate_lm_component_refuses(component, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        runner.validate_lm_component(component)


def test_validate_lm_component_accepts_components_and_compatible_objects():
    for component in (MemoryLMComponent(lm_invoker=None), LMComponent(lm_invoker=None), RunAndMain()):
        assert runner.validate_lm_component(component) is None


def test_validate_registered_lm_config():
    with pytest.raises(ValueError, match="^`lm_invoker` or `lm_component` parameter is required$"):
        runner.validate_registered_lm_config(None, None)
    with pytest.raises(ValueError, match="^Only one of `lm_invoker` or `lm_component` may be provided$"):
        runner.validate_registered_lm_config(object(), object())  # the unusable component is not examined
    with pytest.raises(ValueError, match="callable 'run'"):
        runner.validate_registered_lm_config(lm_invoker=None, lm_component=object())
    assert runner.validate_registered_lm_config(object(), None) is None


# --- invocation ---------------------------------------------------------------------------------


class Messages:
    def run(self, messages):
        return {"messages": messages}


class MessagesTemperature:
    def run(self, messages, temperature):
        return {"messages": messages, "temperature": temperature}


class PositionalOnly:
    def run(self, messages, /):
        return messages


class KeywordCatcher:
    def run(self, **kwargs):
        return kwargs


MSGS = [{"role": "user", "content": "hi"}]


@pytest.mark.parametrize(
    "component, kwargs, expected",
    [
        (MessagesTemperature(), {"runtime_kwargs": {"messages": "runtime", "temperature": 0.5}},
         {"messages": MSGS, "temperature": 0.5}),
        (Messages(), {"runtime_kwargs": {"temperature": 0.5}, "tools": [{}]}, {"messages": MSGS}),
        (KeywordCatcher(), {"response_format": {"type": "x"}, "runtime_kwargs": {"tool_choice": "r", "a": 1}},
         {"a": 1, "messages": MSGS, "response_format": {"type": "x"}}),
        (KeywordCatcher(), {"tools": [{"t": 1}], "tool_choice": "none"},
         {"messages": MSGS, "tools": [{"t": 1}], "tool_choice": "none"}),
    ],
)
def test_invoke_passes_only_what_run_declares(component, kwargs, expected):
    assert runner.invoke_lm_component(lm_component=component, messages=MSGS, **kwargs) == expected


def test_a_positional_only_run_gets_no_argument_and_its_error_reaches_the_caller():
    with pytest.raises(TypeError):
        runner.invoke_lm_component(lm_component=PositionalOnly(), messages=MSGS)


def test_invoke_refuses_positional_arguments_and_a_component_without_run():
    with pytest.raises(TypeError):
        runner.invoke_lm_component(KeywordCatcher(), MSGS)
    with pytest.raises(ValueError, match="callable 'run'"):
        runner.invoke_lm_component(lm_component=object(), messages=MSGS)


def test_invoke_resolves_awaitables_and_raises_their_errors_here():
    class Async:
        async def run(self, messages):
            if messages == "fail":
                raise LookupError("inside")
            return threading.current_thread().name

    assert runner.invoke_lm_component(lm_component=Async(), messages=MSGS) == "vorn-memory-mem0-runtime-loop"
    with pytest.raises(LookupError, match="inside"):
        runner.invoke_lm_component(lm_component=Async(), messages="fail")


def test_a_memory_component_is_run_through_its_request_not_its_run():
    seen = {}

    class Memory(MemoryLMComponent):
        def build_request(self, **kwargs):
            seen["build"] = kwargs
            return super().build_request(**kwargs)

        async def run_memory(self, request):
            seen["request"] = request
            return MemoryLLMResponse(output="ok")

        async def run(self, **kwargs):  # pragma: no cover - must not be used
            raise AssertionError("run called")

    result = runner.invoke_lm_component(
        lm_component=Memory(lm_invoker=None), messages=MSGS,
        runtime_kwargs={"messages": "x", "response_format": 1, "tools": 2, "tool_choice": 3, "keep": 4},
    )
    assert result == MemoryLLMResponse(output="ok")
    assert seen["build"] == {"messages": MSGS, "response_format": None, "tools": None, "tool_choice": "auto",
                             "runtime_kwargs": {"keep": 4}}


def test_filters_keep_the_callers_mapping_and_an_unhashable_callable_is_still_inspected():
    given = {"messages": 1, "keep": 2}
    assert runner._filter_component_runtime_kwargs(given) == {"keep": 2} and given == {"messages": 1, "keep": 2}
    assert runner._filter_component_runtime_kwargs(None) == {}

    class Unhashable:
        __hash__ = None

        def __call__(self, a, *, b, **kw):
            pass

    kwargs = {"x": 1}
    assert runner._filter_supported_kwargs(Unhashable(), kwargs) is kwargs
    assert runner._get_callable_signature(Unhashable()) is not None
    assert runner._filter_supported_kwargs(len, {"obj": 1}) == {}  # positional-only


# --- the response-schema scope ------------------------------------------------------------------


class SchemaInvoker:
    def __init__(self, schema=None):
        self.response_schema = schema
        self.history = []

    def set_response_schema(self, schema):
        self.history.append(schema)
        self.response_schema = schema


def test_the_scope_lends_each_invoker_its_own_schema_once_and_takes_it_back():
    a, b, c = SchemaInvoker(), SchemaInvoker(), SchemaInvoker()
    component = MemoryLMComponent(lm_invoker={"main": a, "more": [b, a]}, fallback_lms=[c, None])
    assert runner._get_memory_component_invokers(component) == [a, b, c]
    with runner.use_mem0_response_schema(component):
        schemas = [a.response_schema, b.response_schema, c.response_schema]
        assert all(s["title"] == "Mem0MemoryResponse" for s in schemas)
        assert len({id(s) for s in schemas}) == 3 and runner._MEM0_RESPONSE_SCHEMA not in [None]
        assert all(s is not runner._MEM0_RESPONSE_SCHEMA for s in schemas)
    assert [a.response_schema, b.response_schema, c.response_schema] == [None, None, None]
    assert [len(i.history) for i in (a, b, c)] == [2, 2, 2]


def test_the_engine_schema_has_both_lists_and_nothing_else():
    schema = runner._MEM0_RESPONSE_SCHEMA
    assert list(schema) == ["title", "type", "properties", "required", "additionalProperties"]
    assert schema["required"] == ["facts", "memory"] and schema["additionalProperties"] is False
    item = schema["properties"]["memory"]["items"]
    assert item["properties"]["event"]["enum"] == ["ADD", "UPDATE", "DELETE", "NONE"]
    assert item["properties"]["old_memory"]["type"] == ["string", "null"]


def test_the_scope_leaves_schemas_it_did_not_set_alone():
    own = {"own": True}
    keeps = SchemaInvoker(own)
    replaced = SchemaInvoker()
    silent = SchemaInvoker()
    silent.set_response_schema = lambda schema: silent.history.append(schema)  # never reports back
    component = MemoryLMComponent(lm_invoker=[keeps, replaced, silent])
    other = {"other": True}
    with runner.use_mem0_response_schema(component):
        assert keeps.response_schema is own
        replaced.response_schema = other
    assert keeps.response_schema is own and keeps.history == []
    assert replaced.response_schema is other
    assert silent.response_schema is None and len(silent.history) == 1


def test_a_failing_block_restores_the_schemas_and_releases_the_locks():
    invoker = SchemaInvoker()
    component = MemoryLMComponent(lm_invoker=invoker)
    with pytest.raises(RuntimeError, match="block"):
        with runner.use_mem0_response_schema(component):
            raise RuntimeError("block")
    assert invoker.response_schema is None
    (lock,) = runner._get_invoker_schema_locks([invoker])
    assert lock.acquire(blocking=False)
    lock.release()


def test_a_failing_setter_undoes_the_earlier_invokers_and_the_block_does_not_run():
    good = SchemaInvoker()
    bad = SchemaInvoker()

    def refuse(schema):
        raise OSError("setter")

    bad.set_response_schema = refuse
    ran = []
    with pytest.raises(OSError, match="setter"):
        with runner.use_mem0_response_schema(MemoryLMComponent(lm_invoker=[good, bad])):
            ran.append(True)
    assert ran == [] and good.response_schema is None


def test_scopes_over_a_shared_invoker_run_one_after_another_and_nest_in_one_thread():
    shared = SchemaInvoker()
    first = MemoryLMComponent(lm_invoker=shared)
    second = MemoryLMComponent(lm_invoker=[SchemaInvoker()], fallback_lms=[shared])
    order = []
    inside = threading.Event()

    def other_thread():
        inside.set()
        with runner.use_mem0_response_schema(second):
            order.append("second")

    with runner.use_mem0_response_schema(first):
        with runner.use_mem0_response_schema(first):  # nested: passes at once
            order.append("nested")
        worker = threading.Thread(target=other_thread)
        worker.start()
        assert inside.wait(30)  # the other thread is at its scope's door
        time.sleep(0.2)  # where it waits, unless it would pass (either way, this scope ends)
        order.append("first done")
    worker.join(5)
    assert order == ["nested", "first done", "second"]
    assert shared.response_schema is None


def test_a_scope_over_another_component_touches_nothing():
    invoker = SchemaInvoker()
    component = LMComponent(lm_invoker=invoker)
    with runner.use_mem0_response_schema(component):
        assert invoker.response_schema is None
    assert invoker.history == []
