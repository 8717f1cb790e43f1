"""The graph store client against the real Neo4j of the test services: ownership across memory
rows, replacement, detachment, application scope and traversal."""

import asyncio
import uuid

import pytest

from integration_support import owner_sources
from services_fixtures import neo4j_settings
from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_memory.knowledge.models import GraphContribution, KnowledgeSeed
from vorn_memory.knowledge.models.schema import KnowledgeDeleteTarget
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient


@pytest.fixture
def graph():
    uri, (user, password) = neo4j_settings()
    loop = asyncio.new_event_loop()
    store = Neo4jGraphDataStore(uri=uri, user=user, password=password, max_connection_pool_size=5)
    owner = f"user-{uuid.uuid4().hex[:10]}"
    client = GraphDataStoreKnowledgeClient(graph_data_store=store)
    yield loop, store, client, owner
    if not loop.is_closed():
        loop.close()

    async def remove_test_records():
        cleanup = Neo4jGraphDataStore(uri=uri, user=user, password=password)
        await cleanup.query("MATCH (n) WHERE n.id STARTS WITH $prefix DETACH DELETE n",
                            {"prefix": f"memory:{owner}:"})
        await cleanup.close()

    asyncio.run(remove_test_records())


def row(memory_id, owner, triples, **metadata):
    nodes, edges = {}, []
    for source, relation, target in triples:
        for name, kind in (source, target):
            nodes.setdefault(name, Node(id=name, type=kind))
        edges.append(Edge(id=f"{source[0]}:{relation}:{target[0]}", type=relation, source_id=source[0],
                          target_id=target[0], metadata={"weight": {"w": 1}}))
    # A row's ledger is keyed by its source id alone: ids unique to the test keep parallel runs
    # of it (the sanitizer lane beside the main one) out of each other's ledgers.
    return GraphContribution(source_id=f"kg-memory-row:{owner}:{memory_id}", user_id=owner, agent_id="agent",
                             nodes=list(nodes.values()), edges=edges,
                             metadata={"memory_id": memory_id, "graph_namespace": "memory", **metadata})


ALICE = ("Alice", "Person")


async def state(store, owner):
    nodes = await store.query(
        "MATCH (n) WHERE n.id STARTS WITH $prefix RETURN n.id AS id, n.kg_owners AS owners, "
        "n.kg_source_id AS primary ORDER BY id", {"prefix": f"memory:{owner}:"})
    rels = await store.query(
        "MATCH (a)-[r]->(b) WHERE a.id STARTS WITH $prefix RETURN type(r) AS type, "
        "r.kg_owners AS owners ORDER BY type", {"prefix": f"memory:{owner}:"})
    return ({n["id"].split(":")[-1]: (sorted(owner_sources(n["owners"])), n["primary"]) for n in nodes},
            {r["type"]: sorted(owner_sources(r["owners"])) for r in rels})


def test_rows_share_records_and_detach_one_at_a_time(graph):
    loop, store, client, owner = graph
    m1 = row("m1", owner, [(ALICE, "WORKS_AT", ("Acme", "Company"))])
    m2 = row("m2", owner, [(ALICE, "LIVES_IN", ("Paris", "City"))])
    s1, s2 = m1.source_id, m2.source_id

    async def scenario():
        # Rows of one add are ingested concurrently; both must end up owning Alice.
        await asyncio.gather(client.upsert_contribution(m1), client.upsert_contribution(m2))
        written = await state(store, owner)

        seed = KnowledgeSeed(node_properties={"name": "Alice", "graph_namespace": "memory", "kg_user_id": owner},
                             seed_text="Alice")
        facts = await client.traverse(seeds=[seed], user_id=owner, agent_id="agent")
        strangers = await client.traverse(seeds=[seed], user_id="someone-else")
        scoped = await client.traverse(seeds=[seed], user_id=owner, metadata={"memory_id": "m2"})
        # With no user and no agent there is nobody to show facts to.
        unscoped = await client.traverse(seeds=[seed], metadata={"memory_id": "m2"})

        await client.replace_contribution(row("m1", owner, [(ALICE, "WORKS_AT", ("Globex", "Company"))]))
        replaced = await state(store, owner)
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id="m2", source_id=s2,
                                                               metadata={"graph_namespace": "memory"}))
        after_delete = await state(store, owner)
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id="m1", source_id=s1))
        return written, facts, strangers, scoped, unscoped, replaced, after_delete, await state(store, owner)

    written, facts, strangers, scoped, unscoped, replaced, after_delete, final = loop.run_until_complete(scenario())
    nodes, rels = written
    assert nodes["alice"][0] == sorted([s1, s2]) and nodes["acme"] == ([s1], s1) and nodes["paris"] == ([s2], s2)
    assert rels == {"LIVES_IN": [s2], "WORKS_AT": [s1]}
    assert sorted(f.text for f in facts) == ["Alice -[LIVES_IN]-> Paris", "Alice -[WORKS_AT]-> Acme"]
    fact = next(f for f in facts if "WORKS_AT" in f.text)
    assert fact.metadata["weight"] == '{"w": 1}' and fact.metadata["kg_seed_text"] == "Alice"
    assert fact.to_chunk().metadata["kg_source_kind"] == "kg"
    assert strangers == []
    assert [f.text for f in scoped] == ["Alice -[LIVES_IN]-> Paris"] and unscoped == []

    nodes, rels = replaced
    assert "acme" not in nodes and nodes["globex"] == ([s1], s1) and nodes["alice"][1] == s1
    assert rels == {"LIVES_IN": [s2], "WORKS_AT": [s1]}
    nodes, rels = after_delete
    assert nodes == {"alice": ([s1], s1), "globex": ([s1], s1)} and rels == {"WORKS_AT": [s1]}
    assert final == ({}, {})


def test_a_delete_takes_what_its_row_wrote_under_any_application(graph):
    # A row's application can change between writes; its delete names only the current one.
    loop, store, client, owner = graph
    contribution = row("m9", owner, [(ALICE, "KNOWS", ("Bob", "Person"))], app_id="app-1")

    async def scenario():
        await client.upsert_contribution(contribution)
        written = await state(store, owner)
        await client.delete_contribution(KnowledgeDeleteTarget(
            memory_id="m9", source_id=contribution.source_id, metadata={"app_id": "app-2"}))
        return written, await state(store, owner)

    written, gone = loop.run_until_complete(scenario())
    assert set(written[0]) == {"alice", "bob"} and written[1] == {"KNOWS": [contribution.source_id]}
    assert gone == ({}, {})


def test_a_write_from_another_application_keeps_the_first_applications_owners(graph):
    # Storage ids do not depend on the app, and the store writes a node by its id alone.
    loop, store, client, owner = graph
    first = row("a1", owner, [(ALICE, "KNOWS", ("Bob", "Person"))], app_id="app-1")
    second = row("a2", owner, [(ALICE, "KNOWS", ("Bob", "Person"))], app_id="app-2")
    s1, s2 = first.source_id, second.source_id

    async def scenario():
        await client.upsert_contribution(first)
        await client.upsert_contribution(second)
        shared = await state(store, owner)
        await client.delete_contribution(KnowledgeDeleteTarget(
            memory_id="a2", source_id=s2, metadata={"app_id": "app-2"}))
        return shared, await state(store, owner)

    shared, after_delete = loop.run_until_complete(scenario())
    # Both apps own the shared records; the latest writer is the primary owner.
    assert shared[0] == {"alice": (sorted([s1, s2]), s2), "bob": (sorted([s1, s2]), s2)}
    assert shared[1] == {"KNOWS": sorted([s1, s2])}
    assert after_delete == ({"alice": ([s1], s1), "bob": ([s1], s1)}, {"KNOWS": [s1]})


def test_replacing_with_an_empty_contribution_equals_a_delete_and_close_runs_on_loop_close(graph):
    loop, store, client, owner = graph
    contribution = row("m5", owner, [(ALICE, "KNOWS", ("Bob", "Person"))])

    async def scenario():
        await client.upsert_contribution(contribution)
        await client.replace_contribution(GraphContribution(source_id=contribution.source_id, user_id=owner))
        return await state(store, owner)

    assert loop.run_until_complete(scenario()) == ({}, {})
    assert client._cleanup_registered and store._drivers
    loop.close()  # the registered close releases the store's driver before the loop closes
    assert store._drivers == {}
