"""Writes whose caller gives up (asyncio.wait_for) once they have started: the caller is answered
at once, and the write still lands whole, on the real Elasticsearch node."""

from __future__ import annotations

import asyncio
import sqlite3
import time
import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import (es_client, extract_graph, graph_section, history_rows,
                                 manager_on_the_node, public_config, settled_texts,
                                 stored_documents)
from stateful_support import GraphReader
from vorn_inference.schema import Message
from vorn_memory.enums import MemoryScope

TIMEOUTS = [0.001 + i * 0.002 for i in range(25)]


def turns(texts, role="user"):
    return [Message(role=role, contents=[t]) for t in texts]


async def cut_short(call, timeout: float) -> bool:
    """True when the caller gave up; the call's own work is given time to finish either way."""
    try:
        await asyncio.wait_for(call, timeout)
        gave_up = False
    except TimeoutError:
        gave_up = True
    await asyncio.sleep(0.3)
    return gave_up


# scopes -> which of (the user's turn, the agent's turn) the add stores; the default is the user's.
@pytest.mark.parametrize("scopes, kept", [(None, (0,)), ({MemoryScope.USER}, (0,)),
                                          ({MemoryScope.ASSISTANT}, (1,)),
                                          ({MemoryScope.USER, MemoryScope.ASSISTANT}, (0, 1))],
                         ids=["default", "user", "assistant", "both"])
def test_an_add_cut_short_after_its_first_write_stores_every_scope(es_url, tmp_path, scopes,
                                                                   kept):
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)
    split, kept_after_giving_up = [], 0

    async def scenario():
        nonlocal kept_after_giving_up
        await manager.list_memories(user_id="u", agent_id="a")  # the engine is built
        for attempt, timeout in enumerate(TIMEOUTS):
            mine = (f"I like tea {attempt}", f"I will mention it {attempt}")
            messages = turns(mine[:1]) + turns(mine[1:], role="assistant")
            gave_up = await cut_short(manager.add(user_id=f"u{attempt}", agent_id="a", infer=False,
                                                  scopes=scopes, messages=messages), timeout)
            whole = sorted(mine[i] for i in kept)
            stored = await settled_texts(es, index, mine, whole)
            if stored not in ([], whole):
                split.append((timeout, stored))
            kept_after_giving_up += gave_up and stored == whole
        await manager.aclose()

    asyncio.run(scenario())
    assert split == [], f"adds cut short that kept part of what they write: {split}"
    # Some caller gave up while its add was writing: that add still finished.
    assert kept_after_giving_up > 0
    assert {r[0] for r in history_rows(history) if r[1] == "ADD"} == set(stored_documents(es, index))


def test_a_delete_of_many_ids_cut_short_deletes_all_of_them_or_none(es_url, tmp_path):
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)
    partial, whole_after_giving_up = [], 0

    async def scenario():
        nonlocal whole_after_giving_up
        for attempt, timeout in enumerate(TIMEOUTS[::2]):
            user = f"u{attempt}"
            added = await manager.add(user_id=user, agent_id="a", infer=False,
                                      scopes={MemoryScope.USER},
                                      messages=turns([f"fact {attempt}.{i}" for i in range(23)]))
            ids = {c.id for c in added}
            assert len(ids) == 23
            gave_up = await cut_short(manager.delete(memory_ids=sorted(ids), user_id=user,
                                                     agent_id="a", scopes={MemoryScope.USER}),
                                      timeout)
            left = ids & set(stored_documents(es, index))
            if left not in (set(), ids):
                partial.append((timeout, len(left)))
            # The history agrees (its rows follow the store's delete one by one): a DELETE row for
            # each memory gone, none for those left.
            for _ in range(50):
                deleted_rows = {r[0] for r in history_rows(history) if r[1] == "DELETE"} & ids
                if deleted_rows == ids - left:
                    break
                await asyncio.sleep(0.1)
            assert deleted_rows == ids - left
            whole_after_giving_up += gave_up and not left
        await manager.aclose()

    asyncio.run(scenario())
    assert partial == [], f"deletes cut short that left some of their memories: {partial}"
    assert whole_after_giving_up > 0


def test_an_add_cut_short_right_before_its_loop_closes_lands_whole_after_aclose(es_url, tmp_path):
    # asyncio.run cancels the tasks left when its coroutine returns: aclose waits for the writes
    # whose callers gave up, so each run here leaves both memories or neither.
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)
    split, kept_after_giving_up = [], 0
    asyncio.run(manager.list_memories(user_id="u", agent_id="a"))  # the engine is built

    async def one_call(attempt, timeout, mine):
        try:
            await asyncio.wait_for(manager.add(
                user_id=f"u{attempt}", agent_id="a", infer=False,
                scopes={MemoryScope.USER, MemoryScope.ASSISTANT},
                messages=turns(mine[:1]) + turns(mine[1:], role="assistant")), timeout)
            gave_up = False
        except TimeoutError:
            gave_up = True
        await manager.aclose()
        return gave_up

    # Each run builds its loop's engine before the add writes: the times to give up at are
    # spread over what a whole call takes here, so some fall while it writes.
    # The first run also pays one-time costs: the call is timed on the second.
    for whole in ("whole", "whole-again"):
        started = time.perf_counter()
        assert asyncio.run(one_call(whole, 60.0, ("I like coffee", "I will note it"))) is False
        whole_call = time.perf_counter() - started
    timeouts = [whole_call * (i + 0.5) / len(TIMEOUTS) for i in range(len(TIMEOUTS))]
    for attempt, timeout in enumerate(timeouts):
        mine = (f"I like tea {attempt}", f"I will mention it {attempt}")
        gave_up = asyncio.run(one_call(attempt, timeout, mine))
        stored = sorted(d["metadata"]["data"] for d in stored_documents(es, index).values()
                        if d["metadata"]["data"] in mine)
        if stored not in ([], sorted(mine)):
            split.append((timeout, stored))
        kept_after_giving_up += gave_up and stored == sorted(mine)
    assert split == [], f"adds cut short before the loop closed that kept one scope: {split}"
    assert kept_after_giving_up > 0
    assert {r[0] for r in history_rows(history) if r[1] == "ADD"} == set(stored_documents(es, index))


# ---- one asyncio.run per call, no aclose: the loop's shutdown cancels every task it has left ----

RUNS = 20


def _manager_with_graph(es_url, tmp_path, neo4j_auth):
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    history = str(tmp_path / "history.db")
    config = public_config(es_url, history, knowledge_graph=graph_section(
        neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
    manager = MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))
    return manager, es_client(es_url), config["memory_store"]["config"]["collection_name"], history


def _given_up_in_its_own_run(make_call, timeout: float) -> tuple[bool, float]:
    """One asyncio.run whose coroutine gives up on the call and returns at once (no aclose):
    whether it gave up, and how long it waited."""
    async def one():
        started = time.perf_counter()
        try:
            await asyncio.wait_for(make_call(), timeout)
            return False, time.perf_counter() - started
        except TimeoutError:
            return True, time.perf_counter() - started
    return asyncio.run(one())


def _entity_links(es, index: str) -> set[str]:
    """Memory ids the engine's entity index links to."""
    es = es.options(ignore_status=404)
    es.indices.refresh(index=index + "_entities")
    hits = es.search(index=index + "_entities", query={"match_all": {}}, size=5000)
    return {m for h in hits.get("hits", {}).get("hits", [])
            for m in h["_source"].get("metadata", {}).get("linked_memory_ids") or []}


def _history_events(path: str) -> dict[str, list[tuple]]:
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT memory_id, event, new_memory FROM history ORDER BY rowid")
        out: dict[str, list[tuple]] = {}
        for memory_id, event, new in rows.fetchall():
            out.setdefault(memory_id, []).append((event, new))
        return out


@pytest.mark.parametrize("write", ["add both scopes", "update", "delete several"])
def test_a_write_cut_short_in_its_own_run_without_aclose_lands_whole(es_url, tmp_path,
                                                                     neo4j_auth, write):
    manager, es, index, history = _manager_with_graph(es_url, tmp_path, neo4j_auth)
    graph = GraphReader(*neo4j_auth)
    user = f"cut{uuid.uuid4().hex[:8]}"
    both = {MemoryScope.USER, MemoryScope.ASSISTANT}

    def add_pair(attempt, scopes=both):
        mine = (f"Ann{attempt} works at Acme{attempt}", f"Bob{attempt} lives in Rome{attempt}")
        return mine, lambda: manager.add(
            user_id=user, agent_id="a", infer=False, scopes=scopes,
            messages=turns(mine[:1]) + turns(mine[1:], role="assistant"))

    def prepare(attempt):
        """(the call to cut short, what it works on)."""
        if write == "add both scopes":
            mine, call = add_pair(attempt)
            return call, mine
        mine, call = add_pair(attempt, {MemoryScope.USER} if write == "update" else both)
        added = [c.id for c in asyncio.run(call())]
        if write == "update":
            new_text = f"Ann{attempt} works at Bolt{attempt}"
            return (lambda: manager.update(memory_id=added[0], new_content=new_text,
                                           user_id=user, agent_id="a")), (added[0], new_text)
        return (lambda: manager.delete(memory_ids=added, user_id=user, agent_id="a")), added

    # What a whole call takes in a fresh loop once the process has warmed up: the times to give
    # up at are spread over it, most of them late, while the write is under way.
    whole_calls = []
    for warm in range(2):
        call, _ = prepare(f"whole{warm}")
        gave_up, took = _given_up_in_its_own_run(call, 60.0)
        assert not gave_up
        whole_calls.append(took)
    whole_call = whole_calls[-1]
    faults, given_up = [], 0
    try:
        for attempt in range(RUNS):
            call, subject = prepare(attempt)
            timeout = whole_call * (0.2 + 0.8 * (attempt + 0.5) / RUNS)
            given_up += _given_up_in_its_own_run(call, timeout)[0]
            # Nothing is awaited after the run: what the write left is all it does.
            docs = stored_documents(es, index)
            events = _history_events(history)
            if write == "add both scopes":
                stored = sorted(d["metadata"]["data"] for d in docs.values()
                                if d["metadata"]["data"] in subject)
                if stored not in ([], sorted(subject)):
                    faults.append((attempt, "one scope stored", stored))
            elif write == "update":
                memory_id, new_text = subject
                if docs[memory_id]["metadata"]["data"] == new_text and \
                        ("UPDATE", new_text) not in events.get(memory_id, []):
                    faults.append((attempt, "update stored without its history row"))
            else:
                gone = [i for i in subject if i not in docs]
                if len(gone) not in (0, len(subject)):
                    faults.append((attempt, "part of a delete", len(gone)))
                if any("DELETE" not in [e for e, _ in events.get(i, [])] for i in gone):
                    faults.append((attempt, "deleted without its history row"))
                if set(gone) & _entity_links(es, index):
                    faults.append((attempt, "entity entries of deleted memories"))
                if graph.owners(gone):
                    faults.append((attempt, "graph facts of deleted memories",
                                   graph.owners(gone)))
        # Every stored memory has its ADD row, and the entity index names only stored memories.
        docs = stored_documents(es, index)
        events = _history_events(history)
        assert [i for i in docs if "ADD" not in [e for e, _ in events.get(i, [])]] == []
        assert _entity_links(es, index) <= set(docs)
    finally:
        graph.remove(f"memory:{user}:")
        graph.close()
    assert faults == [], faults
    assert given_up > 0
