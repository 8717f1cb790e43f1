"""The parts of one history pass, each reachable on its own: the maintenance connection, the run
context, the resumable batch sequence with its stop checks, the whole pass, its log line and the
worker step with its published, interruptible connection."""

import datetime as dt
import logging
import sqlite3
import threading
import time

import pytest
from test_maintenance_sqlite_history import LOGGER, add_rows, count, engine_db, messages  # noqa: F401

from vorn_memory.memory_maintenance import sqlite_history as sh
from vorn_memory.memory_maintenance.sqlite_history import Mem0SQLiteHistoryRetentionStore

UTC = dt.timezone.utc


def store_of(db):
    return Mem0SQLiteHistoryRetentionStore(
        connection=db.connection, lock=db._lock, database_path=db.db_path)


@pytest.mark.serial
def test_the_maintenance_connection_is_autocommit_with_a_short_busy_wait(tmp_path):
    path = str(tmp_path / "h.db")
    conn = sh._open_sqlite_maintenance_connection(path)
    try:
        conn.execute("CREATE TABLE t (x)")
        conn.execute("INSERT INTO t VALUES (1)")
        assert conn.isolation_level is None and not conn.in_transaction
        other = sqlite3.connect(path, isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        # A short busy wait, not the driver's five seconds: it is waited for, then given up on.
        assert conn.execute("PRAGMA busy_timeout").fetchone() == (200,)
        began = time.monotonic()
        with pytest.raises(sqlite3.OperationalError, match="locked"):
            conn.execute("BEGIN IMMEDIATE")
        assert 0.15 <= time.monotonic() - began
        other.rollback()
        other.close()
    finally:
        conn.close()
    with pytest.raises(sqlite3.OperationalError):
        sh._open_sqlite_maintenance_connection(str(tmp_path / "missing" / "h.db"))


def test_run_context_reads_naive_starts_as_utc(engine_db):
    store = store_of(engine_db)
    started, cutoff, result = store._create_run_context(30, dt.datetime(2026, 3, 31, 12))
    assert started == dt.datetime(2026, 3, 31, 12, tzinfo=UTC)
    assert cutoff == dt.datetime(2026, 3, 1, 12, tzinfo=UTC)
    assert result.initialized_lifecycle and not result.skipped and result.backfill_batches == 0
    with pytest.raises(ValueError, match="retention_days must be at least 1"):
        store._create_run_context(0, None)
    for days in (True, 1.5):
        with pytest.raises(ValueError, match="retention_days must be a whole number of days"):
            store._create_run_context(days, None)


def test_the_batch_sequence_steps_one_batch_at_a_time_and_stops_between_them(engine_db):
    add_rows(engine_db, 1500)
    store = store_of(engine_db)
    started, cutoff, result = store._create_run_context(30, None)
    steps = store._run_batches(started, cutoff, result)
    assert next(steps) is None
    assert (result.backfilled_history_rows, result.backfill_batches) == (1000, 1)
    assert list(steps) == [None]  # the second backfill batch; nothing has expired
    assert (result.backfilled_history_rows, result.backfill_batches) == (1500, 2)
    assert result.page_count > 0 and result.page_size > 0

    # Thirty-one days on, the rows expire; a stop asked for after the first batch ends the pass
    # before the next transaction.
    later = started + dt.timedelta(days=31)
    started, cutoff, result = store._create_run_context(30, later)
    stop = threading.Event()
    steps = store._run_batches(started, cutoff, result, stop)
    next(steps)
    assert (result.deleted_history_rows, result.deleted_batches) == (1000, 1)
    stop.set()
    with pytest.raises(sh._AsyncSQLiteHistoryRetentionCancelled):
        next(steps)
    assert count(engine_db, "SELECT count(*) FROM history") == 500
    with pytest.raises(sh._AsyncSQLiteHistoryRetentionCancelled):
        sh._raise_if_sqlite_history_retention_cancelled(stop)
    assert sh._raise_if_sqlite_history_retention_cancelled(None) is None


def test_a_whole_pass_logs_nothing_until_its_result_is_logged(engine_db, caplog):
    add_rows(engine_db, 3)
    store = store_of(engine_db)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cutoff, result = store._run_retention(30, dt.datetime(2026, 3, 31, 12))
        assert messages(caplog) == []
        store._log_result(cutoff, result)
    (line,) = messages(caplog)
    assert line.startswith(
        f"mem0_sqlite_history_retention_finished database_path={engine_db.db_path} "
        "cutoff=2026-03-01T12:00:00+00:00 backfilled_history_rows=3 backfill_batches=1 ")


def test_the_worker_step_publishes_its_own_connection_and_closes_it(engine_db, monkeypatch):
    add_rows(engine_db, 2)
    store = store_of(engine_db)
    opened, seen = [], []
    real_open = sh._open_sqlite_maintenance_connection

    def open_connection(path):
        conn = real_open(path)
        opened.append(conn)
        return conn

    class Watch(threading.Event):
        # Asked at every stop check: the worker connection is published meanwhile.
        def is_set(self):
            seen.append(store._async_connection)
            return False

    monkeypatch.setattr(sh, "_open_sqlite_maintenance_connection", open_connection)
    cutoff, result = store._run_async_retention(30, None, Watch())
    assert result.backfilled_history_rows == 2
    (conn,) = opened
    assert conn is not engine_db.connection and seen and all(c is conn for c in seen)
    assert store._async_connection is None
    with pytest.raises(sqlite3.ProgrammingError):
        conn.execute("SELECT 1")

    store._interrupt_async_connection()  # nothing open: nothing to do

    class Interruptible:
        interrupted = 0

        def interrupt(self):
            Interruptible.interrupted += 1

    store._async_connection = Interruptible()
    store._interrupt_async_connection()
    assert Interruptible.interrupted == 1
