"""Deduplication helpers through the host API: settings vocabulary, validators, parsers,
custom-metadata comparison, canonical choice and merged text."""

import datetime as dt
import math

import pytest
from vorn_core import Chunk

from vorn_memory.dedupe.semantic import helpers as h
from vorn_memory.dedupe.semantic import job as job_module
from vorn_memory.memory_maintenance import settings

UTC = dt.timezone.utc


def row(mid="m", content="text", **metadata):
    return Chunk(id=mid, content=content, metadata=metadata)


def test_vocabulary_is_shared_with_the_maintenance_settings():
    assert len(h.__all__) == 22 and all(hasattr(h, n) for n in h.__all__)
    assert (h.DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD, h.DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR,
            h.DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES, h.DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS) == (
        0.65, 100, 5000, 7)
    assert h.DEFAULT_MEMORY_DEDUP_ENABLED is False
    assert len(h._WEEKDAY_ALIASES) == 18 and h.WEEKDAY_INDEX_TO_ALIAS[6] == "sun"
    assert len(h._SYSTEM_METADATA_KEYS) == 15 and h._SYSTEM_METADATA_PREFIXES == ("kg_",)
    assert h._TIMESTAMP_METADATA_KEYS <= h._SYSTEM_METADATA_KEYS
    assert {"graph_namespace", "user_preferences"}.isdisjoint(h._SYSTEM_METADATA_KEYS)
    # The job module keeps its own private names for the same values.
    assert job_module._SCAN_PAGE_SIZE == 100 and job_module._MIN_DUPLICATE_GROUP_SIZE == 2
    assert job_module._SKIP_REASON_TARGET_TOO_LARGE == "target_too_large"
    assert job_module.__all__ == ("SemanticMemoryDedupeJob",)
    # The settings read the dedupe environment through the same parsers.
    env = {"MEMORY_DEDUP_ENABLED": " YES ", "MEMORY_DEDUP_SIMILARITY_THRESHOLD": "1e-1",
           "MEMORY_DEDUP_LOOKBACK_DAYS": "ten", "MEMORY_RETENTION_CRON_DAY": " THURS "}
    s = settings.MemoryMaintenanceSettings.from_env(env)
    assert (s.dedupe_enabled, s.similarity_threshold, s.lookback_days, s.cron_day) == (
        True, 0.1, 7, "thu")


@pytest.mark.parametrize(
    "fn, good, bad, message",
    [
        (h._validate_similarity_threshold, [0.0, 0.65, 1.0, 1], [-0.01, 1.01],
         "similarity_threshold must be between 0.0 and 1.0"),
        (h._validate_max_candidates_per_anchor, [1, 2.5, True], [0, False],
         "max_candidates_per_anchor must be at least 1"),
        (h._validate_max_target_memories, [0, 5000], [-1], "max_target_memories must be at least 0"),
        (h._validate_lookback_days, [0, 7], [-1], "lookback_days must be at least 0"),
    ],
)
def test_validators_return_the_value_or_name_the_bound(fn, good, bad, message):
    for value in good:
        assert fn(value) is value
    for value in bad:
        with pytest.raises(ValueError, match=message):
            fn(value)
    with pytest.raises(TypeError):
        fn("5")
    # NaN lies inside no bounds: it never reaches the engine as a threshold.
    with pytest.raises(ValueError, match="similarity_threshold must be between 0.0 and 1.0"):
        h._validate_similarity_threshold(float("nan"))


def test_recent_window_bound():
    assert h._build_lookback_since_utc(0) is None and h._build_lookback_since_utc(-2) is None
    bound = h._build_lookback_since_utc(1)
    assert bound.utcoffset() == dt.timedelta(0)
    assert abs((dt.datetime.now(UTC) - bound) - dt.timedelta(days=1)) < dt.timedelta(seconds=5)
    # A window reaching before the first representable day scans the whole store.
    assert h._build_lookback_since_utc(10**9) is None


def test_environment_parsers():
    assert h._parse_bool_env(None, True) is True
    assert h._parse_bool_env("", True) is False
    assert [h._parse_bool_env(v, False) for v in [" YES ", "On", "1", "y"]] == [True] * 4
    assert [h._parse_bool_env(v, True) for v in ["false", "no", "0", "2", "enabled"]] == [False] * 5
    assert [h._parse_int_env(v, 7) for v in [None, " 12 ", "+5", "-3", "", " ", "1.5", "ten"]] == [
        7, 12, 5, -3, 7, 7, 7, 7]
    assert h._parse_float_env("0.8", 0.65) == 0.8 and h._parse_float_env("1e-1", 0.65) == 0.1
    assert h._parse_float_env("", 0.65) == 0.65 and h._parse_float_env("high", 0.65) == 0.65
    assert math.isnan(h._parse_float_env("nan", 0.65))
    # White space is the host's: an em space or an ideographic space is stripped like a blank.
    assert h._parse_int_env(" 12\u2003", 7) == 12 and h._parse_int_env("\u3000", 7) == 7
    assert h._parse_float_env("\u20030.8\u3000", 0.65) == 0.8
    assert h._parse_bool_env("\u2003yes\u2003", False) is True
    for parser in (h._parse_bool_env, h._parse_int_env, h._parse_float_env):
        with pytest.raises(TypeError):
            parser(5, 1)


def test_weekday_alias_and_text_normaliser():
    assert h._normalize_weekday_alias(" Saturday ") == "sat"
    assert h._normalize_weekday_alias("\u2003sat\u3000") == "sat"
    assert h._normalize_weekday_alias("THURS") == "thu"
    for bad in ["sa", "thursd", "", "6"]:
        with pytest.raises(ValueError, match="cron_day must be a valid weekday alias such as 'sat' or 'saturday'"):
            h._normalize_weekday_alias(bad)
    assert h._normalize_text("  abc ") == "abc"
    assert [h._normalize_text(v) for v in ["   ", "", 5, None, True]] == [None] * 5


def test_custom_metadata_and_conflicting_keys():
    left = row(created_at="x", hash="1", role="user", event="ADD", retrieved_at="r", kg_source_id="k",
               Role="R", topic="food", graph_namespace="memory")
    assert h._extract_custom_metadata(left) == {"Role": "R", "topic": "food", "graph_namespace": "memory"}
    assert h._extract_custom_metadata(Chunk(id="e", content="", metadata={})) == {}

    def conflicts(a, b):
        return h._find_conflicting_custom_metadata_keys(row(**a), row(**b))

    assert conflicts({"created_at": "1", "kg_x": 1, "hash": "a"}, {"created_at": "2", "hash": "b"}) == []
    assert conflicts({"graph_namespace": "memory"}, {}) == ["graph_namespace"]
    assert conflicts({"topic": "food"}, {}) == ["topic"]
    assert conflicts({"topic": None}, {}) == []
    assert conflicts({"b": 1, "a": 1}, {"b": 2, "a": 2}) == ["a", "b"]
    assert conflicts({"n": 1}, {"n": 1.0}) == [] and conflicts({"n": True}, {"n": 1}) == []
    assert conflicts({"n": "1"}, {"n": 1}) == ["n"]
    assert conflicts({"l": [1, {"x": 2}]}, {"l": [1, {"x": 2}]}) == []
    assert conflicts({"l": [1, 2]}, {"l": [2, 1]}) == ["l"]
    assert conflicts({"Topic": "t", "topic": "t"}, {}) == ["Topic", "topic"]
    assert conflicts({}, {}) == []


def test_canonical_choice_and_recency():
    old_important = row("a", "short", is_important=True, updated_at="2024-01-01T00:00:00Z")
    today = row("b", "a much longer text", updated_at="2025-06-01T00:00:00Z")
    assert h._select_canonical_memory([today, old_important]) is old_important

    updated = row("a", "x", updated_at="2025-01-02T00:00:00Z")
    created_later = row("b", "x", created_at="2025-01-03T00:00:00Z")
    assert h._select_canonical_memory([updated, created_later]) is created_later
    unreadable = row("a", "x", updated_at="yesterday", created_at="2025-01-01T00:00:00Z")
    assert h._resolve_memory_recency(unreadable) == dt.datetime(2025, 1, 1, tzinfo=UTC).timestamp()
    assert h._resolve_memory_recency(row(updated_at=5)) == -math.inf

    # Length counts characters, trailing blanks included; then the greater id.
    assert h._select_canonical_memory([row("z", "ab"), row("a", "日本")]).id == "z"
    assert h._select_canonical_memory([row("z", "ab"), row("a", "ab ")]).id == "a"
    assert h._select_canonical_memory([row("a10", "x"), row("a9", "x")]).id == "a9"
    first, second = row("same", "x"), row("same", "x")
    assert h._select_canonical_memory([first, second]) is first
    with pytest.raises(ValueError):
        h._select_canonical_memory([])


def test_merged_content():
    canonical = row("c", "Likes green tea")
    group = [canonical, row("d", "likes green tea "), row("e", "Likes jasmine tea")]
    assert h._build_merged_content(canonical, group) == "Likes green tea; Likes jasmine tea"
    assert h._build_merged_content(canonical, [canonical, row("x", "Straße"), row("y", "STRASSE")]) == (
        "Likes green tea; Straße")
    assert h._build_merged_content(canonical, [canonical, row("c", "other text")]) == "Likes green tea"
    blank = row("c", "  ")
    assert h._build_merged_content(blank, [blank, row("d", "Likes tea")]) == "Likes tea"
    assert h._build_merged_content(blank, [blank, row("d", "\t")]) == "  "


def test_timestamps_scores_and_importance():
    same = dt.datetime(2025, 1, 1, 8, tzinfo=UTC)
    for text in ["2025-01-01T10:00:00+02:00", "2025-01-01T08:00:00Z", " 2025-01-01 08:00:00 "]:
        assert h._parse_timestamp(text) == same
    assert h._parse_timestamp("2025-01-01") == dt.datetime(2025, 1, 1, tzinfo=UTC)
    assert h._parse_timestamp("2025-01-01T08:00:00.5Z").microsecond == 500000
    for bad in [20250101, "", "yesterday", None, same]:
        assert h._parse_timestamp(bad) is None
    assert h._max_score([]) is None and h._max_score(None) is None
    assert h._max_score([0.71, 0.93, 0.88]) == 0.93
    assert h._chunk_is_important(row(is_important=" Yes ")) is True
    assert h._chunk_is_important(row(is_important=1)) is False
