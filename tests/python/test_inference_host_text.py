"""Any host text through the adapters and the memory component: lone surrogates and Unicode
white space follow each function's rule instead of failing in the conversion."""

import asyncio
import json

import pytest

from doubles.lm import ScriptedLMInvoker
from vorn_inference import MessageRole
from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_component_runner as runner
from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference as inf
from vorn_memory.llm import MemoryLLMRequest, MemoryLMComponent
from vorn_memory.llm import memory_component

LONE = json.loads('"\\ud800"')
JSON_OBJECT = {"type": "json_object"}


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: memory_component._format_memory_messages_for_prompt(
            [{"role": "System", "content": "a" + LONE}, {"role": "US" + LONE, "content": ["b", LONE]}]),
         ("a" + LONE, "us" + LONE + ": b\n" + LONE)),
        (lambda: memory_component._stringify_memory_message_content(LONE), LONE),
        (lambda: inf._normalize_mem0_json_contract_key(LONE), None),
        (lambda: inf._normalize_mem0_json_contract_key("\u2003Facts\u3000"), "facts"),
        (lambda: inf._response_format_requests_json_object({"type": LONE}), False),
        (lambda: inf._detect_mem0_json_contract([{"content": LONE + ' "facts"'}], JSON_OBJECT), "facts"),
        (lambda: inf._extract_text_from_lm_output(LONE + " {x", response_format=JSON_OBJECT), LONE + " {x"),
        (lambda: inf._extract_text_from_lm_output(LONE + ' ["' + LONE + '"]', response_format=JSON_OBJECT),
         '["\\ud800"]'),
        (lambda: inf._try_parse_fenced_json_block("```\n[1]\n```" + LONE), inf._JSON_EXTRACT_SKIP),
        (lambda: inf._normalize_mem0_payload(LONE, "facts"), {"facts": [LONE]}),
        (lambda: runner._filter_supported_kwargs(lambda a=None: a, {LONE: 1, "a": 2}), {"a": 2}),
    ],
    ids=["prompt", "content", "contract-lone", "contract-unicode-space", "json-type", "markers",
         "prose", "value-after-prose", "fence", "payload", "runner-kwargs"],
)
def test_any_host_text_follows_the_rule(call, expected):
    assert call() == expected


def test_a_lone_surrogate_reaches_the_model_through_the_memory_component():
    seen = {}

    class Recording(MemoryLMComponent):
        async def _invoke_lm(self, *, event_emitter=None, system_instruction, messages_text, **kwargs):
            seen.update(system=system_instruction, text=messages_text)
            return "ok"

    component = Recording(lm_invoker=ScriptedLMInvoker())
    request = MemoryLLMRequest(messages=[{"role": "system", "content": LONE},
                                         {"role": LONE, "content": "x" + LONE}])
    response = asyncio.run(component.run_memory(request))
    assert response.output == "ok"
    assert seen == {"system": LONE, "text": LONE + ": x" + LONE}


def test_a_lone_surrogate_role_or_content_becomes_a_user_message():
    (message,) = inf._to_vorn_messages([{"role": LONE, "content": LONE}])
    assert message.role == MessageRole.USER and message.contents == [LONE]
