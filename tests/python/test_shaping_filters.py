"""Engine filter trees: base trees, the enhancer's clauses, time ranges and the builder."""
import logging
import time

import pytest

from vorn_memory.clients.mem0.core.mem0_filter_builder import Mem0FilterBuilder
from vorn_memory.clients.mem0.core.mem0_filter_enhancer import Mem0FilterEnhancer
from vorn_memory.clients.mem0.core.mem0_filter_strategy import BOTH_SCOPES_SET, Mem0FilterStrategy
from vorn_memory.enums import MemoryScope

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT


@pytest.fixture
def plus_seven(monkeypatch):
    """The process's local zone at UTC+07:00 (no daylight saving)."""
    monkeypatch.setenv("TZ", "ICT-7")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def user_tree(u, a):
    return {"AND": [{"user_id": u}, {"metadata": {"source": u}}, {"metadata": {"target": a}}]}


def assistant_tree(u, a):
    return {"AND": [{"user_id": a}, {"agent_id": u}, {"metadata": {"source": a}},
                    {"metadata": {"target": u}}]}


@pytest.mark.parametrize("user_id, agent_id, scopes, expected", [
    ("u", None, {USER}, {"AND": [{"user_id": "u"}]}),
    ("u", None, {ASSISTANT}, {"AND": [{"agent_id": "u"}]}),
    ("u", None, {USER, ASSISTANT}, {"OR": [{"agent_id": "u"}, {"user_id": "u"}]}),
    # USER memories hold the agent under "agent_id"; "user_id" would reach its own memories.
    (None, "a", {USER}, {"AND": [{"agent_id": "a"}]}),
    (None, "a", {ASSISTANT}, {"AND": [{"user_id": "a"}]}),
    (None, "a", {USER, ASSISTANT}, {"OR": [{"agent_id": "a"}, {"user_id": "a"}]}),
    ("u", "a", {USER}, user_tree("u", "a")),
    ("u", "a", {ASSISTANT}, assistant_tree("u", "a")),
    ("u", "a", BOTH_SCOPES_SET, {"OR": [user_tree("u", "a"), assistant_tree("u", "a")]}),
    # Untrimmed identifiers, blanks-only counting as missing, a repeated scope.
    ("\u3000 u \n", " \xa0", [USER, USER], {"AND": [{"user_id": "u"}]}),
])
def test_nine_base_trees(user_id, agent_id, scopes, expected):
    assert Mem0FilterStrategy().get_base_filters(user_id, agent_id, scopes) == expected


@pytest.mark.parametrize("user_id, agent_id, scopes", [
    (None, "  ", {USER}), ("", None, {"bogus"}), ("u", "a", None), ("u", "a", set()),
    ("u", "a", {USER, "OTHER"}), ("u", "a", {"OTHER"}),
])
def test_unmappable_requests_give_none(user_id, agent_id, scopes):
    assert Mem0FilterStrategy().get_base_filters(user_id, agent_id, scopes) is None


def test_strategy_trees_are_fresh_and_builders_reachable():
    strategy = Mem0FilterStrategy()
    first = strategy.get_base_filters("u", "a", {USER})
    second = strategy.get_base_filters("u", "a", {USER})
    first["AND"].append({"app_id": "x"})
    assert second == user_tree("u", "a")
    assert len(strategy._builders) == 9
    assert strategy._builders[("agent_only", USER)](None, "a") == {"AND": [{"agent_id": "a"}]}
    assert Mem0FilterStrategy._build_both_ids_user_scope("u", "") is None


def test_enhancer_worked_examples():
    enhancer = Mem0FilterEnhancer()
    marker = object()
    result = enhancer.enhance_filters(
        {"AND": [{"user_id": "U"}]},
        metadata={"K1": "V1", "start_time": "x", "end_time": "y", "K2": marker},
        app_id="P", keywords=["W1", "   ", None, "W2", 0], start_time="S", end_time="E")
    assert result == {"AND": [
        {"user_id": "U"}, {"metadata": {"K1": "V1"}}, {"metadata": {"K2": marker}}, {"app_id": "P"},
        {"keywords": {"in": ["W1", "W2", "0"]}},
        {"OR": [{"AND": [{"created_at": {"gte": "S"}}, {"created_at": {"lte": "E"}}]},
                {"AND": [{"updated_at": {"gte": "S"}}, {"updated_at": {"lte": "E"}}]}]}]}
    assert result["AND"][2]["metadata"]["K2"] is marker  # caller values travel unchanged

    base = {"OR": [{"agent_id": "A"}, {"user_id": "A"}]}
    result = enhancer.enhance_filters(base, {"K1": "V1"}, None, "  T ", "S", None)
    assert result == {"AND": [{"OR": [{"agent_id": "A"}, {"user_id": "A"}]}, {"metadata": {"K1": "V1"}},
                              {"keywords": {"icontains": "  T "}},
                              {"OR": [{"created_at": {"gte": "S"}}, {"updated_at": {"gte": "S"}}]}]}
    assert base == {"OR": [{"agent_id": "A"}, {"user_id": "A"}]}

    x, y = user_tree("u", "a"), assistant_tree("u", "a")
    assert enhancer.enhance_filters({"OR": [x, y]}, app_id="P") == {"AND": [{"OR": [x, y]}, {"app_id": "P"}]}
    unchanged = enhancer.enhance_filters({"AND": [{"user_id": "U"}]}, {"start_time": None}, "", "  ", "", "")
    assert unchanged == {"AND": [{"user_id": "U"}]}


@pytest.mark.parametrize("kwargs", [
    {"keywords": {"a", "b"}}, {"keywords": [None, " "]}, {"keywords": ""}, {"app_id": ""},
])
def test_enhancer_ignores_unusable_conditions(kwargs):
    assert Mem0FilterEnhancer().enhance_filters({"AND": [{"user_id": "U"}]}, **kwargs) == {
        "AND": [{"user_id": "U"}]}


def test_enhancer_edge_results():
    enhancer = Mem0FilterEnhancer()
    assert enhancer.enhance_filters(None, {"K": "V"}) is None
    assert enhancer.enhance_filters({}, {"K": "V"}) is None
    assert enhancer.enhance_filters({"AND": []}, {"Start_Time": None}, app_id="  ") == {
        "AND": [{"metadata": {"Start_Time": None}}, {"app_id": "  "}]}
    with pytest.raises(KeyError, match="OR"):
        enhancer.enhance_filters({"NOT": []}, app_id="P")


@pytest.mark.parametrize("metadata, expected", [
    (None, (None, None)),
    ({"start_time": None}, (None, None)),
    ({"start_time": "2025-01-01", "end_time": "2025-01-01"}, ("2024-12-31T17:00:00Z", "2025-01-01T16:59:59Z")),
    ({"start_time": "2025-01-01 12:30"}, ("2025-01-01T05:30:00Z", None)),
    ({"end_time": "2025-01-01T00:00:00Z"}, (None, "2025-01-01T00:00:00Z")),
    ({"start_time": "2025-01-01 10:00:00", "end_time": "2025-01-01 10:00:00"},
     ("2025-01-01T03:00:00Z", "2025-01-01T03:00:00Z")),
])
def test_time_range_under_fixed_zone(plus_seven, metadata, expected):
    assert Mem0FilterEnhancer().extract_time_range(metadata) == expected


@pytest.mark.parametrize("metadata, message", [
    ({"start_time": "2025-01-02", "end_time": "2025-01-01"},
     "start_time '2025-01-02' (2025-01-01T17:00:00Z) cannot be greater than end_time '2025-01-01' "
     "(2025-01-01T16:59:59Z). Time range would be invalid."),
    ({"start_time": ""},
     "Invalid start_time format: ''. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD"),
    ({"start_time": "bad", "end_time": "worse"},
     "Invalid start_time format: 'bad'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD"),
    ({"end_time": 5},
     "Invalid end_time format: '5'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD"),
])
def test_time_range_errors(plus_seven, caplog, metadata, message):
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError) as info:
        Mem0FilterEnhancer().extract_time_range(metadata)
    assert str(info.value) == message
    ours = [r for r in caplog.records if r.name == "Mem0FilterEnhancer"]
    assert [r.getMessage() for r in ours] == [message]


def test_caller_time_text_is_never_a_format(caplog):
    raw = "%(name)s %s %d 100%"
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError) as info:
        Mem0FilterEnhancer().extract_time_range({"start_time": raw})
    assert raw in str(info.value)
    record = next(r for r in caplog.records if r.name == "Mem0FilterEnhancer")
    assert record.getMessage() == str(info.value)
    assert raw not in record.msg  # the text travels as an argument


def test_builder_worked_example(plus_seven):
    builder = Mem0FilterBuilder()
    metadata = {"K1": "V1", "end_time": "2025-01-01"}
    result = builder.build_search_filters(user_id="  U ", agent_id="A", scopes={USER, ASSISTANT},
                                          metadata=metadata, app_id="P", keywords=None)
    end = {"OR": [{"created_at": {"lte": "2025-01-01T16:59:59Z"}},
                  {"updated_at": {"lte": "2025-01-01T16:59:59Z"}}]}
    assert result == {"AND": [{"OR": [user_tree("U", "A"), assistant_tree("U", "A")]},
                              {"metadata": {"K1": "V1"}}, {"app_id": "P"}, end]}
    assert metadata == {"K1": "V1", "end_time": "2025-01-01"}
    blank_agent = builder.build_search_filters(user_id="U", agent_id=" ", scopes={USER, ASSISTANT},
                                               metadata=metadata, app_id="P")
    assert blank_agent == {"AND": [{"OR": [{"agent_id": "U"}, {"user_id": "U"}]},
                                   {"metadata": {"K1": "V1"}}, {"app_id": "P"}, end]}


def test_builder_skips_time_parsing_without_base_tree():
    builder = Mem0FilterBuilder()
    bad = {"start_time": "not a time"}
    assert builder.build_search_filters(" ", None, {USER}, metadata=bad) is None
    assert builder.build_search_filters("U", "A", set(), metadata=bad) is None
    with pytest.raises(ValueError, match="Invalid start_time format"):
        builder.build_search_filters("U", "A", {USER}, metadata=bad)
    assert builder.build_search_filters("U", None, {USER}) == {"AND": [{"user_id": "U"}]}
    assert builder.extract_time_range(None) == (None, None)
