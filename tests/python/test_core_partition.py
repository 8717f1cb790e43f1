import dataclasses

import pytest

from vorn_memory.enums import MemoryMetadataCategory, MemoryScope
from vorn_memory.utils.memory_partition import (
    MemoryPartition,
    is_important_memory,
    normalize_memory_metadata_text,
    resolve_memory_partition,
)
from vorn_memory.utils.metadata import (
    _RESERVED_MEMORY_METADATA_KEYS,
    MEMORY_RETRIEVED_AT_METADATA_KEY,
    strip_reserved_memory_metadata,
)


@pytest.mark.parametrize(
    "metadata,expected",
    [
        ({"role": "user", "source": "U", "target": "A"},
         ("user", MemoryScope.USER, "U", "A", "U", "A")),
        ({"role": "assistant", "source": "A", "target": "U"},
         ("assistant", MemoryScope.ASSISTANT, "U", "A", "A", "U")),
        ({"role": " user ", "source": "\tU ", "target": " A\n"},
         ("user", MemoryScope.USER, "U", "A", "U", "A")),
        ({"role": "assistant", MemoryMetadataCategory.SOURCE: "A", "target": "U", "x": 1},
         ("assistant", MemoryScope.ASSISTANT, "U", "A", "A", "U")),
        ({"role": "User", "source": "U", "target": "A"}, None),
        ({"role": "system", "source": "U", "target": "A"}, None),
        ({"source": "U", "target": "A"}, None),
        ({"role": "user", "source": "   ", "target": "A"}, None),
        ({"role": "user", "source": "U", "target": 42}, None),
        ({"role": "user", "source": "U"}, None),
        (None, None),
        ({}, None),
    ],
)
def test_resolve_memory_partition(metadata, expected):
    partition = resolve_memory_partition(metadata)
    if expected is None:
        assert partition is None
        return
    assert isinstance(partition, MemoryPartition)
    assert (partition.role, partition.scope, partition.user_id, partition.agent_id,
            partition.source, partition.target) == expected
    assert partition.scope is expected[1]


def test_partition_is_an_immutable_value():
    a = resolve_memory_partition({"role": "user", "source": "U", "target": "A"})
    b = resolve_memory_partition({"role": "user ", "source": " U", "target": "A "})
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert [f.name for f in dataclasses.fields(MemoryPartition)] == [
        "role", "scope", "user_id", "agent_id", "source", "target"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.user_id = "other"
    assert a.user_id == "U"
    with pytest.raises((AttributeError, TypeError)):
        a.extra = 1


@pytest.mark.parametrize(
    "value,expected",
    [("  x ", "x"), ("", None), ("  ", None), (None, None), (True, None), (3, None), (["a"], None),
     (MemoryScope.USER, "USER")],
)
def test_normalize_memory_metadata_text(value, expected):
    result = normalize_memory_metadata_text(value)
    assert result == expected
    if expected is not None:
        assert type(result) is str


@pytest.mark.parametrize(
    "metadata,expected",
    [
        ({"is_important": True}, True),
        ({"is_important": False}, False),
        *[({"is_important": text}, True) for text in ("1", "true", "YES", " y ", "On", "TRUE\n")],
        *[({"is_important": text}, False) for text in ("no", "0", "", "truthy")],
        ({"is_important": 1}, False),
        ({"is_important": 1.0}, False),
        ({"is_important": ["true"]}, False),
        ({"is_important": None}, False),
        ({MemoryMetadataCategory.IS_IMPORTANT: "yes"}, True),
        ({}, False),
        (None, False),
    ],
)
def test_is_important_memory(metadata, expected):
    assert is_important_memory(metadata) is expected


def test_strip_reserved_memory_metadata():
    assert MEMORY_RETRIEVED_AT_METADATA_KEY == "retrieved_at"
    assert _RESERVED_MEMORY_METADATA_KEYS == frozenset({"retrieved_at"})
    nested = {"a": 1}
    caller = {"retrieved_at": "2025-01-01T00:00:00.000Z", "topic": nested}
    stripped = strip_reserved_memory_metadata(caller)
    assert stripped == {"topic": {"a": 1}} and stripped["topic"] is nested
    assert list(caller) == ["retrieved_at", "topic"]

    plain = {"b": [1], "a": 2}
    copy = strip_reserved_memory_metadata(plain)
    assert copy == plain and copy is not plain and list(copy) == ["b", "a"]
    assert copy["b"] is plain["b"]

    empty = {}
    assert strip_reserved_memory_metadata(empty) == {}
    assert strip_reserved_memory_metadata(empty) is not empty
    assert strip_reserved_memory_metadata(None) is None
