"""The deduplication job end to end over an in-memory store that plays scanner and client."""

import datetime as dt
import importlib
import inspect
import logging

import pytest
from dedupe_support import Coordinator, Lease, Store, stored
from vorn_core import Chunk

from vorn_memory import MemoryMaintenanceLeaseLostError
from vorn_memory.dedupe.semantic import job as job_module
from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeJob
from vorn_memory.dedupe.semantic.models import (
    SemanticMemoryDedupeDecision,
    SemanticMemoryDedupeRunResult,
    SemanticMemoryDedupeTarget,
    _SemanticMemoryPartitionState,
)
from vorn_memory.enums import MemoryScope
from vorn_memory.memory_maintenance.job import MemoryMaintenanceJob

TEA = {"Likes green tea": "tea", "likes green tea ": "tea", "Likes jasmine tea": "tea"}


def make_job(store, *, coordinator=None, retain=True, strategy=None):
    return SemanticMemoryDedupeJob(
        memory_client=store,
        scanner=store,
        strategy=strategy,
        retain_decisions=retain,
        mutation_coordinator=coordinator,
    )


def counters(result):
    names = [
        "processed_targets", "processed_groups", "merged_groups", "partial_groups",
        "skipped_groups", "skipped_important_groups", "skipped_large_targets",
        "skipped_rows_missing_partition_metadata", "updated_memories", "deleted_memories",
    ]
    return {n: getattr(result, n) for n in names if getattr(result, n)}


@pytest.mark.asyncio
async def test_duplicates_merge_into_the_newest_memory_and_the_rest_are_deleted():
    store = Store(
        [
            stored("m1", "Likes green tea", updated_at="2025-01-03T00:00:00Z"),
            stored("m2", "likes green tea ", updated_at="2025-01-01T00:00:00Z"),
            stored("m3", "Likes jasmine tea", created_at="2025-01-02T00:00:00Z", topic="drinks"),
            stored("m4", "Lives in Oslo"),
            # The same texts in the agent's own partition are never compared with the user's.
            stored("x1", "Likes green tea", role="assistant", source="a1", target="u1"),
        ],
        labels=TEA,
    )
    store.rows["m1"].metadata["topic"] = "drinks"
    store.rows["m2"].metadata["topic"] = "drinks"
    coordinator = Coordinator()
    result = await make_job(store, coordinator=coordinator).run(lookback_days=0)

    assert store.rows["m1"].content == "Likes green tea; Likes jasmine tea"
    assert set(store.rows) == {"m1", "m4", "x1"}
    (update,) = store.ops("update")
    assert update == {
        "memory_id": "m1",
        "new_content": "Likes green tea; Likes jasmine tea",
        "user_id": "u1",
        "agent_id": "a1",
        "scopes": {MemoryScope.USER},
        "metadata": {"source": "u1", "target": "a1"},
    }
    (delete,) = store.ops("delete")
    assert delete["memory_ids"] == ["m2", "m3"]
    assert delete["scopes"] == {MemoryScope.USER}
    assert counters(result) == {
        "processed_targets": 2, "processed_groups": 1, "merged_groups": 1,
        "updated_memories": 1, "deleted_memories": 2,
    }
    assert result.merged_memory_ids == {"m1": ["m2", "m3"]}
    (decision,) = result.decisions
    assert decision.event == "dedupe_group_merged"
    assert decision.group_memory_ids == ["m1", "m2", "m3"]
    assert (decision.canonical_candidate_id, decision.canonical_memory_id) == ("m1", "m1")
    assert decision.deleted_memory_ids == ["m2", "m3"] and decision.updated
    assert decision.kept_memory_ids == [] and decision.kept_reason is None
    assert decision.similarity_score == pytest.approx(0.9)
    assert (decision.scope, decision.source, decision.target) == (MemoryScope.USER, "u1", "a1")

    # Mirrors: the update (canonical metadata overlaid by the client's answer), then the deletes
    # as the group held them.
    (updated, none_deleted), (none_updated, deleted) = coordinator.calls
    assert none_deleted == [] and none_updated == []
    (mirror,) = updated
    assert mirror.content == "Likes green tea; Likes jasmine tea"
    assert mirror.metadata["topic"] == "drinks" and mirror.metadata["hash"] == "h-m1"
    assert mirror.metadata["updated_at"] == "2030-01-01T00:00:00Z"
    assert [m.id for m in deleted] == ["m2", "m3"]
    assert deleted[0].content == "likes green tea "


@pytest.mark.asyncio
async def test_an_important_canonical_keeps_members_with_facts_of_their_own_and_two_stop_it():
    # The important canonical is never rewritten, so a member it does not already hold would be
    # lost by the delete: only the one whose text it holds goes.
    one = Store(
        [
            stored("a", "Likes green tea", is_important=True, updated_at="2024-01-01"),
            stored("b", "Likes jasmine tea", updated_at="2025-06-01"),
            stored("c", "likes green tea ", updated_at="2025-06-02"),
        ],
        labels=TEA,
    )
    result = await make_job(one).run(lookback_days=0)
    assert one.ops("update") == [] and set(one.rows) == {"a", "b"}
    assert one.rows["a"].content == "Likes green tea"
    assert [d["memory_ids"] for d in one.ops("delete")] == [["c"]]
    (decision,) = result.decisions
    assert (decision.event, decision.canonical_memory_id, decision.updated) == (
        "dedupe_group_merged", "a", False)
    assert decision.group_memory_ids == ["a", "b", "c"] and decision.deleted_memory_ids == ["c"]
    # The member left in place is reported as kept on purpose, with the reason, not as merged.
    assert decision.kept_memory_ids == ["b"]
    assert decision.kept_reason == "facts_missing_from_important_canonical"
    assert counters(result)["deleted_memories"] == 1
    assert result.merged_groups == 1 and result.merged_memory_ids == {"a": ["c"]}

    # An important canonical that keeps every other member merged nothing, whether or not the
    # decisions are retained.
    for retain in (True, False):
        kept = Store(
            [
                stored("a", "Likes green tea", is_important=True, updated_at="2024-01-01"),
                stored("b", "Likes jasmine tea", updated_at="2025-06-01"),
            ],
            labels=TEA,
        )
        result = await make_job(kept, retain=retain).run(lookback_days=0)
        assert kept.ops("update") == [] and kept.ops("delete") == []
        assert set(kept.rows) == {"a", "b"}
        assert counters(result) == {
            "processed_targets": 1, "processed_groups": 1, "skipped_groups": 1}, retain
        assert result.merged_memory_ids == {}

    two = Store(
        [
            stored("a", "Likes green tea", is_important="yes"),
            stored("b", "Likes jasmine tea", is_important=True, updated_at="2025-06-01"),
            stored("c", "likes green tea "),
        ],
        labels=TEA,
    )
    coordinator = Coordinator()
    result = await make_job(two, coordinator=coordinator).run(lookback_days=0)
    assert two.ops("update") == [] and two.ops("delete") == [] and coordinator.calls == []
    assert set(two.rows) == {"a", "b", "c"}
    assert counters(result) == {
        "processed_targets": 1, "processed_groups": 1, "skipped_important_groups": 1}
    (decision,) = result.decisions
    assert decision.reason == "multiple_important_memories"
    assert decision.canonical_candidate_id == "b" and decision.canonical_memory_id is None


@pytest.mark.asyncio
async def test_a_failed_canonical_update_leaves_the_group_alone():
    store = Store(
        [stored("a", "Likes green tea"), stored("b", "Likes jasmine tea")],
        labels=TEA,
        fail_update=True,
    )
    coordinator = Coordinator()
    result = await make_job(store, coordinator=coordinator).run(lookback_days=0)
    assert store.ops("delete") == [] and coordinator.calls == [] and len(store.rows) == 2
    (decision,) = result.decisions
    assert (decision.event, decision.reason) == ("dedupe_group_skipped", "canonical_update_failed")
    assert decision.canonical_memory_id is None and not decision.updated
    assert counters(result) == {"processed_targets": 1, "processed_groups": 1, "skipped_groups": 1}


@pytest.mark.asyncio
async def test_unconfirmed_deletes_make_a_partial_group_and_a_warning(caplog):
    store = Store(
        [
            stored("a", "Likes green tea", updated_at="2025-02-01"),
            stored("b", "likes green tea "),
            stored("c", "Likes green tea"),
        ],
        labels=TEA,
        refuse_delete={"c"},
    )
    coordinator = Coordinator()
    with caplog.at_level(logging.WARNING, logger="vorn_memory.dedupe.semantic.job"):
        result = await make_job(store, coordinator=coordinator).run(lookback_days=0)
    # Same text apart from case and blanks: no rewrite, only the delete.
    assert store.ops("update") == []
    (decision,) = result.decisions
    assert decision.event == "dedupe_group_partial"
    assert decision.deleted_memory_ids == ["b"] and decision.failed_delete_memory_ids == ["c"]
    assert decision.reason == "delete_incomplete" and not decision.updated
    assert counters(result) == {
        "processed_targets": 1, "processed_groups": 1, "partial_groups": 1, "deleted_memories": 1}
    assert [[m.id for m in deleted] for _, deleted in coordinator.calls] == [["b"]]
    (line,) = [r.getMessage() for r in caplog.records if "semantic_memory_dedupe_partial" in r.getMessage()]
    assert line == (
        "semantic_memory_dedupe_partial scope=USER user_id=u1 agent_id=a1 source=u1 target=a1 "
        "canonical_memory_id=a deleted_count=1 failed_delete_count=1 "
        "failed_delete_memory_ids=['c'] reason=delete_incomplete"
    )


@pytest.mark.asyncio
async def test_an_empty_delete_answer_still_mirrors_and_counts_nothing():
    store = Store(
        [stored("a", "Likes green tea"), stored("b", "Likes green tea")],
        labels=TEA,
        refuse_delete={"a", "b"},
    )
    coordinator = Coordinator()
    result = await make_job(store, coordinator=coordinator).run(lookback_days=0)
    (decision,) = result.decisions
    assert decision.event == "dedupe_group_partial" and decision.deleted_memory_ids == []
    assert decision.failed_delete_memory_ids == ["a"]  # "b" wins the id tie-break and is kept
    assert coordinator.calls == [([], [])]
    assert result.deleted_memories == 0


@pytest.mark.asyncio
async def test_conflicting_custom_metadata_is_reported_before_the_compatible_group():
    store = Store(
        [
            stored("a", "Likes green tea", lang="en", updated_at="2025-01-01"),
            stored("b", "Likes jasmine tea", lang="de", topic="x"),
            stored("c", "likes green tea ", lang="en", kg_source_id="other"),
        ],
        labels=TEA,
    )
    result = await make_job(store).run(lookback_days=0)
    skipped, merged = result.decisions
    assert skipped.event == "dedupe_group_skipped"
    assert skipped.reason == "incompatible_custom_metadata"
    assert skipped.group_memory_ids == ["b"] and skipped.canonical_candidate_id == "a"
    assert skipped.conflicting_metadata_keys == ["lang", "topic"]
    assert skipped.similarity_score == pytest.approx(0.9)
    assert merged.event == "dedupe_group_merged" and merged.group_memory_ids == ["a", "c"]
    # "b" stays; planned later as an anchor of its own, it finds only rows already taken.
    assert "b" in store.rows and "c" not in store.rows
    assert result.processed_groups == 2 and result.skipped_groups == 1
    assert [s["query"] for s in store.ops("search")] == ["Likes green tea", "Likes jasmine tea"]


@pytest.mark.asyncio
async def test_bounded_partitions_are_planned_only_within_the_safeguard(caplog):
    rows = [stored(f"big{i}", "Likes green tea", source="u-big") for i in range(4)]
    rows += [stored(f"ok{i}", "Likes green tea", source="u-ok") for i in range(3)]
    rows += [stored("single", "Likes green tea", source="u-one")]
    store = Store(rows, labels=TEA)
    with caplog.at_level(logging.INFO, logger="vorn_memory.dedupe.semantic.job"):
        result = await make_job(store).run(max_target_memories=3, lookback_days=0)
    searches = store.ops("search")
    # One search for the partition of exactly three rows (its first anchor takes the others),
    # none for the oversize partition or the single row.
    assert [s["metadata"]["source"] for s in searches] == ["u-ok"]
    assert searches[0]["top_k"] == 3
    assert {r for r in store.rows if r.startswith("big")} == {"big0", "big1", "big2", "big3"}
    assert counters(result) == {
        "processed_targets": 3, "processed_groups": 1, "merged_groups": 1,
        "skipped_large_targets": 1, "deleted_memories": 2,
    }
    (line,) = [r.getMessage() for r in caplog.records if "target_skipped" in r.getMessage()]
    assert line == (
        "semantic_memory_dedupe_target_skipped scope=USER user_id=u-big agent_id=a1 "
        "source=u-big target=a1 reason=target_too_large memory_count=4"
    )


@pytest.mark.asyncio
async def test_streaming_plans_each_row_as_it_arrives_with_the_full_limit():
    store = Store(
        [stored("a", "Likes green tea"), stored("solo", "Lives in Oslo", source="u2")],
        labels=TEA,
    )
    result = await make_job(store).run(
        max_target_memories=0, max_candidates_per_anchor=7, lookback_days=0)
    assert [s["top_k"] for s in store.ops("search")] == [7, 7]
    assert counters(result) == {"processed_targets": 2}


@pytest.mark.asyncio
async def test_scan_pages_lease_checks_and_partition_runs():
    rows = [stored(f"r{i:03d}", f"text {i}") for i in range(150)]
    store = Store(rows)
    lease = Lease()
    result = await make_job(store).run(lookback_days=3, renew_lease=lease)
    scans = [c for c in store.calls if c[0] == "scan"]
    assert [c[1:3] for c in scans] == [(1, 100), (2, 100), (3, 100)]
    since = scans[0][3]
    assert since.tzinfo is not None and all(c[3] == since for c in scans)
    expected = dt.datetime.now(dt.timezone.utc) - dt.timedelta(days=3)
    assert abs((since - expected).total_seconds()) < 60
    # 3 before pages, 150 before rows, 150 before the held anchors of the completed partition.
    assert lease.calls == 303
    assert len(store.ops("search")) == 150 and result.processed_targets == 1


@pytest.mark.asyncio
async def test_partition_runs_and_rows_without_partition_metadata():
    store = Store([])
    rows = [
        stored("a1", "x", source="A"),
        Chunk(id="odd", content="x", metadata={"role": "User", "source": "A", "target": "a1"}),
        stored("a2", "y", source="A"),
        stored("b1", "x", source="B"),
        stored("a3", "z", source="A"),
    ]

    async def scan_page(*, page, page_size, lookback_since=None):
        return rows if page == 1 else []

    store.scan_page = scan_page
    result = await make_job(store).run(lookback_days=0)
    assert result.skipped_rows_missing_partition_metadata == 1
    # A (two rows, planned), B, then A again as a partition of its own.
    assert result.processed_targets == 3
    assert [s["query"] for s in store.ops("search")] == ["x", "y"]


@pytest.mark.asyncio
@pytest.mark.parametrize("lose_at, answer", [(1, False), (2, None), (4, 0)])
async def test_a_lost_lease_ends_the_run_at_once(caplog, lose_at, answer):
    store = Store(
        [stored("a", "Likes green tea"), stored("b", "Likes green tea"), stored("c", "Oslo")],
        labels=TEA,
    )
    lease = Lease(lose_at=lose_at, lost_answer=answer)
    with caplog.at_level(logging.INFO, logger="vorn_memory.dedupe.semantic.job"):
        with pytest.raises(MemoryMaintenanceLeaseLostError) as info:
            await make_job(store).run(lookback_days=0, renew_lease=lease)
    assert info.value.code == "VORN-MEM-MAINTENANCE-LEASE-LOST"
    assert lease.calls == lose_at
    assert not any("run_finished" in r.getMessage() for r in caplog.records)
    assert len(store.rows) == 3


@pytest.mark.asyncio
async def test_lease_loss_between_held_anchors_keeps_earlier_merges():
    store = Store(
        [stored("a", "Likes green tea"), stored("b", "Likes green tea"), stored("c", "Oslo")],
        labels=TEA,
    )
    # 1 page + 3 rows + 1 empty page, then the first held anchor passes and the second fails.
    lease = Lease(lose_at=7)
    job = make_job(store)
    with pytest.raises(MemoryMaintenanceLeaseLostError):
        await job.run(lookback_days=0, renew_lease=lease)
    assert set(store.rows) == {"b", "c"}


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"similarity_threshold": 1.5, "max_candidates_per_anchor": 0},
         "similarity_threshold must be between 0.0 and 1.0"),
        ({"max_candidates_per_anchor": 0}, "max_candidates_per_anchor must be at least 1"),
        ({"max_target_memories": -1}, "max_target_memories must be at least 0"),
        ({"lookback_days": -1}, "lookback_days must be at least 0"),
    ],
)
async def test_invalid_arguments_fail_before_any_scan_or_log(caplog, kwargs, message):
    store = Store([stored("a", "x")])
    with caplog.at_level(logging.INFO, logger="vorn_memory.dedupe.semantic.job"):
        with pytest.raises(ValueError, match=message):
            await make_job(store).run(**kwargs)
    assert store.calls == [] and caplog.records == []


@pytest.mark.asyncio
async def test_run_logs_and_an_empty_store(caplog):
    store = Store([])
    lease = Lease()
    with caplog.at_level(logging.INFO, logger="vorn_memory.dedupe.semantic.job"):
        result = await make_job(store, retain=False).run(
            similarity_threshold=1.0, lookback_days=0, renew_lease=lease)
    assert lease.calls == 1 and store.calls == [("scan", 1, 100, None)]
    assert result == SemanticMemoryDedupeRunResult()
    started, finished = [r.getMessage() for r in caplog.records]
    assert started == (
        "semantic_memory_dedupe_run_started threshold=1.0 max_candidates_per_anchor=100 "
        "max_target_memories=5000 lookback_days=0 lookback_since=None"
    )
    assert finished.startswith("semantic_memory_dedupe_run_finished processed_targets=0 ")


@pytest.mark.asyncio
async def test_without_retained_decisions_only_counters_move():
    store = Store([stored("a", "Likes green tea"), stored("b", "Likes jasmine tea")], labels=TEA)
    result = await make_job(store, retain=False).run(lookback_days=0)
    assert result.decisions == [] and result.merged_groups == 1
    assert result.merged_memory_ids == {"b": ["a"]}


@pytest.mark.asyncio
async def test_a_custom_strategy_and_search_failures():
    class Broken:
        async def find_duplicate_candidates(self, **kw):
            raise RuntimeError("search down")

    store = Store([stored("a", "x"), stored("b", "y")])
    with pytest.raises(RuntimeError, match="search down"):
        await make_job(store, strategy=Broken()).run(lookback_days=0)


def test_planning_steps_taken_ids_and_candidate_limits():
    job = make_job(Store([]))
    target = SemanticMemoryDedupeTarget(scope="USER", user_id="u", agent_id="a")
    state = _SemanticMemoryPartitionState(target=target)
    state.processed_memory_ids.add("taken")
    anchor = stored("anchor", "x")
    cands = [
        stored("anchor", "x"),
        stored("taken", "x"),
        stored("A", "x", topic="food").model_copy(update={"score": 0.9}),
        stored("B", "x", topic="drink").model_copy(update={"score": 0.8}),
        stored("C", "x", topic="food"),
    ]
    anchor.metadata["topic"] = "food"
    groups = job._group_duplicate_candidates(
        memory=anchor, memory_id="anchor", partition=state, candidates=cands)
    assert [c.id for c in groups.compatible_group] == ["anchor", "A", "C"]
    assert groups.compatible_scores == [0.9] and groups.incompatible_scores == [0.8]
    assert groups.incompatible_ids == ["B"] and groups.incompatible_keys == {"topic"}
    assert state.processed_memory_ids == {"taken", "A", "C"}
    limit = SemanticMemoryDedupeJob._resolve_candidate_limit
    for args, expected in [((100, 0), 100), ((100, 3), 3), ((100, 250), 100), ((5, 5), 5),
                           ((100, -1), 100)]:
        assert limit(max_candidates_per_anchor=args[0], memory_count=args[1]) == expected


@pytest.mark.asyncio
async def test_append_decision_counts_unknown_events_as_skipped():
    job = make_job(Store([]), retain=False)
    result = SemanticMemoryDedupeRunResult()
    for event in ["dedupe_group_merged", "dedupe_group_partial", "whatever"]:
        job._append_decision(
            result=result,
            decision=SemanticMemoryDedupeDecision(
                event=event, scope="USER", user_id="u", agent_id="a", updated=True,
                deleted_memory_ids=["x", "y"]))
    assert counters(result) == {
        "processed_groups": 3, "merged_groups": 1, "partial_groups": 1, "skipped_groups": 1,
        "updated_memories": 2, "deleted_memories": 4}
    # The lease check on its own.
    await job_module._renew_lease_or_raise(None)
    with pytest.raises(MemoryMaintenanceLeaseLostError):
        await job_module._renew_lease_or_raise(Lease(lose_at=1, lost_answer=[]))


@pytest.mark.asyncio
async def test_the_maintenance_job_runs_the_real_dedupe_phase():
    store = Store([stored("a", "Likes green tea"), stored("b", "Likes jasmine tea")], labels=TEA)
    maintenance = MemoryMaintenanceJob(memory_client=store, scanner=store)
    result = await maintenance.run(dedupe_enabled=True, lookback_days=0)
    assert result.dedupe_error is None and not result.has_failures
    assert result.dedupe.merged_groups == 1 and result.dedupe.decisions == []
    assert set(store.rows) == {"b"}
    assert store.rows["b"].content == "Likes jasmine tea; Likes green tea"


def error_chunk(mid="error_1", content="search failed"):
    from vorn_memory.clients.mem0.core.mem0_response_processor import _ChunkKind

    return Chunk(id=mid, content=content,
                 metadata={"event": "ERROR", "vorn_chunk_kind": _ChunkKind.ERROR})


@pytest.mark.asyncio
async def test_error_and_acknowledgement_chunks_are_never_taken_for_memories():
    class NoisyStore(Store):
        async def search(self, **kw):
            hits = await super().search(**kw)
            return [error_chunk(), *hits]

        async def delete(self, **kw):
            return [*(await super().delete(**kw)), error_chunk("error_2")]

    store = NoisyStore([stored("a", "Likes green tea"), stored("b", "Likes green tea")], labels=TEA)
    result = await make_job(store).run(lookback_days=0)
    (decision,) = result.decisions
    assert decision.event == "dedupe_group_merged"
    assert decision.group_memory_ids == ["a", "b"] and decision.deleted_memory_ids == ["a"]
    assert result.deleted_memories == 1 and result.skipped_groups == 0

    class ErrorOnUpdate(Store):
        async def update(self, **kw):
            self.calls.append(("update", kw))
            return error_chunk("error_3", "update failed")

    store = ErrorOnUpdate([stored("a", "Likes green tea"), stored("b", "Likes jasmine tea")],
                          labels=TEA)
    coordinator = Coordinator()
    result = await make_job(store, coordinator=coordinator).run(lookback_days=0)
    (decision,) = result.decisions
    assert decision.reason == "canonical_update_failed"
    assert store.ops("delete") == [] and coordinator.calls == []


def replaced_by_name_rows():
    return [
        stored("m1", "Likes green tea", updated_at="2025-01-03T00:00:00Z", topic="drinks"),
        stored("m2", "likes green tea ", topic="drinks"),
        stored("m3", "Likes jasmine tea", topic="food"),
        stored("m4", "Likes green tea", is_important=True, source="u2"),
        stored("m5", "Likes jasmine tea", source="u2"),
        stored("odd", "x", role="nobody"),
        stored("m6", "Lives in Oslo"),
    ]


async def run_recorded(store):
    coordinator = Coordinator()
    result = await make_job(store, coordinator=coordinator, retain=False).run(lookback_days=0)
    return counters(result), store.calls, store.rows, len(coordinator.calls)


def spy_on(original, calls):
    if inspect.iscoroutinefunction(original):
        async def spy(*args, **kw):
            calls.append(kw)
            return await original(*args, **kw)
    else:
        def spy(*args, **kw):
            calls.append(kw)
            return original(*args, **kw)
    return spy


JOB_STEPS = [
    "_process_scanned_memory_row", "_buffer_partition_memory", "_plan_partition_memory",
    "_resolve_candidate_limit", "_group_duplicate_candidates", "_resolve_compatible_group",
    "_synchronize_maintenance_mutations", "_append_decision",
]
MODULE_STEPS = [
    ("vorn_memory.utils.memory_partition", "resolve_memory_partition"),
    ("vorn_memory.utils.memory_partition", "is_important_memory"),
    ("vorn_memory.dedupe.semantic.models", "SemanticMemoryDedupeTarget"),
    ("vorn_memory.dedupe.semantic.models", "SemanticMemoryDedupeDecision"),
    ("vorn_memory.dedupe.semantic.models", "_DuplicateCandidateGroups"),
    ("vorn_memory.dedupe.semantic.helpers", "_normalize_text"),
]

# Methods of the partition target that every search, update and delete reads.
TARGET_STEPS = ("partition_key", "scopes", "metadata_filter")


def spy_step(monkeypatch, where, calls):
    """Replaces one step by name with a pass-through that records its calls."""
    if where in ("find_duplicate_candidates",) + TARGET_STEPS:
        from vorn_memory.dedupe.semantic.strategy import EmbeddingSemanticMemoryDedupeStrategy
        cls = SemanticMemoryDedupeTarget if where in TARGET_STEPS else (
            EmbeddingSemanticMemoryDedupeStrategy)
        monkeypatch.setattr(cls, where, spy_on(getattr(cls, where), calls))
    elif isinstance(where, tuple):
        module = importlib.import_module(where[0])
        monkeypatch.setattr(module, where[1], spy_on(getattr(module, where[1]), calls))
    else:
        spy = spy_on(getattr(SemanticMemoryDedupeJob, where), calls)
        if isinstance(SemanticMemoryDedupeJob.__dict__[where], staticmethod):
            spy = staticmethod(spy)
        monkeypatch.setattr(SemanticMemoryDedupeJob, where, spy)


ALL_STEPS = JOB_STEPS + MODULE_STEPS + ["find_duplicate_candidates", *TARGET_STEPS]


@pytest.mark.asyncio
@pytest.mark.parametrize("where", ALL_STEPS)
async def test_a_step_replaced_by_name_is_still_called_and_the_run_is_unchanged(
        monkeypatch, where):
    # The job runs its own steps directly; a replacement must still run, as often as when every
    # step is a replacement (each then called by name), and change nothing else.
    plain = await run_recorded(Store(replaced_by_name_rows(), labels=TEA))
    # m4 (important) keeps m5, whose fact it lacks: a group, but no merge.
    assert plain[0]["merged_groups"] == 1 and plain[0]["skipped_groups"] == 2
    with pytest.MonkeyPatch.context() as everything:
        counts = {step: [] for step in ALL_STEPS}
        for step in ALL_STEPS:
            spy_step(everything, step, counts[step])
        assert await run_recorded(Store(replaced_by_name_rows(), labels=TEA)) == plain
    calls = []
    spy_step(monkeypatch, where, calls)
    assert await run_recorded(Store(replaced_by_name_rows(), labels=TEA)) == plain
    assert len(calls) == len(counts[where]) > 0
    # Per-row and per-decision steps: once for each scanned row, each row naming a partition and
    # each decision.
    once_each = {MODULE_STEPS[0]: 7, MODULE_STEPS[2]: 6,
                 MODULE_STEPS[3]: plain[0]["processed_groups"]}
    assert len(calls) == once_each.get(where, len(calls))


@pytest.mark.asyncio
async def test_a_step_replaced_on_the_instance_is_still_called():
    plain = await run_recorded(Store(replaced_by_name_rows(), labels=TEA))
    store, calls = Store(replaced_by_name_rows(), labels=TEA), []
    job = make_job(store, retain=False)
    job._append_decision = spy_on(job._append_decision, calls)
    result = await job.run(lookback_days=0)
    assert counters(result) == plain[0] and len(calls) == plain[0]["processed_groups"]
