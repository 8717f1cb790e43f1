"""Retention through the scanner contract, with a small scanner kept in memory."""

import asyncio
import datetime as dt
import logging

import pytest
from vorn_core import Chunk

from vorn_memory import MemoryMaintenanceLeaseLostError
from vorn_memory.errors import BaseMemoryError
from vorn_memory.memory_maintenance.retention import (
    _RETENTION_DELETE_BATCH_SIZE as BATCH,
    _RETENTION_SCAN_PAGE_SIZE,
    MemoryRetentionJob,
    MemoryRetentionRunResult,
)
from vorn_memory.memory_maintenance.retention_utils import (
    resolve_retention_reference_timestamp,
    resolve_retention_timestamp,
)
from vorn_memory.memory_maintenance.store.scanner import (
    RetentionDeleteResult,
    build_memory_partition_lookup_key,
)

UTC = dt.timezone.utc
START = dt.datetime(2025, 6, 1, 12, 0, tzinfo=UTC)
OLD = "2024-01-01T00:00:00Z"
NEW = "2025-05-31T00:00:00Z"


def row(i, **meta):
    metadata = {"role": "user", "source": "u-1", "target": "agent-7", "retrieved_at": OLD}
    metadata.update(meta)
    return Chunk(id=f"m{i:05d}", content=f"memory {i}", metadata=metadata)


class MemoryScanner:
    """Pages a fixed view of its rows (taken at page 1) and deletes candidates on request."""

    def __init__(self, rows, *, conflicts=()):
        self.rows = {r.id: r for r in rows}
        self.conflicts = set(conflicts)
        self.calls = []
        self._view = []

    async def scan_page(self, *, page, page_size, lookback_since=None):
        self.calls.append(("scan", page, page_size, lookback_since))
        if page == 1:
            self._view = sorted(self.rows.values(), key=lambda r: r.id)
        return self._view[(page - 1) * page_size : page * page_size]

    async def delete_retention_candidates(self, candidates, cutoff):
        self.calls.append(("delete", [c.id for c in candidates], cutoff))
        deleted, conflicts = set(), set()
        for c in candidates:
            if c.id in self.conflicts:
                conflicts.add(c.id)
            else:
                self.rows.pop(c.id, None)
                deleted.add(c.id)
        return RetentionDeleteResult(deleted_ids=deleted, conflict_ids=conflicts)


class RecordingCoordinator:
    def __init__(self):
        self.calls = []

    async def synchronize_maintenance_mutations(self, *, updated_memories, deleted_memories):
        self.calls.append((list(updated_memories), [m.id for m in deleted_memories]))


class Lease:
    def __init__(self, answers=None):
        self.answers = list(answers or [])
        self.calls = 0

    async def __call__(self):
        self.calls += 1
        return self.answers.pop(0) if self.answers else True


@pytest.mark.asyncio
async def test_stale_rows_are_deleted_in_full_batches_across_pages():
    page = _RETENTION_SCAN_PAGE_SIZE
    rows = [row(i) for i in range(2 * page + 50)]
    rows += [row(90000 + i, retrieved_at=NEW) for i in range(30)]
    scanner = MemoryScanner(rows)
    coordinator = RecordingCoordinator()
    lease = Lease()
    job = MemoryRetentionJob(scanner=scanner, mutation_coordinator=coordinator)
    result = await job.run(retention_days=90, run_started_at=START, renew_lease=lease)

    deletes = [c for c in scanner.calls if c[0] == "delete"]
    assert [len(c[1]) for c in deletes] == [BATCH] * (2 * page // BATCH) + [50]
    cutoff = START - dt.timedelta(days=90)
    assert all(c[2] == cutoff for c in deletes)
    assert [c[1:3] for c in scanner.calls if c[0] == "scan"] == [(n, page) for n in (1, 2, 3, 4)]
    # N non-empty pages, the closing empty page and B batches.
    assert lease.calls == 3 + 1 + len(deletes)
    assert coordinator.calls == [([], c[1]) for c in deletes]
    assert (result.scanned_memories, result.resolved_memories) == (2 * page + 80, 2 * page + 80)
    assert (result.candidate_memories, result.deleted_memories) == (2 * page + 50, 2 * page + 50)
    assert len(scanner.rows) == 30


@pytest.mark.asyncio
async def test_candidate_rule_counts_each_kind_of_row(caplog):
    rows = [
        row(1, role="User"),  # role is case-sensitive: no partition
        row(2, role=None, is_important=True),  # partition first
        row(3, is_important=" on ", retrieved_at="bad"),  # importance before the marker
        row(4, is_important=1),  # a number does not mark importance
        row(5, retrieved_at=None, created_at=OLD, updated_at=OLD),
        row(6, retrieved_at="2025-03-03T12:00:00Z"),  # exactly at the cutoff
        row(7, retrieved_at="2025-03-03T12:00:00.000001Z"),  # a microsecond later
    ]
    del rows[4].metadata["retrieved_at"]  # no engine timestamp parses
    rows[4].metadata.update(created_at="yesterday", updated_at=None)
    created_only = row(9)
    del created_only.metadata["retrieved_at"]  # a creation time alone still ages
    created_only.metadata["created_at"] = OLD
    scanner = MemoryScanner(rows + [row(8, retrieved_at=None), created_only])
    with caplog.at_level(logging.INFO, logger="vorn_memory.memory_maintenance.retention"):
        result = await MemoryRetentionJob(scanner=scanner).run(
            retention_days=90, run_started_at=START.replace(tzinfo=None)
        )
    assert result == MemoryRetentionRunResult(
        scanned_memories=9,
        resolved_memories=7,
        candidate_memories=3,
        deleted_memories=3,
        skipped_important_memories=1,
        skipped_invalid_timestamp_memories=1,
        skipped_invalid_retrieved_at_memories=1,
        skipped_missing_partition_metadata=2,
    )
    assert [c[1] for c in scanner.calls if c[0] == "delete"] == [["m00004", "m00006", "m00009"]]
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "memory_retention_run_started retention_days=90 cutoff=2025-03-03T12:00:00+00:00"
    assert messages[-2] == "memory_retention_skipped_invalid_retrieved_at count=1"
    assert messages[-1].startswith("memory_retention_run_finished cutoff=2025-03-03T12:00:00+00:00 scanned_memories=9 ")


@pytest.mark.asyncio
async def test_conflicts_are_counted_and_not_mirrored():
    rows = [row(i) for i in range(3)]
    coordinator = RecordingCoordinator()
    scanner = MemoryScanner(rows, conflicts={r.id for r in rows})
    result = await MemoryRetentionJob(scanner=scanner, mutation_coordinator=coordinator).run(
        run_started_at=START
    )
    assert (result.conflicted_delete_memories, result.deleted_memories) == (3, 0)
    assert coordinator.calls == []


@pytest.mark.asyncio
@pytest.mark.parametrize("days, message", [
    (0, "at least 1"), (-1, "at least 1"), (True, "a whole number of days"),
    (1.5, "a whole number of days"), (2.0, "a whole number of days"),
    ("30", "a whole number of days")])
async def test_retention_days_that_are_not_whole_days_from_one_touch_nothing(days, message,
                                                                              caplog):
    scanner = MemoryScanner([row(1)])
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(ValueError, match=f"retention_days must be {message}"):
            await MemoryRetentionJob(scanner=scanner).run(retention_days=days)
    assert scanner.calls == [] and caplog.records == []


class PagesOnly:
    delete_retention_candidates = "not callable"

    def __init__(self):
        self.pages = 0

    async def scan_page(self, *, page, page_size, lookback_since=None):
        self.pages += 1
        return []


@pytest.mark.asyncio
async def test_a_scanner_without_conditional_delete_skips_the_run(caplog):
    scanner = PagesOnly()
    lease = Lease()
    with caplog.at_level(logging.WARNING, logger="vorn_memory.memory_maintenance.retention"):
        result = await MemoryRetentionJob(scanner=scanner).run(renew_lease=lease)
    assert result == MemoryRetentionRunResult()
    assert (scanner.pages, lease.calls) == (0, 0)
    assert [r.getMessage() for r in caplog.records] == [
        "memory_retention_skipped scanner=PagesOnly reason=conditional_delete_unsupported"
    ]


@pytest.mark.asyncio
async def test_a_lost_lease_ends_the_run_before_the_next_read():
    scanner = MemoryScanner([row(i) for i in range(5)])
    with pytest.raises(MemoryMaintenanceLeaseLostError) as info:
        await MemoryRetentionJob(scanner=scanner).run(renew_lease=Lease([False]))
    assert scanner.calls == []
    err = info.value
    assert isinstance(err, BaseMemoryError) and isinstance(err, RuntimeError)
    assert err.code == "VORN-MEM-MAINTENANCE-LEASE-LOST"
    assert err.recovery["retryable"] is False


@pytest.mark.asyncio
async def test_an_error_of_the_renewal_itself_passes_unchanged():
    async def broken():
        raise ConnectionError("lease store down")

    with pytest.raises(ConnectionError):
        await MemoryRetentionJob(scanner=MemoryScanner([])).run(renew_lease=broken)


def test_timestamp_resolution_through_the_host():
    res = resolve_retention_timestamp({"retrieved_at": "", "created_at": OLD, "updated_at": OLD})
    assert (res.reference_timestamp, res.has_invalid_retrieved_at) == (None, True)
    # A recent update keeps a memory retrieved long ago; a creation time alone still ages it.
    res = resolve_retention_timestamp({"retrieved_at": "2020-01-01T00:00:00Z", "updated_at": NEW})
    assert res.reference_timestamp == dt.datetime(2025, 5, 31, tzinfo=UTC)
    assert resolve_retention_reference_timestamp({"created_at": OLD}) == dt.datetime(
        2024, 1, 1, tzinfo=UTC
    )
    assert resolve_retention_reference_timestamp(None) is None
    assert resolve_retention_timestamp({"retrieved_at": 1714557630}).has_invalid_retrieved_at


def test_contract_records():
    assert build_memory_partition_lookup_key(role="user", source="u-1", target="agent-7") == (
        "user:u-1:agent-7"
    )
    assert build_memory_partition_lookup_key(role="", source="", target="") == "::"
    a, b = RetentionDeleteResult(), RetentionDeleteResult()
    assert a == b and a.deleted_ids is not b.deleted_ids
    with pytest.raises(AttributeError):
        a.deleted_ids = {"x"}


class OverlappingScanner(MemoryScanner):
    """Deletes that take a few loop turns, counting how many overlap, and a refresh that records
    what was deleted when it ran."""

    def __init__(self, rows, *, fail_batch=None):
        super().__init__(rows)
        self.running = self.most = 0
        self.started = self.finished = 0
        self.fail_batch = fail_batch
        self.refreshes = []

    async def delete_retention_candidates(self, candidates, cutoff):
        self.started += 1
        batch = self.started
        self.running += 1
        self.most = max(self.most, self.running)
        try:
            for _ in range(3):
                await asyncio.sleep(0)
            if batch == self.fail_batch:
                raise ConnectionError("node went away")
            outcome = await super().delete_retention_candidates(candidates, cutoff)
            self.finished += 1
            return outcome
        finally:
            self.running -= 1

    async def refresh_retention_deletes(self):
        self.refreshes.append((self.running, len(self.rows)))


@pytest.mark.asyncio
async def test_batches_overlap_and_one_refresh_follows_the_last_delete():
    count = 10 * BATCH
    scanner = OverlappingScanner([row(i) for i in range(count)] + [row(count, retrieved_at=NEW)])
    coordinator = RecordingCoordinator()
    result = await MemoryRetentionJob(scanner=scanner, mutation_coordinator=coordinator).run(
        retention_days=90, run_started_at=START)
    assert (result.deleted_memories, len(scanner.rows)) == (count, 1)
    assert 1 < scanner.most <= 4
    # One refresh, after every delete finished.
    assert scanner.refreshes == [(0, 1)]
    assert sorted(i for _, ids in coordinator.calls for i in ids) == [f"m{i:05d}" for i in range(count)]


@pytest.mark.asyncio
async def test_nothing_deleted_needs_no_refresh():
    scanner = OverlappingScanner([row(i, retrieved_at=NEW) for i in range(5)])
    result = await MemoryRetentionJob(scanner=scanner).run(run_started_at=START)
    assert result.deleted_memories == 0 and scanner.refreshes == []


@pytest.mark.asyncio
async def test_a_failed_batch_lets_the_others_finish_and_still_refreshes():
    scanner = OverlappingScanner([row(i) for i in range(6 * BATCH)], fail_batch=2)
    with pytest.raises(ConnectionError) as info:
        await MemoryRetentionJob(scanner=scanner).run(retention_days=90, run_started_at=START)
    partial = info.value._maintenance_partial_result
    # The batches sent before the failure surfaced all finished and are counted.
    assert partial.deleted_memories == BATCH * (scanner.started - 1)
    assert partial.deleted_memories == 6 * BATCH - len(scanner.rows) >= BATCH
    assert scanner.running == 0 and scanner.refreshes == [(0, len(scanner.rows))]


@pytest.mark.asyncio
async def test_a_cancelled_run_leaves_no_delete_running():
    scanner = OverlappingScanner([row(i) for i in range(10 * BATCH)])
    task = asyncio.ensure_future(MemoryRetentionJob(scanner=scanner).run(run_started_at=START))
    while scanner.started < 2:
        await asyncio.sleep(0)
    task.cancel()
    finished = scanner.finished
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(10):
        await asyncio.sleep(0)
    # The batches in flight were cancelled with the run: none of them completed after.
    assert scanner.running == 0 and scanner.refreshes == []
    assert scanner.finished == finished < scanner.started < 10
