"""Distributed maintenance lease: one lock document per store (a fixed id inside the store's own
lock index), decided by Elasticsearch's create-only writes and version conditions."""

from __future__ import annotations

import asyncio
import datetime as dt
import threading
import time
import uuid

import pytest
from elasticsearch import Elasticsearch
from giving_up import give_up_when
from services_fixtures import indices_created_as_on_a_busy_node
from test_maint_store_support import (UTC, ScriptedClient, api_error, index_with_shard_held,
                                      live_scanner, store_module)

from vorn_memory.errors import Mem0UnavailableError

pytestmark = pytest.mark.asyncio

KEY = "memory-maintenance:" + "ab" * 32


@pytest.fixture
def contenders(es_url):
    """Two scanners (two processes) of one store, and a plain client to inspect the lock."""
    collection = f"lease-{uuid.uuid4().hex[:10]}"
    first, second = live_scanner(es_url, collection), live_scanner(es_url, collection)
    return first, second, Elasticsearch(es_url), collection + "-vorn-memory-maintenance-lock"


def lock_doc(client, lock_index):
    """The lock document's id: one per lock index, so one per store however it is reached."""
    return "memory-maintenance-lease"


def stamp(delta_seconds: float) -> str:
    t = dt.datetime.now(UTC) + dt.timedelta(seconds=delta_seconds)
    return store_module()._format_elasticsearch_utc_timestamp(t)


def write_lock(client, index, token, expires_at):
    document = {"owner_token": token}
    if expires_at is not ...:
        document["expires_at"] = expires_at
    client.index(index=index, id=lock_doc(client, index), document=document, refresh=True)


async def test_one_holder_at_a_time(contenders):
    first, second, client, lock_index = contenders
    a, b = first.create_maintenance_lease(KEY), second.create_maintenance_lease(KEY)
    assert a._lock_index == lock_index
    assert len(a._owner_token) == 32 and a._owner_token != b._owner_token
    assert await a.acquire() is True
    assert a._lock_id == lock_doc(client, lock_index)
    stored = client.get(index=lock_index, id=lock_doc(client, lock_index))
    assert list(stored["_source"]) == ["owner_token", "expires_at"]
    assert stored["_source"]["owner_token"] == a._owner_token
    mapping = client.indices.get_mapping(index=lock_index)[lock_index]["mappings"]
    assert mapping["properties"] == {"owner_token": {"type": "keyword"},
                                     "expires_at": {"type": "date"},
                                     "run_token": {"type": "keyword"},
                                     "completed_at": {"type": "date"},
                                     "covered": {"type": "object", "enabled": False}}
    assert await b.acquire() is False
    assert await a.acquire() is True  # its own live lock: already held
    assert await b.renew() is False
    # A fresh lease is only read by renew; nothing is written.
    assert await a.renew() is True
    assert client.get(index=lock_index, id=lock_doc(client, lock_index))["_seq_no"] == stored["_seq_no"]
    await b.release()  # not the holder: the lock stays
    assert client.exists(index=lock_index, id=lock_doc(client, lock_index))
    await a.release()
    assert not client.exists(index=lock_index, id=lock_doc(client, lock_index))
    assert await b.acquire() is True


@pytest.mark.parametrize("remaining,rewritten", [(61, False), (60, True), (30, True), (-5, True)])
async def test_renew_rewrites_only_in_the_last_minute(contenders, remaining, rewritten):
    first, _, client, lock_index = contenders
    lease = first.create_maintenance_lease(KEY)
    assert await lease.acquire()
    expires_at = stamp(remaining)
    write_lock(client, lock_index, lease._owner_token, expires_at)
    before = dt.datetime.now(UTC)
    assert await lease.renew() is True
    stored = client.get(index=lock_index, id=lock_doc(client, lock_index))["_source"]["expires_at"]
    if rewritten:
        expiry = dt.datetime.fromisoformat(stored.replace("Z", "+00:00"))
        assert expiry - before >= dt.timedelta(seconds=299)
    else:
        assert stored == expires_at


@pytest.mark.parametrize("expires_at", [stamp(-1), ..., 1234, "2999-01-01T00:00:00"],
                         ids=["expired", "absent", "a-number", "no-time-zone"])
async def test_expired_or_malformed_lock_is_taken_over(contenders, expires_at):
    first, second, client, lock_index = contenders
    holder, contender = first.create_maintenance_lease(KEY), second.create_maintenance_lease(KEY)
    assert await holder.acquire()
    write_lock(client, lock_index, holder._owner_token, expires_at)
    assert await contender.acquire() is True
    assert client.get(index=lock_index, id=lock_doc(client, lock_index))["_source"]["owner_token"] == contender._owner_token
    # The former holder learns it lost the lease and leaves the new holder's lock alone.
    assert await holder.renew() is False
    await holder.release()
    assert client.exists(index=lock_index, id=lock_doc(client, lock_index))


async def test_a_future_lock_of_another_owner_is_left_unchanged(contenders):
    first, second, client, lock_index = contenders
    write_lock(client, lock_index, "someone-else", stamp(120))
    before = client.get(index=lock_index, id=lock_doc(client, lock_index))
    assert await first.create_maintenance_lease(KEY).acquire() is False
    after = client.get(index=lock_index, id=lock_doc(client, lock_index))
    assert (after["_seq_no"], after["_source"]) == (before["_seq_no"], before["_source"])


async def test_two_takeovers_of_one_expired_lock_have_one_winner(contenders):
    first, second, client, lock_index = contenders
    write_lock(client, lock_index, "crashed", stamp(-30))
    a, b = first.create_maintenance_lease(KEY), second.create_maintenance_lease(KEY)
    b._resolve_lock_id()
    stale = b._get_lock_document()  # b read the expired lock before a took it over
    assert await a.acquire() is True
    b._get_lock_document = lambda: stale
    assert await b.acquire() is False
    lock = client.get(index=lock_index, id=lock_doc(client, lock_index))
    assert lock["_source"]["owner_token"] == a._owner_token


async def test_renew_without_lock_or_index_creates_nothing(contenders):
    first, _, client, lock_index = contenders
    lease = first.create_maintenance_lease(KEY)
    assert await lease.renew() is False
    await lease.release()
    assert not client.indices.exists(index=lock_index)


class HeldLockWrites:
    """The scanner's client, whose lock write waits until its caller has given up: the caller
    gives up on an acquire while its worker thread is taking the lock."""

    def __init__(self, client):
        self._client = client
        self.writing, self.given_up, self.written = (threading.Event() for _ in range(3))

    def __getattr__(self, name):
        return getattr(self._client, name)

    def index(self, **kw):
        self.writing.set()
        self.given_up.wait(30)
        try:
            return self._client.index(**kw)
        finally:
            self.written.set()


async def test_an_acquire_given_up_on_leaves_no_lock_behind(contenders):
    first, second, client, lock_index = contenders
    held = HeldLockWrites(first._client)
    first._client = held
    with pytest.raises(asyncio.TimeoutError):
        await give_up_when(first.create_maintenance_lease(KEY).acquire(), held.writing)
    held.given_up.set()
    assert held.written.wait(30)
    # The next run of the store is not refused until a lock nobody holds expires. The removal is
    # one request after the write: the bound is the client's, not a measure of speed.
    deadline = time.monotonic() + 30
    while client.exists(index=lock_index, id=lock_doc(client, lock_index)):
        assert time.monotonic() < deadline, "the abandoned lock was left behind"
        await asyncio.sleep(0.05)
    assert await second.create_maintenance_lease(KEY).acquire() is True


async def test_index_creation_failure_writes_no_lock(es_url):
    scanner = live_scanner(es_url, "Not_A_Valid_Index")
    lease = scanner.create_maintenance_lease(KEY)
    with pytest.raises(Exception) as info:
        await lease.acquire()
    assert store_module()._elasticsearch_status_code(info.value) == 400


def lease_over(client):
    lease = store_module().ElasticsearchMaintenanceLease(client=client, lock_index="l",
                                                          scheduler_key=KEY)
    lease._lock_id = "cluster-1:l"  # as the first acquire resolves it
    return lease


def lock_body(token, expires_at="2999-01-01T00:00:00Z", seq=3):
    return {"_source": {"owner_token": token, "expires_at": expires_at}, "_seq_no": seq,
            "_primary_term": 1}


async def test_lock_vanishing_after_the_create_conflict():
    client = ScriptedClient(indices__create=[{}], index=[api_error(409)], get=[api_error(404)])
    assert await lease_over(client).acquire() is False
    assert client.names() == ["indices.create", "index", "get"]  # no second create


async def test_release_ignores_a_conflict_but_not_other_failures():
    client = ScriptedClient(get=[], delete=[api_error(409), api_error(503)])
    lease = lease_over(client)
    client.answers["get"] = [lock_body(lease._owner_token), lock_body(lease._owner_token)]
    await lease.release()
    assert client.calls[1] == ("delete", {"index": "l", "id": "cluster-1:l", "if_seq_no": 3,
                                          "if_primary_term": 1, "refresh": "wait_for"})
    with pytest.raises(Mem0UnavailableError) as info:
        await lease.release()
    assert info.value.debug_info["error_type"] == "ApiError"


async def test_unreadable_lock_counts_as_no_lock():
    for body in ({"_source": "x", "_seq_no": 1, "_primary_term": 1},
                 {"_source": {"owner_token": "t"}, "_seq_no": "1", "_primary_term": 1}):
        running = {"indices": {"lock": {"number_of_shards": 1, "active_primary_shards": 1}}}
        client = ScriptedClient(indices__create=[already_exists_error()], cluster__health=[running],
                                index=[api_error(409)], get=[body])
        assert await lease_over(client).acquire() is False


def already_exists_error():
    return api_error(400, {"error": {"type": "resource_already_exists_exception"}})


async def test_expiry_reading():
    lease = lease_over(ScriptedClient())
    utc_reading = lease._extract_lease_expiry({"expires_at": "2025-03-01T10:00:00Z"})
    assert utc_reading == lease._extract_lease_expiry({"expires_at": "2025-03-01T10:00:00+00:00"})
    east = lease._extract_lease_expiry({"expires_at": "2025-03-01T10:00:00+02:00"})
    assert east == dt.datetime(2025, 3, 1, 8, tzinfo=UTC) and east.tzinfo == UTC
    now = dt.datetime(2025, 3, 1, 10, tzinfo=UTC)
    assert lease._lease_is_expired({"expires_at": "2025-03-01T10:00:00Z"}, now=now) is True
    assert lease._lease_is_expired({"expires_at": "2025-03-01T10:00:01Z"}, now=now) is False
    for malformed in ("soon", 5, None, "2999-01-01T00:00:00", ""):
        assert lease._extract_lease_expiry({"expires_at": malformed}) is None
        assert lease._lease_is_expired({"expires_at": malformed}, now=now) is True
    assert lease._lease_duration() == dt.timedelta(seconds=300)
    assert lease._lease_renewal_margin() == dt.timedelta(seconds=60)
    payload = lease._build_lock_payload(dt.datetime(2025, 3, 1, 10, 0, 0, 250000, tzinfo=UTC))
    assert payload == {"owner_token": lease._owner_token,
                       "expires_at": "2025-03-01T10:05:00.250000Z"}


async def test_one_lease_per_store_however_it_is_reached(es_url):
    # Two workers with different scheduler keys reach one cluster by name and by address.
    collection = f"lease-{uuid.uuid4().hex[:10]}"
    by_address = live_scanner(es_url, collection)
    by_name = live_scanner(es_url.replace("127.0.0.1", "localhost"), collection)
    first = by_address.create_maintenance_lease("memory-maintenance:127.0.0.1")
    second = by_name.create_maintenance_lease("memory-maintenance:localhost")
    assert await first.acquire() is True
    assert await second.acquire() is False
    assert first._lock_id == second._lock_id
    await first.release()
    assert await second.acquire() is True
    await second.release()


class NoClusterMonitor:
    """The store's real client, but its credential may not read the cluster's identity."""

    def __init__(self, inner, answer):
        self._inner, self._answer = inner, answer

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def info(self, **kw):
        if isinstance(self._answer, BaseException):
            raise self._answer
        return self._answer


@pytest.mark.parametrize("answer", [api_error(403), {"cluster_uuid": "_na_"}, {}],
                         ids=["forbidden", "not-available", "no-uuid"])
async def test_a_credential_without_cluster_monitor_rights_takes_the_lease(contenders, answer):
    first, second, client, lock_index = contenders
    for scanner in (first, second):
        scanner._client = NoClusterMonitor(scanner._client, answer)
    a, b = first.create_maintenance_lease(KEY), second.create_maintenance_lease(KEY)
    assert await a.acquire() is True
    assert await b.acquire() is False
    assert client.get(index=lock_index, id=lock_doc(client, lock_index))["_source"][
        "owner_token"] == a._owner_token
    await a.release()
    assert await b.acquire() is True
    await b.release()


@pytest.mark.parametrize("remaining,held", [(120, True), (-5, False)], ids=["live", "expired"])
async def test_a_lock_written_under_the_earlier_cluster_keyed_id_is_honoured(contenders,
                                                                          remaining, held):
    first, _, client, lock_index = contenders
    client.indices.create(index=lock_index)
    legacy_id = f"{client.info()['cluster_uuid']}:{lock_index}"
    client.index(index=lock_index, id=legacy_id, refresh=True,
                 document={"owner_token": "older-worker", "expires_at": stamp(remaining)})
    lease = first.create_maintenance_lease(KEY)
    assert await lease.acquire() is (not held)
    # A worker that defers to the older lock leaves no lock of its own behind.
    assert bool(client.exists(index=lock_index, id=lock_doc(client, lock_index))) is (not held)
    assert client.get(index=lock_index, id=legacy_id)["_source"]["owner_token"] == "older-worker"


async def test_the_weeks_completion_is_kept_beside_the_lock(contenders):
    first, second, client, lock_index = contenders
    a, b = first.create_maintenance_lease(KEY), second.create_maintenance_lease(KEY)
    assert await a.acquire() is True
    assert await b.completed_run_token() is None
    await a.record_completion("2026-12-12T01:00")
    await a.release()
    # Read by any contender of the store, holder or not; the lock itself is gone.
    assert await b.completed_run_token() == "2026-12-12T01:00"
    assert not client.exists(index=lock_index, id=lock_doc(client, lock_index))
    assert await b.acquire() is True
    await b.record_completion("2026-12-19T01:00")
    assert await a.completed_run_token() == "2026-12-19T01:00"
    await b.release()


async def test_a_lock_index_another_worker_is_still_creating_is_used_once_its_shard_runs(
        contenders):
    """The lock index exists but its shard is not started yet (another worker's creation under
    way): the lease waits for it instead of failing on missing shards."""
    first, second, client, lock_index = contenders
    model = first.create_maintenance_lease(KEY)
    assert await model.acquire() is True
    mappings = client.indices.get_mapping(index=lock_index)[lock_index]["mappings"]
    client.indices.delete(index=lock_index)
    release = index_with_shard_held(client, lock_index, mappings)
    try:
        lease = second.create_maintenance_lease(KEY)
        assert await lease.acquire() is True
        assert client.get(index=lock_index, id=lock_doc(client, lock_index))["_source"][
            "owner_token"] == lease._owner_token
    finally:
        release.join()
        client.options(ignore_status=404).indices.delete(index=lock_index)


async def test_a_lock_index_the_node_answered_before_its_shard_ran_is_used_once_it_runs(
        contenders, monkeypatch):
    """A busy node answers the lock index's creation once its own wait for the shard runs out:
    the lease waits for the shard instead of failing on it."""
    first, _, client, lock_index = contenders
    timers = indices_created_as_on_a_busy_node(monkeypatch)
    try:
        lease = first.create_maintenance_lease(KEY)
        assert await lease.acquire() is True
        assert client.get(index=lock_index, id=lock_doc(client, lock_index))["_source"][
            "owner_token"] == lease._owner_token
        assert len(timers) == 1
    finally:
        for timer in timers:
            timer.join()
        client.options(ignore_status=404).indices.delete(index=lock_index)
