import enum
import json

import pytest

from vorn_memory.enums import (
    ApiVersion,
    MemoryMetadataCategory,
    MemoryOperationType,
    MemoryParameter,
    MemoryProviderType,
    MemoryScope,
    OutputFormat,
)

ENUMS = [
    (MemoryProviderType, [("MEM0", "mem0")]),
    (ApiVersion, [("V2", "v2")]),
    (OutputFormat, [("V1_1", "v1.1")]),
    (
        MemoryOperationType,
        [("ADD", "ADD"), ("DELETE", "DELETE"), ("UPDATE", "UPDATE"), ("RETRIEVE", "RETRIEVE"),
         ("UNKNOWN", "UNKNOWN")],
    ),
    (MemoryScope, [("USER", "USER"), ("ASSISTANT", "ASSISTANT")]),
    (
        MemoryMetadataCategory,
        [("USER_PREFERENCES", "user_preferences"), ("SOURCE", "source"), ("TARGET", "target"),
         ("IS_IMPORTANT", "is_important"), ("MARK_IMPORTANT_AT", "mark_important_at")],
    ),
    (
        MemoryParameter,
        [("APP_ID", "app_id"), ("USER_ID", "user_id"), ("AGENT_ID", "agent_id"),
         ("METADATA", "metadata")],
    ),
]


@pytest.mark.parametrize("cls,members", ENUMS, ids=[c.__name__ for c, _ in ENUMS])
def test_members_are_their_value_text(cls, members):
    assert issubclass(cls, enum.StrEnum)
    assert cls.__module__ == "vorn_memory.enums"
    assert [(m.name, m.value) for m in cls] == members  # iteration in definition order
    for name, value in members:
        member = cls[name]
        assert isinstance(member, str)
        assert member == value and hash(member) == hash(value)
        assert str(member) == value and f"{member}" == value and "%s" % member == value
        assert cls(value) is member


@pytest.mark.parametrize(
    "cls,text",
    [(MemoryScope, "user"), (MemoryScope, "User"), (MemoryScope, "assistant"),
     (MemoryProviderType, "MEM0"), (OutputFormat, "V1_1"), (MemoryMetadataCategory, "SOURCE")],
)
def test_lookup_by_value_is_case_sensitive(cls, text):
    with pytest.raises(ValueError):
        cls(text)


def test_members_and_texts_are_interchangeable_keys():
    assert "USER" in {MemoryScope.USER}
    assert {MemoryScope.USER, MemoryScope.ASSISTANT} == {"USER", "ASSISTANT"}
    assert {MemoryProviderType.MEM0: "client"}["mem0"] == "client"
    payload = {MemoryMetadataCategory.IS_IMPORTANT: True}
    assert json.dumps(payload) == '{"is_important": true}'
    assert payload["is_important"] is True
    assert json.dumps({"output_format": OutputFormat.V1_1}) == '{"output_format": "v1.1"}'
