"""One maintenance run against a scripted store: lease, job, durable mirror retries, clean-up."""

import asyncio
import datetime as dt
import logging
import sqlite3
import types

import pytest
from maintenance_support import dedupe_modules, near_local_midnight  # noqa: F401 (fixture)
from vorn_core import Chunk

from vorn_memory import MemoryMaintenanceLeaseLostError
from vorn_memory.memory_maintenance import runtime
from vorn_memory.memory_maintenance.mutation import (
    DurableMemoryMaintenanceMutationCoordinator,
    MemoryMaintenanceMutationResult,
    MemoryMaintenanceMutationRetry,
)
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store.scanner import RetentionDeleteResult

LOGGER = "vorn_memory.memory_maintenance.runtime"
VKEY = "memory-maintenance:" + "c" * 64


class Lease:
    def __init__(self, events, acquired=True, renewals=None, release_error=None):
        self.events, self.acquired = events, acquired
        self.renewals = list(renewals or [])
        self.release_error = release_error

    async def acquire(self):
        self.events.append("lease.acquire")
        return self.acquired

    async def renew(self):
        self.events.append("lease.renew")
        return self.renewals.pop(0) if self.renewals else True

    async def release(self):
        self.events.append("lease.release")
        if self.release_error is not None:
            raise self.release_error


class Scanner:
    """Scripted store scanner with a lease; rows are served once."""

    def __init__(self, events, rows=(), **lease):
        self.events, self.rows, self.lease_kwargs, self.lease_keys = events, list(rows), lease, []

    def create_maintenance_lease(self, key):
        self.lease_keys.append(key)
        return Lease(self.events, **self.lease_kwargs)

    async def scan_page(self, *, page, page_size, lookback_since=None):
        self.events.append(f"scan_page:{page}")
        rows, self.rows = self.rows, []
        return rows

    async def delete_retention_candidates(self, candidates, cutoff):
        self.events.append("delete")
        return RetentionDeleteResult(deleted_ids={m.id for m in candidates},
                                     skipped_recheck_ids=set(), conflict_ids=set(),
                                     failed_ids=set())

    async def close(self):
        self.events.append("scanner.close")


class NoRetryProbe(Scanner):
    """Fails the test if the run probes it for a retry store."""

    @property
    def load_maintenance_mutation_retries(self):
        raise AssertionError("probed for a retry store")


class RetryScanner(Scanner):
    def __init__(self, events, retries, **kw):
        super().__init__(events, **kw)
        self.retries, self.resolved, self.persisted = list(retries), [], []

    async def load_maintenance_mutation_retries(self, limit):
        self.events.append(f"load:{limit}")
        return self.retries[:limit]

    async def resolve_maintenance_mutation_retries(self, ids):
        self.resolved.append(list(ids))

    async def persist_maintenance_mutation_failures(self, result):
        self.persisted.append(result)


class Client:
    def __init__(self, events):
        self.events = events

    async def _cleanup_runtime_resources(self):
        self.events.append("client.cleanup")

    def close(self):
        raise AssertionError("the composite clean-up is preferred")


@pytest.fixture
def events():
    return []


@pytest.fixture
def built(monkeypatch, events):
    calls = []

    def build_from_env(*args, **kwargs):
        calls.append((args, kwargs))
        return Client(events)

    monkeypatch.setattr(runtime, "build_from_env", build_from_env)
    return calls


def settings(**kw):
    values = dict(retention_enabled=True, retention_days=30)
    values.update(kw)
    return MemoryMaintenanceSettings(**values)


def vector_runner(scanner, config=None, s=None, vector_key=VKEY):
    inputs = runtime._MemoryMaintenanceRunnerInputs(
        api_key="k", instruction="i", host="h", config=config if config is not None else {"x": 1},
        scheduler_key=VKEY, vector_scheduler_key=vector_key)
    return runtime._build_memory_maintenance_runner(inputs=inputs, settings=s or settings(),
                                                    scanner_builder=lambda: scanner)


def old_row(memory_id):
    return Chunk(id=memory_id, content="old", metadata={
        "role": "user", "source": "u", "target": "a", "created_at": "2001-01-01T00:00:00+00:00",
        "updated_at": "2001-01-01T00:00:00+00:00"})


@pytest.mark.asyncio
async def test_vector_run_takes_the_lease_runs_the_job_and_cleans_up_in_order(built, events):
    scanner = Scanner(events)
    config = {"memory_store": {"provider": "elasticsearch"}}
    result = await vector_runner(scanner, config=config)()
    assert built == [(("k", "i", "h", config), {})]
    assert built[0][0][3] is config
    assert scanner.lease_keys == [VKEY]
    assert result.has_failures is False and result.retention.scanned_memories == 0
    assert events[0] == "lease.acquire"
    assert "scan_page:1" in events
    assert events[-3:] == ["lease.release", "scanner.close", "client.cleanup"]


class WeekLease(Lease):
    """A lease whose store keeps the week's completion record beside the lock."""

    def __init__(self, events, record, **kw):
        super().__init__(events, **kw)
        self.record = record

    async def completed_pass(self):
        self.events.append("completion.read")
        if self.record.get("token") is None:
            return None
        return {"run_token": self.record["token"], "covered": self.record.get("covered")}

    async def record_completion(self, run_token, *, covered=None):
        self.events.append("completion.write")
        self.record.update(token=run_token, covered=covered)


class WeekScanner(NoRetryProbe):
    def __init__(self, events, record, **kw):
        super().__init__(events, **kw)
        self.record = record

    def create_maintenance_lease(self, key):
        self.lease_keys.append(key)
        return WeekLease(self.events, self.record, **self.lease_kwargs)


def due_settings():
    """Settings whose scheduled minute today has just passed, so the run has a run token."""
    due = dt.datetime.now().astimezone() - dt.timedelta(minutes=2)
    if near_local_midnight(2):
        pytest.skip("too close to local midnight for a due window")
    days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
    return settings(cron_day=days[due.weekday()], cron_hour=due.hour, cron_minute=due.minute), \
        due.strftime("%Y-%m-%dT%H:%M")


@pytest.mark.asyncio
async def test_lease_held_by_an_unfinished_worker_is_retried_without_a_memory_client(
        built, events, caplog):
    scanner = NoRetryProbe(events, acquired=False)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = await vector_runner(scanner)()
    # The holder has not finished (or died before its lease expired): the week is not done.
    assert result.has_failures is True and result.vector_error == "lease_unavailable"
    assert result.retention.scanned_memories == 0
    assert events == ["lease.acquire", "scanner.close"] and built == []
    assert [r.getMessage() for r in caplog.records] == [
        f"memory_maintenance_lease_unavailable scheduler_key={VKEY}"]


@pytest.mark.asyncio
@pytest.mark.parametrize("acquired", [False, True], ids=["holder-still-releasing", "lease-free"])
async def test_a_pass_another_worker_finished_this_week_is_not_run_again(built, events, caplog,
                                                                         acquired):
    s, token = due_settings()
    scanner = WeekScanner(events, {"token": token, "covered": {"retention_days": 30}},
                          acquired=acquired)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = await runtime._build_memory_maintenance_runner(
            inputs=runtime._MemoryMaintenanceRunnerInputs(
                api_key="k", instruction="i", host="h", config={"x": 1}, scheduler_key=VKEY,
                vector_scheduler_key=VKEY),
            settings=s, scanner_builder=lambda: scanner)()
    assert result.has_failures is False and result.vector_error is None
    assert "scan_page:1" not in events and built == []
    assert events[:2] == ["lease.acquire", "completion.read"]
    assert "completion.write" not in events
    assert ("lease.release" in events) is acquired
    assert f"memory_maintenance_already_completed scheduler_key={VKEY} run_token={token}" in [
        r.getMessage() for r in caplog.records]


@pytest.mark.asyncio
@pytest.mark.parametrize("recorded", [None, "2001-01-01T00:00"], ids=["never", "an-earlier-week"])
async def test_a_finished_pass_records_its_week_before_the_lease_goes_back(built, events,
                                                                         recorded):
    s, token = due_settings()
    record = {"token": recorded}
    scanner = WeekScanner(events, record)
    result = await runtime._build_memory_maintenance_runner(
        inputs=runtime._MemoryMaintenanceRunnerInputs(
            api_key="k", instruction="i", host="h", config={"x": 1}, scheduler_key=VKEY,
            vector_scheduler_key=VKEY),
        settings=s, scanner_builder=lambda: scanner)()
    assert result.has_failures is False
    assert record == {"token": token, "covered": {"retention_days": 30, "dedupe": []}}
    assert events.index("scan_page:1") < events.index("completion.write") < events.index(
        "lease.release")


DEDUPE = {"similarity_threshold": 0.9, "max_candidates_per_anchor": 10,
          "max_target_memories": 5000, "lookback_days": 7}


class PhaseJob:
    """The maintenance job, recording which phases a run asked for; deletes may fail."""

    ran: list = []

    def __init__(self, *, memory_client, scanner, mutation_coordinator=None):
        pass

    async def run(self, *, retention_enabled, dedupe_enabled, **kw):
        from vorn_memory.dedupe.semantic.models import SemanticMemoryDedupeRunResult
        from vorn_memory.memory_maintenance.job import MemoryMaintenanceRunResult
        from vorn_memory.memory_maintenance.retention import MemoryRetentionRunResult
        PhaseJob.ran.append((retention_enabled, dedupe_enabled, kw["retention_days"]))
        retention = MemoryRetentionRunResult()
        retention.failed_delete_memories = PhaseJob.failed_retention_deletes * retention_enabled
        dedupe = SemanticMemoryDedupeRunResult()
        dedupe.partial_groups = PhaseJob.partial_dedupe_groups * dedupe_enabled
        return MemoryMaintenanceRunResult(retention=retention, dedupe=dedupe)


def week_run(events, record, s, monkeypatch, failed_retention=0, partial_dedupe=0):
    PhaseJob.ran = []
    PhaseJob.failed_retention_deletes = failed_retention
    PhaseJob.partial_dedupe_groups = partial_dedupe
    monkeypatch.setattr(runtime, "MemoryMaintenanceJob", PhaseJob)
    scanner = WeekScanner(events, record)
    return runtime._build_memory_maintenance_runner(
        inputs=runtime._MemoryMaintenanceRunnerInputs(
            api_key="k", instruction="i", host="h", config={"x": 1}, scheduler_key=VKEY,
            vector_scheduler_key=VKEY),
        settings=s, scanner_builder=lambda: scanner)()


@pytest.mark.asyncio
@pytest.mark.parametrize("covered, policy, ran, recorded", [
    # A longer period recorded: rows between this worker's 30 days and 1000 days are still there.
    ({"retention_days": 1000}, dict(retention_days=30), (True, False),
     {"retention_days": 30, "dedupe": []}),
    # A shorter period recorded prunes everything a longer one would.
    ({"retention_days": 7}, dict(retention_days=30), None, None),
    # Phases split between workers: each runs its own, and the record holds both.
    ({"retention_days": 30}, dict(retention_enabled=False, dedupe_enabled=True, **DEDUPE),
     (False, True), {"retention_days": 30, "dedupe": [DEDUPE]}),
    ({"dedupe": [DEDUPE]}, dict(retention_days=30, dedupe_enabled=True, **DEDUPE),
     (True, False), {"retention_days": 30, "dedupe": [DEDUPE]}),
    # Another deduplication policy is not this worker's.
    ({"retention_days": 30, "dedupe": [dict(DEDUPE, similarity_threshold=0.95)]},
     dict(retention_days=30, dedupe_enabled=True, **DEDUPE), (False, True),
     {"retention_days": 30, "dedupe": [dict(DEDUPE, similarity_threshold=0.95), DEDUPE]}),
    # A record that does not say what it covered (an earlier release) covers nothing.
    (None, dict(retention_days=30), (True, False), {"retention_days": 30, "dedupe": []}),
    ({"retention_days": "7", "dedupe": "all"}, dict(retention_days=30), (True, False),
     {"retention_days": 30, "dedupe": []}),
], ids=["longer-retention", "shorter-retention", "dedupe-left", "retention-left",
        "other-dedupe-policy", "no-coverage", "unreadable-coverage"])
async def test_a_worker_runs_what_this_weeks_recorded_pass_left_of_its_policy(
        built, events, caplog, monkeypatch, covered, policy, ran, recorded):
    s, token = due_settings()
    s = s.model_copy(update=policy)
    record = {"token": token, "covered": covered}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = await week_run(events, record, s, monkeypatch)
    assert result.has_failures is False
    messages = [r.getMessage() for r in caplog.records]
    if ran is None:
        assert PhaseJob.ran == [] and "completion.write" not in events
        assert f"memory_maintenance_already_completed scheduler_key={VKEY} run_token={token}" \
            in messages
        return
    assert [r[:2] for r in PhaseJob.ran] == [ran]
    assert record == {"token": token, "covered": recorded}
    assert any(m.startswith("memory_maintenance_completing_pass ") for m in messages), messages


@pytest.mark.asyncio
@pytest.mark.parametrize("failed_retention, partial_dedupe, recorded", [
    (2, 0, {"dedupe": [DEDUPE]}),
    (0, 1, {"retention_days": 30, "dedupe": []}),
    (3, 1, None),
], ids=["retention-deletes-failed", "dedupe-deletes-failed", "both"])
async def test_a_phase_whose_deletes_failed_is_not_recorded_and_the_run_reports_it(
        built, events, monkeypatch, failed_retention, partial_dedupe, recorded):
    s, token = due_settings()
    s = s.model_copy(update=dict(retention_days=30, dedupe_enabled=True, **DEDUPE))
    record = {}
    result = await week_run(events, record, s, monkeypatch, failed_retention, partial_dedupe)
    assert result.has_failures is True
    assert result.retention.failed_delete_memories == failed_retention
    assert result.dedupe.partial_groups == partial_dedupe
    if recorded is None:
        assert "completion.write" not in events and record == {}
    else:
        assert record == {"token": token, "covered": recorded}
    # The scheduler's retry this week runs only what failed.
    PhaseJob.ran = []
    events.clear()
    await week_run(events, record, s, monkeypatch)
    assert [r[:2] for r in PhaseJob.ran] == [(failed_retention > 0, partial_dedupe > 0)]
    assert record == {"token": token,
                      "covered": {"retention_days": 30, "dedupe": [DEDUPE]}}


@pytest.mark.asyncio
async def test_lost_lease_ends_the_run_after_release_and_clean_up(built, events):
    scanner = Scanner(events, rows=[old_row("m1")], renewals=[True, False])
    with pytest.raises(MemoryMaintenanceLeaseLostError):
        await vector_runner(scanner)()
    assert events[-3:] == ["lease.release", "scanner.close", "client.cleanup"]
    assert events.count("lease.renew") == 2


@pytest.mark.asyncio
async def test_empty_vector_key_takes_the_lease_under_the_scheduler_key(built, events):
    scanner = Scanner(events)
    await vector_runner(scanner, vector_key="")()
    assert scanner.lease_keys == [VKEY]


@pytest.mark.asyncio
async def test_failed_client_build_gives_the_lease_back_and_closes_the_scanner(monkeypatch,
                                                                               events):
    def fail(*args):
        raise RuntimeError("no client")

    monkeypatch.setattr(runtime, "build_from_env", fail)
    with pytest.raises(RuntimeError, match="no client"):
        await vector_runner(Scanner(events))()
    assert events == ["lease.acquire", "lease.release", "scanner.close"]


@pytest.mark.asyncio
async def test_scanner_without_lease_is_skipped_with_a_warning(built, events, caplog):
    class Plain:
        create_maintenance_lease = "not callable"

        async def close(self):
            events.append("scanner.close")

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await vector_runner(Plain())()
    assert result.has_failures is False
    assert events == ["scanner.close"] and built == []
    assert [r.getMessage() for r in caplog.records] == [
        "memory_maintenance_skipped scanner=Plain reason=distributed_lease_unsupported"]


@pytest.mark.asyncio
async def test_release_failure_is_logged_and_clean_up_continues(built, events, caplog):
    scanner = Scanner(events, release_error=ConnectionError("down"))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        await vector_runner(scanner)()
    assert events[-3:] == ["lease.release", "scanner.close", "client.cleanup"]
    assert [r.getMessage() for r in caplog.records] == [
        "memory_maintenance_lease_release_failed error_type=ConnectionError"]


@pytest.mark.asyncio
async def test_cancelled_run_still_releases_and_cleans_up(built, events):
    class Stuck(Scanner):
        async def scan_page(self, **kw):
            events.append("scan")
            await asyncio.sleep(3600)

    task = asyncio.ensure_future(vector_runner(Stuck(events))())
    while "scan" not in events:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert events[-3:] == ["lease.release", "scanner.close", "client.cleanup"]


# --- knowledge graph and durable retries ----------------------------------------------------------

class Coordinator:
    def __init__(self, events, fail_ids=()):
        self.events, self.fail_ids, self.calls = events, set(fail_ids), []

    async def synchronize_maintenance_mutations(self, *, updated_memories, deleted_memories):
        self.events.append("sync")
        self.calls.append(([m.id for m in updated_memories], [m.id for m in deleted_memories]))
        ok_u = [m for m in updated_memories if m.id not in self.fail_ids]
        ok_d = [m for m in deleted_memories if m.id not in self.fail_ids]
        return MemoryMaintenanceMutationResult(
            synchronized_updated_memories=ok_u,
            failed_updated_memories=[m for m in updated_memories if m.id in self.fail_ids],
            synchronized_deleted_memories=ok_d,
            failed_deleted_memories=[m for m in deleted_memories if m.id in self.fail_ids])


@pytest.fixture
def graph(monkeypatch, events):
    made = {}

    class KnowledgeClient:
        async def aclose(self):
            events.append("knowledge.close")

    def orchestrator(*, memory_client, text_to_graph_extractor, knowledge_client):
        made["coordinator"] = Coordinator(events, fail_ids={"m2"})
        made["args"] = (memory_client, text_to_graph_extractor, knowledge_client)
        return made["coordinator"]

    # The knowledge builders and orchestrator may not be in this build yet.
    monkeypatch.setattr(runtime, "build_default_text_to_graph_extractor", lambda c: "extractor",
                        raising=False)
    monkeypatch.setattr(runtime, "build_default_knowledge_client", lambda c: KnowledgeClient(),
                        raising=False)
    monkeypatch.setattr(runtime, "MemoryKnowledgeOrchestrator", orchestrator, raising=False)
    return made


def retry(memory_id, action):
    return MemoryMaintenanceMutationRetry(record_id=memory_id, action=action,
                                          memory=Chunk(id=memory_id, content="c"))


@pytest.mark.asyncio
async def test_replay_runs_before_the_job_and_the_job_gets_the_durable_coordinator(
        built, events, graph, monkeypatch, caplog):
    seen = {}

    class Job:
        def __init__(self, *, memory_client, scanner, mutation_coordinator):
            seen["coordinator"] = mutation_coordinator

        async def run(self, **kwargs):
            events.append("job")
            seen["kwargs"] = kwargs
            return runtime.MemoryMaintenanceRunResult.empty()

    monkeypatch.setattr(runtime, "MemoryMaintenanceJob", Job)
    scanner = RetryScanner(events, [retry("m1", "replace"), retry("m2", "delete"),
                                    retry("m3", "delete"), retry("m4", "other")])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        await vector_runner(scanner, config={"knowledge_graph": {"x": 1}},
                            s=settings(dedupe_enabled=True, lookback_days=3))()
    assert events[:4] == ["lease.acquire", "load:100", "sync", "job"]
    # The knowledge client is closed after the lease goes back, before the scanner.
    assert events[-4:] == ["lease.release", "knowledge.close", "scanner.close", "client.cleanup"]
    assert graph["coordinator"].calls == [(["m1"], ["m2", "m3"])]
    assert scanner.resolved == [["m1", "m3"]]
    assert "memory_maintenance_knowledge_retry_replayed loaded=4 resolved=2" in [
        r.getMessage() for r in caplog.records]
    durable = seen["coordinator"]
    assert isinstance(durable, DurableMemoryMaintenanceMutationCoordinator)
    assert seen["kwargs"]["lookback_days"] == 3 and seen["kwargs"]["dedupe_enabled"] is True
    assert await seen["kwargs"]["renew_lease"]() is True
    # A failed mirror of the job reaches the retry store.
    await durable.synchronize_maintenance_mutations(
        updated_memories=[Chunk(id="m2", content="c")], deleted_memories=[])
    assert [r.failed_updated_memories[0].id for r in scanner.persisted] == ["m2"]


class EngineClient(Client):
    """A memory client whose engine mirrors maintenance deletes; the ids in `failing` fail."""

    def __init__(self, events, failing=()):
        super().__init__(events)
        self.failing = set(failing)

    async def _record_maintenance_deletions(self, rows):
        self.events.append("record:" + ",".join(r.id for r in rows))
        return [r.id for r in rows if r.id not in self.failing]


@pytest.mark.asyncio
async def test_a_scheduled_pass_replays_the_queue_once_before_its_changes(events, monkeypatch):
    # The real job: the queue goes through the engine's mirror once, before retention scans, and
    # not again when the job reconciles. The mirror of "q2" fails again: it stays queued and the
    # run says so.
    monkeypatch.setattr(runtime, "build_from_env",
                        lambda *a, **k: EngineClient(events, failing={"q2"}))
    scanner = RetryScanner(events, [retry("q1", "delete"), retry("q2", "delete")],
                           rows=[old_row("m1")])
    result = await vector_runner(scanner)()
    assert events.count("load:100") == 1, events
    assert events.index("load:100") < events.index("scan_page:1"), events
    assert [e for e in events if e.startswith("record:")] == ["record:q1,q2", "record:m1"]
    assert scanner.resolved == [["q1"]] and scanner.persisted == []
    assert result.retention.deleted_memories == 1
    assert result.has_failures and result.vector_error == "graph_replay:unfinished", result


@pytest.mark.parametrize("persist_failures,vector_error", [(1, None), (2, "ConnectionError")])
@pytest.mark.asyncio
async def test_a_mirror_that_cannot_be_stored_is_retried_once_then_reported(
        built, events, graph, monkeypatch, persist_failures, vector_error):
    class Job:
        def __init__(self, *, memory_client, scanner, mutation_coordinator):
            self.coordinator = mutation_coordinator

        async def run(self, **kwargs):
            # The job's mirror of "m2" fails in the graph, and its first persist fails too.
            await self.coordinator.synchronize_maintenance_mutations(
                updated_memories=[Chunk(id="m2", content="c")], deleted_memories=[])
            return runtime.MemoryMaintenanceRunResult.empty()

    class FlakyStore(RetryScanner):
        async def persist_maintenance_mutation_failures(self, result):
            self.events.append("persist")
            if self.events.count("persist") <= persist_failures:
                raise ConnectionError("retry index down")
            self.persisted.append(result)

    monkeypatch.setattr(runtime, "MemoryMaintenanceJob", Job)
    scanner = FlakyStore(events, [])
    result = await vector_runner(scanner, config={"knowledge_graph": {"x": 1}})()
    assert events.count("persist") == 2  # once during the job, once more at its end
    assert result.vector_error == vector_error
    assert result.has_failures is (vector_error is not None)
    assert len(scanner.persisted) == (1 if vector_error is None else 0)


@pytest.mark.asyncio
async def test_graph_without_retry_store_gets_the_bare_orchestrator(built, events, graph,
                                                                    monkeypatch):
    seen = []

    class Job:
        def __init__(self, *, memory_client, scanner, mutation_coordinator):
            seen.append(mutation_coordinator)

        async def run(self, **kwargs):
            return runtime.MemoryMaintenanceRunResult.empty()

    monkeypatch.setattr(runtime, "MemoryMaintenanceJob", Job)
    await vector_runner(Scanner(events), config={"knowledge_graph": {"x": 1}})()
    assert seen == [graph["coordinator"]] and "sync" not in events


@pytest.mark.asyncio
async def test_lost_lease_also_closes_the_knowledge_client(built, events, graph):
    scanner = Scanner(events, rows=[old_row("m1")], renewals=[False])
    with pytest.raises(MemoryMaintenanceLeaseLostError):
        await vector_runner(scanner, config={"knowledge_graph": {"x": 1}})()
    assert events[-4:] == ["lease.release", "knowledge.close", "scanner.close", "client.cleanup"]


class ApiError(Exception):
    def __init__(self, status):
        self.meta = types.SimpleNamespace(status=status)


class HttpError(Exception):
    def __init__(self, status_code):
        self.status_code = status_code


def test_retry_store_error_classification():
    import elastic_transport

    cases = [
        (ConnectionResetError(), True, None),
        (asyncio.TimeoutError(), True, None),
        (ApiError(503), True, 503),
        (ApiError(404), False, 404),
        (ApiError(501), False, 501),
        (ApiError("503"), False, None),
        (HttpError(429), True, 429),
        (elastic_transport.ConnectionTimeout("t"), True, None),
        (elastic_transport.SerializationError("s"), False, None),
        (ValueError(), False, None),
    ]
    for error, transient, status in cases:
        assert runtime._is_transient_maintenance_retry_store_error(error) is transient, error
        assert runtime._retry_store_error_status_code(error) == status, error


@pytest.mark.asyncio
@pytest.mark.parametrize("error, level, line", [
    (ApiError(503), logging.WARNING,
     "memory_maintenance_knowledge_retry_replay_transient_failure error_type=ApiError "
     "status_code=503"),
    (ApiError(404), logging.ERROR,
     "memory_maintenance_knowledge_retry_replay_failed error_type=ApiError status_code=404"),
])
async def test_replay_failures_are_logged_not_raised(caplog, error, level, line):
    class Store:
        async def load_maintenance_mutation_retries(self, limit):
            raise error

    with caplog.at_level(logging.INFO, logger=LOGGER):
        await runtime._replay_maintenance_mutation_retries(coordinator=None, retry_store=Store())
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(level, line)]


@pytest.mark.asyncio
async def test_persist_failure_is_logged_and_swallowed(caplog):
    class Store:
        async def persist_maintenance_mutation_failures(self, result):
            raise ConnectionError("down")

    with caplog.at_level(logging.INFO, logger=LOGGER):
        await runtime._persist_maintenance_mutation_failures(
            retry_store=Store(), result=MemoryMaintenanceMutationResult())
    assert [r.getMessage() for r in caplog.records] == [
        "memory_maintenance_knowledge_retry_persist_transient_failure error_type=ConnectionError "
        "status_code=None"]


def test_retry_store_needs_all_three_operations(events):
    full = RetryScanner(events, [])
    assert runtime._resolve_maintenance_mutation_retry_store(full) is full
    partial = Scanner(events)
    partial.persist_maintenance_mutation_failures = full.persist_maintenance_mutation_failures
    partial.load_maintenance_mutation_retries = full.load_maintenance_mutation_retries
    assert runtime._resolve_maintenance_mutation_retry_store(partial) is None


# --- clean-up and history -------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_cleanup_picks_one_operation(caplog):
    calls = []

    class Both:
        async def _cleanup_runtime_resources(self):
            calls.append("composite")

        def close(self):
            calls.append("close")

    class PlainAclose:
        aclose = 1

        def close(self):
            calls.append("sync close")

    class FailingAclose:
        async def aclose(self):
            raise OSError("x")

        def close(self):
            calls.append("never")

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        for resource in (Both(), PlainAclose(), FailingAclose(), None, object()):
            await runtime._cleanup_runtime_resource(resource, resource_name="res")
    assert calls == ["composite", "sync close"]
    assert [r.getMessage() for r in caplog.records] == [
        "memory_maintenance_runtime_cleanup_failed resource=res method=aclose error_type=OSError"]


class OperationalError(Exception):
    """Another driver's error of the same class name."""


@pytest.mark.asyncio
@pytest.mark.parametrize("error, level, event", [
    (sqlite3.OperationalError("database is locked"), logging.WARNING,
     "mem0_sqlite_history_retention_deferred"),
    (sqlite3.OperationalError("DATABASE IS BUSY"), logging.WARNING,
     "mem0_sqlite_history_retention_deferred"),
    (sqlite3.OperationalError("no such table"), logging.ERROR,
     "mem0_sqlite_history_retention_failed"),
    (OperationalError("database is locked"), logging.ERROR,
     "mem0_sqlite_history_retention_failed"),
])
async def test_history_failures_are_recorded(built, events, monkeypatch, caplog, error, level,
                                             event):
    async def retention(client, *, retention_days):
        raise error

    monkeypatch.setattr(runtime, "run_mem0_sqlite_history_retention", retention)
    inputs = runtime._MemoryMaintenanceRunnerInputs(
        api_key=None, instruction=None, host=None, config={"x": 1},
        scheduler_key="sqlite-history:/tmp/h.db", sqlite_history_enabled=True)
    runner = runtime._build_memory_maintenance_runner(inputs=inputs, settings=settings(),
                                                      scanner_builder=None)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await runner()
    assert result.history_error == "OperationalError" and result.has_failures is True
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (level, f"{event} error_type=OperationalError")]
    assert events == ["client.cleanup"]


@pytest.mark.asyncio
async def test_history_runner_with_retention_off_builds_no_client(
        built, events, monkeypatch):
    async def retention(client, *, retention_days):
        raise AssertionError("retention must not run")

    monkeypatch.setattr(runtime, "run_mem0_sqlite_history_retention", retention)
    inputs = runtime._MemoryMaintenanceRunnerInputs(
        api_key=None, instruction=None, host=None, config={"x": 1},
        scheduler_key="sqlite-history:/tmp/h.db", sqlite_history_enabled=True)
    runner = runtime._build_memory_maintenance_runner(
        inputs=inputs, settings=settings(retention_enabled=False, dedupe_enabled=True),
        scanner_builder=None)
    result = await runner()
    assert result.has_failures is False and events == [] and built == []
