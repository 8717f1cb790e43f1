"""The engine's history follows the store: a maintenance pass, run by hand or scheduled, mends the
rows a lost answer, a locked history file or a death left out, only for memories of its own
collection, each once."""

from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import os
import sqlite3
import stat
import threading
import time

import pytest

from integration_support import es_client, history_rows, public_config, stored_documents
from services_fixtures import unique_name
from vorn_inference.schema import Message

WRITERS = "vorn_memory_history_writers"


@pytest.fixture
def settled_at_once(monkeypatch):
    from vorn_memory.memory_maintenance import runtime

    monkeypatch.setattr(runtime, "_HISTORY_MEND_SETTLE_SECONDS", 0.0)


def manager_of(config):
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    return MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))


async def add_texts(manager, user: str, texts) -> list[str]:
    ids = []
    for text in texts:
        (added,) = await manager.add(user_id=user, agent_id="a0", infer=False,
                                     messages=[Message(role="user", contents=[text])])
        ids.append(added.id)
    return ids


def scheduled_pass(config):
    """One maintenance run of the configuration as its scheduler starts it (no phase enabled:
    the history is mended all the same)."""
    from test_stateful_memory import runner_of

    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    return asyncio.run(runner_of(config, MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))())


def pass_by_hand(config):
    """One pass run by hand, as the operations guide shows it."""
    from vorn_memory.builder import build_from_env
    from vorn_memory.memory_maintenance import MemoryMaintenanceJob
    from vorn_memory.memory_maintenance.store.factory import (
        build_memory_maintenance_scheduler_key_from_manager_config,
        build_memory_maintenance_store_scanner_from_manager_config,
    )

    async def run():
        client = build_from_env(config=config)
        scanner = build_memory_maintenance_store_scanner_from_manager_config(config)
        lease = scanner.create_maintenance_lease(
            build_memory_maintenance_scheduler_key_from_manager_config(config))
        assert await lease.acquire()
        try:
            return await MemoryMaintenanceJob(memory_client=client, scanner=scanner).run(
                renew_lease=lease.renew)
        finally:
            await lease.release()
            await scanner.close()

    return asyncio.run(run())


def events_of(history: str, memory_id: str) -> list[str]:
    return [e for m, e, _ in history_rows(history) if m == memory_id]


def forget_writer(history: str, memory_id: str) -> None:
    """The memory's rows as a release before the collection stamps wrote them."""
    with sqlite3.connect(history) as db:
        db.execute(f"DELETE FROM {WRITERS} WHERE memory_id = ?", (memory_id,))


def test_a_pass_mends_only_the_history_of_its_own_collection(es_url, tmp_path, settled_at_once):
    history = str(tmp_path / "shared-history.db")
    config_a = public_config(es_url, history, collection=unique_name("hist-a"))
    config_b = public_config(es_url, history, collection=unique_name("hist-b"))
    index_a = config_a["memory_store"]["config"]["collection_name"]
    es = es_client(es_url)

    async def write():
        a, b = manager_of(config_a), manager_of(config_b)
        try:
            return (await add_texts(a, "u0", ["I like tea.", "I live in Porto.", "I own a cat."]),
                    await add_texts(b, "u0", ["I like chess.", "I read at night."]))
        finally:
            await a.aclose()
            await b.aclose()

    (gone, legacy, kept), b_ids = asyncio.run(write())
    # A's memory leaves its store without its DELETE row (the row was lost); one of A's memories
    # has rows of no known collection and one of B's is no longer stamped either.
    es.delete(index=index_a, id=gone, refresh=True)
    forget_writer(history, legacy)
    forget_writer(history, b_ids[1])

    first = scheduled_pass(config_a)
    assert not first.has_failures, first
    assert first.history_mend.deleted_memory_ids == [gone]
    assert (first.history_mend.added_memory_ids, first.history_mend.updated_memory_ids) == ([], [])
    assert events_of(history, gone) == ["ADD", "DELETE"]
    for memory_id in [legacy, kept, *b_ids]:
        assert events_of(history, memory_id) == ["ADD"], memory_id

    # B's pass leaves A's memories alone, and B's own are all stored.
    other = scheduled_pass(config_b)
    assert not other.has_failures, other
    assert other.history_mend.deleted_memory_ids == []

    # The memory A's pass saw stored is A's from then on: gone later, it gets its DELETE row.
    es.delete(index=index_a, id=legacy, refresh=True)
    second = scheduled_pass(config_a)
    assert second.history_mend.deleted_memory_ids == [legacy]
    assert events_of(history, legacy) == ["ADD", "DELETE"]
    assert set(stored_documents(es, config_b["memory_store"]["config"]["collection_name"])) == \
        set(b_ids)
    assert all(events_of(history, memory_id) == ["ADD"] for memory_id in [kept, *b_ids])


def test_a_pass_run_by_hand_mends_missing_rows_once(es_url, tmp_path, settled_at_once):
    # A stored memory without its ADD row (an add that answered UNKNOWN while its write landed
    # later) and a deleted one without its DELETE row.
    history = str(tmp_path / "history.db")
    config = public_config(es_url, history)
    index = config["memory_store"]["config"]["collection_name"]
    es = es_client(es_url)

    async def write():
        manager = manager_of(config)
        try:
            return await add_texts(manager, "u0", ["I like tea.", "I live in Porto."])
        finally:
            await manager.aclose()

    unrecorded, gone = asyncio.run(write())
    with sqlite3.connect(history) as db:
        db.execute("DELETE FROM history WHERE memory_id = ?", (unrecorded,))
    es.delete(index=index, id=gone, refresh=True)

    first = pass_by_hand(config)
    assert not first.has_failures, first
    assert (first.history_mend.added_memory_ids, first.history_mend.deleted_memory_ids) == (
        [unrecorded], [gone])
    with sqlite3.connect(history) as db:
        rows = db.execute("SELECT memory_id, event, new_memory FROM history ORDER BY memory_id, "
                          "event").fetchall()
    assert sorted(rows) == sorted([(unrecorded, "ADD", "I like tea."), (gone, "ADD",
                                   "I live in Porto."), (gone, "DELETE", None)])

    again = pass_by_hand(config)
    assert again.history_mend == type(again.history_mend)()
    assert sorted(history_rows(history)) == sorted(
        [(unrecorded, "ADD", 0), (gone, "ADD", 0), (gone, "DELETE", 1)])


def test_a_pass_names_the_recent_writes_it_leaves_for_a_later_pass(es_url, tmp_path,
                                                                    monkeypatch):
    # Writes of the last minutes whose rows the history lacks (an add reported UNKNOWN whose
    # write landed, an update or a delete whose row was lost) are left to the calls that may
    # still be writing them: the pass names them, and a pass once they are settled mends them.
    from vorn_memory.memory_maintenance import runtime

    history = str(tmp_path / "history.db")
    config = public_config(es_url, history)
    index = config["memory_store"]["config"]["collection_name"]

    async def write():
        manager = manager_of(config)
        try:
            return await add_texts(manager, "u0", ["I like tea.", "I live in Porto.",
                                                   "I own a cat.", "I read at night."])
        finally:
            await manager.aclose()

    unrecorded, changed, gone, kept = asyncio.run(write())
    with sqlite3.connect(history) as db:
        db.execute("DELETE FROM history WHERE memory_id = ?", (unrecorded,))
        db.execute("UPDATE history SET new_memory = 'I lived in Lisbon.' WHERE memory_id = ?",
                   (changed,))
    es_client(es_url).delete(index=index, id=gone, refresh=True)
    rows_before = sorted(history_rows(history))

    recent = pass_by_hand(config).history_mend
    assert (recent.added_memory_ids, recent.updated_memory_ids, recent.deleted_memory_ids) == (
        [], [], [])
    assert sorted(recent.unsettled_memory_ids) == sorted([unrecorded, changed, gone])
    assert sorted(history_rows(history)) == rows_before

    monkeypatch.setattr(runtime, "_HISTORY_MEND_SETTLE_SECONDS", 0.0)
    settled = pass_by_hand(config).history_mend
    assert (settled.added_memory_ids, settled.updated_memory_ids, settled.deleted_memory_ids,
            settled.unsettled_memory_ids) == ([unrecorded], [changed], [gone], [])
    assert events_of(history, kept) == ["ADD"]


async def delete_while_locked(config, history, memory_id):
    """A delete through a new manager while another process holds the history file's write
    lock: its DELETE row cannot be written then."""
    manager = manager_of(config)
    holder = sqlite3.connect(history, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    holder.execute("INSERT INTO history (id, memory_id, event) VALUES ('held', 'held', 'NONE')")
    try:
        return await manager.delete(memory_ids=[memory_id], user_id="u0", agent_id="a0")
    finally:
        holder.execute("ROLLBACK")
        holder.close()
        await manager.aclose()


@pytest.mark.parametrize("next_write", ["add", "running manager", "maintenance"])
def test_a_delete_row_the_locked_history_could_not_take_is_written_by_the_next_write(
        es_url, tmp_path, caplog, settled_at_once, next_write):
    # Another process holds the history file's write lock through the delete: the DELETE row waits
    # in the queue beside the file, and the next history write of a later manager (a process
    # started afresh finds the queue the same way), of a manager that had written history before
    # the row was queued, or the next maintenance pass writes it, once. The queue holds the
    # deleted memory's text: never more readable than the history, gone once written.
    history = str(tmp_path / "history.db")
    queue = history + "-queued-rows"
    config = public_config(es_url, history)
    index = config["memory_store"]["config"]["collection_name"]

    async def add(texts, manager=None):
        own = manager is None
        manager = manager or manager_of(config)
        try:
            return await add_texts(manager, "u0", texts)
        finally:
            if own:
                await manager.aclose()

    async def scenario():
        # A manager that writes history before the row is queued, and lives on after it.
        running = manager_of(config)
        try:
            gone, kept = await add(["I like tea.", "I live in Porto."], running)
            os.chmod(history, 0o600)
            # Written long ago: a pass's look back over recent rows no longer finds it.
            with sqlite3.connect(history) as db:
                db.execute("UPDATE history SET created_at = '2020-01-01T00:00:00+00:00', "
                           "updated_at = NULL WHERE memory_id = ?", (gone,))
            deleted = await delete_while_locked(config, history, gone)
            assert [c.id for c in deleted] == [gone]
            assert gone not in stored_documents(es_client(es_url), index)
            assert events_of(history, gone) == ["ADD"]
            assert stat.S_IMODE(os.stat(queue).st_mode) & ~0o600 == 0
            if next_write == "add":
                (later,) = await add(["I own a cat."])
                assert events_of(history, later) == ["ADD"]
            elif next_write == "running manager":
                (later,) = await add(["I own a cat."], running)
                assert events_of(history, later) == ["ADD"]
            return gone, kept
        finally:
            await running.aclose()

    gone, kept = asyncio.run(scenario())
    if next_write == "maintenance":
        result = scheduled_pass(config)
        assert result.history_mend.deleted_memory_ids == [gone]
    assert events_of(history, gone) == ["ADD", "DELETE"]
    assert events_of(history, kept) == ["ADD"]
    assert not os.path.exists(queue)
    assert "memory_history_row_queued" in caplog.text
    with sqlite3.connect(history) as db:
        (old_text,) = db.execute("SELECT old_memory FROM history WHERE memory_id = ? AND event = "
                                 "'DELETE'", (gone,)).fetchone()
    assert old_text == "I like tea."
    # Written once: neither a later write nor a pass finds it again.
    asyncio.run(add(["I like chess."]))
    assert scheduled_pass(config).history_mend.deleted_memory_ids == []
    assert events_of(history, gone) == ["ADD", "DELETE"]


def test_two_passes_at_once_write_each_missing_row_once(es_url, tmp_path, settled_at_once):
    # A host calling the job itself takes no lease: two passes over one collection at the same
    # moment (two threads here, each with its own engine and history connection, as two
    # processes would have) both find the same rows missing. Enough rows that their writing
    # overlaps, and checked to have overlapped: a pass deciding on rows read before its write
    # transaction writes some twice.
    from vorn_memory.builder import build_from_env
    from vorn_memory.memory_maintenance import MemoryMaintenanceJob
    from vorn_memory.memory_maintenance.store.factory import (
        build_memory_maintenance_store_scanner_from_manager_config)

    history = str(tmp_path / "history.db")
    config = public_config(es_url, history)
    index = config["memory_store"]["config"]["collection_name"]
    es = es_client(es_url)

    def one_pass(start):
        spans = []

        async def run():
            client = build_from_env(config=config)
            scanner = build_memory_maintenance_store_scanner_from_manager_config(config)
            await client._ensure_initialized()
            mend = client._mend_history_from_store

            async def timed(*args, **kwargs):
                began = time.monotonic()
                try:
                    return await mend(*args, **kwargs)
                finally:
                    spans.append((began, time.monotonic()))

            client._mend_history_from_store = timed
            start.wait()
            try:
                return await MemoryMaintenanceJob(memory_client=client, scanner=scanner).run()
            finally:
                await scanner.close()
                await client._cleanup_runtime_resources()

        result = asyncio.run(run())
        return result, (min(b for b, _ in spans), max(e for _, e in spans))

    async def write():
        manager = manager_of(config)
        try:
            ids = []
            for batch in range(3):
                added = await manager.add(user_id="u0", agent_id="a0", infer=False, messages=[
                    Message(role="user", contents=[f"Fact {batch}.{i}"]) for i in range(55)])
                ids += [c.id for c in added]
            return ids
        finally:
            await manager.aclose()

    ids = asyncio.run(write())
    assert len(ids) == 165
    unrecorded, gone = ids[:150], ids[150:]
    for memory_id in gone:
        es.delete(index=index, id=memory_id)
    es.indices.refresh(index=index)
    # Rounds: which pass gets ahead of the other is the machine's choice. Each round finds the
    # same memories' ADD rows removed again.
    for round_ in range(3):
        with sqlite3.connect(history) as db:
            db.executemany("DELETE FROM history WHERE memory_id = ?", [(i,) for i in unrecorded])
        start = threading.Barrier(2)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            (first, (a0, a1)), (second, (b0, b1)) = pool.map(one_pass, [start, start])
        assert a0 < b1 and b0 < a1, (round_, "the passes' history mends did not overlap")
        assert not first.has_failures and not second.has_failures, (first, second)
        mended = first.history_mend.added_memory_ids + second.history_mend.added_memory_ids
        assert sorted(mended) == sorted(unrecorded), round_
        deleted = first.history_mend.deleted_memory_ids + second.history_mend.deleted_memory_ids
        assert sorted(deleted) == (sorted(gone) if round_ == 0 else []), round_
        events = {}
        for memory_id, event, _ in history_rows(history):
            events.setdefault(memory_id, []).append(event)
        assert {i: events.get(i) for i in unrecorded} == {i: ["ADD"] for i in unrecorded}, round_
        assert {i: events.get(i) for i in gone} == {i: ["ADD", "DELETE"] for i in gone}, round_


@pytest.mark.parametrize("target", ["missing", "existing"])
def test_a_link_at_the_queued_rows_path_is_never_followed(es_url, tmp_path, caplog,
                                                           settled_at_once, target):
    # A link planted where the queue of DELETE rows goes: the row (the deleted memory's text) is
    # never written through it, into a file elsewhere; each refusal names the path. The pass
    # still writes the row from the store.
    history = str(tmp_path / "history.db")
    queue = history + "-queued-rows"
    config = public_config(es_url, history)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    planted = elsewhere / "rows.db"
    if target == "existing":
        planted.write_bytes(b"not the library's")
    os.symlink(planted, queue)

    async def scenario():
        manager = manager_of(config)
        try:
            gone, kept = await add_texts(manager, "u0", ["I like tea.", "I live in Porto."])
        finally:
            await manager.aclose()
        assert [c.id for c in await delete_while_locked(config, history, gone)] == [gone]
        # The next write of history looks for queued rows first.
        manager = manager_of(config)
        try:
            await add_texts(manager, "u0", ["I own a cat."])
        finally:
            await manager.aclose()
        return gone

    with caplog.at_level(logging.DEBUG, logger="vorn_memory"):
        gone = asyncio.run(scenario())
        assert scheduled_pass(config).history_mend.deleted_memory_ids == [gone]
    assert events_of(history, gone) == ["ADD", "DELETE"]
    assert os.path.islink(queue)
    if target == "existing":
        assert planted.read_bytes() == b"not the library's"
    else:
        assert not planted.exists()
    refused = [r.getMessage() for r in caplog.records if queue in r.getMessage()]
    assert any("memory_history_row_not_queued" in m for m in refused), caplog.text
    if target == "existing":
        assert any("memory_history_queue_not_written" in m for m in refused), caplog.text
