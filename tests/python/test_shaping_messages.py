"""Engine payload records and the chat-turn mapper."""
import enum
import logging
from types import SimpleNamespace

import pydantic
import pytest

from vorn_memory.clients.mem0.core.mem0_message_mapper import Mem0MessageMapper
from vorn_memory.clients.mem0.core.mem0_schema import Mem0AddParams, Mem0Message
from vorn_memory.errors import MemoryInputError

MAPPER_LOGGER = "vorn_memory.clients.mem0.core.mem0_message_mapper"


class Role(enum.Enum):
    USER = "user"
    ASSISTANT = "assistant"
    SYSTEM = "system"
    TOOL = "tool"


def turn(role, *contents):
    return SimpleNamespace(role=role, contents=list(contents), metadata={})


def test_records_validate_and_dump():
    assert Mem0Message(role="user", content="").model_dump() == {"role": "user", "content": ""}
    for role in ("tool", "User"):
        with pytest.raises(pydantic.ValidationError):
            Mem0Message(role=role, content="x")
    with pytest.raises(ValueError):
        Mem0Message(role="user", content=3)

    params = Mem0AddParams(messages=[{"role": "user", "content": "C"}], ignored_field=1)
    dumped = params.model_dump()
    assert dumped == {"messages": [{"role": "user", "content": "C"}], "version": "v2",
                      "output_format": "v1.1", "infer": True, "prompt": None, "async_mode": False}
    assert list(dumped) == ["messages", "version", "output_format", "infer", "prompt", "async_mode"]
    assert not hasattr(params, "ignored_field")
    assert Mem0AddParams(messages=[]).model_dump()["messages"] == []
    with pytest.raises(pydantic.ValidationError):
        params.infer = False
    assert params.infer is True
    for bad in ({"messages": ["text"]}, {"messages": [], "version": "v9"}, {"messages": [], "prompt": 5},
                {}):
        with pytest.raises(pydantic.ValidationError):
            Mem0AddParams(**bad)
    assert Mem0AddParams.model_fields["prompt"].description == "Custom instructions for the operation"
    assert Mem0Message.model_fields["role"].description == "The role of the message sender"


def test_mapper_converts_turns(caplog):
    caplog.set_level(logging.DEBUG)
    messages = [turn(Role.USER, " hi there\n", "ignored"), turn(Role.SYSTEM, " \u3000 "),
                turn(Role.ASSISTANT, "ok")]
    out = Mem0MessageMapper().mapping_messages(messages)
    assert [m.model_dump() for m in out] == [{"role": "user", "content": "hi there"},
                                             {"role": "system", "content": ""},
                                             {"role": "assistant", "content": "ok"}]
    logged = [r.getMessage() for r in caplog.records if r.name == MAPPER_LOGGER]
    assert logged == ["Converting 3 messages to Mem0 format",
                      "Converted message 0: role='user', content_length=8",
                      "Converted message 1: role='system', content_length=0",
                      "Converted message 2: role='assistant', content_length=2",
                      "Successfully converted 3 messages to Mem0 format"]
    assert Mem0MessageMapper().mapping_messages([]) == []


@pytest.mark.parametrize("messages, error_type", [
    (None, "TypeError"),
    (5, "TypeError"),
    ([turn(Role.USER)], "ValueError"),
    ([SimpleNamespace(role=Role.USER, contents=None)], "ValueError"),
    ([turn(Role.USER, 42, "text")], "TypeError"),
    ([turn("user", "bare text role")], "AttributeError"),
    ([SimpleNamespace(role=Role.USER)], "AttributeError"),
    ([turn(Role.USER, "a"), turn(Role.USER, "b"), turn(Role.TOOL, "secret words")], "ValidationError"),
])
def test_every_input_problem_is_one_safe_error(caplog, messages, error_type):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(MemoryInputError) as info:
        Mem0MessageMapper().mapping_messages(messages)
    err = info.value
    assert err.__cause__ is None and err.__context__ is None and err.__suppress_context__
    assert err.code == "VORN-MEM-INPUT-INVALID"
    assert err.debug_info == {"class_name": "MemoryInputError", "error_type": error_type,
                              "operation": "memory.add.message_mapping"}
    assert "secret" not in str(err)
    errors = [r for r in caplog.records if r.name == MAPPER_LOGGER and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [
        "memory_input_mapping_failed operation=memory.add.message_mapping "
        f"error_code=VORN-MEM-INPUT-INVALID error_type={error_type}"]


def test_unsupported_role_warns_for_its_index_then_fails(caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(MemoryInputError):
        Mem0MessageMapper().mapping_messages([turn(Role.USER, "a"), turn(Role.TOOL, "b")])
    logged = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == MAPPER_LOGGER]
    assert logged[:3] == [(logging.DEBUG, "Converting 2 messages to Mem0 format"),
                          (logging.DEBUG, "Converted message 0: role='user', content_length=1"),
                          (logging.WARNING, "Message 1 has unsupported role 'tool', using as-is")]
    assert logged[3][0] == logging.ERROR and len(logged) == 4


def test_error_raised_inside_a_handler_carries_no_context():
    try:
        raise RuntimeError("caller's own failure")
    except RuntimeError:
        with pytest.raises(MemoryInputError) as info:
            Mem0MessageMapper().mapping_messages(None)
    assert info.value.__context__ is None and info.value.__cause__ is None


def test_other_failures_propagate_unchanged():
    class Boom:
        @property
        def contents(self):
            raise LookupError("not an input problem")

    with pytest.raises(LookupError):
        Mem0MessageMapper().mapping_messages([Boom()])
    with pytest.raises(AssertionError, match="Normalized input error must be set"):
        Mem0MessageMapper()._raise_normalized_input_error(None)
