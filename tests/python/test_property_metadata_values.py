"""Metadata values drawn at random (floats with NaN and infinities, large integers, nested lists
and mappings, odd keys, bytes): an add either stores a memory whose metadata reads back equal or
is refused with MemoryInputError naming where, never answered with an empty list. On the real
Elasticsearch node through the in-process engine, and on the self-hosted client."""

from __future__ import annotations

import itertools
import math

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from property_support import Clients, property_settings
from sdk_engine import turns
from vorn_memory.errors import MemoryInputError

PLAIN_KEYS = ("k", "a", "b", "x y", "é", "$k", "_id", "1", "a.b", "Ab")
ODD_KEYS = ("", " ", ".", "a..b", ".a", "a.", "\t", "a. .b")
# Letters only: text made of digits and dashes can read as a date to the node, whose dynamic
# mapping then refuses other text under the same field.
texts = st.text(alphabet="abcXYZ é\x00\"\\/", max_size=4)
plain = st.one_of(st.none(), st.booleans(), st.integers(-1000, 1000), texts,
                  st.floats(-1e6, 1e6, allow_nan=False), st.integers(-2**63, 2**63 - 1))
unstorable = st.one_of(
    st.sampled_from((math.nan, math.inf, -math.inf, 3.5e38, -1e300, 2**63, -2**63 - 1, 2**70)),
    st.floats(), st.integers(), st.binary(max_size=2))


def metadata_of(keys, scalars):
    values = st.recursive(
        scalars,
        lambda inner: st.one_of(st.lists(st.integers(-9, 9), max_size=3),
                                st.lists(texts, max_size=3), st.lists(inner, max_size=3),
                                st.dictionaries(keys, inner, max_size=3)),
        max_leaves=6)
    return st.dictionaries(keys, values, min_size=1, max_size=3)


# Two draws in three are made of values a store can keep (lists may still mix kinds); the third
# mixes in odd keys and numbers, bytes and values out of the store's range.
metadata_drawn = st.one_of(
    *[metadata_of(st.sampled_from(PLAIN_KEYS), plain)] * 2,
    metadata_of(st.one_of(st.sampled_from(PLAIN_KEYS + ODD_KEYS),
                          st.text(alphabet="ab.", min_size=1, max_size=3)),
                st.one_of(plain, unstorable)))
_examples = itertools.count()


def same(a, b) -> bool:
    """Equal as stored values: a float NaN is never stored, so plain equality, with tuples read as
    the lists they are written as."""
    if isinstance(a, tuple):
        a = list(a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


async def one_add(clients, name, drawn):
    target = clients.target(name)
    n = next(_examples)
    # Keys of the top level get a prefix of their example: the store maps each field once, by the
    # first value it meets, and other examples' values under the same name would meet that mapping.
    # A key no field can be named by keeps its own form.
    metadata = {k if not k.strip() or k.startswith(".") else f"p{n}_{k}": v
                for k, v in drawn.items()}
    user = f"{name}-values-{n}"
    try:
        added = await target.add(user_id=user, agent_id="a1", infer=False, metadata=metadata,
                                 messages=turns(("user", f"memory of {user}")))
    except MemoryInputError as e:
        assert e.debug_info["invalid_fields"] == ["metadata"]
        assert e.debug_info.get("path", "metadata").startswith("metadata")
        assert await target.list_memories(user_id=user, agent_id="a1") == []
        return
    assert added, "an add that was not refused stored nothing"
    [memory] = await target.list_memories(user_id=user, agent_id="a1")
    for key, value in metadata.items():
        assert key in memory.metadata, key
        assert same(value, memory.metadata[key]), (key, value, memory.metadata[key])


@pytest.fixture
def clients(es_url, tmp_path):
    c = Clients(es_url, tmp_path)
    yield c
    c.close()


@pytest.mark.parametrize("name", ["engine", "selfhosted"])
def test_an_add_stores_metadata_that_reads_back_equal_or_is_refused(clients, name):
    @property_settings(examples=60)
    @given(drawn=metadata_drawn)
    # Each was accepted and came back as [] with the memory lost (NaN, an infinity, an empty key,
    # 2**70) or as an outage (bytes).
    @example(drawn={"x": math.nan})
    @example(drawn={"x": math.inf})
    @example(drawn={"": 1})
    @example(drawn={"x": 2**70})
    @example(drawn={"x": b"b"})
    def check(drawn):
        clients.run(one_add(clients, name, drawn))

    check()
