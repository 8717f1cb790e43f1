"""Writes whose caller gives up (asyncio.wait_for) once they have started: the caller is answered
at once, and the write still lands whole, on the real Elasticsearch node."""

from __future__ import annotations

import asyncio
import time

import pytest

from integration_support import history_rows, manager_on_the_node, settled_texts, stored_documents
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
    started = time.perf_counter()
    assert asyncio.run(one_call("whole", 60.0, ("I like coffee", "I will note it"))) is False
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
