"""A write answers what it did: an update whose write never went out is not reported done, and a
message the engine's language pipeline cannot take is refused at the door, not dropped."""

from __future__ import annotations

import asyncio
import sqlite3

import pytest

from integration_support import history_rows, manager_on_the_node, stored_documents
from vorn_inference.schema import Message
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import MemoryInputError


# An update reads the memory twice before it writes (GET /<index>/_doc/<id>): the library for its
# current text, then the engine. A 500 (not retried by the client) or a time-out on the engine's
# read means nothing was sent, whatever the stored text says.
@pytest.mark.parametrize("change, fault", [
    ({"is_important": True}, "status"), ({"metadata": {"topic": "drinks"}}, "status"),
    ({"is_important": True}, "timeout")], ids=["mark-important", "metadata-only", "timed-out"])
def test_an_update_whose_read_failed_before_any_write_is_not_reported_done(
        fault_proxy, es_url, tmp_path, change, fault):
    from fault_proxy import Fault

    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)

    async def scenario():
        (added,) = await manager.add(user_id="u0", agent_id="a0", infer=False,
                                     scopes={MemoryScope.USER},
                                     messages=[Message(role="user", contents=["I like tea"])])
        before = stored_documents(es, index)[added.id]["metadata"]
        fault_proxy.inject("GET", rf"/{index}/_doc/",
                           Fault.status(500) if fault == "status" else Fault.timeout(), nth=2)
        try:
            answer = await manager.update(memory_id=added.id, user_id="u0", agent_id="a0",
                                          **change)
        except Exception as error:  # noqa: BLE001 - a reported failure is a right answer here
            answer = error
        finally:
            fault_proxy.clear()
            await manager.aclose()
        return added.id, before, answer

    memory_id, before, answer = asyncio.run(scenario())
    assert stored_documents(es, index)[memory_id]["metadata"] == before
    assert not hasattr(answer, "id"), f"reported done: {answer!r}"
    assert [r for r in history_rows(history) if r[0] == memory_id and r[1] == "UPDATE"] == []


# The node applies the write and its answer never comes back: the connection ends, or a gateway
# answers 500 (not retried by the client). A text update sends the old record's derived fields
# (its lemmatized text) beside the new text, and the store keeps the new text's: what confirms
# the write is what the caller sent.
LOST_AFTER_WRITE = {"dropped": lambda Fault: Fault.drop(forward=True),
                    "500": lambda Fault: Fault.status(500, forward=True)}


@pytest.mark.parametrize("change, lost", [
    ({"is_important": True}, "dropped"), ({"metadata": {"topic": "drinks"}}, "dropped"),
    ({"new_content": "I like coffee."}, "500"), ({"new_content": "I like coffee."}, "dropped"),
    ({"new_content": "I like coffee.", "metadata": {"topic": "drinks"}, "is_important": True},
     "500")], ids=["mark-important", "metadata-only", "text-500", "text-dropped", "all-500"])
def test_an_update_whose_answer_was_lost_after_the_write_is_reported_done(
        fault_proxy, es_url, tmp_path, change, lost):
    from fault_proxy import Fault

    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)

    async def scenario():
        (added,) = await manager.add(user_id="u0", agent_id="a0", infer=False,
                                     scopes={MemoryScope.USER},
                                     messages=[Message(role="user", contents=["I like tea."])])
        fault_proxy.inject("POST", rf"/{index}/_update/", LOST_AFTER_WRITE[lost](Fault), nth=1)
        try:
            return await manager.update(memory_id=added.id, user_id="u0", agent_id="a0",
                                        **change)
        finally:
            fault_proxy.clear()
            await manager.aclose()

    answer = asyncio.run(scenario())
    assert answer is not None, "an update that landed was reported as nothing"
    stored = stored_documents(es, index)[answer.id]["metadata"]
    text = change.get("new_content", "I like tea.")
    assert stored["data"] == text and answer.content == text
    expected = dict(change.get("metadata", {}))
    if "is_important" in change:
        expected["is_important"] = True
    for key, value in expected.items():
        assert stored[key] == value and answer.metadata[key] == value
    assert [r[1] for r in history_rows(history) if r[0] == answer.id] == ["ADD", "UPDATE"]
    with sqlite3.connect(history) as db:
        (new_memory,) = db.execute("SELECT new_memory FROM history WHERE memory_id = ? AND "
                                   "event = 'UPDATE'", (answer.id,)).fetchone()
    assert new_memory == text


LIMIT = 1_000_000


@pytest.mark.parametrize("infer", [False, True], ids=["verbatim", "extracted"])
def test_a_message_past_the_language_pipeline_limit_is_refused_naming_it(es_url, tmp_path, infer):
    manager, es, index, _ = manager_on_the_node(es_url, tmp_path)

    async def scenario():
        try:
            with pytest.raises(MemoryInputError, match=f"at most {LIMIT} characters"):
                await manager.add(user_id="u0", agent_id="a0", infer=infer,
                                  messages=[Message(role="user", contents=["x" * (LIMIT + 1)])])
            # At the limit (blanks around it do not count) the text is stored whole.
            text = "y" * LIMIT
            return await manager.add(user_id="u0", agent_id="a0", infer=False,
                                     messages=[Message(role="user", contents=[f"  {text}\n"])])
        finally:
            await manager.aclose()

    (stored,) = asyncio.run(scenario())
    assert len(stored_documents(es, index)[stored.id]["metadata"]["data"]) == LIMIT


def test_a_retrieval_time_queued_while_the_loop_shuts_its_workers_down_is_written(
        es_url, tmp_path, caplog):
    # asyncio.run shuts the loop's worker threads down before it closes the loop; the touch
    # flush a search queued can come due in between (one re-created while the loop's tasks
    # were cancelled does), and has no worker thread left to write with.
    manager, es, index, _ = manager_on_the_node(es_url, tmp_path)

    async def scenario():
        (added,) = await manager.add(user_id="u0", agent_id="a0", infer=False,
                                     messages=[Message(role="user", contents=["I like tea"])])
        assert [c.id for c in await manager.search("tea", user_id="u0", agent_id="a0")] == \
            [added.id]
        await asyncio.get_running_loop().shutdown_default_executor()
        await asyncio.sleep(0.5)  # the flush comes due now
        return added.id

    memory_id = asyncio.run(scenario())  # no aclose: nothing but the flush writes the touch
    es.indices.refresh(index=index)
    assert es.get(index=index, id=memory_id)["_source"]["metadata"].get("retrieved_at")
    assert "memory_retrieval_touch_failed" not in caplog.text
