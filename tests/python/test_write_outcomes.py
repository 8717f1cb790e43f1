"""A write answers what it did: an update whose write never went out is not reported done, and a
message the engine's language pipeline cannot take is refused at the door, not dropped."""

from __future__ import annotations

import asyncio
import sqlite3

import pytest

from integration_support import (es_client, history_rows, manager_on_the_node, public_config,
                                 served_as, stored_documents)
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
        fault_proxy.inject("GET", rf"/{served_as(index)}/_doc/",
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
        fault_proxy.inject("POST", rf"/{served_as(index)}/_update/", LOST_AFTER_WRITE[lost](Fault),
                           nth=1)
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


# The add's memories are stored through one bulk request (the entity links through another, to
# the entity index). The node stores them and the answer is lost on the way back.
ADD_LOST = {"500": lambda Fault: Fault.status(500, forward=True),
            "dropped-every-attempt": lambda Fault: Fault.drop(forward=True),
            "timed-out": lambda Fault: Fault.timeout(forward=True)}


def memory_bulk(index):
    """The bulk requests that write memories of `index` (not its entity index)."""
    return rf'"_index":\s*"{served_as(index)}"'


@pytest.mark.parametrize("lost, infer", [("500", False), ("500", True),
                                         ("dropped-every-attempt", False),
                                         ("dropped-every-attempt", True), ("timed-out", False)],
                         ids=lambda v: v if isinstance(v, str) else ("extracted" if v else
                                                                      "verbatim"))
def test_an_add_whose_answer_was_lost_after_it_landed_is_reported_stored(
        fault_proxy, es_url, tmp_path, caplog, lost, infer):
    from fault_proxy import Fault

    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)
    fired = []

    async def scenario():
        await manager.list_memories(user_id="u0", agent_id="a0")  # the engine and its index
        rule = fault_proxy.inject(None, r"^/_bulk$", ADD_LOST[lost](Fault),
                                  body=memory_bulk(index),
                                  nth=None if lost == "dropped-every-attempt" else 1)
        try:
            return await manager.add(user_id="u0", agent_id="a0", infer=infer,
                                     messages=[Message(role="user", contents=["I like tea."])])
        finally:
            fired.append(rule.fired)
            fault_proxy.clear()
            await manager.aclose()

    added = asyncio.run(scenario())
    assert fired[0] >= 1 and "memory_insert_confirmed_by_store" in caplog.text
    assert [c.content for c in added] == ["I like tea."], added
    assert added[0].metadata["event"] == "ADD"
    assert set(stored_documents(es, index)) == {added[0].id}
    assert history_rows(history) == [(added[0].id, "ADD", 0)]


@pytest.mark.parametrize("write", ["add verbatim", "add extracted", "update", "delete"])
def test_a_write_whose_outcome_stayed_unknown_is_mended_by_the_next_maintenance_run(
        fault_proxy, es_url, tmp_path, monkeypatch, caplog, write):
    # The node applies the write, its answer is lost, and the read that would confirm it fails
    # too: the call says so (event UNKNOWN, not nothing), and the next maintenance run gives the
    # history the row the store shows.
    from fault_proxy import Fault
    from test_stateful_memory import runner_of

    from vorn_memory.enums import MemoryOperationType
    from vorn_memory.memory_maintenance import runtime
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    manager, es, index, history = manager_on_the_node(es_url, tmp_path, store_url=fault_proxy.url)
    config = public_config(es_url, history, collection=index)
    monkeypatch.setattr(runtime, "_HISTORY_MEND_SETTLE_SECONDS", 0.0)

    async def scenario():
        kept = None
        if write != "add verbatim" and write != "add extracted":
            (kept,) = await manager.add(user_id="u0", agent_id="a0", infer=False,
                                        messages=[Message(role="user", contents=["I like tea."])])
        else:
            await manager.list_memories(user_id="u0", agent_id="a0")
        # Whatever reads a memory back after the write fails (the client's own retries too); an
        # engine update reads its memory once before it writes (a delete's own read is answered
        # from the rows its scope check read).
        fault_proxy.inject("GET", rf"^/{served_as(index)}/_doc/", Fault.status(503),
                           skip=1 if write == "update" else 0)
        try:
            if write.startswith("add"):
                # Every attempt, the engine's own retry of a failed batch included.
                fault_proxy.inject(None, r"^/_bulk$", Fault.status(500, forward=True),
                                   body=memory_bulk(index))
                return await manager.add(
                    user_id="u0", agent_id="a0", infer=write == "add extracted",
                    messages=[Message(role="user", contents=["I like coffee."])]), kept
            if write == "update":
                fault_proxy.inject("POST", rf"/{served_as(index)}/_update/",
                                   Fault.status(500, forward=True), nth=1)
                return await manager.update(memory_id=kept.id, user_id="u0", agent_id="a0",
                                            new_content="I like coffee."), kept
            fault_proxy.inject("DELETE", rf"/{served_as(index)}/_doc/",
                               Fault.status(500, forward=True), nth=1)
            return await manager.delete(memory_ids=[kept.id], user_id="u0",
                                        agent_id="a0"), kept
        finally:
            fault_proxy.clear()
            await manager.aclose()

    answer, kept = asyncio.run(scenario())
    docs = stored_documents(es, index)
    assert "memory_write_outcome_unknown" in caplog.text
    if write.startswith("add"):
        (reported,) = answer
        assert reported.metadata["event"] == MemoryOperationType.UNKNOWN
        assert docs[reported.id]["metadata"]["data"] == reported.content == "I like coffee."
        subject, event = reported.id, "ADD"
    elif write == "update":
        assert answer.id == kept.id and answer.content == "I like coffee."
        assert answer.metadata["event"] == MemoryOperationType.UNKNOWN
        assert docs[kept.id]["metadata"]["data"] == "I like coffee."
        subject, event = kept.id, "UPDATE"
    else:
        assert [(c.id, c.metadata["event"]) for c in answer] == [
            (kept.id, MemoryOperationType.UNKNOWN)]
        assert kept.id not in docs
        subject, event = kept.id, "DELETE"
    assert (subject, event) not in [(m, e) for m, e, _ in history_rows(history)]

    result = asyncio.run(runner_of(config, MemoryMaintenanceSettings(
        retention_enabled=True, retention_days=30, dedupe_enabled=False))())
    assert not result.has_failures, result
    events = [(m, e) for m, e, _ in history_rows(history)]
    assert events.count((subject, event)) == 1, events
    if event != "DELETE":
        with sqlite3.connect(history) as db:
            (text,) = db.execute("SELECT new_memory FROM history WHERE memory_id = ? AND "
                                 "event = ?", (subject, event)).fetchone()
        assert text == "I like coffee."
    # A second run finds the history in step and writes nothing.
    asyncio.run(runner_of(config, MemoryMaintenanceSettings(
        retention_enabled=True, retention_days=30, dedupe_enabled=False))())
    assert [(m, e) for m, e, _ in history_rows(history)] == events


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


@pytest.mark.parametrize("write", ["add", "delete"])
def test_the_graph_step_of_a_write_whose_outcome_stayed_unknown_waits_for_the_next_run(
        fault_proxy, es_url, tmp_path, neo4j_auth, monkeypatch, steps_unbounded, write):
    # Graph facts are written for a memory the store holds and removed for one it no longer
    # holds; while the store cannot say, the step waits in the retry store, and the next
    # maintenance run takes it from what the store then holds.
    import uuid

    from doubles.lm import ScriptedLMInvoker
    from fault_proxy import Fault
    from integration_support import extract_graph, graph_section
    from services_fixtures import unique_name
    from stateful_support import GraphReader
    from test_stateful_memory import runner_of

    from vorn_memory import MemoryManager
    from vorn_memory.enums import MemoryOperationType
    from vorn_memory.memory_maintenance import runtime
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    monkeypatch.setattr(runtime, "_HISTORY_MEND_SETTLE_SECONDS", 0.0)
    history, index = str(tmp_path / "history.db"), unique_name("unsure")
    graph_lm = ScriptedLMInvoker(default=extract_graph)
    manager = MemoryManager(
        config=public_config(fault_proxy.url, history, collection=index,
                             knowledge_graph=graph_section(neo4j_auth, graph_lm)),
        maintenance_settings=MemoryMaintenanceSettings(retention_enabled=False,
                                                       dedupe_enabled=False))
    direct = public_config(es_url, history, collection=index,
                           knowledge_graph=graph_section(neo4j_auth, graph_lm))
    user, graph = f"unsure{uuid.uuid4().hex[:8]}", GraphReader(*neo4j_auth)
    es = es_client(es_url)

    async def scenario():
        kept = None
        if write == "delete":
            (kept,) = await manager.add(user_id=user, agent_id="a0", infer=False,
                                        messages=[Message(role="user",
                                                          contents=["Ann works at Acme"])])
            assert graph.owners([kept.id], [f"memory:{user}:"])
        else:
            await manager.list_memories(user_id=user, agent_id="a0")
        # Every read of the memory by id fails (a delete's own read is answered from the rows its
        # scope check read).
        fault_proxy.inject("GET", rf"^/{served_as(index)}/_doc/", Fault.status(503))
        try:
            if write == "add":
                fault_proxy.inject(None, r"^/_bulk$", Fault.status(500, forward=True),
                                   body=memory_bulk(index))
                return await manager.add(user_id=user, agent_id="a0", infer=False,
                                         messages=[Message(role="user",
                                                           contents=["Ann works at Acme"])]), kept
            fault_proxy.inject("DELETE", rf"/{served_as(index)}/_doc/",
                               Fault.status(500, forward=True), nth=1)
            return await manager.delete(memory_ids=[kept.id], user_id=user, agent_id="a0"), kept
        finally:
            fault_proxy.clear()
            await manager.aclose()

    try:
        answer, kept = asyncio.run(scenario())
        (reported,) = answer
        assert reported.metadata["event"] == MemoryOperationType.UNKNOWN
        subject = reported.id
        stored = subject in stored_documents(es, index)
        assert stored is (write == "add")
        # Nothing is written to the graph, or taken from it, on a guess.
        assert bool(graph.owners([subject], [f"memory:{user}:"])) is (write == "delete")

        result = asyncio.run(runner_of(direct, MemoryMaintenanceSettings(
            retention_enabled=True, retention_days=30, dedupe_enabled=False))())
        assert not result.has_failures, result
        assert bool(graph.owners([subject], [f"memory:{user}:"])) is stored
    finally:
        graph.remove(f"memory:{user}:")
        graph.close()
        es.options(ignore_status=404).indices.delete(
            index=",".join(f"{index}{suffix}" for suffix in (
                "", "_entities", "-vorn-memory-maintenance-lock",
                "-vorn-memory-maintenance-retry")))
