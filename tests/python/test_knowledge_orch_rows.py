"""What the orchestrator does with each row a memory write reports, and how rows it cannot prepare
are contained."""

import logging

import pytest

from knowledge_orch_support import InMemoryClient, RecordingKnowledgeClient, graph_answer, scripted_extractor
from vorn_core.schema import Chunk
from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator as O

LOGGER = "MemoryKnowledgeOrchestrator"
ALICE = graph_answer(("Alice", "Person", "WORKS_AT", "Acme", "Company"))


class EventClient(InMemoryClient):
    """Answers an add with the rows it was told to report, each with its event."""

    def __init__(self, reported):
        super().__init__()
        self.reported = reported

    async def add(self, user_id, agent_id, messages=None, scopes=None, metadata=None, infer=True,
                  is_important=False):
        self._record("add", user_id=user_id, agent_id=agent_id, messages=messages, metadata=metadata)
        return self.reported


def row(memory_id, event, content="Alice works at Acme", **metadata):
    return Chunk(id=memory_id, content=content, metadata={"event": event, "user_id": "u", **metadata})


def orchestrator(reported):
    client, kc = EventClient(reported), RecordingKnowledgeClient()
    extractor = scripted_extractor(ALICE)[0]
    return O(memory_client=client, text_to_graph_extractor=extractor, knowledge_client=kc), kc


@pytest.mark.asyncio
async def test_each_reported_event_does_what_it_says():
    o, kc = orchestrator([row("a", "ADD"), row("b", "UPDATE"), row("c", "DELETE"), row("d", "NONE"),
                          row("e", None)])
    await o.add("u", "agent", messages=[{"role": "user", "content": "x"}])
    done = sorted((name, getattr(v, "source_id", None)) for name, v in kc.calls)
    assert done == [("delete", "kg-memory-row:c"), ("replace", "kg-memory-row:b"),
                    ("upsert", "kg-memory-row:a"), ("upsert", "kg-memory-row:e")]
    deleted = next(v for name, v in kc.calls if name == "delete")
    assert (deleted.memory_id, deleted.user_id, deleted.agent_id) == ("c", "u", "agent")


@pytest.mark.asyncio
async def test_a_row_that_cannot_be_prepared_is_a_warning_not_a_failed_write(caplog):
    odd, fine = row("x", "ADD"), row("y", "ADD")
    o, kc = orchestrator([odd, fine])
    # The add's own metadata cannot be merged into a row: dict() of it fails.
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        rows = await o._ingest_knowledge_for_memory_rows(added_chunks=[odd, fine], user_id="u", agent_id="a",
                                                         metadata=[("not", "a", "mapping")])
    assert rows is None
    assert [r.getMessage() for r in caplog.records] == [
        "knowledge_ingestion_failed source_id=kg-memory-row:x error_type=ValueError",
        "knowledge_ingestion_failed source_id=kg-memory-row:y error_type=ValueError"]

    caplog.clear()
    unprepared = Chunk(id="z", content="c", metadata={})
    object.__setattr__(unprepared, "metadata", 5)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await o.synchronize_maintenance_mutations(updated_memories=[], deleted_memories=[unprepared, fine])
    assert result.failed_deleted_memories == [unprepared] and result.synchronized_deleted_memories == [fine]
    assert "memory_maintenance_knowledge_sync_failed action=delete memory_id=z error_type=TypeError" in caplog.text


@pytest.mark.asyncio
async def test_every_requested_id_reaches_the_memory_delete():
    client, kc = InMemoryClient(), RecordingKnowledgeClient()
    o = O(memory_client=client, text_to_graph_extractor=scripted_extractor(ALICE)[0], knowledge_client=kc)
    client.put("Alice works at Acme", id="a", user_id="u")
    await o.delete(["a", "z", "a", ""], user_id="u")
    assert client.calls_to("delete")[0]["memory_ids"] == ["a", "z"]
    # The graph is cleaned only for what was found and deleted.
    assert [(name, t.source_id) for name, t in kc.calls] == [("delete", "kg-memory-row:a")]
