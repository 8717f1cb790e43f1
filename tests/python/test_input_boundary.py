"""Arguments are checked once, where a request enters, on every client: a mistake gets a
MemoryInputError naming the parameter and the rule before anything is written or read, and
`scopes` leaves the boundary as a set of MemoryScope members."""

import json
import math

import numpy
import pytest

import vorn_memory.memory_manager as mm_module
from doubles.selfhosted_server import SelfHostedServer
from sdk_fakes import FakeEngine, client_on, row
from vorn_inference.schema.message import Message
from vorn_memory import MemoryManager
from vorn_memory.clients.mem0 import Mem0Client
from test_facade_input_checks import RecordingClient
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import MemoryInputError

pytestmark = pytest.mark.asyncio

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT
TURNS = [Message(role="user", contents=["I like tea."]),
         Message(role="assistant", contents=["Noted."])]

# The arguments each operation needs besides the one under test.
BASE = {
    "add": {"user_id": "u1", "agent_id": "a1", "messages": TURNS},
    "search": {"query": "tea", "user_id": "u1", "agent_id": "a1"},
    "list_memories": {"user_id": "u1", "agent_id": "a1"},
    "delete": {"user_id": "u1", "agent_id": "a1"},
    "delete_by_user_query": {"query": "tea", "user_id": "u1", "agent_id": "a1"},
    "update": {"memory_id": "m1", "new_content": "x", "user_id": "u1", "agent_id": "a1"},
}
OPERATIONS = list(BASE)



class Target:
    """One entry point under test, a way to see whether anything got past it, and the threshold
    and top_k the last search (or delete by query) passed on."""

    def __init__(self, name, call, touched, limits, close=lambda: None):
        self.name, self.call, self.touched, self.close = name, call, touched, close
        self.limits = limits


def manager_target(monkeypatch):
    client = RecordingClient()
    monkeypatch.setattr(mm_module, "build_from_env", lambda *a, **k: client)
    manager = MemoryManager(api_key="k")
    guardrails = []
    monkeypatch.setattr(manager, "_build_memory_input_guardrail", guardrails.append)
    return Target("manager", lambda op, kw: getattr(manager, op)(**kw),
                  lambda: client.calls or guardrails,
                  lambda: {k: client.calls[-1][1][k] for k in ("threshold", "top_k")})


def sdk_target(monkeypatch):
    engine = FakeEngine([row("m1", user_id="u1", agent_id="a1", role="user")])
    client = client_on(engine)
    return Target("sdk", lambda op, kw: getattr(client, op)(**kw),
                  lambda: engine.calls or engine.vector_store.list_calls,
                  lambda: {k: engine.called("search")[-1][k] for k in ("threshold", "top_k")})


def selfhosted_target(monkeypatch):
    server = SelfHostedServer().start()
    client = Mem0Client(api_key=server.api_key, host=server.url)
    return Target("selfhosted", lambda op, kw: getattr(client, op)(**kw),
                  lambda: server.calls("POST") + server.calls("GET") + server.calls("PUT")
                  + server.calls("DELETE"),
                  lambda: {k: server.calls("POST", "/search")[-1].body.get(k)
                           for k in ("threshold", "top_k")},
                  server.stop)


TARGETS = [manager_target, sdk_target, selfhosted_target]


@pytest.fixture(params=TARGETS, ids=lambda f: f.__name__.removesuffix("_target"))
def target(request, monkeypatch):
    t = request.param(monkeypatch)
    yield t
    t.close()


async def refused(target, operation, kwargs, parameter):
    with pytest.raises(MemoryInputError) as info:
        await target.call(operation, {**BASE[operation], **kwargs})
    error = info.value
    assert f"'{parameter}' must be" in str(error) and error.code == "VORN-MEM-INPUT-INVALID"
    assert error.debug_info["invalid_fields"] == [parameter]
    # Refused where it entered: nothing reached the guardrail, the engine or the server.
    assert not target.touched()
    return error


# ---- scopes ------------------------------------------------------------------------------------

# A text is not walked letter by letter, a lower-case or unknown name is not filed as the
# assistant's memory, and a member's value text mixed with something else is still refused.
BAD_SCOPES = ["USER", {"user"}, {"bogus"}, ["USER", 1], {"USER": True}, USER]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("scopes", BAD_SCOPES, ids=repr)
async def test_wrong_scopes_are_refused_at_every_operation_of_every_client(target, operation,
                                                                           scopes):
    error = await refused(target, operation, {"scopes": scopes}, "scopes")
    assert "MemoryScope" in str(error)


async def test_scopes_leave_the_facade_as_a_set_of_members(monkeypatch):
    client = RecordingClient()
    monkeypatch.setattr(mm_module, "build_from_env", lambda *a, **k: client)
    manager = MemoryManager(api_key="k")
    for given, expected in [(None, None), ({USER}, {USER}), (["USER", "USER"], {USER}),
                            (("ASSISTANT", USER), {USER, ASSISTANT}), (frozenset(), set())]:
        await manager.list_memories(user_id="u1", scopes=given)
        sent = client.calls[-1][1]["scopes"]
        assert sent == expected
        assert sent is None or all(type(s) is MemoryScope for s in sent)


async def test_value_text_scopes_write_the_lanes_of_those_scopes():
    # {"USER"} has always meant the user scope; after the boundary it is the member itself.
    engine = FakeEngine()
    client = client_on(engine)
    await client.add(user_id="u1", agent_id="a1", messages=TURNS, scopes={"USER"})
    [write] = engine.called("add")
    assert (write["user_id"], write["agent_id"]) == ("u1", "a1")
    assert write["metadata"]["role"] == "user"


async def test_the_selfhosted_client_makes_no_write_for_a_text_scope():
    with SelfHostedServer() as server:
        client = Mem0Client(api_key=server.api_key, host=server.url)
        for scopes in ("USER", {"user"}):
            with pytest.raises(MemoryInputError, match="'scopes'"):
                await client.add(user_id="u1", agent_id="a1", messages=TURNS, scopes=scopes)
        assert server.calls("POST") == [] and server.memories == {}
        # The same write with the scope as a member lands once, under the user.
        await client.add(user_id="u1", agent_id="a1", messages=TURNS, scopes={USER})
        [post] = server.calls("POST", "/memories")
        assert post.body["user_id"] == "u1" and post.body["metadata"]["source"] == "u1"


# ---- thresholds, counts, pages -----------------------------------------------------------------

LIMITS = [
    ("search", {"threshold": 1.5}, "threshold", "a number from 0 to 1"),
    ("search", {"threshold": -0.1}, "threshold", "a number from 0 to 1"),
    ("search", {"threshold": math.nan}, "threshold", "a number from 0 to 1"),
    ("search", {"threshold": "0.3"}, "threshold", "a number from 0 to 1"),
    ("search", {"threshold": True}, "threshold", "a number from 0 to 1"),
    ("search", {"top_k": -1}, "top_k", "a whole number of at least 0"),
    ("search", {"top_k": 2.0}, "top_k", "a whole number of at least 0"),
    ("search", {"top_k": "10"}, "top_k", "a whole number of at least 0"),
    ("delete_by_user_query", {"threshold": 2}, "threshold", "a number from 0 to 1"),
    ("delete_by_user_query", {"top_k": -5}, "top_k", "a whole number of at least 0"),
    ("list_memories", {"page": 0}, "page", "a whole number of at least 1"),
    ("list_memories", {"page": 1.0}, "page", "a whole number of at least 1"),
    ("list_memories", {"page": None}, "page", "a whole number of at least 1"),
    ("list_memories", {"page_size": 0}, "page_size", "a whole number of at least 1"),
    ("list_memories", {"page_size": "100"}, "page_size", "a whole number of at least 1"),
    # A NumPy number counts as the number it is; its booleans stay refused like the host's.
    ("search", {"top_k": numpy.bool_(True)}, "top_k", "a whole number of at least 0"),
    ("search", {"threshold": numpy.bool_(False)}, "threshold", "a number from 0 to 1"),
    ("search", {"threshold": numpy.float32(1.5)}, "threshold", "a number from 0 to 1"),
    ("search", {"top_k": numpy.float64(5.0)}, "top_k", "a whole number of at least 0"),
    ("list_memories", {"page": numpy.int64(0)}, "page", "a whole number of at least 1"),
]


@pytest.mark.parametrize("operation, kwargs, parameter, rule", LIMITS,
                         ids=[f"{o}-{p}-{kw[p]!r}" for o, kw, p, _ in LIMITS])
async def test_out_of_range_limits_are_refused_naming_the_rule(target, operation, kwargs,
                                                               parameter, rule):
    error = await refused(target, operation, kwargs, parameter)
    assert rule in str(error)


@pytest.mark.parametrize("operation, kwargs", [
    ("search", {"threshold": 0, "top_k": 0}), ("search", {"threshold": 1, "top_k": None}),
    ("delete_by_user_query", {"threshold": 0.0, "top_k": 1}),
    ("list_memories", {"page": 3, "page_size": 1}),
    ("list_memories", {"page": numpy.int64(2), "page_size": numpy.uint8(3)}),
])
async def test_the_edges_of_each_range_pass(target, operation, kwargs):
    await target.call(operation, {**BASE[operation], **kwargs})


@pytest.mark.parametrize("operation", ["search", "delete_by_user_query"])
async def test_numpy_numbers_pass_on_as_the_hosts_own(target, operation):
    await target.call(operation, {**BASE[operation], "threshold": numpy.float32(0.25),
                                  "top_k": numpy.int64(5)})
    sent = target.limits()
    assert sent == {"threshold": 0.25, "top_k": 5}
    assert type(sent["threshold"]) is float and type(sent["top_k"]) is int


@pytest.mark.parametrize("given", [{"threshold": None}, {"top_k": None},
                                   {"threshold": None, "top_k": None}], ids=repr)
async def test_a_delete_by_query_never_widens_past_the_documented_limits(target, given):
    # The engine's own limits (0.1 and up to 100 memories) deleted unrelated memories.
    await target.call("delete_by_user_query", {**BASE["delete_by_user_query"], **given})
    assert target.limits() == {"threshold": given.get("threshold", 0.3) or 0.3,
                               "top_k": given.get("top_k", 10) or 10}


async def test_a_page_beyond_what_the_store_can_reach_is_refused_before_the_store():
    engine = FakeEngine()
    client = client_on(engine)
    with pytest.raises(MemoryInputError, match=r"page x page_size at most 2147483647"):
        await client.list_memories(user_id="u1", page=10**12, page_size=10**6)
    assert engine.vector_store.list_calls == []


# ---- identifiers ------------------------------------------------------------------------------

HALF = json.loads('"\\ud83d"')  # the first half of an emoji's UTF-16 pair

IDENTIFIERS = [
    ("add", {"user_id": "u 1"}, "user_id"),
    ("add", {"user_id": "   "}, "user_id"),
    ("add", {"agent_id": "a1\n"}, "agent_id"),
    ("search", {"user_id": "\u00a0u1"}, "user_id"),
    ("list_memories", {"agent_id": "a\t1"}, "agent_id"),
    ("delete", {"memory_ids": ["m1", "m 2"]}, "memory_ids"),
    ("delete_by_user_query", {"user_id": " u1"}, "user_id"),
    ("update", {"memory_id": "   "}, "memory_id"),
    ("update", {"agent_id": "a 1"}, "agent_id"),
    # A lone surrogate: the store kept the owner's name in a form no later call could match, so
    # the owner could never read or delete the memory.
    ("add", {"user_id": "u1" + HALF}, "user_id"),
    ("add", {"agent_id": HALF}, "agent_id"),
    ("search", {"user_id": "u1" + HALF}, "user_id"),
    ("list_memories", {"agent_id": "a1" + HALF}, "agent_id"),
    ("delete", {"user_id": HALF + "u1"}, "user_id"),
    ("delete", {"memory_ids": ["m1", "m" + HALF]}, "memory_ids"),
    ("delete_by_user_query", {"agent_id": "a" + HALF}, "agent_id"),
    ("update", {"memory_id": "m" + HALF}, "memory_id"),
]


@pytest.mark.parametrize("operation, kwargs, parameter", IDENTIFIERS,
                         ids=[f"{o}-{p}-{i}" for i, (o, _, p) in enumerate(IDENTIFIERS)])
async def test_identifiers_with_white_space_or_lone_surrogates_are_refused(target, operation,
                                                                           kwargs, parameter):
    error = await refused(target, operation, kwargs, parameter)
    assert "without white space or lone surrogates" in str(error)


# ---- metadata ---------------------------------------------------------------------------------

FILTERING = ["search", "list_memories", "delete", "delete_by_user_query"]

OPERATORS = "non-empty mapping of the operators"
ONE_VALUE = "one value: text, a number or True/False"
LISTED = "non-empty list of values of one kind"
BOUND = "a number or a date text"
PATTERN = "text, or a non-empty list of texts"
PLAIN = "one value (text, a number or True/False) or a non-empty list of values of one kind"
LOGICAL = "non-empty list of non-empty mappings of conditions"
SPELLING = "logical key spelt AND, OR, $or, NOT or $not"

# Conditions outside their operator's rule, with the rule and the path the refusal names. Before,
# the stores read most of them as no condition at all (a delete emptied the scope), read a
# misspelt logical key as a field (a delete removed nothing), answered an empty list for a
# listing or a delete, or the node's raw BadRequestError came back from a search.
CONDITIONS = [
    ({"topic": {}}, OPERATORS, "metadata.topic"),
    ({"topic": None}, PLAIN, "metadata.topic"),
    ({"topic": []}, PLAIN, "metadata.topic"),
    ({"topic": ["games", 1]}, PLAIN, "metadata.topic"),
    ({"topic": {"eq": None}}, ONE_VALUE, "metadata.topic.eq"),
    ({"topic": {"eq": {}}}, ONE_VALUE, "metadata.topic.eq"),
    ({"topic": {"eq": []}}, ONE_VALUE, "metadata.topic.eq"),
    ({"topic": {"ne": []}}, ONE_VALUE, "metadata.topic.ne"),
    ({"level": {"eq": math.nan}}, ONE_VALUE, "metadata.level.eq"),
    ({"topic": {"in": "games"}}, LISTED, "metadata.topic.in"),
    ({"topic": {"in": []}}, LISTED, "metadata.topic.in"),
    ({"topic": {"in": ["games", None]}}, LISTED, "metadata.topic.in"),
    ({"topic": {"nin": ["games", 1]}}, LISTED, "metadata.topic.nin"),
    ({"topic": {"gt": {"x": 1}}}, BOUND, "metadata.topic.gt"),
    ({"level": {"lte": "soon"}}, BOUND, "metadata.level.lte"),
    ({"level": {"gte": True}}, BOUND, "metadata.level.gte"),
    ({"topic": {"contains": 3}}, PATTERN, "metadata.topic.contains"),
    ({"topic": {"icontains": []}}, PATTERN, "metadata.topic.icontains"),
    ({"topic": {"regex": "^g"}}, OPERATORS, "metadata.topic.regex"),
    ({"topic": {"eq": "games"}, "mood": {}}, OPERATORS, "metadata.mood"),
    ({"metadata": {"topic": {}}}, OPERATORS, "metadata.metadata.topic"),
    ({"metadata": {}}, "non-empty mapping of conditions", "metadata.metadata"),
    ({"OR": [{"topic": "games"}, {"mood": {}}]}, OPERATORS, "metadata.OR[1].mood"),
    ({"AND": []}, LOGICAL, "metadata.AND"),
    ({"NOT": [{}]}, LOGICAL, "metadata.NOT[0]"),
    ({"$or": "games"}, LOGICAL, "metadata.$or"),
    ({"$and": [{"topic": "games"}]}, SPELLING, "metadata.$and"),
    ({"or": [{"topic": "games"}]}, SPELLING, "metadata.or"),
    ({"AND": [{"Not": [{"topic": "games"}]}]}, SPELLING, "metadata.AND[0].Not"),
]


@pytest.mark.parametrize("operation", FILTERING)
@pytest.mark.parametrize("metadata, rule, path", CONDITIONS, ids=[repr(c[0]) for c in CONDITIONS])
async def test_conditions_outside_their_rule_are_refused_by_path(target, operation, metadata, rule,
                                                                 path):
    error = await refused(target, operation, {"metadata": metadata}, "metadata")
    assert rule in error.debug_info["constraint"] and rule in str(error)
    assert error.debug_info["path"] == path and f"'{path}' is not" in str(error)


# Operands inside their rules pass the entry (the engine double and the server double answer).
KEPT = [
    {"topic": "games", "level": 2, "pinned": True},
    {"topic": ["games", "tea"], "level": [1, 2.5]},
    {"topic": {"eq": "games", "ne": "tea"}, "level": {"in": [1, 2], "nin": [3]}},
    {"level": {"gt": 0, "lte": 2.5}, "created": {"gte": "2024-05-01", "lt": "2024-05-02T10:00:00Z"}},
    {"topic": {"contains": "am", "icontains": ["G", "s"]}},
    {"OR": [{"topic": "games"}], "$or": [{"level": 1}], "NOT": [{"level": 3}],
     "$not": [{"topic": "tea"}], "AND": [{"metadata": {"level": {"ne": 0}}}]},
]


@pytest.mark.parametrize("operation", FILTERING)
@pytest.mark.parametrize("metadata", KEPT, ids=repr)
async def test_conditions_inside_their_rules_pass_the_entry(target, operation, metadata):
    try:
        await target.call(operation, {**BASE[operation], "metadata": metadata})
    except MemoryInputError as e:
        # The self-hosted client checks the server's rows itself and refuses the conditions it
        # cannot check there, before it asks the server anything; nothing else may refuse a
        # condition inside its rule.
        assert target.name == "selfhosted" and "cannot check" in e.debug_info["constraint"], e
        assert not target.touched(), "refused after a request reached the server"
        return
    assert target.touched()


async def test_a_delete_of_named_memories_refuses_such_conditions_too(target):
    await refused(target, "delete", {"memory_ids": ["m1"], "metadata": {"topic": {}}},
                  "metadata")


# What a memory stores must be found again with the same text, and the keys that place it with
# its owner are the library's.
UNSTORABLE = [
    ("add", {"source": "u2"}, "'source' or 'target'"),
    ("add", {"target": "a1"}, "'source' or 'target'"),
    ("add", {"topic": "chess" + HALF}, "lone surrogates"),
    ("add", {"tags": ["ok", HALF]}, "lone surrogates"),
    ("add", {"k" + HALF: "v"}, "lone surrogates"),
    ("update", {"topic": {"nested": HALF}}, "lone surrogates"),
    ("search", {"topic": HALF}, "lone surrogates"),
    ("delete", {"topic": {"in": ["a", HALF]}}, "lone surrogates"),
]


@pytest.mark.parametrize("operation, metadata, rule", UNSTORABLE,
                         ids=[f"{o}-{i}" for i, (o, _, _) in enumerate(UNSTORABLE)])
async def test_metadata_that_cannot_be_found_again_is_refused(target, operation, metadata, rule):
    error = await refused(target, operation, {"metadata": metadata}, "metadata")
    assert rule in str(error)


@pytest.mark.parametrize("operation, metadata", [
    ("search", {"topic": {"eq": "games", "ne": "tea"}, "start_time": None}),
    ("list_memories", {"topic": "games", "is_important": False}),
    ("delete", {"priority": {"gte": 0}}),
    ("add", {"topic": {}, "note": None}),   # stored values, not conditions
    ("update", {"topic": "chess", "note": None}),
])
async def test_conditions_and_values_that_hold_pass(target, operation, metadata):
    await target.call(operation, {**BASE[operation], "metadata": metadata})


# A flag the store keeps as a boolean: anything else made it refuse the whole write, and the add
# came back empty with the memory lost.
FLAGS = [("add", 1), ("add", 0), ("add", "yes"), ("update", 1.0), ("update", "true")]


@pytest.mark.parametrize("operation, value", FLAGS, ids=[f"{o}-{v!r}" for o, v in FLAGS])
async def test_an_importance_flag_that_is_not_a_boolean_is_refused(target, operation, value):
    error = await refused(target, operation, {"is_important": value}, "is_important")
    assert "True or False" in str(error)


async def test_an_absent_identifier_still_gives_the_empty_result(target):
    # None or "" is not a mistake of form: the operation has nothing to act on.
    assert await target.call("add", {**BASE["add"], "agent_id": ""}) == []
    assert await target.call("update", {**BASE["update"], "memory_id": ""}) is None


async def test_pages_past_the_stores_result_window_are_read_not_refused(es_url, tmp_path):
    from sdk_engine import engine_config
    from vorn_memory.clients.mem0.sdk import Mem0SDKClient

    client = Mem0SDKClient(config=engine_config(es_url, tmp_path))
    # Listing pages past the default window of 10 000 rows through a point in time: the page after
    # the window is an answer (here an empty scope's), not a refusal.
    assert await client.list_memories(user_id="u1", page=100, page_size=100) == []
    assert await client.list_memories(user_id="u1", page=101, page_size=100) == []
    await client._cleanup_runtime_resources()
