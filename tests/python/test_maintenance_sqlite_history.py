"""SQLite history retention against the engine's own history database files."""

import asyncio
import datetime as dt
import logging
import sqlite3
import threading
import time
import types

import pytest
from mem0.memory.storage import SQLiteManager

from vorn_memory.memory_maintenance import sqlite_history as sh
from vorn_memory.memory_maintenance.sqlite_history import (
    Mem0SQLiteHistoryRetentionStore,
    SQLiteHistoryRetentionRunResult,
    build_sqlite_history_scheduler_key,
    resolve_persistent_mem0_history_db_path,
    run_mem0_sqlite_history_retention,
)

LOGGER = "vorn_memory.memory_maintenance.sqlite_history"
UTC = dt.timezone.utc


@pytest.fixture
def engine_db(tmp_path):
    db = SQLiteManager(str(tmp_path / "history.db"))
    yield db
    db.close()


def client_of(db, initialized=None):
    async def ensure():
        initialized.append(True)

    client = types.SimpleNamespace(client=types.SimpleNamespace(db=db))
    if initialized is not None:
        client._ensure_initialized = ensure
    return client


def add_rows(db, n):
    db.batch_add_history(
        [
            {"memory_id": f"m{i}", "old_memory": None, "new_memory": "x", "event": "ADD"}
            for i in range(n)
        ]
    )


def count(db, sql):
    with db._lock:
        return db.connection.execute(sql).fetchone()[0]


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.mark.asyncio
async def test_first_pass_tracks_legacy_rows_and_later_pass_prunes_them(engine_db, caplog):
    add_rows(engine_db, 1500)
    initialized = []
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = await run_mem0_sqlite_history_retention(
            client_of(engine_db, initialized), retention_days=30
        )
    assert initialized == [True]
    assert (result.backfilled_history_rows, result.backfill_batches) == (1500, 2)
    assert (result.deleted_batches, result.initialized_lifecycle, result.skipped) == (0, True, False)
    assert result.page_size > 0 and result.page_count > 0
    assert messages(caplog)[-1].startswith(
        f"mem0_sqlite_history_retention_finished database_path={engine_db.db_path} cutoff="
    )
    # The engine keeps writing through its own connection; the trigger stamps those rows.
    add_rows(engine_db, 3)
    assert count(engine_db, "SELECT count(*) FROM vorn_memory_history_lifecycle") == 1503

    store = Mem0SQLiteHistoryRetentionStore(
        connection=engine_db.connection, lock=engine_db._lock, database_path=engine_db.db_path
    )
    later = dt.datetime.now(UTC) + dt.timedelta(days=31)
    pruned = await store.run_async(retention_days=30, run_started_at=later)
    assert (pruned.deleted_history_rows, pruned.deleted_batches) == (1503, 2)
    assert pruned.backfilled_history_rows == 0
    assert count(engine_db, "SELECT count(*) FROM history") == 0
    assert engine_db._lock.acquire(blocking=False)
    engine_db._lock.release()


@pytest.mark.asyncio
async def test_databases_that_cannot_be_maintained_are_skipped(tmp_path, caplog):
    in_memory = SQLiteManager()
    blank = types.SimpleNamespace(connection=in_memory.connection, _lock=threading.Lock(), db_path="  ")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = [
            await run_mem0_sqlite_history_retention(client_of(in_memory), retention_days=30),
            await run_mem0_sqlite_history_retention(object(), retention_days=30),
            await run_mem0_sqlite_history_retention(client_of(blank), retention_days=30),
        ]
    assert results == [SQLiteHistoryRetentionRunResult(skipped=True)] * 3
    assert messages(caplog) == [
        "mem0_sqlite_history_retention_skipped reason=in_memory_database",
        "mem0_sqlite_history_retention_skipped reason=unsupported_database database_path=None",
        "mem0_sqlite_history_retention_skipped reason=unsupported_database database_path=  ",
    ]
    in_memory.close()


@pytest.mark.asyncio
async def test_a_locked_database_fails_with_the_drivers_operational_error(engine_db, caplog):
    other = sqlite3.connect(engine_db.db_path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    try:
        with caplog.at_level(logging.INFO, logger=LOGGER):
            with pytest.raises(sqlite3.OperationalError, match="locked"):
                await run_mem0_sqlite_history_retention(client_of(engine_db), retention_days=30)
    finally:
        other.rollback()
        other.close()
    assert messages(caplog) == []
    assert count(engine_db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'vorn_%'") == 0


@pytest.mark.asyncio
async def test_retention_days_below_one(engine_db):
    store = Mem0SQLiteHistoryRetentionStore(
        connection=engine_db.connection, lock=engine_db._lock, database_path=engine_db.db_path
    )
    with pytest.raises(ValueError, match="retention_days must be at least 1"):
        await store.run_async(retention_days=0)
    with pytest.raises(ValueError, match="retention_days must be at least 1"):
        store.run(retention_days=0)


def test_synchronous_run_uses_the_given_connection(tmp_path, caplog):
    path = str(tmp_path / "plain.db")
    conn = sqlite3.connect(path, check_same_thread=False)
    conn.execute("CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT)")
    conn.executemany("INSERT INTO history VALUES (?, 'm')", [(f"h{i}",) for i in range(5)])
    conn.commit()
    store = Mem0SQLiteHistoryRetentionStore(connection=conn, lock=threading.Lock(), database_path=path)
    start = dt.datetime(2026, 3, 31, 12, 0)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        first = store.run(retention_days=30, run_started_at=start)
    assert first.backfilled_history_rows == 5
    assert messages(caplog)[-1].startswith(
        f"mem0_sqlite_history_retention_finished database_path={path} "
        "cutoff=2026-03-01T12:00:00+00:00 backfilled_history_rows=5 backfill_batches=1 "
    )
    stamp = conn.execute("SELECT DISTINCT recorded_at FROM vorn_memory_history_lifecycle").fetchall()
    assert stamp == [("2026-03-31T12:00:00.000000Z",)]
    assert store._delete_one_batch(start + dt.timedelta(days=1)) == (5, 0)
    assert store._delete_one_batch(start + dt.timedelta(days=1)) is None
    conn.close()


class _AskedLock:
    """The engine's lock, noting when it is first asked for."""

    def __init__(self, lock):
        self.lock, self.asked = lock, threading.Event()

    def __enter__(self):
        self.asked.set()
        return self.lock.__enter__()

    def __exit__(self, *exc):
        return self.lock.__exit__(*exc)

    def __getattr__(self, name):
        return getattr(self.lock, name)


@pytest.mark.asyncio
async def test_cancellation_stops_the_worker_after_its_current_batch(engine_db, caplog):
    add_rows(engine_db, 1500)
    lock = _AskedLock(engine_db._lock)
    store = Mem0SQLiteHistoryRetentionStore(
        connection=engine_db.connection, lock=lock, database_path=engine_db.db_path
    )
    # Hold the engine's lock so the worker is parked before its first transaction.
    engine_db._lock.acquire()
    releaser = threading.Timer(0.3, engine_db._lock.release)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        task = asyncio.ensure_future(store.run_async(retention_days=30))
        assert await asyncio.to_thread(lock.asked.wait, 30), "the worker never asked for the lock"
        releaser.start()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    # The awaiting side waited for the worker, which stopped after one committed batch: one
    # that did not comes back while the worker is still parked, before any row is in.
    assert count(engine_db, "SELECT count(*) FROM vorn_memory_history_lifecycle") == 1000
    assert messages(caplog) == []


def test_paths_and_scheduler_keys(tmp_path, monkeypatch):
    from vorn_memory.builder.memory_manager import MemoryManagerConfig

    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "data")
    key = build_sqlite_history_scheduler_key("~/data/history.db")
    assert key == f"sqlite-history:{tmp_path}/data/history.db"
    assert build_sqlite_history_scheduler_key("link/../data/./history.db") == key
    assert build_sqlite_history_scheduler_key("link/history.db") == key

    assert resolve_persistent_mem0_history_db_path({"history_db_path": "/var/lib/h.db"}) == "/var/lib/h.db"
    assert resolve_persistent_mem0_history_db_path({"nested": {"history_db_path": "x.db"}}) is None
    assert resolve_persistent_mem0_history_db_path({"history_db_path": ":memory:"}) is None
    assert resolve_persistent_mem0_history_db_path(["history_db_path"]) is None
    assert resolve_persistent_mem0_history_db_path(None) is None
    config = MemoryManagerConfig(config={}, backend_options={"history_db_path": "h.db"})
    assert resolve_persistent_mem0_history_db_path(config) == "h.db"
    assert resolve_persistent_mem0_history_db_path(MemoryManagerConfig(config={})) is None


def test_probes_and_timestamp_text():
    assert sh._format_sqlite_timestamp(dt.datetime(2024, 2, 29, 23, 59, 59, 500000)) == (
        "2024-02-29T23:59:59.500000Z"
    )
    plus = dt.timezone(dt.timedelta(hours=5, minutes=30))
    assert sh._format_sqlite_timestamp(dt.datetime(2024, 3, 1, 5, 0, tzinfo=plus)) == (
        "2024-02-29T23:30:00.000000Z"
    )

    class NoInterrupt:
        def execute(self): ...
        def executemany(self): ...
        def commit(self): ...
        def rollback(self): ...
        def close(self): ...

    class EnterOnly:
        def __enter__(self): ...

    assert sh._is_sqlite_connection(sqlite3.connect(":memory:"))
    assert not sh._is_sqlite_connection(NoInterrupt())
    assert not sh._is_sqlite_connection(None)
    assert sh._is_context_manager(threading.Lock()) and not sh._is_context_manager(EnterOnly())
    assert not sh._is_supported_sqlite_database(None, threading.Lock(), "h.db")
    for path, expected in [(":memory:", False), ("", False), ("  ", False), (3, False),
                           (None, False), ("history.db", True), (" :memory:", True),
                           ("\u2003", False), ("\u3000\u2003", False)]:
        assert sh._is_persistent_path(path) is expected, path


@pytest.mark.asyncio
async def test_rows_written_while_the_triggers_were_gone_still_expire(engine_db):
    store = Mem0SQLiteHistoryRetentionStore(
        connection=engine_db.connection, lock=engine_db._lock, database_path=engine_db.db_path
    )
    add_rows(engine_db, 5)
    await store.run_async(retention_days=30)
    # The engine's schema migration rebuilds its history table, which drops our triggers.
    with engine_db._lock:
        engine_db.connection.execute("DROP TRIGGER vorn_memory_history_lifecycle_after_insert")
        engine_db.connection.execute("DROP TRIGGER vorn_memory_history_lifecycle_after_delete")
    add_rows(engine_db, 3)
    now = dt.datetime.now(UTC)
    second = await store.run_async(retention_days=30, run_started_at=now)
    assert second.backfilled_history_rows == 3
    third = await store.run_async(retention_days=30, run_started_at=now + dt.timedelta(days=31))
    assert third.deleted_history_rows == 8
    assert count(engine_db, "SELECT count(*) FROM history") == 0


@pytest.mark.parametrize("days", [211189168, 2**53, 2**63 - 1])
def test_huge_retention_days_never_wrap_into_a_delete(engine_db, days):
    store = Mem0SQLiteHistoryRetentionStore(
        connection=engine_db.connection, lock=engine_db._lock, database_path=engine_db.db_path
    )
    add_rows(engine_db, 4)
    with pytest.raises((ValueError, OverflowError)):
        store.run(retention_days=days)
    assert count(engine_db, "SELECT count(*) FROM history") == 4


def test_settings_bound_retention_days():
    from pydantic import ValidationError

    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    assert MemoryMaintenanceSettings(retention_days=36500).retention_days == 36500
    for days in (36501, 211189168, 2**53):
        with pytest.raises(ValidationError):
            MemoryMaintenanceSettings(retention_days=days)
