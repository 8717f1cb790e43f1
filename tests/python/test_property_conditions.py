"""Condition trees drawn at random from the operators' rules, inside and outside them (a few keys,
operands of every kind, nesting, every logical spelling and some misspelt ones, empty branches)
over a small stored set: a tree outside a rule is refused naming the path of its first fault and
removes nothing; a delete by any other tree removes exactly the memories a plain evaluator
selects, and a listing and a search return only selected memories. On the real
Elasticsearch node through the in-process engine, and on the self-hosted client."""

from __future__ import annotations

import itertools
import math
from datetime import datetime, timezone

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from property_support import Clients, property_settings
from sdk_engine import turns
from vorn_memory.errors import MemoryInputError

# The stored set: each memory's own metadata (a key left out is absent).
STORED = [
    {"topic": "games", "level": 1, "when": "2024-04-01", "done": True},
    {"topic": "tea", "level": 2},
    {"topic": "chess", "level": 3, "when": "2024-06-01", "done": False},
    {"topic": "games"},
    {"level": 2, "when": "2024-05-01T10:00:00Z"},
]
FIELDS = ("topic", "level", "when", "done")
WORDS = ("games", "tea", "chess", "jazz")
SUBSTRINGS = ("am", "ea", "ch", "s", "GA", "Es")
LEVELS = (0, 1, 2, 3)
LOGICAL = {"AND": "AND", "OR": "OR", "$or": "OR", "NOT": "NOT", "$not": "NOT"}
MISSPELT = ("$and", "or", "Not", "$OR")
RANGES = ("gt", "gte", "lt", "lte")
DATES = ("2024-05-01", "2024-04-01T10:00:00Z", "2024-06-01T00:00:00+02:00",
         "2024-05-01T12:00:00+02:00")
# Values of every kind, whichever field they meet: a number's text, dates the store reads and
# ones it does not (padded, a space before the time), a fraction, a number past a whole field's
# range, flags and their texts, and "*" (any value when it is a key's value).
ANY_KIND = (*WORDS[:2], *LEVELS[1:3], *DATES, "2", " 2024-05-01 ", "2024-05-01 10:00", 1.5, 1e300,
            True, False, "true", "*", "2024-04-01T00:00:00Z")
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
when_ops = st.one_of(
    st.sampled_from(DATES),
    st.dictionaries(st.sampled_from(("eq", "ne", *RANGES)), st.sampled_from(DATES), min_size=1,
                    max_size=2),
)
done_ops = st.one_of(
    st.sampled_from((True, False)),
    st.dictionaries(st.sampled_from(("eq", "ne")), st.sampled_from((True, False)), min_size=1),
    st.dictionaries(st.sampled_from(("in", "nin")),
                    st.lists(st.sampled_from((True, False)), min_size=1, max_size=2), min_size=1),
)
any_value = st.sampled_from(ANY_KIND)
any_ops = st.one_of(
    any_value,
    st.lists(any_value, min_size=1, max_size=2),
    st.dictionaries(st.sampled_from(("eq", "ne", *RANGES, "contains")), any_value, min_size=1,
                    max_size=2),
    st.dictionaries(st.sampled_from(("in", "nin")), st.lists(any_value, min_size=1, max_size=2),
                    min_size=1),
)
fields = st.one_of(st.tuples(st.just("topic"), topic_ops), st.tuples(st.just("level"), level_ops),
                   st.tuples(st.just("when"), when_ops), st.tuples(st.just("done"), done_ops),
                   st.tuples(st.sampled_from(FIELDS), any_ops))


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
            # The text as sent: the store reads no padding and no space before the time.
            try:
                datetime.fromisoformat(x)
            except ValueError:
                return False
            return " " not in x and x == x.strip()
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


def instant(v):
    """A date text as the instant it names (UTC when it names no offset); anything else as is."""
    if isinstance(v, str) and v[:1].isdigit():
        try:
            t = datetime.fromisoformat(v)
        except ValueError:
            return v
        return t if t.tzinfo else t.replace(tzinfo=timezone.utc)
    return v


def field_holds(value, condition) -> bool:
    if condition == "*":
        return value is not ABSENT
    if isinstance(condition, list):
        return instant(value) in [instant(c) for c in condition]
    if not isinstance(condition, dict):
        return instant(value) == instant(condition)
    present = value is not ABSENT
    for op, x in condition.items():
        pattern = [x] if isinstance(x, str) else x
        if op not in ("contains", "icontains"):
            value = instant(value)
            x = [instant(v) for v in x] if isinstance(x, list) else instant(x)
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


def kind_kept(field, op, x) -> bool:
    """Whether a condition's values are of its field's stored kind: text for "topic" (no ranges
    over its analysed words), numbers in the store's range for "level", dates for "when"."""
    values = x if isinstance(x, (list, tuple)) else [x]
    if field == "done":
        return op in ("eq", "ne", "in", "nin") and all(isinstance(v, bool) for v in values)
    if field == "topic":
        return op not in RANGES and all(isinstance(v, str) for v in values)
    if field == "level":
        return op not in ("contains", "icontains") and all(
            isinstance(v, (int, float)) and not isinstance(v, bool) and abs(v) < 2**63
            for v in values)
    return op not in ("contains", "icontains") and all(v in DATES for v in values)


def kinds_kept(tree) -> bool:
    """Whether the evaluator reads every condition of a well-formed tree as the store does."""
    for key, value in tree.items():
        if key in LOGICAL:
            if not all(kinds_kept(branch) for branch in value):
                return False
        elif key == "metadata" and isinstance(value, dict):
            if not kinds_kept(value):
                return False
        elif isinstance(value, dict):
            if not all(kind_kept(key, op, x) for op, x in value.items()):
                return False
        elif value != "*" and not kind_kept(key, "eq", value):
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
    assert chosen({"when": {"gt": "2024-06-01T00:00:00+02:00"}}) == {chess}
    # A date without a time is midnight, not the whole day; an offset names the same instant.
    assert chosen({"when": "2024-05-01"}) == set()
    assert chosen({"when": "2024-05-01T12:00:00+02:00"}) == {bare_level}
    assert chosen({"when": "*", "done": {"ne": True}}) == {chess, bare_level}
    assert chosen({"when": {"eq": "*"}}) == set()
    assert first_fault({"when": {"gt": " 2024-05-01 "}}) == "metadata.when.gt"
    assert first_fault({"when": {"lte": "2024-05-01 10:00"}}) == "metadata.when.lte"
    assert kinds_kept({"when": {"gte": "2024-05-01"}, "level": [1, 2.5]})
    assert not kinds_kept({"OR": [{"level": "2"}]})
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
    return {c.id: {k: c.metadata[k] for k in FIELDS if k in c.metadata}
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
    async def ids(call):
        try:
            return {c.id for c in await call()}
        except MemoryInputError as e:
            return e

    listed = await ids(lambda: target.list_memories(**scope, metadata=tree, page_size=50))
    found = await ids(lambda: target.search("memory", **scope, metadata=tree, top_k=10,
                                            threshold=0.0))
    by_query = await ids(lambda: target.delete_by_user_query("memory", **scope, metadata=tree,
                                                             threshold=0.0))
    deleted = await ids(lambda: target.delete(**scope, metadata=tree))
    removed = set(stored) - {c.id for c in await target.list_memories(**scope, page_size=50)}
    refusals = [a for a in (listed, found, by_query, deleted) if isinstance(a, MemoryInputError)]
    if refusals:
        assert len(refusals) == 4, f"one operation refused what another took: {refusals}"
        for e in refusals:
            assert e.debug_info["invalid_fields"] == ["metadata"], e
            # Both refuse only a value they cannot compare with its stored field (the self-hosted
            # client checks the server's rows itself, as the engine's store checks its fields).
            assert "compare with each stored field" in e.debug_info["constraint"], e
            assert not kinds_kept(tree), f"a tree of the fields' own kinds was refused: {e}"
        assert removed == set(), "a refused delete removed memories"
        return
    assert found == listed, "the search selected other memories than the listing"
    assert by_query == listed, "the delete by query selected other memories than the listing"
    assert removed == listed, "the deletes removed other memories than the listing selects"
    if kinds_kept(tree):
        chosen = {i for i, m in stored.items() if selects(tree, m)}
        assert listed == chosen, "the listing is not the selection"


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
    # The date rule trimmed what the store was then sent untrimmed; values of another kind than
    # the stored field raised the node's raw error on a search and read as "nothing matched" on a
    # listing and a delete.
    @example(tree={"when": {"gt": " 2024-05-01 "}})
    @example(tree={"level": {"eq": "five"}})
    @example(tree={"level": "tea"})
    @example(tree={"level": {"gt": "2024-05-01"}})
    @example(tree={"when": {"contains": "2024"}})
    def check(tree):
        clients.run(one_tree(clients, name, tree))

    check()


# ---- both clients on one tree ---------------------------------------------------------------------

async def outcome(clients, name, tree):
    """What one client makes of a tree the rules accept: the stored places its listing selects,
    or the refusal's field."""
    target = clients.target(name)
    user = f"{name}-{next(_users)}"
    stored = await stored_set(clients, name, user)
    place = {memory_id: STORED.index(metadata) if metadata in STORED else None
             for memory_id, metadata in stored.items()}
    # Each stored set is distinct, so a memory's metadata names its place.
    assert sorted(p for p in place.values() if p is not None) == list(range(len(STORED)))
    try:
        listed = await target.list_memories(user_id=user, agent_id="a1", metadata=tree,
                                            page_size=50)
    except MemoryInputError as e:
        return ("refused", tuple(e.debug_info["invalid_fields"]))
    return ("selected", frozenset(place[c.id] for c in listed))


def test_both_clients_give_one_answer_to_a_tree_the_rules_accept(clients):
    @property_settings(examples=40)
    @given(tree=trees.filter(lambda t: first_fault(t) is None))
    # The self-hosted client compared a number's text with a stored number as unequal (and the
    # number with a stored text) where the store reads them as one value.
    @example(tree={"level": "2"})
    @example(tree={"level": {"in": ["1", "3"]}})
    @example(tree={"level": {"ne": "2"}})
    @example(tree={"topic": {"nin": [2]}})
    @example(tree={"level": {"gte": 1.5}})
    @example(tree={"level": {"eq": "five"}})
    @example(tree={"level": 2.0})
    @example(tree={"when": {"gt": "2024-05-01"}})
    @example(tree={"NOT": [{"level": "2"}]})
    @example(tree={"$or": [{"topic": "tea"}, {"level": "3"}]})
    def check(tree):
        engine = clients.run(outcome(clients, "engine", tree))
        selfhosted = clients.run(outcome(clients, "selfhosted", tree))
        assert engine == selfhosted, f"engine {engine} and self-hosted {selfhosted} differ"

    check()
