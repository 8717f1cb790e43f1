"""vorn_datastore Neo4j graph data store against the real Neo4j of the test services.

The services write NEO4J_URI, NEO4J_USER and NEO4J_PASSWORD into the environment of the test
run. Without them the tests skip, except under CI, where a missing server is a failure.
"""

import asyncio
import os
import uuid

import pytest

from vorn_core.schema import Edge, Node
from vorn_datastore import BaseGraphDataStore
from vorn_datastore.graph_data_store import Neo4jGraphDataStore

_SETTINGS = [os.environ.get(name) for name in ("NEO4J_URI", "NEO4J_USER", "NEO4J_PASSWORD")]

if not all(_SETTINGS):
    if os.environ.get("CI"):
        pytest.fail("NEO4J_URI/NEO4J_USER/NEO4J_PASSWORD are not set under CI", pytrace=False)
    pytest.skip("no Neo4j configured (NEO4J_URI/NEO4J_USER/NEO4J_PASSWORD unset)", allow_module_level=True)


@pytest.fixture
def run():
    """Runs coroutines on one loop per test and removes the test's nodes afterwards."""
    loop = asyncio.new_event_loop()
    store = Neo4jGraphDataStore(*_SETTINGS, max_connection_pool_size=5)
    scope = f"t-{uuid.uuid4().hex[:12]}"

    def call(coroutine_factory):
        return loop.run_until_complete(coroutine_factory(store, scope))

    yield call
    loop.run_until_complete(store.query("MATCH (n {scope: $scope}) DETACH DELETE n", {"scope": scope}))
    loop.run_until_complete(store.close())
    loop.close()


def node(scope, id_, type_="Person", **properties):
    return Node(id=f"{scope}:{id_}", type=type_, metadata={"scope": scope, "name": id_, **properties})


def edge(scope, source, type_, target, **properties):
    return Edge(
        id=f"{source}:{type_}:{target}",
        type=type_,
        source_id=f"{scope}:{source}",
        target_id=f"{scope}:{target}",
        metadata={"scope": scope, **properties},
    )


def test_upserting_a_node_twice_keeps_one_node_with_updated_properties(run):
    async def scenario(store, scope):
        assert isinstance(store, BaseGraphDataStore)
        await store.upsert_node(node=node(scope, "alice", owners=["s1"], age=30))
        await store.upsert_node(node=node(scope, "alice", owners=["s1", "s2"]))
        return await store.query(
            "MATCH (n {id: $id}) RETURN n.id AS id, labels(n) AS labels, properties(n) AS properties",
            {"id": f"{scope}:alice"},
        )

    (row,) = run(scenario)
    assert sorted(row["labels"]) == ["GraphNode", "Person"]  # the key label makes MERGE safe
    assert row["properties"]["owners"] == ["s1", "s2"] and row["properties"]["age"] == 30
    assert row["properties"]["id"] == row["id"]


def test_relationship_is_unique_per_source_type_and_target(run):
    async def scenario(store, scope):
        for name in ("alice", "acme"):
            await store.upsert_node(node=node(scope, name))
        await store.upsert_relationship(edge=edge(scope, "alice", "WORKS_AT", "acme", since=2020))
        await store.upsert_relationship(edge=edge(scope, "alice", "WORKS_AT", "acme", since=2021))
        await store.upsert_relationship(edge=edge(scope, "alice", "OWNS", "acme"))
        missing = await store.upsert_relationship(edge=edge(scope, "alice", "KNOWS", "nobody"))
        rows = await store.query(
            "MATCH (a {scope: $scope})-[r]->(b) RETURN type(r) AS type, r.since AS since ORDER BY type",
            {"scope": scope},
        )
        return rows, missing

    rows, missing = run(scenario)
    assert rows == [{"type": "OWNS", "since": None}, {"type": "WORKS_AT", "since": 2021}]
    assert missing == 0


def test_traversal_returns_node_and_relationship_records_up_to_depth(run):
    async def scenario(store, scope):
        for name in ("alice", "acme", "paris", "france"):
            await store.upsert_node(node=node(scope, name, graph_namespace="memory"))
        await store.upsert_relationship(edge=edge(scope, "alice", "WORKS_AT", "acme"))
        await store.upsert_relationship(edge=edge(scope, "acme", "LOCATED_IN", "paris"))
        await store.upsert_relationship(edge=edge(scope, "paris", "IN", "france"))
        seed = {"name": "alice", "graph_namespace": "memory", "scope": scope}
        return (
            await store.traverse_graph(node_properties=seed, depth=2),
            await store.traverse_graph(node_properties=seed, depth=0),
            await store.traverse_graph(node_properties={"name": "nobody", "scope": scope}, depth=2),
            await store.traverse_graph(node_properties={"name": "acme", "scope": scope}, depth=1),
        )

    (nodes, relationships), (seed_only, no_edges), empty, (_, around_acme) = run(scenario)
    names = {record["id"]: record["properties"]["name"] for record in nodes}
    assert sorted(names.values()) == ["acme", "alice", "paris"]  # france is three hops away
    assert nodes[0]["properties"]["name"] == "alice"
    triples = sorted((names[r["start_node"]], r["type"], names[r["end_node"]]) for r in relationships)
    assert triples == [("acme", "LOCATED_IN", "paris"), ("alice", "WORKS_AT", "acme")]
    assert all(r["id"] and isinstance(r["properties"], dict) for r in relationships)
    assert [n["properties"]["name"] for n in seed_only] == ["alice"] and no_edges == []
    assert empty == ([], [])
    # Traversal follows relationships in both directions.
    assert sorted(r["type"] for r in around_acme) == ["LOCATED_IN", "WORKS_AT"]


def test_hostile_types_are_stored_literally_or_refused(run):
    hostile = "KNOWS]->(x) WITH x MATCH (m) DETACH DELETE m //`"

    async def scenario(store, scope):
        for name in ("a", "b"):
            await store.upsert_node(node=node(scope, name))
        await store.upsert_node(node=node(scope, "c", type_="Evil`) DETACH DELETE n //"))
        await store.upsert_relationship(edge=edge(scope, "a", hostile, "b"))
        rows = await store.query(
            "MATCH (n {scope: $scope}) OPTIONAL MATCH (n)-[r]->() "
            "RETURN n.name AS name, [l IN labels(n) WHERE l <> 'GraphNode'] AS labels, type(r) AS type "
            "ORDER BY name",
            {"scope": scope},
        )
        refused = []
        for bad in ("", "A\\u0060B", "A\x00B"):
            with pytest.raises(ValueError):
                await store.upsert_relationship(edge=edge(scope, "a", bad, "b"))
            refused.append(bad)
        with pytest.raises(ValueError):
            await store.upsert_node(node=node(scope, "d", type_="  "))
        return rows, refused

    rows, refused = run(scenario)
    assert [(r["name"], r["labels"], r["type"]) for r in rows] == [
        ("a", ["Person"], hostile),
        ("b", ["Person"], None),
        ("c", ["Evil`) DETACH DELETE n //"], None),
    ]
    assert len(refused) == 3


def test_query_passes_parameters_and_returns_row_mappings(run):
    async def scenario(store, scope):
        await store.upsert_node(node=node(scope, "o'brien", tags=["x"]))
        return await store.query(
            "MATCH (n {scope: $scope}) WHERE n.name = $name RETURN n.name AS name, n.tags AS tags",
            {"scope": scope, "name": "o'brien"},
        )

    assert run(scenario) == [{"name": "o'brien", "tags": ["x"]}]


def test_traversal_refuses_an_empty_matcher_and_bad_depth(run):
    async def scenario(store, scope):
        for properties, depth in (({}, 1), ({"scope": scope}, -1), ({"scope": scope}, "2")):
            with pytest.raises(ValueError):
                await store.traverse_graph(node_properties=properties, depth=depth)

    run(scenario)
