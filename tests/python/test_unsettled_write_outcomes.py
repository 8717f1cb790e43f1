"""What a write answers when the node's answer does not settle it: a write the node may still apply
is UNKNOWN, never "nothing stored"; a write that never went out fails; a delete records the text
the node holds, not the text a search still shows."""

from __future__ import annotations

import asyncio
import sqlite3

import pytest
from fault_proxy import Fault
from integration_support import (history_rows, manager_on_the_node, public_config, served_as,
                                 stored_documents)
from vorn_inference.schema import Message
from vorn_memory.enums import MemoryOperationType, MemoryScope

SCOPE = {"user_id": "u0", "agent_id": "a0"}
DOC = r"^/[^/]+/_doc/"


def memory_bulk(index):
    """The bulk requests that write memories of `index` (not its entity index)."""
    return rf'"_index":\s*"{served_as(index)}"'


def impatient(manager):
    """The store's client gives up on an unanswered request after two seconds."""
    store = manager._client.client.vector_store
    store.client = store.client.options(request_timeout=2)


async def add_teas(manager, count):
    added = []
    for n in range(count):
        (chunk,) = await manager.add(**SCOPE, infer=False, scopes={MemoryScope.USER},
                                     messages=[Message(role="user", contents=[f"I like tea {n}."])])
        added.append(chunk)
    return added


def one_maintenance_run(es_url, history, index, monkeypatch, settled=True):
    """One scheduled run; `settled`: as it runs once the writes are minutes old."""
    from test_stateful_memory import runner_of

    from vorn_memory.memory_maintenance import runtime
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    if settled:
        monkeypatch.setattr(runtime, "_HISTORY_MEND_SETTLE_SECONDS", 0.0)
    result = asyncio.run(runner_of(public_config(es_url, history, collection=index),
                                   MemoryMaintenanceSettings(retention_enabled=True,
                                                             retention_days=30,
                                                             dedupe_enabled=False))())
    assert not result.has_failures, result
    return result


# The client gives up on the memory's insert while the node still holds it: the write waits
# (queued on a frozen primary, say) and is applied after the client's read-back found nothing,
# (past the engine's own retry of a failed batch), or it was applied and the read-back went to a copy that has not caught up with its primary.
UNSETTLED = {
    "held-then-applied": lambda proxy, index: proxy.inject(
        None, r"^/_bulk$", Fault.timeout(apply_after=5.0), body=memory_bulk(index)),
    "applied-copy-behind": lambda proxy, index: (
        proxy.inject(None, r"^/_bulk$", Fault.timeout(forward=True), body=memory_bulk(index)),
        proxy.inject("GET", DOC, Fault.status(404))),
}


@pytest.mark.parametrize("infer", [False, True], ids=["verbatim", "extracted"])
@pytest.mark.parametrize("fault", sorted(UNSETTLED))
def test_an_add_the_node_may_still_apply_is_unknown_and_mended_once_it_lands(
        fault_proxy, es_url, tmp_path, monkeypatch, fault, infer):
    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)

    async def scenario():
        await manager.list_memories(**SCOPE)  # the engine and its index
        impatient(manager)
        UNSETTLED[fault](fault_proxy, index)
        try:
            return await manager.add(**SCOPE, infer=infer, scopes={MemoryScope.USER},
                                     messages=[Message(role="user", contents=["I like tea."])])
        finally:
            fault_proxy.clear()
            await manager.aclose()

    added = asyncio.run(scenario())
    assert [(c.content, c.metadata["event"]) for c in added] == [
        ("I like tea.", MemoryOperationType.UNKNOWN)], added
    assert history_rows(history) == []
    assert fault_proxy.requests("GET", DOC), "the store was not asked after the time-out"
    fault_proxy.settle()
    # The write did land: "nothing stored" would have been untrue.
    assert {i: d["metadata"]["data"] for i, d in stored_documents(es, index).items()} == {
        added[0].id: "I like tea."}
    # A run right after leaves it to the add's call, and says so.
    early = one_maintenance_run(es_url, history, index, monkeypatch, settled=False)
    assert early.history_mend.unsettled_memory_ids == [added[0].id]
    assert history_rows(history) == []
    one_maintenance_run(es_url, history, index, monkeypatch)
    assert history_rows(history) == [(added[0].id, "ADD", 0)]


def test_an_update_the_node_may_still_apply_is_unknown_not_nothing(fault_proxy, es_url,
                                                                    tmp_path):
    # Every attempt of the update is held past the client's time-out and applied later: each
    # read-back in between shows the memory as it was.
    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)

    async def scenario():
        (added,) = await manager.add(**SCOPE, infer=False, scopes={MemoryScope.USER},
                                     messages=[Message(role="user", contents=["I like tea."])])
        impatient(manager)
        fault_proxy.inject("POST", r"/_update/", Fault.timeout(apply_after=12.0))
        try:
            return added, await manager.update(memory_id=added.id, **SCOPE,
                                               new_content="I like coffee.")
        finally:
            fault_proxy.clear()
            await manager.aclose()

    added, answer = asyncio.run(scenario())
    assert answer is not None, "an update the node may still apply was reported as nothing"
    assert (answer.id, answer.content, answer.metadata["event"]) == (
        added.id, "I like coffee.", MemoryOperationType.UNKNOWN)
    fault_proxy.settle()
    assert stored_documents(es, index)[added.id]["metadata"]["data"] == "I like coffee."


@pytest.mark.parametrize("count, request_", [(1, ("DELETE", DOC, None)),
                                             (3, (None, r"^/_bulk$", r'"delete"'))],
                         ids=["one", "several-in-bulk"])
def test_a_delete_the_node_may_still_apply_is_unknown_not_left_out(fault_proxy, es_url, tmp_path,
                                                                    count, request_):
    # Every attempt of the delete is held past the client's time-out and applied later: the read
    # that settles it still finds the memories. One memory goes through the engine's own delete,
    # several through the bulk delete.
    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)
    method, path, body = request_

    async def scenario():
        added = await add_teas(manager, count)
        impatient(manager)
        fault_proxy.inject(method, path, Fault.timeout(apply_after=12.0), body=body)
        try:
            return added, await manager.delete(memory_ids=[c.id for c in added], **SCOPE)
        finally:
            fault_proxy.clear()
            await manager.aclose()

    added, gone = asyncio.run(scenario())
    assert sorted((c.id, c.metadata["event"]) for c in gone) == sorted(
        (c.id, MemoryOperationType.UNKNOWN) for c in added), gone
    assert [e for _, e, _ in history_rows(history) if e == "DELETE"] == []
    fault_proxy.settle()
    assert stored_documents(es, index) == {}


# The store fails from the engine's read of the memory onward: the engine never sends its write.
# A text update reads nothing itself first; a flag-only one reads the current text once.
@pytest.mark.parametrize("change, skip, fault", [
    ({"new_content": "I like coffee."}, 0, Fault.status(503)),
    ({"is_important": True}, 1, Fault.status(503)),
    ({"new_content": "I like coffee."}, 0, Fault.timeout()),
], ids=["text-503", "flag-503", "text-timeout"])
def test_an_update_that_failed_before_its_write_was_sent_fails(fault_proxy, es_url, tmp_path,
                                                               change, skip, fault):
    from vorn_memory.clients.mem0.sdk import Mem0SDKClient
    from vorn_memory.errors import Mem0TimeoutError, Mem0UnavailableError

    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)
    client = manager._client
    assert isinstance(client, Mem0SDKClient)

    async def scenario():
        (added,) = await manager.add(**SCOPE, infer=False, scopes={MemoryScope.USER},
                                     messages=[Message(role="user", contents=["I like tea."])])
        impatient(manager)
        # Every read by id from here on fails, the one that would settle the write included.
        fault_proxy.inject("GET", DOC, fault, skip=skip)
        try:
            with pytest.raises(Mem0TimeoutError if fault.kind == "timeout"
                               else Mem0UnavailableError):
                await client.update(memory_id=added.id, **SCOPE, **change)
            # The facade contains the error: nothing is reported, UNKNOWN included.
            contained = await manager.update(memory_id=added.id, **SCOPE, **change)
        finally:
            fault_proxy.clear()
            await manager.aclose()
        return added, contained

    added, contained = asyncio.run(scenario())
    assert contained is None
    assert fault_proxy.requests("POST", r"/_update/") == []
    assert stored_documents(es, index)[added.id]["metadata"]["data"] == "I like tea."
    assert [e for m, e, _ in history_rows(history) if m == added.id] == ["ADD"]


@pytest.mark.parametrize("count", [1, 3], ids=["one", "several"])
def test_a_delete_records_the_text_the_node_holds_not_the_one_a_search_shows(
        es_url, tmp_path, count):
    # Another worker's update landed on the node after the index's last refresh: a search still
    # shows the old text. One memory goes through the engine's own delete, several through the
    # bulk delete.
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)

    async def scenario():
        added = await add_teas(manager, count)
        await asyncio.to_thread(es.indices.put_settings, index=index,
                                settings={"index": {"refresh_interval": "-1"}})
        for n, chunk in enumerate(added):
            await asyncio.to_thread(
                es.update, index=index, id=chunk.id, refresh=False,
                doc={"metadata": {"data": f"I like coffee {n}."}})
        stale = await asyncio.to_thread(
            es.search, index=index, query={"ids": {"values": [c.id for c in added]}})
        assert {h["_source"]["metadata"]["data"] for h in stale["hits"]["hits"]} == {
            f"I like tea {n}." for n in range(count)}
        try:
            return added, await manager.delete(memory_ids=[c.id for c in added], **SCOPE)
        finally:
            await manager.aclose()

    try:
        added, gone = asyncio.run(scenario())
    finally:
        es.indices.put_settings(index=index, settings={"index": {"refresh_interval": None}})
    assert sorted(c.id for c in gone) == sorted(c.id for c in added)
    with sqlite3.connect(history) as db:
        rows = dict(db.execute("SELECT memory_id, old_memory FROM history WHERE event = 'DELETE'"))
    assert rows == {c.id: f"I like coffee {n}." for n, c in enumerate(added)}
