"""Importance marking, ordering, the update guard and the delete filter."""
import datetime as dt
import re

import pytest
from vorn_core import Chunk

from vorn_memory.clients.mem0.core.mem0_add_important_policy import Mem0AddImportantPolicy as Policy

MARK_FORM = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def chunk(cid, **metadata):
    return Chunk(id=cid, content=cid, metadata=metadata, score=None)


def test_marking():
    md = Policy.enrich_metadata({}, True)
    assert list(md) == ["is_important", "mark_important_at"] and md["is_important"] is True
    assert MARK_FORM.match(md["mark_important_at"])
    stamped = dt.datetime.fromisoformat(md["mark_important_at"])
    assert abs(stamped - dt.datetime.now(dt.timezone.utc)) < dt.timedelta(seconds=5)

    existing = {"mark_important_at": "2020-01-01T00:00:00+00:00", "k": 1}
    same = Policy.update_important_metadata(existing, False)
    assert same is existing
    assert list(existing.items()) == [("mark_important_at", None), ("k", 1), ("is_important", False)]
    again = Policy.enrich_metadata({"is_important": True, "mark_important_at": "2020-01-01T00:00:00+00:00"}, True)
    assert again["mark_important_at"] != "2020-01-01T00:00:00+00:00"


@pytest.mark.parametrize("metadata, important", [
    ({"is_important": True}, True),
    ({"is_important": "TrUe"}, True),
    ({"is_important": True, "metadata": {"is_important": False}}, False),   # nested value wins
    ({"is_important": "TRUE", "metadata": {"is_important": None}}, True),   # nested none falls through
    ({"is_important": True, "metadata": "not a mapping"}, True),
    ({"is_important": "yes"}, False), ({"is_important": 1}, False), ({"is_important": "true "}, False),
    ({}, False),
])
def test_importance_rule(metadata, important):
    ordered = Policy.sort_chunks_by_importance([chunk("plain", created_at="2030-01-01T00:00:00Z"),
                                                chunk("probe", **metadata)])
    assert (ordered[0].id == "probe") is important


def test_ordering_edges():
    a = chunk("a", is_important=True, mark_important_at="2024-05-01T10:00:00+00:00")
    b = chunk("b", is_important=True, mark_important_at="2024-05-01T10:00:00Z")        # equal to a
    c = chunk("c", is_important=True)                                                   # no mark time
    d = chunk("d", is_important=True, metadata={"mark_important_at": "2024-06-01T00:00:00+00:00"})
    e = chunk("e", created_at="2024-05-01T12:00:00Z")
    f = chunk("f", created_at="2024-05-01T13:00:00+02:00")                              # 11:00 UTC
    g = chunk("g", metadata={"created_at": "2030-01-01T00:00:00Z"})                      # only nested
    h = chunk("h", created_at="not a time")
    items = [h, g, f, e, c, b, a, d]
    ordered = Policy.sort_chunks_by_importance(items)
    assert [x.id for x in ordered] == ["d", "b", "a", "c", "e", "f", "h", "g"]
    assert all(x is y for x, y in zip(sorted(ordered, key=id), sorted(items, key=id)))
    assert [x.id for x in items] == ["h", "g", "f", "e", "c", "b", "a", "d"]  # input untouched
    assert Policy.sort_chunks_by_importance(None) == [] and Policy.sort_chunks_by_importance([]) == []


def test_zone_less_times_mix_with_zoned_ones():
    # A missing or zone-less "created_at" among zoned ones must not fail a whole listing.
    items = [chunk("missing"), chunk("naive", created_at="2024-05-01T11:30:00"),
             chunk("zoned", created_at="2024-05-01T12:00:00+00:00"),
             chunk("engine", created_at="2024-05-01T05:15:00.123456-07:00")]
    assert [x.id for x in Policy.sort_chunks_by_importance(items)] == ["engine", "zoned", "naive", "missing"]
    assert Policy._parse_timestamp("2024-05-01T11:30:00") == dt.datetime(2024, 5, 1, 11, 30, tzinfo=dt.timezone.utc)
    earliest = dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc)
    for value in (None, "", "junk", True, 3, ["2024-05-01"]):
        assert Policy._parse_timestamp(value) == earliest


def test_update_guard_and_delete_filter():
    assert Policy.validate_update_important_memory(True, "", None) == (False, "Cannot update content of important memory")
    assert Policy.validate_update_important_memory(True, "x", {"k": 1}) == (False, "Cannot update content of important memory")
    assert Policy.validate_update_important_memory(True, None, {}) == (False, "Cannot update metadata of important memory")
    assert Policy.validate_update_important_memory(False, "x", {}) == (True, None)
    assert Policy.validate_update_important_memory(True, None, None) == (True, None)

    keep_plain = {"memory_id": "1"}
    keep_none = {"memory_id": "2", "metadata": None}
    drop = {"memory_id": "3", "metadata": {"metadata": {"is_important": "tRuE"}}}
    keep_false = {"memory_id": "4", "metadata": {"is_important": False}}
    kept = Policy.filter_deletable_memories([keep_plain, keep_none, drop, keep_false])
    assert kept == [keep_plain, keep_none, keep_false] and kept[0] is keep_plain
    assert Policy.get_nested_metadata_from_dict({"metadata": {"k": False}, "k": True}, "k") is False
    assert Policy.get_nested_metadata_from_dict({}, "k") is None
