"""The engine's entity index beside a memory collection, on the real Elasticsearch node: a delete
right after its add leaves no entry naming the deleted memory, and a memory collection whose name
ends in "_entities" is an ordinary collection even beside the collection it seems to belong to."""

from __future__ import annotations

import asyncio
import sqlite3
import uuid

import pytest

from integration_support import es_client, public_config, served_as, user_turns
from services_fixtures import unique_name
from vorn_inference.schema import Message
from vorn_memory import MemoryManager
from vorn_memory.enums import MemoryScope
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
TEXTS = ["Ivan works at Acme in Berlin", "Olga works at Acme in Paris", "Ivan lives in Berlin"]


def entity_entries(es_url, collection):
    """Every entry of the collection's entity index, as (entity text, linked memory ids)."""
    es = es_client(es_url)
    index = f"{collection}_entities"
    if not es.indices.exists(index=index):
        return []
    es.indices.refresh(index=index)
    # The entries alone: a memory's note of its entries has no metadata.
    hits = es.search(index=index, size=1000,
                     query={"exists": {"field": "metadata"}})["hits"]["hits"]
    return [(h["_source"]["metadata"].get("data"), h["_source"]["metadata"].get("linked_memory_ids"))
            for h in hits]


@pytest.fixture
def manager(es_url, tmp_path):
    collection = unique_name("entities")
    config = public_config(es_url, str(tmp_path / "history.db"), collection=collection)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    yield manager, collection
    es_client(es_url).options(ignore_status=404).indices.delete(
        index=f"{collection},{collection}_entities")


DELETES = {
    "one id": lambda rows: {"memory_ids": [rows[0].id]},
    "several ids": lambda rows: {"memory_ids": [r.id for r in rows]},
    "the whole scope": lambda rows: {},
}


@pytest.mark.parametrize("delete", DELETES.values(), ids=DELETES.keys())
@pytest.mark.asyncio
async def test_a_delete_right_after_its_add_leaves_no_entity_entry_naming_it(
        manager, es_url, delete):
    manager, collection = manager
    owner = f"ivan-{uuid.uuid4().hex[:8]}"
    try:
        rows = await manager.add(owner, "agent", user_turns(*TEXTS))
        assert len(rows) == len(TEXTS)
        # At once: the entity entries are younger than the index's periodic refresh.
        gone = await manager.delete(user_id=owner, agent_id="agent", **delete(rows))
        gone_ids = {r.id for r in gone} if gone and not isinstance(gone[0], str) else set(gone)
        assert gone_ids
        left = entity_entries(es_url, collection)
        if kept := {r.id for r in rows} - gone_ids:
            assert left  # the engine linked entities of the memories kept
        assert not [e for e in left if set(e[1] or ()) & gone_ids]
        # Entries of the memories kept still name them.
        assert {m for _, linked in left for m in linked or ()} == kept
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_concurrent_deletes_of_memories_sharing_an_entity_leave_no_entry_naming_them(
        manager, es_url):
    # Each deletion unlinks its memory from the shared entry: none may write back another's id.
    manager, collection = manager
    owner = f"ivan-{uuid.uuid4().hex[:8]}"
    people = ["Ivan", "Olga", "Pia", "Jan", "Eva", "Tom"]
    try:
        rows = await manager.add(owner, "agent", user_turns(*[f"{p} works at Acme" for p in people]))
        assert len(rows) == len(people)
        gone = await asyncio.gather(*(manager.delete(user_id=owner, agent_id="agent",
                                                     memory_ids=[r.id]) for r in rows))
        assert sorted(getattr(g[0], "id", g[0]) for g in gone) == sorted(r.id for r in rows)
        assert entity_entries(es_url, collection) == []
    finally:
        await manager.aclose()


SCOPES = {"assistant": {MemoryScope.ASSISTANT}, "both": {MemoryScope.USER, MemoryScope.ASSISTANT}}


@pytest.mark.parametrize("scopes", SCOPES.values(), ids=SCOPES.keys())
@pytest.mark.parametrize("delete", DELETES.values(), ids=DELETES.keys())
@pytest.mark.asyncio
async def test_entity_entries_of_assistant_memories_follow_their_deletion(manager, es_url, scopes,
                                                                          delete):
    # An assistant memory is stored under the swapped pair; its entity entries must carry the
    # same pair, or no deletion of it can find them.
    manager, collection = manager
    owner = f"ivan-{uuid.uuid4().hex[:8]}"
    turns = [Message(role="user", contents=["Ivan works at Acme in Berlin"]),
             Message(role="assistant", contents=["I will mention Oslo and Lisbon"])]
    try:
        rows = await manager.add(user_id=owner, agent_id="agent", messages=turns, scopes=scopes)
        assert len(rows) == len(scopes)
        linked = {m for _, ids in entity_entries(es_url, collection) for m in ids or ()}
        assert linked == {r.id for r in rows}
        gone = await manager.delete(user_id=owner, agent_id="agent", scopes=scopes,
                                    **delete(rows))
        gone_ids = {getattr(r, "id", r) for r in gone}
        assert gone_ids
        left = {m for _, ids in entity_entries(es_url, collection) for m in ids or ()}
        assert not left & gone_ids
        assert left == {r.id for r in rows} - gone_ids
    finally:
        await manager.aclose()


@pytest.mark.asyncio
async def test_a_collection_named_after_another_ones_entity_index_is_a_memory_collection(
        es_url, tmp_path):
    base = unique_name("crm")
    owner = f"olga-{uuid.uuid4().hex[:8]}"
    first = MemoryManager(config=public_config(es_url, str(tmp_path / "a.db"), collection=base),
                          maintenance_settings=NO_MAINTENANCE)
    second = MemoryManager(
        config=public_config(es_url, str(tmp_path / "b.db"), collection=f"{base}_entities"),
        maintenance_settings=NO_MAINTENANCE)
    try:
        await first.add(owner, "agent", user_turns("Olga works at Acme in Paris"))
        (row,) = await second.add(owner, "agent", user_turns("Olga lives in Lisbon"))
        listed = await second.list_memories(user_id=owner, agent_id="agent")
        assert [r.id for r in listed] == [row.id]
        gone = await second.delete(user_id=owner, agent_id="agent")
        assert [getattr(r, "id", r) for r in gone] == [row.id]
        assert await second.list_memories(user_id=owner, agent_id="agent") == []
    finally:
        await first.aclose()
        await second.aclose()
        es_client(es_url).options(ignore_status=404).indices.delete(
            index=f"{base},{base}_entities,{base}_entities_entities")


@pytest.mark.asyncio
async def test_a_memory_retention_deletes_leaves_no_entity_entry_and_its_history_says_deleted(
        es_url, tmp_path):
    # Retention deletes on the store itself; the engine's entity index and history beside it
    # follow as after the engine's own delete.
    from test_integration_maintenance import backdate
    from test_stateful_memory import runner_of

    from integration_support import history_rows

    collection, history = unique_name("expiring"), str(tmp_path / "history.db")
    config = public_config(es_url, history, collection=collection)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    owner = f"ivan-{uuid.uuid4().hex[:8]}"
    try:
        rows = await manager.add(owner, "agent", user_turns(*TEXTS))
        old, kept = rows[0].id, {r.id for r in rows[1:]}
        assert any(old in (linked or ()) for _, linked in entity_entries(es_url, collection))
        backdate(es_client(es_url), collection, old)
        result = await runner_of(config, MemoryMaintenanceSettings(
            retention_enabled=True, retention_days=30, dedupe_enabled=False))()
        assert result.retention.deleted_memories == 1 and not result.has_failures, result
        left = entity_entries(es_url, collection)
        assert not [e for e in left if old in (e[1] or ())]
        assert {m for _, linked in left for m in linked or ()} == kept
        events = [(m, e) for m, e, _ in history_rows(history)]
        assert (old, "DELETE") in events
        assert not [m for m, e in events if e == "DELETE" and m != old]
        # A second run finds nothing to delete and writes no second row.
        again = await runner_of(config, MemoryMaintenanceSettings(
            retention_enabled=True, retention_days=30, dedupe_enabled=False))()
        assert again.retention.deleted_memories == 0
        assert [(m, e) for m, e, _ in history_rows(history)].count((old, "DELETE")) == 1
    finally:
        await manager.aclose()
        es_client(es_url).options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities")


def _locked(path):
    """Another connection's exclusive lock on the history file, until it is closed."""
    holder = sqlite3.connect(path, timeout=0, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    return holder


@pytest.mark.asyncio
@pytest.mark.parametrize("fault", ["entity index 503", "history locked"])
async def test_a_failed_engine_mirror_of_retention_is_reported_and_mended_by_the_next_run(
        es_url, tmp_path, fault_proxy, fault):
    # The engine's own clean-up logs a failing entity index and goes on; a locked history file
    # fails its write. Either way the run says so (has_failures, the ids), and the next run
    # replays the step from the retry store.
    from fault_proxy import Fault
    from test_integration_maintenance import backdate
    from test_stateful_memory import runner_of

    from integration_support import history_rows

    collection, history = unique_name("mirror"), str(tmp_path / "history.db")
    config = public_config(es_url, history, collection=collection)
    through_proxy = public_config(fault_proxy.url, history, collection=collection)
    settings = MemoryMaintenanceSettings(retention_enabled=True, retention_days=30,
                                         dedupe_enabled=False)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    owner = f"ivan-{uuid.uuid4().hex[:8]}"
    holder = None
    try:
        rows = await manager.add(owner, "agent", user_turns(*TEXTS))
        old, kept = rows[0].id, {r.id for r in rows[1:]}
        backdate(es_client(es_url), collection, old)
        if fault == "entity index 503":
            # Reads of the entity index fail (the client's own retries of a 503 too).
            fault_proxy.inject(None, rf"^/{served_as(collection + '_entities')}/_search",
                               Fault.status(503))
        else:
            holder = _locked(history)
        try:
            result = await runner_of(through_proxy, settings)()
        finally:
            fault_proxy.clear()
            if holder is not None:
                holder.close()
        assert result.retention.deleted_memories == 1, result
        assert result.has_failures, result
        assert result.retention.failed_mirror_memory_ids == [old], result
        if fault == "entity index 503":
            assert any(old in (linked or ()) for _, linked in entity_entries(es_url, collection))
        else:
            assert (old, "DELETE") not in [(m, e) for m, e, _ in history_rows(history)]

        again = await runner_of(config, settings)()
        assert not again.has_failures and again.retention.failed_mirror_memory_ids == [], again
        left = entity_entries(es_url, collection)
        assert not [e for e in left if old in (e[1] or ())]
        assert {m for _, linked in left for m in linked or ()} == kept
        assert [(m, e) for m, e, _ in history_rows(history)].count((old, "DELETE")) == 1
        with sqlite3.connect(history) as db:
            (old_text,) = db.execute("SELECT old_memory FROM history WHERE memory_id = ? AND "
                                     "event = 'DELETE'", (old,)).fetchone()
        assert old_text == TEXTS[0]
    finally:
        await manager.aclose()
        es_client(es_url).options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities,"
                  f"{collection}-vorn-memory-maintenance-retry")
