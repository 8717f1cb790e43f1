"""Faults the model-based machines found, each as an ordinary test on the real Elasticsearch node.
A fault whose mend is still open is a strict expected failure naming it: the mend turns it into an
unexpected pass here, and then the marker goes."""

from __future__ import annotations

import asyncio

import pytest

from integration_support import (history_rows, manager_on_the_node, settled_texts,
                                 stored_documents)
from stateful_support import (ASSISTANT, BOTH, USER, Add, Driver, ElasticsearchReader, Harness,
                              Search)
from vorn_inference.schema import Message
from vorn_memory.enums import MemoryScope


def test_an_add_of_two_scopes_cut_short_stores_both_memories_or_neither(es_url, tmp_path):
    # Found by CutShortMachine: add(scopes={USER, ASSISTANT}, infer=False) under
    # asyncio.wait_for(..., 0.005) stored the user's memory (with its ADD history) and not the
    # agent's. The scopes are written one after the other; a time-out between them splits the call.
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)
    split = []

    async def scenario():
        await manager.list_memories(user_id="u0", agent_id="a1")  # the engine is built
        for attempt in range(30):
            timeout = 0.002 + attempt * 0.003
            user, mine = f"u{attempt}", (f"I like tea {attempt}", f"I will mention it {attempt}")
            try:
                await asyncio.wait_for(manager.add(
                    user_id=user, agent_id="a1", infer=False,
                    scopes={MemoryScope.USER, MemoryScope.ASSISTANT},
                    messages=[Message(role="user", contents=[mine[0]]),
                              Message(role="assistant", contents=[mine[1]])]), timeout)
            except TimeoutError:
                pass
            stored = await settled_texts(es, index, mine, mine)
            if stored not in ([], sorted(mine)):
                split.append((timeout, stored))
        await manager.aclose()

    asyncio.run(scenario())
    assert split == [], f"adds cut short that kept one scope of two: {split}"
    # Whatever was stored has its history, and only that.
    stored_ids = set(stored_documents(es, index))
    assert {r[0] for r in history_rows(history) if r[1] == "ADD"} == stored_ids


def test_an_add_whose_second_scope_meets_an_outage_reports_the_first(fault_proxy, es_url, tmp_path,
                                                                     caplog):
    # Found by FaultMachine: add(scopes={USER, ASSISTANT}) with the node answering 500 to the
    # assistant's write stored the user's memory and answered [] (the outage ended the whole add).
    from fault_proxy import Fault

    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)

    async def scenario():
        await manager.list_memories(user_id="u0", agent_id="a0")  # the engine is built
        fault_proxy.inject(None, r"/_bulk$", Fault.status(500), skip=1, times=1)
        try:
            return await manager.add(
                user_id="u0", agent_id="a0", infer=False,
                scopes={MemoryScope.USER, MemoryScope.ASSISTANT},
                messages=[Message(role="user", contents=["I like tea"]),
                          Message(role="assistant", contents=["I will mention it"])])
        finally:
            fault_proxy.clear()
            await manager.aclose()

    reported = asyncio.run(scenario())
    stored = {i: d["metadata"]["data"] for i, d in stored_documents(es, index).items()}
    assert {c.id: c.content for c in reported} == stored == {reported[0].id: "I like tea"}
    assert {r[0] for r in history_rows(history) if r[1] == "ADD"} == set(stored)
    assert "memory_add_scope_dropped scope=ASSISTANT" in caplog.text


@pytest.mark.parametrize("reader, served, error", [
    (("u1", "a0"), USER, None),
    (("u1", "a0"), ASSISTANT, "ASSISTANT memory"),
    (("u0", "a0"), USER, "u1/a0's memory"),
])
def test_a_read_beside_an_add_may_see_its_rows_before_its_answer(es_url, tmp_path, reader, served,
                                                               error):
    # Found by ConcurrentMachine: a user-scope search of u1/a0 ran beside add(scopes={USER,
    # ASSISTANT}, infer=False) of u1/a0 and returned the add's user-scope memory before the add
    # answered; the check took every memory the model did not know yet as never reported. The
    # library was right: such a row is the caller's, in the scope asked. It is still refused in
    # another scope or to another pair.
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)
    h = Harness(manager, Driver(), store=ElasticsearchReader(es, index), history=history,
                graph=None, embedded_scores=True, touches_written=False)
    try:
        h.start_example()
        add = Add("u1", "a0", BOTH, False, None, None, False, user_kind=13, assistant_kind=3)
        added = h.run(add)
        # What a read of the scope `served` gets while the add has stored its rows, unanswered.
        text = add.user_text if served == USER else add.assistant_text
        seen = h.run(Search("u1", "a0", frozenset({served}), None, text, None, False, False))
        seen.result = [c for c in seen.result if c.content in (add.user_text, add.assistant_text)]
        assert len(seen.result) == 1, seen.result
        read = Search(*reader, frozenset({USER}), None, "Lisbon", None, False, False)
        h.place(read)
        if error is None:
            h.check_concurrently([(read, seen), (add, added)])
            assert set(h.seen_in_flight) == {c.id for c in seen.result} <= set(h.model.memories)
        else:
            with pytest.raises(AssertionError, match=error):
                h.check_concurrently([(read, seen), (add, added)])
    finally:
        h.driver.run(manager.aclose())
        h.driver.close()
