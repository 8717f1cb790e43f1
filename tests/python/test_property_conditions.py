"""Condition trees drawn at random from the operators' rules, inside and outside them (a few keys,
operands of every kind, nesting, every logical spelling and some misspelt ones, empty branches)
over a small stored set: a tree outside a rule is refused naming the path of its first fault and
removes nothing; a delete by any other tree removes exactly the memories a plain evaluator
selects, and a listing and a search return only selected memories. On the real
Elasticsearch node through the in-process engine, and on the self-hosted client."""

from __future__ import annotations

import itertools
import math
from datetime import datetime

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from property_support import Clients, property_settings
from sdk_engine import turns
from vorn_memory.errors import MemoryInputError

# The stored set: each memory's own metadata (a key left out is absent).
STORED = [
    {"topic": "games", "level": 1},
    {"topic": "tea", "level": 2},
    {"topic": "chess", "level": 3},
    {"topic": "games"},
    {"level": 2},
]
WORDS = ("games", "tea", "chess", "jazz")
SUBSTRINGS = ("am", "ea", "ch", "s", "GA", "Es")
LEVELS = (0, 1, 2, 3)
LOGICAL = {"AND": "AND", "OR": "OR", "$or": "OR", "NOT": "NOT", "$not": "NOT"}
MISSPELT = ("$and", "or", "Not", "$OR")
RANGES = ("gt", "gte", "lt", "lte")
ABSENT = object()

# ---- the trees ------------------------------------------------------------------------------------

# Operands outside their operator's rule: each must be refused, naming its path.
bad_operands = st.sampled_from([
    ("eq", None), ("eq", {}), ("ne", []), ("eq", ["games"]), ("ne", float("nan")),
    ("in", "games"), ("in", []), ("nin", ["games", 1]), ("in", ["games", None]),
    ("gt", {"x": 1}), ("lte", "soon"), ("gte", True), ("lt", None),
    ("contains", 3), ("icontains", []), ("contains", ["am", 1]),
    ("regex", "^g"),
]).map(lambda pair: {pair[0]: pair[1]})
bad_values = st.sampled_from([None, [], ["games", 1], {}])

topic_ops = st.one_of(
    st.sampled_from(WORDS),
    st.lists(st.sampled_from(WORDS), min_size=1, max_size=2),
    st.dictionaries(st.sampled_from(("eq", "ne")), st.sampled_from(WORDS), min_size=1),
    st.dictionaries(st.sampled_from(("in", "nin")),
                    st.lists(st.sampled_from(WORDS), min_size=1, max_size=2), min_size=1),
    st.builds(lambda op, s: {op: s}, st.sampled_from(("contains", "icontains")),
              st.one_of(st.sampled_from(SUBSTRINGS),
                        st.lists(st.sampled_from(SUBSTRINGS), min_size=1, max_size=2))),
    bad_operands,
    bad_values,
)
level_ops = st.one_of(
    st.sampled_from(LEVELS),
    st.dictionaries(st.sampled_from(("eq", "ne", *RANGES)), st.sampled_from(LEVELS), min_size=1,
                    max_size=2),
    st.dictionaries(st.sampled_from(("in", "nin")),
                    st.lists(st.sampled_from(LEVELS), min_size=1, max_size=2), min_size=1),
    bad_operands,
)
fields = st.one_of(st.tuples(st.just("topic"), topic_ops), st.tuples(st.just("level"), level_ops))


def nodes(children):
    """A mapping of a few entries: field conditions, logical lists of subtrees (empty ones too, and
    misspelt keys) and nested "metadata" mappings."""
    entry = st.one_of(
        fields,
        st.tuples(st.sampled_from(tuple(LOGICAL)), st.lists(children, max_size=3)),
        st.tuples(st.sampled_from(MISSPELT), st.lists(children, min_size=1, max_size=2)),
        st.tuples(st.just("metadata"), children),
    )
    return st.lists(entry, max_size=3).map(dict)


trees = st.recursive(st.lists(fields, max_size=2).map(dict), nodes, max_leaves=6)


# ---- the rules and the plain evaluator ------------------------------------------------------------

def single(v) -> bool:
    if isinstance(v, (str, bool)):
        return True
    return isinstance(v, (int, float)) and math.isfinite(v)


def kind(v):
    return bool if isinstance(v, bool) else str if isinstance(v, str) else float


def listed(v) -> bool:
    return (isinstance(v, (list, tuple)) and len(v) > 0 and all(single(x) for x in v)
            and len({kind(x) for x in v}) == 1)


def operand_keeps(op, x) -> bool:
    if op in ("eq", "ne"):
        return single(x)
    if op in ("in", "nin"):
        return listed(x)
    if op in RANGES:
        if isinstance(x, str):
            try:
                datetime.fromisoformat(x)
                return True
            except ValueError:
                return False
        return single(x) and kind(x) is float
    if op in ("contains", "icontains"):
        return isinstance(x, str) or (isinstance(x, list) and len(x) > 0
                                      and all(isinstance(v, str) for v in x))
    return False  # an operator the stores do not know


def first_fault(tree, path="metadata"):
    """The path of the first part of the tree outside its rule, in the tree's order, or None."""
    for key, value in tree.items():
        where = f"{path}.{key}"
        if key in LOGICAL:
            if not isinstance(value, list) or not value:
                return where
            for i, branch in enumerate(value):
                at = f"{where}[{i}]"
                if not isinstance(branch, dict) or not branch:
                    return at
                if (fault := first_fault(branch, at)) is not None:
                    return fault
        elif key.casefold() in ("and", "or", "not", "$and", "$or", "$not"):
            return where
        elif key == "metadata" and isinstance(value, dict):
            if not value:
                return where
            if (fault := first_fault(value, where)) is not None:
                return fault
        elif not isinstance(value, dict):
            if not (single(value) or listed(value)):
                return where
        elif not value:
            return where
        else:
            for op, x in value.items():
                if not operand_keeps(op, x):
                    return f"{where}.{op}"
    return None


def field_holds(value, condition) -> bool:
    if isinstance(condition, list):
        return value in condition
    if not isinstance(condition, dict):
        return value == condition
    for op, x in condition.items():
        present = value is not ABSENT
        pattern = [x] if isinstance(x, str) else x
        held = {
            "eq": lambda: value == x,
            "ne": lambda: value != x,
            "gt": lambda: present and value > x,
            "gte": lambda: present and value >= x,
            "lt": lambda: present and value < x,
            "lte": lambda: present and value <= x,
            "in": lambda: value in x,
            "nin": lambda: value not in x,
            "contains": lambda: isinstance(value, str) and all(p in value for p in pattern),
            "icontains": lambda: isinstance(value, str) and all(
                p.lower() in value.lower() for p in pattern),
        }[op]()
        if not held:
            return False
    return True


def selects(tree, metadata) -> bool:
    for key, value in tree.items():
        logic = LOGICAL.get(key)
        if logic == "AND":
            held = all(selects(b, metadata) for b in value)
        elif logic == "OR":
            held = any(selects(b, metadata) for b in value)
        elif logic == "NOT":
            held = not any(selects(b, metadata) for b in value)
        elif key == "metadata":
            held = selects(value, metadata)
        else:
            held = field_holds(metadata.get(key, ABSENT), value)
        if not held:
            return False
    return True


def test_the_evaluator_reads_the_trees_as_written():
    games, tea, chess, bare_games, bare_level = range(5)

    def chosen(tree):
        return {i for i, m in enumerate(STORED) if selects(tree, m)}

    assert chosen({"NOT": [{"topic": "games"}]}) == {tea, chess, bare_level}
    assert chosen({"OR": [{"level": {"gte": 3}}, {"topic": {"icontains": "GA"}}]}) == {
        games, chess, bare_games}
    assert chosen({"AND": [{"topic": {"ne": "tea"}}, {"metadata": {"level": {"in": [2, 3]}}}]}) == {
        chess, bare_level}
    assert chosen({"$or": [{"topic": ["tea", "chess"]}], "$not": [{"level": 3}]}) == {tea}
    assert chosen({"topic": {"contains": ["a", "m"]}}) == {games, bare_games}
    assert chosen({}) == set(range(5))
    assert first_fault({"NOT": []}) == "metadata.NOT"
    assert first_fault({"AND": [{"level": 1}, {}]}) == "metadata.AND[1]"
    assert first_fault({"OR": [{"topic": {"in": "games"}}]}) == "metadata.OR[0].topic.in"
    assert first_fault({"metadata": {"level": {"gt": 1, "lte": "soon"}}}) == (
        "metadata.metadata.level.lte")
    assert first_fault({"$and": [{"level": 1}]}) == "metadata.$and"
    assert first_fault({"level": {"gte": "2024-05-01"}, "topic": ["tea"]}) is None


# ---- the property ---------------------------------------------------------------------------------

@pytest.fixture
def clients(es_url, tmp_path):
    c = Clients(es_url, tmp_path)
    yield c
    c.close()


_users = itertools.count()


async def stored_set(clients, name, user):
    """The stored set in a scope of its own; memory id -> the metadata it was given."""
    target = clients.target(name)
    for i, metadata in enumerate(STORED):
        await target.add(user_id=user, agent_id="a1", infer=False, metadata=metadata,
                         messages=turns(("user", f"memory {i} of {user}")))
    listed = await target.list_memories(user_id=user, agent_id="a1", page_size=50)
    assert len(listed) == len(STORED)
    return {c.id: {k: c.metadata[k] for k in ("topic", "level") if k in c.metadata}
            for c in listed}


async def one_tree(clients, name, tree):
    target = clients.target(name)
    user = f"{name}-{next(_users)}"
    stored = await stored_set(clients, name, user)
    scope = {"user_id": user, "agent_id": "a1"}
    fault = first_fault(tree)
    if fault is not None:
        for call in (lambda: target.list_memories(**scope, metadata=tree),
                     lambda: target.search("memory", **scope, metadata=tree),
                     lambda: target.delete(**scope, metadata=tree)):
            with pytest.raises(MemoryInputError) as info:
                await call()
            assert info.value.debug_info["invalid_fields"] == ["metadata"]
            assert info.value.debug_info["path"] == fault
        left = await target.list_memories(**scope, page_size=50)
        assert {c.id for c in left} == set(stored), "a refused delete removed memories"
        return
    chosen = {i for i, m in stored.items() if selects(tree, m)}
    try:
        listed = await target.list_memories(**scope, metadata=tree, page_size=50)
        found = await target.search("memory", **scope, metadata=tree, top_k=10, threshold=0.0)
    except MemoryInputError as e:
        # The self-hosted client checks the server's rows itself and refuses what it cannot
        # check there; the engine's store takes every well-formed tree.
        assert name == "selfhosted" and "cannot check" in e.debug_info["constraint"], e
        listed = found = None
    if listed is not None:
        assert {c.id for c in listed} == chosen, "the listing is not the selection"
        assert {c.id for c in found} <= chosen, "the search returned unselected memories"
    try:
        await target.delete(**scope, metadata=tree)
    except MemoryInputError as e:
        assert name == "selfhosted" and "cannot check" in e.debug_info["constraint"], e
        chosen = set()
    left = {c.id for c in await target.list_memories(**scope, page_size=50)}
    assert set(stored) - left == chosen, "the delete removed other memories than selected"


@pytest.mark.parametrize("name", ["engine", "selfhosted"])
def test_a_condition_tree_deletes_exactly_what_it_selects_or_nothing(clients, name):
    @property_settings(examples=30 if name == "engine" else 40)
    @given(tree=trees)
    # Each deleted the whole scope; the control deletes two of the three memories it names.
    @example(tree={"AND": []})
    @example(tree={"AND": [{}]})
    @example(tree={"metadata": {}})
    @example(tree={"NOT": []})
    @example(tree={"NOT": [{}]})
    @example(tree={"NOT": [{"topic": "games"}]})
    # The node reads one bound per side of a range: this read as "lte 1" alone.
    @example(tree={"level": {"lt": 0, "lte": 1}})
    # Each was read as no condition or as a field: a delete removed all or nothing, a listing
    # answered [] and a search raised the node's raw error.
    @example(tree={"topic": {"in": "games"}})
    @example(tree={"topic": {"eq": {}}})
    @example(tree={"topic": {"ne": []}})
    @example(tree={"topic": []})
    @example(tree={"$and": [{"topic": "games"}]})
    @example(tree={"$or": [{"topic": "tea"}, {"level": 3}]})
    def check(tree):
        clients.run(one_tree(clients, name, tree))

    check()
