"""Condition trees drawn at random (a few keys and operators, nesting, NOT, empty branches) over a
small stored set: a delete removes exactly the memories a plain evaluator selects, or is refused
and removes nothing; a listing and a search return only selected memories. On the real
Elasticsearch node through the in-process engine, and on the self-hosted client."""

from __future__ import annotations

import itertools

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
LOGICAL = ("AND", "OR", "NOT")
ABSENT = object()

# ---- the trees ------------------------------------------------------------------------------------

topic_ops = st.one_of(
    st.sampled_from(WORDS),
    st.dictionaries(st.sampled_from(("eq", "ne")), st.sampled_from(WORDS), min_size=1),
    st.dictionaries(st.sampled_from(("in", "nin")), st.lists(st.sampled_from(WORDS), max_size=2),
                    min_size=1),
    st.builds(lambda op, s: {op: s}, st.sampled_from(("contains", "icontains")),
              st.sampled_from(SUBSTRINGS)),
    st.just({}),
)
level_ops = st.one_of(
    st.sampled_from(LEVELS),
    st.dictionaries(st.sampled_from(("eq", "ne", "gt", "gte", "lt", "lte")),
                    st.sampled_from(LEVELS), min_size=1, max_size=2),
    st.dictionaries(st.sampled_from(("in", "nin")), st.lists(st.sampled_from(LEVELS), max_size=2),
                    min_size=1),
    st.just({}),
)
fields = st.one_of(st.tuples(st.just("topic"), topic_ops), st.tuples(st.just("level"), level_ops))


def nodes(children):
    """A mapping of a few entries: field conditions, logical lists of subtrees (empty ones too) and
    nested "metadata" mappings."""
    entry = st.one_of(
        fields,
        st.tuples(st.sampled_from(LOGICAL), st.lists(children, max_size=3)),
        st.tuples(st.just("metadata"), children),
    )
    return st.lists(entry, max_size=3).map(dict)


trees = st.recursive(st.lists(fields, max_size=2).map(dict), nodes, max_leaves=6)


# ---- the plain evaluator --------------------------------------------------------------------------

def well_formed(tree, root=True) -> bool:
    """Every mapping and logical list below the root holds something."""
    if not root and not tree:
        return False
    for key, value in tree.items():
        if key in LOGICAL:
            if not value or not all(well_formed(b, False) for b in value):
                return False
        elif key == "metadata":
            if not well_formed(value, False):
                return False
        elif isinstance(value, dict) and not value:
            return False
    return True


def field_holds(value, condition) -> bool:
    if not isinstance(condition, dict):
        return value == condition
    for op, x in condition.items():
        present = value is not ABSENT
        held = {
            "eq": lambda: value == x,
            "ne": lambda: value != x,
            "gt": lambda: present and value > x,
            "gte": lambda: present and value >= x,
            "lt": lambda: present and value < x,
            "lte": lambda: present and value <= x,
            "in": lambda: value in x,
            "nin": lambda: value not in x,
            "contains": lambda: isinstance(value, str) and x in value,
            "icontains": lambda: isinstance(value, str) and x.lower() in value.lower(),
        }[op]()
        if not held:
            return False
    return True


def selects(tree, metadata) -> bool:
    for key, value in tree.items():
        if key == "AND":
            held = all(selects(b, metadata) for b in value)
        elif key == "OR":
            held = any(selects(b, metadata) for b in value)
        elif key == "NOT":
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
    assert chosen({}) == set(range(5))
    assert not well_formed({"NOT": []}) and not well_formed({"AND": [{}]})
    assert not well_formed({"metadata": {}}) and not well_formed({"OR": [{"topic": {}}]})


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
    chosen = {i for i, m in stored.items() if selects(tree, m)}
    scope = {"user_id": user, "agent_id": "a1"}
    if not well_formed(tree):
        for call in (lambda: target.list_memories(**scope, metadata=tree),
                     lambda: target.search("memory", **scope, metadata=tree),
                     lambda: target.delete(**scope, metadata=tree)):
            with pytest.raises(MemoryInputError) as info:
                await call()
            assert info.value.debug_info["invalid_fields"] == ["metadata"]
            assert info.value.debug_info["path"].startswith("metadata")
        left = await target.list_memories(**scope, page_size=50)
        assert {c.id for c in left} == set(stored), "a refused delete removed memories"
        return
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
    def check(tree):
        clients.run(one_tree(clients, name, tree))

    check()
