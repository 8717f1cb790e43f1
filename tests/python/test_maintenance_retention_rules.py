"""Retention judges every row of one run by the partition and importance rules as they stood when
the run began; a rule patched on its module applies from the next run on."""

import datetime as dt

import pytest
from test_maintenance_retention import START, MemoryScanner, row

from vorn_memory.memory_maintenance.retention import (
    _RETENTION_SCAN_PAGE_SIZE,
    MemoryRetentionJob,
    MemoryRetentionRunResult,
    _RetentionRunContext,
)
from vorn_memory.utils import memory_partition


class PatchingScanner(MemoryScanner):
    """Replaces the importance rule on its module once the second page is asked for."""

    def __init__(self, rows, monkeypatch):
        super().__init__(rows)
        self.monkeypatch = monkeypatch

    async def scan_page(self, *, page, page_size, lookback_since=None):
        if page == 2:
            self.monkeypatch.setattr(memory_partition, "is_important_memory", lambda m: True)
        return await super().scan_page(page=page, page_size=page_size,
                                       lookback_since=lookback_since)


@pytest.mark.asyncio
async def test_rules_are_taken_once_per_run_and_patches_apply_to_the_next(monkeypatch):
    count = _RETENTION_SCAN_PAGE_SIZE + 20
    scanner = PatchingScanner([row(i) for i in range(count)], monkeypatch)
    result = await MemoryRetentionJob(scanner=scanner).run(retention_days=30, run_started_at=START)
    # The second page was judged by the rule the run began with: nothing counted as important.
    assert (result.skipped_important_memories, result.deleted_memories) == (0, count)

    again = MemoryScanner([row(i) for i in range(3)])
    result = await MemoryRetentionJob(scanner=again).run(retention_days=30, run_started_at=START)
    assert (result.skipped_important_memories, result.deleted_memories) == (3, 0)

    # A page handed in without a run is judged by the rule as it is now.
    job = MemoryRetentionJob(scanner=again)
    counters = MemoryRetentionRunResult()
    context = _RetentionRunContext(delete_candidates=again.delete_retention_candidates,
                                   cutoff=START - dt.timedelta(days=30), result=counters,
                                   renew_lease=None)
    assert await job._process_page([row(9)], [], context) == []
    assert counters.skipped_important_memories == 1
