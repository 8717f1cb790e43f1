"""The knowledge orchestrator: request shaping, ingestion and replacement of memory rows, deletes
with graph clean-up, maintenance synchronisation, and the whole flow against the real Neo4j."""

import asyncio
import logging
import uuid

import pytest

from doubles import ScriptedLMInvoker
from integration_support import owner_sources
from knowledge_orch_support import InMemoryClient, RecordingKnowledgeClient, graph_answer, scripted_extractor
from services_fixtures import neo4j_settings
from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_inference.schema import Message
from vorn_memory.enums import MemoryScope
from vorn_memory.knowledge.extractors import TextToGraphKnowledgeSeedResolver
from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator as O
from vorn_memory.knowledge.orchestration import orchestrator as orch_module
from vorn_memory.knowledge.retrieval import HybridMemoryRetriever
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient
from vorn_memory.memory_maintenance.mutation import MemoryMaintenanceMutationResult

LOGGER = "MemoryKnowledgeOrchestrator"
ALICE = graph_answer(("Alice", "Person", "WORKS_AT", "Acme", "Company"))


def orchestrator(answer=ALICE, *, knowledge=True, extractor=True, client=None):
    client = client or InMemoryClient()
    kc = RecordingKnowledgeClient() if knowledge else None
    ex = scripted_extractor(answer)[0] if extractor else None
    return O(memory_client=client, text_to_graph_extractor=ex, knowledge_client=kc), client, kc


def is_uuid4(text):
    return uuid.UUID(text).version == 4 and len(text) == 36


# ---- construction and request shaping -------------------------------------------------------------

def test_construction_wires_the_retriever_only_with_client_and_resolver():
    o, _, kc = orchestrator()
    assert isinstance(o._seed_resolver, TextToGraphKnowledgeSeedResolver)
    assert isinstance(o._hybrid_retriever, HybridMemoryRetriever)
    assert o._hybrid_retriever._knowledge_client is kc
    assert orchestrator(extractor=False)[0]._hybrid_retriever is None
    assert orchestrator(knowledge=False)[0]._hybrid_retriever is None
    assert O._build_seed_resolver(None) is None
    from vorn_memory.knowledge import orchestration
    assert orchestration.__all__ == ["MemoryKnowledgeOrchestrator"]


def test_metadata_rules():
    caller = {"graph_namespace": "x", "app_id": "a"}
    assert O._strip_reserved_kg_metadata(caller) == {"app_id": "a"} and caller["graph_namespace"] == "x"
    assert list(O._build_knowledge_metadata_defaults({"graph_namespace": "x", "k": 1}).items()) == [
        ("k", 1), ("graph_namespace", "memory")]
    assert list(O._build_add_metadata({"kg_source_id": "", "k": 1}, "S").items()) == [
        ("kg_source_id", "S"), ("k", 1), ("graph_namespace", "memory")]
    fresh = {O._resolve_source_id(m) for m in (None, {}, {"kg_source_id": ""}, {"kg_source_id": None})}
    assert len(fresh) == 4 and all(is_uuid4(s) for s in fresh)
    assert O._resolve_source_id({"kg_source_id": " b "}) == " b "
    assert [O._metadata_string_or_none({"k": v}, "k") for v in (" u ", "  ", 5)] == ["u", None, None]
    assert O._metadata_string_or_none({}, "k") is None


@pytest.mark.parametrize("user, agent, metadata, expected", [
    ("u1", "a1", {"user_id": "x", "agent_id": "y"}, ("u1", "a1")),
    ("", "", {"user_id": "x"}, ("", "")),
    ("u1", None, {"agent_id": " a1 "}, ("u1", "a1")),
    ("u1", None, {"role": "user", "source": "u9", "target": "a9"}, ("u9", "a9")),
    (None, None, {"role": "assistant", "source": "a7", "target": "u7"}, ("u7", "a7")),
    # The partition decides before the stored ids, which an assistant row holds the other way.
    (None, None, {"role": "assistant", "source": "a7", "target": "u7", "user_id": "a7", "agent_id": "u7"},
     ("u7", "a7")),
    (None, None, {}, (None, None)),
])
def test_identity_resolution(user, agent, metadata, expected):
    row = Chunk(id="m", content="c", metadata=metadata)
    assert O._resolve_knowledge_identity(memory_chunk=row, user_id=user, agent_id=agent) == expected


@pytest.mark.asyncio
async def test_add_shapes_metadata_and_ingests_every_ingestable_row(caplog):
    def answer(call):
        if "boom" in call.text:
            raise RuntimeError("model down")
        return ALICE

    o, client, kc = orchestrator(answer)
    rows = [Chunk(id="r1", content="Alice works at Acme", metadata={"topic": "a", "graph_namespace": "x",
                                                                    "kg_source_id": "batch-1"}),
            Chunk(id="r2", content="   "), Chunk(id="r3", content="boom"), Chunk(id="42", content=" x ")]
    sent = {}

    async def add(**kwargs):
        sent.update(kwargs)
        return rows

    client.add = add
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        out = await o.add("u", "a", [Message.user("hi")], metadata={"graph_namespace": "x", "topic": "b"})
    assert out is rows
    assert list(sent["metadata"]) == ["topic", "graph_namespace", "kg_source_id"]
    assert sent["metadata"]["graph_namespace"] == "memory" and is_uuid4(sent["metadata"]["kg_source_id"])
    upserts = {c.source_id: c for name, c in kc.calls if name == "upsert"}
    assert set(upserts) == {"kg-memory-row:r1", "kg-memory-row:42"}
    md = upserts["kg-memory-row:r1"].metadata
    assert (md["topic"], md["graph_namespace"], md["kg_source_id"], md["memory_id"]) == (
        "b", "memory", "kg-memory-row:r1", "r1")
    assert [r.getMessage() for r in caplog.records] == [
        "knowledge_ingestion_failed source_id=kg-memory-row:r3 error_type=RuntimeError"]

    # No messages: the client still gets the namespace and a batch id, and nothing is extracted.
    o2, client2, kc2 = orchestrator()
    await o2.add("u", "a", metadata={"kg_source_id": "mine"})
    assert client2.calls_to("add")[0]["metadata"] == {"kg_source_id": "mine", "graph_namespace": "memory"}
    assert kc2.calls == []


@pytest.mark.asyncio
async def test_update_replaces_the_rows_contribution(caplog):
    o, client, kc = orchestrator()
    client.put("Alice works at Acme", id="m1", user_id=None, role="user", source="u9", target="a9")
    client.put("Bob", id="m2", user_id=None, role=None)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        row = await o.update("m1", "Alice works at Acme Corp", metadata={"graph_namespace": "y", "t": 1})
        assert (await o.update("m2", "Bob again")).id == "m2"
        assert await o.update("missing") is None
    assert client.calls_to("update")[0]["metadata"] == {"t": 1, "graph_namespace": "memory"}
    assert client.calls_to("update")[2]["metadata"] == {"graph_namespace": "memory"}
    (replace,) = [c for name, c in kc.calls if name == "replace"]
    assert (replace.source_id, replace.user_id, replace.agent_id) == ("kg-memory-row:m1", "u9", "a9")
    assert replace.metadata["t"] == 1 and row.id == "m1"
    assert [r.getMessage() for r in caplog.records] == [
        "Knowledge replace skipped for memory_id=m2 because canonical identity could not be resolved"]

    kc.fail_with, kc.fail_times = ValueError("graph down"), 1
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert (await o.update("m1", "again", user_id="u", agent_id="a")).id == "m1"
    assert "Knowledge replace failed for memory_id=m1 source_id=kg-memory-row:m1: graph down" in caplog.text

    kc.fail_with, kc.fail_times = TimeoutError(), 1
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        await o.update("m1", "once more", user_id="u", agent_id="a")
    assert "Knowledge replace failed for memory_id=m1 source_id=kg-memory-row:m1: TimeoutError" in caplog.text


@pytest.mark.asyncio
async def test_search_routes_and_memory_ids():
    o, client, _ = orchestrator(knowledge=False)
    chunks = [Chunk(id=i, content="alpha", score=0.5) for i in ("a", "", "b", "a")]

    async def search(**kwargs):
        client.calls.append(("search", kwargs))
        return chunks

    client.search = search
    assert await o.search_with_memory_ids("alpha", metadata={"graph_namespace": "z", "k": 1}) == (chunks, ["a", "b"])
    assert client.calls_to("search")[0]["metadata"] == {"k": 1, "graph_namespace": "memory"}
    await o.search("alpha")
    assert client.calls_to("search")[1]["metadata"] == {"graph_namespace": "memory"}
    await o.list_memories()
    assert client.calls_to("list_memories")[0] == dict(user_id=None, agent_id=None, scopes=None, metadata=None,
                                                       keywords=None, page=1, page_size=100)


# ---- deletes --------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_deletes_without_a_knowledge_client_pass_straight_through():
    o, client, _ = orchestrator(knowledge=False)
    await o.delete(["x"], user_id="u")
    await o.delete_by_user_query("q", user_id="u")
    assert [n for n, _ in client.calls] == ["delete", "delete_by_user_query"]


@pytest.mark.asyncio
async def test_delete_snapshots_and_cleanup(caplog):
    o, client, kc = orchestrator()
    for i in range(3):
        client.put(f"row {i}", id=f"m{i}", user_id="u", agent_id="a", app_id="app")
    client.put("said by the assistant", id="s1", user_id="u", agent_id="a", scope="ASSISTANT")

    # Ids only: snapshots straight from the ids, no listing.
    deleted = await o.delete(["m0", "", "m1", "m0"], metadata=None)
    assert [c.id for c in deleted] == ["m0", "m1"] and client.calls_to("list_memories") == []
    assert client.calls_to("delete")[-1]["memory_ids"] == ["m0", "m1"]
    targets = [t for name, t in kc.calls if name == "delete"]
    assert [(t.source_id, t.metadata) for t in targets] == [
        ("kg-memory-row:m0", {"graph_namespace": "memory"}), ("kg-memory-row:m1", {"graph_namespace": "memory"})]

    # Scoped: every row of the user and agent, the assistant-scope row included, by id.
    kc.calls.clear()
    deleted = await o.delete(user_id="u", agent_id="a")
    assert sorted(c.id for c in deleted) == ["m2", "s1"]
    assert client.calls_to("list_memories")[-1]["scopes"] == {MemoryScope.USER, MemoryScope.ASSISTANT}
    assert sorted(t.memory_id for name, t in kc.calls) == ["m2", "s1"]
    by_id = {t.memory_id: t for _, t in kc.calls}
    assert by_id["m2"].metadata["app_id"] == "app" and by_id["m2"].metadata["graph_namespace"] == "memory"
    assert {(t.user_id, t.agent_id) for t in by_id.values()} == {("u", "a")}

    # Query delete without an owner deletes nothing and asks nobody.
    calls = len(client.calls)
    assert await o.delete_by_user_query("row") == [] and len(client.calls) == calls

    # One failing graph delete is logged; the memory answer still comes back.
    client.put("row x", id="x1", user_id="u", agent_id="a")
    client.put("row y", id="x2", user_id="u", agent_id="a")
    kc.calls.clear()
    kc.fail_with, kc.fail_times = RuntimeError("neo down"), 1
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        deleted = await o.delete_by_user_query("row", user_id="u", agent_id="a")
    assert sorted(c.id for c in deleted) == ["x1", "x2"] and client.rows == {}
    assert len([1 for name, _ in kc.calls if name == "delete"]) == 2
    assert caplog.text.count("Knowledge delete failed for memory_id=") == 1
    assert client.calls_to("search")[-1]["scopes"] == {MemoryScope.USER, MemoryScope.ASSISTANT}

    # An error without a text of its own (a step past its time) is named by its class.
    client.put("row z", id="z1", user_id="u", agent_id="a")
    kc.fail_with, kc.fail_times = TimeoutError(), 1
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        await o.delete(["z1"])
    assert [r.getMessage() for r in caplog.records] == [
        "Knowledge delete failed for memory_id=z1 source_id=kg-memory-row:z1: TimeoutError"]

    # One whose text cannot be made at all is named the same way, and the delete still answers.
    class Unprintable(RuntimeError):
        def __str__(self):
            raise ValueError("no text")

    client.put("row w", id="w1", user_id="u", agent_id="a")
    kc.fail_with, kc.fail_times = Unprintable(), 1
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert [c.id for c in await o.delete(["w1"])] == ["w1"]
    assert [r.getMessage() for r in caplog.records] == [
        "Knowledge delete failed for memory_id=w1 source_id=kg-memory-row:w1: Unprintable"]


@pytest.mark.asyncio
async def test_scoped_listing_pages_and_stops_on_a_client_that_ignores_pages():
    o, client, kc = orchestrator()
    for i in range(150):
        client.put(f"r{i}", id=f"m{i:03}", user_id="u")
    await o.delete(user_id="u")
    assert [c["page"] for c in client.calls_to("list_memories")] == [1, 2]
    assert len(client.calls_to("delete")[0]["memory_ids"]) == 150 and len(kc.calls) == 150

    stuck, stuck_client, _ = orchestrator()
    for i in range(100):
        stuck_client.put(f"r{i}", id=f"m{i:03}", user_id="u")
    original = stuck_client.list_memories

    async def ignores_page(**kwargs):
        return await original(**{**kwargs, "page": 1})

    stuck_client.list_memories = ignores_page
    await asyncio.wait_for(stuck.delete(user_id="u"), timeout=5)
    assert len(stuck_client.calls_to("list_memories")) == 2


@pytest.mark.asyncio
async def test_unlisted_ids_are_deleted_by_the_client_and_still_cleaned_up():
    o, client, kc = orchestrator()
    client.put("elsewhere", id="e1", user_id="other")

    async def delete(**kwargs):  # a client that deletes by id whatever the owner filter
        client.calls.append(("delete", kwargs))
        return [client.rows.pop(i) for i in kwargs["memory_ids"] if i in client.rows]

    client.delete = delete
    deleted = await o.delete(["e1"], user_id="u")
    assert client.calls_to("delete")[0]["memory_ids"] == ["e1"] and [c.id for c in deleted] == ["e1"]
    assert [(name, t.source_id) for name, t in kc.calls] == [("delete", "kg-memory-row:e1")]


# ---- maintenance synchronisation ------------------------------------------------------------------

@pytest.mark.asyncio
async def test_maintenance_synchronisation(caplog, monkeypatch):
    monkeypatch.setattr(orch_module, "_MAINTENANCE_KNOWLEDGE_SYNC_RETRY_DELAY_SECONDS", 0.01)
    o, _, kc = orchestrator()
    who = {"user_id": "u", "agent_id": "a"}
    first, dup, other = (Chunk(id="m1", content="a", metadata=who), Chunk(id="m1", content="b", metadata=who),
                         Chunk(id="m2", content="c", metadata=who))
    d1 = Chunk(id="d1", content="x", metadata={"app_id": "one"})
    d1_again = Chunk(id="d1", content="x", metadata={"app_id": "two"})
    kc.fail_with, kc.fail_times = RuntimeError("flaky"), 2
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await o.synchronize_maintenance_mutations(
            updated_memories=[first, dup, other, Chunk(id="", content="z"), "not a chunk"],
            deleted_memories=[d1, d1_again])
    assert isinstance(result, MemoryMaintenanceMutationResult)
    assert result.synchronized_updated_memories == [first, other] and result.failed_updated_memories == []
    assert result.synchronized_deleted_memories == [d1_again] and result.failed_deleted_memories == []
    (target,) = [t for name, t in kc.calls if name == "delete"]
    assert target.metadata["app_id"] == "one"
    assert caplog.text.count("Knowledge replace failed") == 2
    assert "memory_maintenance_knowledge_sync_failed" not in caplog.text

    caplog.clear()
    kc.calls.clear()
    kc.fail_with, kc.fail_times = RuntimeError("gone"), 99
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await o.synchronize_maintenance_mutations(updated_memories=[], deleted_memories=[d1])
    assert result.failed_deleted_memories == [d1] and len(kc.calls) == 3
    assert caplog.records[-1].getMessage() == (
        "memory_maintenance_knowledge_sync_failed action=delete memory_id=d1 attempts=3")

    bare, _, _ = orchestrator(knowledge=False)
    r = await bare.synchronize_maintenance_mutations(updated_memories=[first], deleted_memories=[d1])
    assert r.synchronized_updated_memories == [first] and r.synchronized_deleted_memories == [d1]


@pytest.mark.asyncio
async def test_maintenance_runs_in_groups_of_four():
    o, _, _ = orchestrator()
    running, peak, order = 0, 0, []

    async def operation(row):
        nonlocal running, peak
        running += 1
        peak = max(peak, running)
        order.append(("start", row.id))
        await asyncio.sleep(0.01 if row.id != "r0" else 0.05)
        running -= 1
        order.append(("end", row.id))
        return row.id not in ("r1", "r3")

    rows = [Chunk(id=f"r{i}", content="x") for i in range(9)]
    ok, failed = await o._run_maintenance_knowledge_operations(action="replace", memories=rows, operation=operation)
    assert [r.id for r in ok] == ["r0", "r2", "r4", "r5", "r6", "r7", "r8"]
    assert [r.id for r in failed] == ["r1", "r3"]
    assert peak <= 4 and order.index(("start", "r4")) > order.index(("end", "r0"))


# ---- the whole flow against Neo4j ---------------------------------------------------------------

@pytest.fixture
def neo4j_graph(steps_unbounded):
    uri, (user, password) = neo4j_settings()
    owner = f"user-{uuid.uuid4().hex[:10]}"
    yield uri, user, password, owner

    async def remove():
        store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
        await store.query("MATCH (n) WHERE n.id STARTS WITH $p DETACH DELETE n", {"p": f"memory:{owner}:"})
        await store.close()

    asyncio.run(remove())


def test_graph_follows_add_search_update_and_delete(neo4j_graph):
    uri, user, password, owner = neo4j_graph
    answers = {"works at Acme": ALICE,
               "works at Globex": graph_answer(("Alice", "Person", "WORKS_AT", "Globex", "Company"))}

    def answer(call):
        for key, value in answers.items():
            if key in call.text:
                return value
        return graph_answer(("Alice", "Person", "KNOWS", "Bob", "Person"))  # the query's seeds

    invoker = ScriptedLMInvoker(default=answer)
    from vorn_memory.knowledge.extractors import VornMiscTextToGraphExtractor
    from vorn_misc import LMBasedGraphTransformer
    extractor = VornMiscTextToGraphExtractor(transformer=LMBasedGraphTransformer(lm_invoker=invoker))

    async def scenario():
        store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
        client = InMemoryClient()
        o = O(memory_client=client, text_to_graph_extractor=extractor,
              knowledge_client=GraphDataStoreKnowledgeClient(graph_data_store=store))

        async def graph():
            rows = await store.query(
                "MATCH (a)-[r]->(b) WHERE a.id STARTS WITH $p RETURN a.name AS a, type(r) AS t, b.name AS b, "
                "r.kg_owners AS owners", {"p": f"memory:{owner}:"})
            return sorted((r["a"], r["t"], r["b"], tuple(owner_sources(r["owners"]))) for r in rows)

        (row,) = await o.add(owner, "agent", [Message.user("Alice works at Acme")])
        after_add = await graph()
        chunks, ids = await o.search_with_memory_ids("How is Alice related to Acme?", user_id=owner,
                                                     agent_id="agent")
        await o.update(row.id, "Alice works at Globex")
        after_update = await graph()
        deleted = await o.delete(user_id=owner, agent_id="agent")
        after_delete = await graph()
        await store.close()
        return row, after_add, chunks, ids, after_update, deleted, after_delete

    row, after_add, chunks, ids, after_update, deleted, after_delete = asyncio.run(scenario())
    source = f"kg-memory-row:{row.id}"
    assert after_add == [("Alice", "WORKS_AT", "Acme", (source,))]
    assert ids == [row.id]
    facts = [c for c in chunks if c.id != row.id]
    assert [c.content for c in facts] == ["Alice -[WORKS_AT]-> Acme"]
    assert facts[0].score == pytest.approx(0.15)
    assert after_update == [("Alice", "WORKS_AT", "Globex", (source,))]
    assert [c.id for c in deleted] == [row.id] and after_delete == []
