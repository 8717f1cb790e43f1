"""Any host text at the boundary: lone surrogates and Unicode white space follow each function's
own rule instead of failing on conversion; wrong-typed input gets a host error, never a
SystemError."""

import json
import logging

import pytest

from vorn_core.schema import Chunk
from vorn_memory.clients import utils
from vorn_memory.clients.mem0.core.mem0_add_important_policy import Mem0AddImportantPolicy
from vorn_memory.clients.mem0.core.mem0_filter_builder import Mem0FilterBuilder
from vorn_memory.clients.mem0.core.mem0_filter_strategy import Mem0FilterStrategy
from vorn_memory.clients.mem0.core.mem0_response_processor import Mem0ResponseProcessor
from vorn_memory.enums import MemoryScope
from vorn_memory.utils.memory_partition import (
    is_important_memory,
    normalize_memory_metadata_text,
    resolve_memory_partition,
)

LONE = json.loads('"\\ud800"')
EM = "\u2003"  # an em space: white space to the host, not to ASCII


@pytest.mark.parametrize("call, expected", [
    (lambda: is_important_memory({"is_important": LONE}), False),
    (lambda: is_important_memory({"is_important": f"{EM}TRUE{EM}"}), True),
    (lambda: normalize_memory_metadata_text(f"{EM}{LONE}x{EM}"), f"{LONE}x"),
    (lambda: normalize_memory_metadata_text(f"{EM}\u3000"), None),
    (lambda: resolve_memory_partition({"role": LONE, "source": "u", "target": "a"}), None),
    (lambda: utils.convert_to_utc_iso(LONE), None),
    (lambda: utils.convert_to_utc_iso(f"2024-01-02 03:04:05{LONE}"), None),
    (lambda: utils.convert_to_utc_iso(f"{EM}2024-01-02T03:04:05Z{EM}"), "2024-01-02T03:04:05Z"),
])
def test_rules_over_odd_text(call, expected):
    assert call() == expected


def test_partition_of_surrogate_identifiers_keeps_them():
    part = resolve_memory_partition({"role": "user", "source": f"u{LONE}", "target": f"{EM}a"})
    assert (part.role, part.source, part.target) == ("user", f"u{LONE}", "a")


def test_filter_tree_carries_surrogate_identifiers_unchanged():
    tree = Mem0FilterStrategy().get_base_filters(f"u{LONE}", f"a{LONE}", {MemoryScope.USER})
    assert f"u{LONE}" in json.dumps(tree, ensure_ascii=False).encode("utf-8", "surrogatepass") \
        .decode("utf-8", "surrogatepass")


@pytest.mark.parametrize("bound", [LONE, f"2024-01-01{LONE}"])
def test_time_range_with_surrogates_is_a_value_error(bound):
    with pytest.raises(ValueError):
        Mem0FilterBuilder().extract_time_range({"start_time": bound})


def test_one_odd_row_keeps_the_rest_of_a_retrieve_answer():
    processor = Mem0ResponseProcessor()
    rows = [{"id": "m1", "memory": f"tea {LONE}", "metadata": {"k": LONE}},
            {"id": f"m{LONE}", "memory": "coffee"},
            {"id": "m3", "memory": "water"}]
    chunks = []
    for row in rows:
        chunks.extend(processor.process_retrieve_response(row))
    assert [c.content for c in chunks] == [f"tea {LONE}", "coffee", "water"]
    assert chunks[1].id == f"m{LONE}"


def test_one_odd_row_keeps_the_rest_of_an_add_answer():
    answer = {"results": [{"id": "m1", "memory": f"tea {LONE}", "event": "ADD"},
                          {"id": f"m{LONE}", "memory": "x", "event": LONE},
                          {"id": "m3", "memory": "water", "event": "ADD"}]}
    chunks = Mem0ResponseProcessor().process_add_response(answer)
    assert "m1" in [c.id for c in chunks] and "m3" in [c.id for c in chunks]


def test_importance_order_and_dedupe_take_surrogate_text():
    a = Chunk(id=f"a{LONE}", content="a", metadata={"is_important": True,
                                                     "mark_important_at": LONE})
    b = Chunk(id="b", content="b", metadata={"created_at": f"2024-01-01{LONE}"})
    c = Chunk(id="c", content="c", metadata={"is_important": True,
                                              "mark_important_at": "2024-05-01T12:00:00.1234567Z"})
    ordered = Mem0AddImportantPolicy.sort_chunks_by_importance([b, a, c])
    assert [x.id for x in ordered] == ["c", f"a{LONE}", "b"]
    same = Chunk(id=f"a{LONE}", content="other", score=0.9)
    deduped = utils.dedupe_chunks([a, same, Chunk(id="", content=f" {LONE}X "),
                                   Chunk(id="", content=f"{LONE}x")])
    assert len(deduped) == 2 and deduped[0] is a
