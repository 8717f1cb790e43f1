"""The two metadata rules where a request enters, on the manager and on both clients: a condition
tree has no empty mapping or logical list at any depth, and a stored value is one the store gives
back equal. Each refusal names the path of the fault; nothing reaches an engine or a server."""

import math

import pytest

from test_input_boundary import BASE, TARGETS, refused
from vorn_memory.errors import MemoryInputError

pytestmark = pytest.mark.asyncio


@pytest.fixture(params=TARGETS, ids=lambda f: f.__name__.removesuffix("_target"))
def target(request, monkeypatch):
    t = request.param(monkeypatch)
    yield t
    t.close()


FILTERING = ["search", "list_memories", "delete", "delete_by_user_query"]

# Each deleted the whole scope on the real engine: the empty part was dropped and what was left
# read as no condition.
EMPTY_PARTS = [
    ({"AND": []}, "metadata.AND"),
    ({"AND": [{}]}, "metadata.AND[0]"),
    ({"metadata": {}}, "metadata.metadata"),
    ({"NOT": []}, "metadata.NOT"),
    ({"NOT": [{}]}, "metadata.NOT[0]"),
    ({"OR": [{"topic": "games"}, {"NOT": [{"metadata": {}}]}]},
     "metadata.OR[1].NOT[0].metadata"),
    ({"AND": ["topic"]}, "metadata.AND[0]"),
    ({"OR": {"topic": "games"}}, "metadata.OR"),
    ({"$not": []}, "metadata.$not"),
    ({"topic": {"contains": []}}, "metadata.topic.contains"),
    ({"my topic": {}}, "metadata['my topic']"),
]


@pytest.mark.parametrize("operation", FILTERING)
@pytest.mark.parametrize("metadata, path", EMPTY_PARTS, ids=repr)
async def test_an_empty_part_of_a_condition_tree_is_refused_naming_it(target, operation,
                                                                      metadata, path):
    error = await refused(target, operation, {"metadata": metadata}, "metadata")
    assert error.debug_info["path"] == path
    assert f"'{path}' is not" in error.message


# Values the store cannot give back as given: refused naming where, on add and update.
UNSTORABLE = [
    ({"x": math.nan}, "metadata.x"),
    ({"x": -math.inf}, "metadata.x"),
    ({"x": 3.5e38}, "metadata.x"),               # past a 32-bit float: the node reads Infinity
    ({"x": 2**63}, "metadata.x"),
    ({"x": -2**63 - 1}, "metadata.x"),
    ({"x": b"bytes"}, "metadata.x"),
    ({"x": {1, 2}}, "metadata.x"),
    ({"": 1}, "metadata['']"),
    ({" ": 1}, "metadata[' ']"),
    ({"a..b": 1}, "metadata['a..b']"),
    ({"x": {".": 1}}, "metadata.x['.']"),
    ({"x": {1: "one"}}, "metadata.x[1]"),
    ({"tags": ["a", 1]}, "metadata.tags[1]"),    # one field holds values of one kind
    ({"n": [1, 2.5]}, "metadata.n[1]"),
    ({"rows": [{"a": 1}, {"a": "b"}]}, "metadata.rows[1].a"),
    ({"a.b": 1, "a": 2}, "metadata.a"),          # "a" is an object by the dotted key
    ({"x": [[1], [[math.inf]]]}, "metadata.x[1][0][0]"),
]


@pytest.mark.parametrize("operation", ["add", "update"])
@pytest.mark.parametrize("metadata, path", UNSTORABLE, ids=repr)
async def test_a_value_the_store_cannot_give_back_is_refused_naming_it(target, operation,
                                                                       metadata, path):
    error = await refused(target, operation, {"metadata": metadata}, "metadata")
    assert error.debug_info["path"] == path


def nested(levels):
    value = 1
    for _ in range(levels):
        value = {"n": value}
    return value


async def test_nesting_past_the_stores_depth_is_refused(target):
    # The node's mapping depth limit leaves the caller 18 mappings below the metadata.
    error = await refused(target, "add", {"metadata": {"deep": nested(19)}}, "metadata")
    assert error.debug_info["path"] == "metadata.deep" + ".n" * 18
    # A dotted key opens a mapping per dot.
    await refused(target, "add", {"metadata": {".".join("k" * 20): 1}}, "metadata")
    await target.call("add", {**BASE["add"], "metadata": {"deep": nested(18)}})
    await target.call("add", {**BASE["add"], "metadata": {".".join("k" * 19): 1}})


@pytest.mark.parametrize("operation, metadata", [
    ("search", {}),                               # no conditions, as None
    ("delete", {"NOT": [{"topic": "games"}], "level": {"gt": 1, "lte": 3}}),
    ("list_memories", {"topic": {"in": ["games"]}}),
    ("add", {"x": 1.5, "big": 2**63 - 1, "tags": ["a", None, ["b"]], "rows": [{"a": 1}, {}],
             "x y": {"é": True}, "a.b": 1, "n": -0.0}),
    ("update", {"empty": {}, "none": None, "list": []}),
])
async def test_trees_and_values_that_hold_pass(target, operation, metadata):
    try:
        await target.call(operation, {**BASE[operation], "metadata": metadata})
    except MemoryInputError as e:
        # The self-hosted client checks the server's rows itself and refuses, before any request,
        # the conditions it cannot check there (a NOT among them).
        assert target.name == "selfhosted" and "cannot check" in e.debug_info["constraint"], e
        assert not target.touched()
