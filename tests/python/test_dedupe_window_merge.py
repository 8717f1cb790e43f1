"""Deduplication across weekly runs: the look-back window picks the anchors but not the
candidates, and merging a canonical again adds nothing it already holds."""

import pytest
from dedupe_support import Store, stored

from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeJob


class WindowStore(Store):
    """Scans only the recent ids when the run has a window; searches see every row."""

    def __init__(self, rows, recent=(), **kw):
        super().__init__(rows, **kw)
        self.recent = set(recent)

    async def scan_page(self, *, page, page_size, lookback_since=None):
        rows = await super().scan_page(page=page, page_size=page_size, lookback_since=None)
        self.calls[-1] = ("scan", page, page_size, lookback_since)
        if lookback_since is None:
            return rows
        return [r for r in rows if r.id in self.recent]


def job(store):
    return SemanticMemoryDedupeJob(memory_client=store, scanner=store, retain_decisions=True)


@pytest.mark.asyncio
@pytest.mark.parametrize("recent", [1, 2])
async def test_recent_anchors_find_duplicates_across_the_whole_partition(recent):
    rows = [
        stored(f"m{i}", "Likes tea", updated_at=f"2025-01-0{i}T00:00:00Z") for i in range(1, 7)
    ]
    # A lone recent row of another partition is searched too: its duplicates may be older.
    rows.append(stored("solo", "Lives in Oslo", source="u2"))
    store = WindowStore(rows, recent=[f"m{i}" for i in range(7 - recent, 7)] + ["solo"])
    result = await job(store).run(lookback_days=7, max_candidates_per_anchor=50)

    searches = store.ops("search")
    assert sorted(s["query"] for s in searches) == ["Likes tea", "Lives in Oslo"]
    assert {s["top_k"] for s in searches} == {50}
    assert set(store.rows) == {"m6", "solo"}
    (decision,) = result.decisions
    assert decision.canonical_memory_id == "m6"
    assert sorted(decision.deleted_memory_ids) == ["m1", "m2", "m3", "m4", "m5"]


@pytest.mark.asyncio
async def test_a_run_without_a_window_still_caps_candidates_by_the_partition_size():
    store = WindowStore([stored(f"m{i}", "Likes tea") for i in range(3)])
    await job(store).run(lookback_days=0, max_candidates_per_anchor=50)
    assert [s["top_k"] for s in store.ops("search")] == [3]


@pytest.mark.asyncio
async def test_weekly_merges_do_not_grow_the_canonical():
    labels = {t: "drinks" for t in [
        "Likes tea", "Likes coffee", "likes tea ", "Likes coffee; likes TEA", "Likes water"]}
    store = Store(
        [
            stored("m1", "Likes tea", updated_at="2025-01-03T00:00:00Z"),
            stored("m2", "Likes coffee", updated_at="2025-01-01T00:00:00Z"),
        ],
        labels=labels,
    )
    await job(store).run(lookback_days=0)
    merged = store.rows["m1"].content
    assert merged == "Likes tea; Likes coffee" and set(store.rows) == {"m1"}
    store.labels[merged] = "drinks"

    # Later weeks bring texts the canonical already holds, alone or as an earlier merge.
    for week, text in enumerate(["likes tea ", "Likes coffee; likes TEA"], start=3):
        store.rows[f"m{week}"] = stored(f"m{week}", text, updated_at="2025-01-02T00:00:00Z")
        before = len(store.ops("update"))
        result = await job(store).run(lookback_days=0)
        assert store.rows["m1"].content == "Likes tea; Likes coffee"
        assert len(store.ops("update")) == before and set(store.rows) == {"m1"}
        (decision,) = result.decisions
        assert decision.deleted_memory_ids == [f"m{week}"] and not decision.updated

    # A new fact is still added, once.
    store.rows["m9"] = stored("m9", "Likes water", updated_at="2025-01-02T00:00:00Z")
    await job(store).run(lookback_days=0)
    assert store.rows["m1"].content == "Likes tea; Likes coffee; Likes water"
