"""The maintenance job's phase composition, its run result and the durable mutation wrapper."""

import logging
import sys

import pytest
from maintenance_support import dedupe_modules  # noqa: F401 (fixture)
from vorn_core import Chunk

from vorn_memory import MemoryMaintenanceLeaseLostError
from vorn_memory.memory_maintenance import MemoryMaintenanceJob, MemoryMaintenanceRunResult
from vorn_memory.memory_maintenance.mutation import (
    DurableMemoryMaintenanceMutationCoordinator,
    MemoryMaintenanceMutationResult,
    MemoryMaintenanceMutationRetry,
)
from vorn_memory.memory_maintenance.retention import MemoryRetentionRunResult
from vorn_memory.memory_maintenance.sqlite_history import SQLiteHistoryRetentionRunResult


class Phase:
    """A scripted phase job: returns its result or raises, and records its arguments."""

    def __init__(self, result=None, error=None):
        self.result, self.error, self.calls = result, error, []

    async def run(self, **kwargs):
        self.calls.append(kwargs)
        if self.error is not None:
            raise self.error
        return self.result


class Untouched:
    def __getattr__(self, name):
        raise AssertionError(f"the job used {name} of an object it must not touch")


def make_job(retention=None, dedupe=None):
    # A scanner without a retry queue: the pass that follows the phases has nothing to reconcile.
    job = MemoryMaintenanceJob(memory_client=Untouched(), scanner=object())
    if retention is not None:
        job._retention_job = retention
    if dedupe is not None:
        job._dedupe_job = dedupe
    return job


def dedupe_result_cls():
    return sys.modules["vorn_memory.dedupe.semantic.models"].SemanticMemoryDedupeRunResult


@pytest.mark.asyncio
async def test_run_without_arguments_does_nothing(caplog):
    retention, dedupe = Phase(), Phase()
    with caplog.at_level(logging.DEBUG):
        result = await make_job(retention, dedupe).run()
    assert retention.calls == [] and dedupe.calls == []
    assert caplog.records == []
    assert result.retention == MemoryRetentionRunResult()
    assert result.history == SQLiteHistoryRetentionRunResult()
    assert (result.retention_error, result.dedupe_error, result.history_error) == (None,) * 3
    assert result.has_failures is False


@pytest.mark.asyncio
async def test_real_retention_phase_fails_alone_and_dedupe_still_runs(caplog):
    done = dedupe_result_cls()()
    dedupe = Phase(done)
    job = make_job(dedupe=dedupe)
    with caplog.at_level(logging.ERROR, logger="vorn_memory.memory_maintenance.job"):
        result = await job.run(
            retention_enabled=True, retention_days=0, dedupe_enabled=True, lookback_days=3
        )
    assert result.retention_error == "ValueError"
    assert result.retention == MemoryRetentionRunResult()
    assert result.dedupe is done and result.dedupe_error is None
    assert result.has_failures is True
    assert dedupe.calls == [
        {
            "similarity_threshold": 0.65,
            "max_candidates_per_anchor": 100,
            "max_target_memories": 5000,
            "lookback_days": 3,
            "renew_lease": None,
        }
    ]
    assert [r.getMessage() for r in caplog.records] == [
        "memory_maintenance_phase_failed phase=retention error_type=ValueError "
        "fallback=empty_result"
    ]


@pytest.mark.asyncio
async def test_a_failed_phase_reports_the_work_it_did(caplog):
    from vorn_memory.memory_maintenance.store.scanner import RetentionDeleteResult

    class FailsOnThirdPage:
        """Two full pages of stale rows, then a store error."""

        def __init__(self):
            self.deleted = []

        async def scan_page(self, *, page, page_size, lookback_since=None):
            if page == 3:
                raise KeyError("store answer")
            meta = {"role": "user", "source": "u", "target": "a", "retrieved_at": "2000-01-01T00:00:00Z"}
            return [Chunk(id=f"{page}-{i}", content="x", metadata=meta) for i in range(page_size)]

        async def delete_retention_candidates(self, candidates, cutoff):
            self.deleted += [c.id for c in candidates]
            return RetentionDeleteResult(deleted_ids={c.id for c in candidates})

    scanner = FailsOnThirdPage()
    job = MemoryMaintenanceJob(memory_client=Untouched(), scanner=scanner)
    with caplog.at_level(logging.ERROR, logger="vorn_memory.memory_maintenance.job"):
        result = await job.run(retention_enabled=True)
    from vorn_memory.memory_maintenance.retention import _RETENTION_SCAN_PAGE_SIZE

    two_pages = 2 * _RETENTION_SCAN_PAGE_SIZE
    assert len(scanner.deleted) == two_pages
    assert result.retention_error == "KeyError" and result.has_failures is True
    assert (result.retention.scanned_memories, result.retention.deleted_memories) == (
        two_pages, two_pages)
    assert caplog.records[-1].getMessage() == (
        "memory_maintenance_phase_failed phase=retention error_type=KeyError "
        "fallback=partial_result"
    )


@pytest.mark.asyncio
async def test_lost_lease_and_cancellation_pass_through():
    import asyncio

    dedupe = Phase(dedupe_result_cls()())
    lost = make_job(Phase(error=MemoryMaintenanceLeaseLostError()), dedupe)
    with pytest.raises(MemoryMaintenanceLeaseLostError):
        await lost.run(retention_enabled=True, dedupe_enabled=True)
    assert dedupe.calls == []

    cancelled = make_job(Phase(error=asyncio.CancelledError()), dedupe)
    with pytest.raises(asyncio.CancelledError):
        await cancelled.run(retention_enabled=True, dedupe_enabled=True)


@pytest.mark.asyncio
async def test_both_phases_get_the_same_lease_callback():
    async def renew():
        return True

    retention = Phase(MemoryRetentionRunResult(scanned_memories=4))
    dedupe = Phase(dedupe_result_cls()())
    result = await make_job(retention, dedupe).run(
        retention_enabled=True, dedupe_enabled=True, retention_days=30, renew_lease=renew
    )
    assert retention.calls == [{"retention_days": 30, "renew_lease": renew}]
    assert dedupe.calls[0]["renew_lease"] is renew
    assert result.retention.scanned_memories == 4 and not result.has_failures


def test_run_result_records():
    a, b = MemoryMaintenanceRunResult.empty(), MemoryMaintenanceRunResult.empty()
    assert a.has_failures is False
    assert a.retention is not b.retention and a.history is not b.history
    only_history = MemoryMaintenanceRunResult(
        retention=MemoryRetentionRunResult(), dedupe=None, history_error="OperationalError"
    )
    assert only_history.has_failures is True
    with pytest.raises(TypeError):
        MemoryMaintenanceRunResult(retention=MemoryRetentionRunResult())
    with pytest.raises(AttributeError):
        a.retention_error = "x"


class ScriptedCoordinator:
    def __init__(self, result=None, error=None):
        self.result, self.error, self.calls = result, error, []

    async def synchronize_maintenance_mutations(self, *, updated_memories, deleted_memories):
        self.calls.append((updated_memories, deleted_memories))
        if self.error:
            raise self.error
        return self.result


@pytest.mark.asyncio
async def test_durable_coordinator_persists_only_outcomes_with_failures():
    row = Chunk(id="m1", content="x")
    persisted = []

    async def persist(result):
        persisted.append(result)

    clean = MemoryMaintenanceMutationResult(synchronized_deleted_memories=[row])
    inner = ScriptedCoordinator(clean)
    durable = DurableMemoryMaintenanceMutationCoordinator(coordinator=inner, persist_failures=persist)
    updated, deleted = [], [row]
    assert await durable.synchronize_maintenance_mutations(
        updated_memories=updated, deleted_memories=deleted
    ) is clean
    assert inner.calls[0][0] is updated and inner.calls[0][1] is deleted
    assert persisted == []

    failed = MemoryMaintenanceMutationResult(failed_deleted_memories=[row])
    inner.result = failed
    assert (
        await durable.synchronize_maintenance_mutations(updated_memories=[], deleted_memories=[])
        is failed
    )
    assert persisted == [failed]
    assert len(inner.calls) == 2  # called even with two empty lists


@pytest.mark.asyncio
async def test_durable_coordinator_lets_errors_through():
    async def persist(result):
        raise OSError("retry store down")

    failing_inner = DurableMemoryMaintenanceMutationCoordinator(
        coordinator=ScriptedCoordinator(error=RuntimeError("graph down")), persist_failures=persist
    )
    with pytest.raises(RuntimeError, match="graph down"):
        await failing_inner.synchronize_maintenance_mutations(
            updated_memories=[], deleted_memories=[]
        )
    failing_store = DurableMemoryMaintenanceMutationCoordinator(
        coordinator=ScriptedCoordinator(
            MemoryMaintenanceMutationResult(failed_updated_memories=[Chunk(id="m2")])
        ),
        persist_failures=persist,
    )
    with pytest.raises(OSError):
        await failing_store.synchronize_maintenance_mutations(
            updated_memories=[], deleted_memories=[]
        )


def test_mutation_records():
    a, b = MemoryMaintenanceMutationResult(), MemoryMaintenanceMutationResult()
    assert a == b and a.failed_updated_memories is not b.failed_updated_memories
    with pytest.raises(TypeError):
        MemoryMaintenanceMutationRetry(record_id="m1", action="delete")
    retry = MemoryMaintenanceMutationRetry(record_id="m1", action="delete", memory=Chunk(id="m1"))
    with pytest.raises(AttributeError):
        retry.action = "replace"
