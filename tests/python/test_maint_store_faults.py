"""Maintenance store under failures of the node, injected by the loopback fault proxy: the
point-in-time scan, partition counts, conditional retention deletes, the distributed lease and
the durable retry queue. Each
failure surfaces as an error (partial shard results as an error, not fewer rows): the library's
own from the scan, the counts, the deletes and the lease, the client's from the retry queue; the
scan starts over cleanly, and nothing is stored half."""

from __future__ import annotations

import datetime as dt
import time
import uuid

import pytest
import pytest_asyncio
from fault_proxy import FAILURES, LIBRARY_FAILURES, Fault, asks_for_complete_results
from test_maint_store_lease import lock_doc
from test_maint_store_retry import chunk, failures
from test_maint_store_support import live_scanner, new_memory_index
from test_maintenance_retention import RecordingCoordinator
from vorn_core import Chunk

from vorn_memory.errors import Mem0TimeoutError
from vorn_memory.memory_maintenance import runtime
from vorn_memory.memory_maintenance.mutation import MemoryMaintenanceMutationResult
from vorn_memory.memory_maintenance.retention import MemoryRetentionJob

pytestmark = pytest.mark.asyncio

PIT_SEARCH = r"^/_search$"  # a point-in-time search names no index
BULK = r"^/_bulk$"

DOCS = {f"m{i}": {"role": "user", "source": "u1", "target": "bot", "data": f"memory {i}",
                  "created_at": f"2025-01-0{i}T00:00:00Z", "updated_at": f"2025-01-0{i}T00:00:00Z"}
        for i in range(1, 6)}


def through(proxy, collection):
    """A scanner whose requests go through the proxy; its client gives up after two seconds."""
    scanner = live_scanner(proxy.url, collection)
    scanner._client = scanner._client.options(request_timeout=2)
    return scanner


def unhurried(scanner):
    """The scanner once its faults are cleared: a busy node can take longer than two seconds to
    answer (a refresh, say), which is no fault of the call under test."""
    scanner._client = scanner._client.options(request_timeout=30)
    return scanner


@pytest_asyncio.fixture
async def scan(es_url, fault_proxy):
    client, index = new_memory_index(es_url, DOCS)
    scanner = through(fault_proxy, index)
    yield scanner
    fault_proxy.clear()
    await scanner.close()
    client.options(ignore_status=404).indices.delete(index=index)


async def read_all(scanner, page_size=2):
    rows, page = [], 1
    while batch := await scanner.scan_page(page=page, page_size=page_size):
        rows += batch
        page += 1
    return [r.id for r in rows]


def open_contexts(direct, index):
    """Search contexts (points in time included) open on `index`: the node's own count would
    include every other test's, running beside this one."""
    return direct.indices.stats(index=index, metric="search")["_all"]["total"]["search"][
        "open_contexts"]


# ---- the point-in-time scan ----

@pytest.mark.parametrize("fault, error", LIBRARY_FAILURES)
async def test_failed_first_page_closes_its_point_in_time_and_starts_over(scan, fault_proxy,
                                                                         direct, fault, error):
    fault_proxy.inject("POST", PIT_SEARCH, fault)
    with pytest.raises(error):
        await scan.scan_page(page=1, page_size=2)
    assert scan._pit_id is None and scan._next_page == 1
    assert [s.fault for s in fault_proxy.requests("DELETE", r"^/_pit$")] == [None]
    fault_proxy.clear()
    assert await read_all(unhurried(scan)) == ["m5", "m4", "m3", "m2", "m1"]
    assert open_contexts(direct, scan._collection_name) == 0


@pytest.mark.parametrize("fault, error", LIBRARY_FAILURES)
async def test_failed_later_page_resets_the_scan(scan, fault_proxy, fault, error):
    first = await scan.scan_page(page=1, page_size=2)
    assert [r.id for r in first] == ["m5", "m4"]
    fault_proxy.inject("POST", PIT_SEARCH, fault)
    with pytest.raises(error):
        await scan.scan_page(page=2, page_size=2)
    fault_proxy.clear()
    # The cursor is gone: page 2 is refused, a scan from page 1 delivers everything once.
    with pytest.raises(ValueError, match="sequential page access"):
        await scan.scan_page(page=2, page_size=2)
    assert await read_all(scan) == ["m5", "m4", "m3", "m2", "m1"]


@pytest.mark.parametrize("fault, error", LIBRARY_FAILURES)
async def test_point_in_time_that_cannot_be_opened(scan, fault_proxy, direct, fault, error):
    fault_proxy.inject("POST", r"/_pit$", fault)
    with pytest.raises(error):
        await scan.scan_page(page=1, page_size=2)
    assert scan._pit_id is None
    assert fault_proxy.requests("POST", PIT_SEARCH) == []
    fault_proxy.settle()
    fault_proxy.clear()
    assert await read_all(unhurried(scan)) == ["m5", "m4", "m3", "m2", "m1"]


async def test_scan_page_with_failed_shards_is_an_error_not_fewer_rows(scan, fault_proxy):
    fault_proxy.inject("POST", PIT_SEARCH, Fault.shards_failed())
    with pytest.raises(Exception):
        await scan.scan_page(page=1, page_size=10)


# ---- partition counts ----

@pytest.mark.parametrize("fault, error", LIBRARY_FAILURES)
async def test_partition_count_failure_surfaces(scan, fault_proxy, fault, error):
    fault_proxy.inject("POST", r"/_search$", fault)
    with pytest.raises(error):
        await scan.count_partition_sizes()
    fault_proxy.clear()
    assert await unhurried(scan).count_partition_sizes() == {"user:u1:bot": 5}


async def test_partition_counts_with_failed_shards_are_an_error_not_smaller_counts(scan,
                                                                                  fault_proxy):
    fault_proxy.inject("POST", r"/_search$", Fault.shards_failed())
    with pytest.raises(Exception):
        await scan.count_partition_sizes()


async def test_scan_and_count_ask_the_node_for_complete_results(scan, fault_proxy):
    await read_all(scan)
    await scan.count_partition_sizes()
    sent = fault_proxy.requests("POST", r"/_search$")
    assert sent and all(asks_for_complete_results(s) for s in sent)


# ---- retention deletes ----

async def test_retention_delete_whose_answer_is_lost_reports_its_rows_deleted(scan, fault_proxy,
                                                                              direct):
    """The node deletes the batch and the answer is lost; the client's resend meets the rows gone
    (a version conflict). They are deleted, so they must not be reported as rows that stay: the
    run mirrors only the rows reported deleted into the graph."""
    fault_proxy.inject(None, BULK, Fault.drop(forward=True), nth=1)
    cutoff = dt.datetime(2025, 2, 1, tzinfo=dt.timezone.utc)
    result = await scan.delete_retention_candidates([Chunk(id=i) for i in DOCS], cutoff)
    assert len(fault_proxy.requests(None, BULK)) == 2
    assert (result.deleted_ids, result.conflict_ids, result.failed_ids) == (set(DOCS), set(), set())
    direct.indices.refresh(index=scan._collection_name)
    assert direct.count(index=scan._collection_name)["count"] == 0


@pytest.mark.parametrize("forward", [True, False], ids=["node-acted", "node-never-saw-it"])
async def test_retention_batch_whose_answer_never_comes_reports_and_mirrors_what_is_gone(
        scan, fault_proxy, direct, forward):
    """The bulk's answer is lost for good (the client does not resend on a time-out): a real-time
    re-read tells which rows the node deleted. Those are reported deleted and handed to the graph
    mirror (the next scan cannot find them); rows still stored are reported failed."""
    fault_proxy.inject(None, BULK, Fault.timeout(forward=forward), nth=1)
    coordinator = RecordingCoordinator()
    result = await MemoryRetentionJob(scanner=scan, mutation_coordinator=coordinator).run(
        retention_days=1, run_started_at=dt.datetime(2025, 2, 1, tzinfo=dt.timezone.utc))
    assert len(fault_proxy.requests(None, BULK)) == 1
    direct.indices.refresh(index=scan._collection_name)
    if forward:
        assert (result.deleted_memories, result.failed_delete_memories) == (5, 0)
        assert [sorted(deleted) for _, deleted in coordinator.calls] == [sorted(DOCS)]
        assert direct.count(index=scan._collection_name)["count"] == 0
    else:
        assert (result.deleted_memories, result.failed_delete_memories) == (0, 5)
        assert result.failed_delete_memory_ids == sorted(DOCS)
        assert coordinator.calls == []
        assert direct.count(index=scan._collection_name)["count"] == 5


async def test_retention_batch_whose_answer_and_re_read_are_lost_fails_the_phase(scan,
                                                                                 fault_proxy):
    fault_proxy.inject(None, BULK, Fault.timeout(forward=True), nth=1)
    fault_proxy.inject(None, r"^/[^/]+/_mget$", Fault.status(503), skip=1)
    with pytest.raises(Mem0TimeoutError):
        await scan.delete_retention_candidates(
            [Chunk(id=i) for i in DOCS], dt.datetime(2025, 2, 1, tzinfo=dt.timezone.utc))


# ---- the lease ----

KEY = "memory-maintenance:" + "cd" * 32
LOCK_WRITE = r"/_doc/"


def client_wait_for(fault):
    """How long a lease's client waits for an answer: a time-out fault is over once the client
    gives up, so it gives up soon; any other call waits as long as a busy node may take."""
    return 2 if fault is not None and fault.kind == "timeout" else 30


def unhurried_lease(lease):
    lease._client = lease._client.options(request_timeout=30)
    return lease


@pytest.fixture
def lease_of(es_url, fault_proxy, direct):
    """Leases on one lock index, made (its primary started) before the test: a fault then meets
    the lock's own requests, never the index's creation."""
    collection = f"lease-{uuid.uuid4().hex[:10]}"
    lock_index = collection + "-vorn-memory-maintenance-lock"

    def make(via_proxy=True, fault=None):
        if not via_proxy:
            return live_scanner(es_url, collection).create_maintenance_lease(KEY)
        scanner = through(fault_proxy, collection)
        scanner._client = scanner._client.options(request_timeout=client_wait_for(fault))
        return scanner.create_maintenance_lease(KEY)

    make.lock_index = lock_index
    make(via_proxy=False)._ensure_lock_index()
    yield make
    direct.options(ignore_status=404).indices.delete(index=lock_index)


def lock_of(direct, lease_of):
    """The stored lock, read once the node serves the lock index's shard (a read routed to a
    shard still recovering is answered 503 however long the node takes)."""
    deadline = time.monotonic() + 60
    while True:
        found = direct.options(ignore_status=(404, 503)).get(
            index=lease_of.lock_index, id=lock_doc(direct, lease_of.lock_index))
        if found.meta.status != 503 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert found.meta.status in (200, 404), found
    return found["_source"] if found.get("found") else None


@pytest.mark.parametrize("fault, error", LIBRARY_FAILURES)
async def test_acquire_that_fails_writes_no_lock(lease_of, fault_proxy, direct, fault, error):
    lease = lease_of(fault=fault)
    fault_proxy.inject("PUT", LOCK_WRITE, fault)
    with pytest.raises(error):
        await lease.acquire()
    assert [s.fault for s in fault_proxy.requests("PUT", LOCK_WRITE)][:1] == [fault.kind]
    assert lock_of(direct, lease_of) is None
    fault_proxy.clear()
    assert await unhurried_lease(lease).acquire() is True
    assert lock_of(direct, lease_of)["owner_token"] == lease._owner_token


@pytest.mark.parametrize("fault", [Fault.drop(forward=True), Fault.timeout(forward=True)],
                         ids=["dropped-after-write", "timeout-after-write"])
async def test_acquire_whose_answer_is_lost_does_not_lock_everyone_out(lease_of, fault_proxy,
                                                                       direct, fault):
    """The node wrote the lock but its answer never arrived (the client resends a dropped
    request once on its own). The lock carries this lease's token: the lease holds it, and no
    one, this lease included, waits for it to expire."""
    lease = lease_of(fault=fault)
    fault_proxy.inject("PUT", LOCK_WRITE, fault, nth=1)
    try:
        acquired = await lease.acquire()
    except Mem0TimeoutError:
        acquired = None
    fault_proxy.settle()
    fault_proxy.clear()
    assert lock_of(direct, lease_of)["owner_token"] == lease._owner_token
    assert acquired is True or await unhurried_lease(lease).acquire() is True
    assert await lease_of(via_proxy=False).acquire() is False  # a contender waits


@pytest.mark.parametrize("holder", ["self", "crashed"], ids=["renewal", "takeover"])
async def test_overwrite_whose_answer_is_lost_keeps_the_lease(lease_of, fault_proxy, direct,
                                                             holder):
    """A conditional overwrite reaches the node, its answer is dropped and the client resends it:
    the resend meets a version conflict with the lock this lease just wrote."""
    lease = lease_of()
    assert await lease.acquire() is True
    token = lease._owner_token if holder == "self" else "crashed"
    expires_at = "2000-01-01T00:00:00Z"  # due for renewal, or free to take over
    direct.index(index=lease_of.lock_index, id=lease._lock_id,
                 document={"owner_token": token, "expires_at": expires_at}, refresh=True)
    before = len(fault_proxy.requests("PUT", LOCK_WRITE))
    # A takeover first tries the create, which meets the stored lock.
    nth = 1 if holder == "self" else 2
    fault_proxy.inject("PUT", LOCK_WRITE, Fault.drop(forward=True), nth=nth)
    held = await (lease.renew() if holder == "self" else lease.acquire())
    assert held is True
    writes = fault_proxy.requests("PUT", LOCK_WRITE)[before:]
    assert [s.fault for s in writes][nth - 1:] == ["drop", None]
    assert all("if_seq_no" in s.query for s in writes[nth - 1:])
    lock = lock_of(direct, lease_of)
    assert lock["owner_token"] == lease._owner_token and lock["expires_at"] != expires_at
    assert await lease_of(via_proxy=False).acquire() is False


@pytest.mark.parametrize("fault, error", LIBRARY_FAILURES)
async def test_renew_that_cannot_read_the_lock_fails_and_changes_nothing(lease_of, fault_proxy,
                                                                       direct, fault, error):
    lease = lease_of()
    assert await lease.acquire() is True
    before = lock_of(direct, lease_of)
    lease._client = lease._client.options(request_timeout=client_wait_for(fault))
    fault_proxy.inject("GET", LOCK_WRITE, fault)
    with pytest.raises(error):
        await lease.renew()
    assert lock_of(direct, lease_of) == before


@pytest.mark.parametrize("fault, error", LIBRARY_FAILURES)
async def test_release_that_fails_leaves_the_lock_to_a_later_release(lease_of, fault_proxy,
                                                                    direct, fault, error):
    lease = lease_of()
    assert await lease.acquire() is True
    lease._client = lease._client.options(request_timeout=client_wait_for(fault))
    fault_proxy.inject("DELETE", LOCK_WRITE, fault)
    with pytest.raises(error):
        await lease.release()
    assert lock_of(direct, lease_of)["owner_token"] == lease._owner_token
    fault_proxy.clear()
    await unhurried_lease(lease).release()
    assert lock_of(direct, lease_of) is None


# ---- the retry queue ----

@pytest.fixture
def queue(es_url, fault_proxy, direct):
    collection = f"retry-{uuid.uuid4().hex[:10]}"
    index = collection + "-vorn-memory-maintenance-retry"
    yield through(fault_proxy, collection), index
    direct.options(ignore_status=404).indices.delete(index=index)


def queued(direct, index):
    direct.indices.refresh(index=index)
    hits = direct.search(index=index, body={"size": 100})["hits"]["hits"]
    return {h["_id"]: h["_source"] for h in hits}


@pytest.mark.parametrize("fault, error", FAILURES)
async def test_persist_that_fails_stores_nothing(queue, fault_proxy, direct, fault, error):
    scanner, index = queue
    fault_proxy.inject(None, BULK, fault)
    with pytest.raises(error):
        await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("a"),
                                                                              chunk("b")]))
    assert queued(direct, index) == {}
    fault_proxy.clear()
    await unhurried(scanner).persist_maintenance_mutation_failures(
        failures(updated=[chunk("a"), chunk("b")]))
    assert set(queued(direct, index)) == {"a", "b"}


@pytest.mark.parametrize("stage", ["search", "advance"])
@pytest.mark.parametrize("fault, error", FAILURES)
async def test_load_that_fails_leaves_the_queue_as_it_was(queue, fault_proxy, direct, stage,
                                                          fault, error):
    scanner, index = queue
    await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("a"), chunk("b")],
                                                                 deleted=[chunk("c")]))
    before = queued(direct, index)
    if stage == "search":
        fault_proxy.inject("POST", r"/_search$", fault)
    else:  # the bulk that moves the loaded records to the back of the queue
        fault_proxy.inject(None, BULK, fault)
    with pytest.raises(error):
        await scanner.load_maintenance_mutation_retries(10)
    assert queued(direct, index) == before
    fault_proxy.clear()
    loaded = await unhurried(scanner).load_maintenance_mutation_retries(10)
    assert [r.record_id for r in loaded] == ["a", "b", "c"]


class Mirrors:
    """Mirrors every replayed row, and says which it was handed."""

    def __init__(self):
        self.handed = []

    async def synchronize_maintenance_mutations(self, *, updated_memories, deleted_memories):
        self.handed.append(sorted(m.id for m in [*updated_memories, *deleted_memories]))
        return MemoryMaintenanceMutationResult(
            synchronized_updated_memories=list(updated_memories),
            synchronized_deleted_memories=list(deleted_memories))


@pytest.mark.parametrize("fault, error", FAILURES)
async def test_a_replay_that_cannot_refresh_the_queue_replays_nothing_and_says_so(
        queue, fault_proxy, direct, fault, error):
    scanner, index = queue
    await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("a")]))
    mirrors = Mirrors()
    fault_proxy.inject("POST", r"/_refresh$", fault)
    failed = await runtime._replay_maintenance_mutation_retries(coordinator=mirrors,
                                                                retry_store=scanner)
    assert failed == f"graph_replay:{error.__name__}" and mirrors.handed == []
    assert set(queued(direct, index)) == {"a"}
    fault_proxy.clear()
    assert await runtime._replay_maintenance_mutation_retries(
        coordinator=mirrors, retry_store=unhurried(scanner)) is None
    assert mirrors.handed == [["a"]] and queued(direct, index) == {}


async def test_load_with_failed_shards_is_an_error_not_a_shorter_queue(queue, fault_proxy):
    scanner, _ = queue
    await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("a")]))
    fault_proxy.inject("POST", r"/_search$", Fault.shards_failed())
    with pytest.raises(Exception):
        await scanner.load_maintenance_mutation_retries(10)


@pytest.mark.parametrize("fault, error", FAILURES)
async def test_resolve_that_fails_keeps_every_record(queue, fault_proxy, direct, fault, error):
    scanner, index = queue
    await scanner.persist_maintenance_mutation_failures(failures(updated=[chunk("a"), chunk("b")]))
    fault_proxy.inject(None, BULK, fault)
    with pytest.raises(error):
        await scanner.resolve_maintenance_mutation_retries(["a", "b"])
    assert set(queued(direct, index)) == {"a", "b"}
    fault_proxy.clear()
    await unhurried(scanner).resolve_maintenance_mutation_retries(["a"])
    assert set(queued(direct, index)) == {"b"}


async def test_a_pass_whose_lease_stops_answering_fails_its_phases_and_deletes_nothing(
        es_url, fault_proxy, direct, tmp_path):
    """The node holding the lock's primary freezes mid-pass: the renewal cannot say whether the
    lease is still held. That is a failed phase (named by the library's error, tried again), not a
    lost lease, and nothing is deleted on a lease that could not be confirmed; release() raises the
    same error and the lock expires on its own."""
    from integration_support import public_config
    from vorn_memory.builder import build_from_env
    from vorn_memory.memory_maintenance import MemoryMaintenanceJob

    client, index = new_memory_index(es_url, DOCS)
    scanner = through(fault_proxy, index)
    lease = scanner.create_maintenance_lease(KEY)
    lock_index = index + "-vorn-memory-maintenance-lock"
    try:
        assert await lease.acquire() is True
        fault_proxy.inject(None, lock_index, Fault.timeout())
        result = await MemoryMaintenanceJob(
            memory_client=build_from_env(config=public_config(
                es_url, str(tmp_path / "h.db"), collection=index)),
            scanner=scanner).run(retention_enabled=True, retention_days=30, dedupe_enabled=True,
                                 renew_lease=lease.renew)
        assert result.has_failures
        assert (result.retention_error, result.dedupe_error) == ("Mem0TimeoutError",) * 2
        # The reconciling steps are named too; the pass itself raises nothing.
        assert set(result.vector_error.split(", ")) == {
            "history_mend:Mem0TimeoutError", "reconcile:Mem0TimeoutError"}, result.vector_error
        assert (result.retention.deleted_memories, result.dedupe.deleted_memories) == (0, 0)
        assert client.count(index=index)["count"] == len(DOCS)
        with pytest.raises(Mem0TimeoutError):
            await lease.release()
        fault_proxy.clear()
        found = direct.get(index=lock_index, id=lease._lock_id)
        assert found["_source"]["owner_token"] == lease._owner_token  # left to expire
        await lease.release()
        assert not direct.options(ignore_status=404).get(index=lock_index,
                                                         id=lease._lock_id).get("found")
    finally:
        fault_proxy.clear()
        await scanner.close()
        client.options(ignore_status=404).indices.delete(index=f"{index},{lock_index}")
