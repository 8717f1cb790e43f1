"""The Neo4j test service, reached through the real driver (sync and async)."""

import neo4j
import pytest
from neo4j import AsyncGraphDatabase, GraphDatabase

from services_fixtures import unique_name

MERGE_CHAIN = """
UNWIND $edges AS edge
MERGE (a:Entity {name: edge.src, run: $run})
MERGE (b:Entity {name: edge.dst, run: $run})
MERGE (a)-[r:RELATES {type: edge.rel}]->(b)
"""

EDGES = [
    {"src": "alice", "dst": "bob", "rel": "knows"},
    {"src": "bob", "dst": "carol", "rel": "works_with"},
    {"src": "carol", "dst": "dave", "rel": "mentors"},
]


def _cleanup(driver, run):
    driver.execute_query("MATCH (n:Entity {run: $run}) DETACH DELETE n", run=run)


@pytest.fixture
def driver(neo4j_auth):
    uri, auth = neo4j_auth
    with GraphDatabase.driver(uri, auth=auth) as d:
        yield d


def test_authentication_is_enforced(neo4j_auth):
    uri, (user, _) = neo4j_auth
    with GraphDatabase.driver(uri, auth=(user, "not-the-password")) as d:
        with pytest.raises(neo4j.exceptions.AuthError):
            d.verify_connectivity()


def test_merge_match_traverse_round_trip(driver):
    run = unique_name("rt")
    try:
        # MERGE twice: the second run must not duplicate nodes or relationships.
        for _ in range(2):
            driver.execute_query(MERGE_CHAIN, edges=EDGES, run=run)
        counts, _, _ = driver.execute_query(
            "MATCH (n:Entity {run: $run}) WITH count(n) AS nodes "
            "MATCH (:Entity {run: $run})-[r:RELATES]->() RETURN nodes, count(r) AS rels", run=run)
        assert (counts[0]["nodes"], counts[0]["rels"]) == (4, 3)

        # Traverse: everything reachable from alice, with the hop count and the relation path.
        records, _, _ = driver.execute_query(
            "MATCH p = (:Entity {name: 'alice', run: $run})-[:RELATES*1..3]->(x) "
            "RETURN x.name AS name, length(p) AS hops, [r IN relationships(p) | r.type] AS rels "
            "ORDER BY hops", run=run)
        assert [(r["name"], r["hops"], r["rels"]) for r in records] == [
            ("bob", 1, ["knows"]),
            ("carol", 2, ["knows", "works_with"]),
            ("dave", 3, ["knows", "works_with", "mentors"]),
        ]
        # Direction matters: nothing leads back to alice.
        records, _, _ = driver.execute_query(
            "MATCH (x)-[:RELATES*]->(:Entity {name: 'alice', run: $run}) RETURN x", run=run)
        assert records == []
    finally:
        _cleanup(driver, run)


def test_parameterised_query_keeps_values_out_of_the_statement(driver):
    run = unique_name("param")
    hostile = "x'}) DETACH DELETE n //"
    try:
        driver.execute_query(
            "CREATE (n:Entity {name: $name, run: $run, tags: $tags, score: $score})",
            name=hostile, run=run, tags=["a", "b"], score=0.5)
        records, _, _ = driver.execute_query(
            "MATCH (n:Entity {run: $run}) WHERE n.name = $name AND $tag IN n.tags "
            "RETURN n.name AS name, n.tags AS tags, n.score AS score", run=run, name=hostile, tag="b")
        assert [(r["name"], r["tags"], r["score"]) for r in records] == [(hostile, ["a", "b"], 0.5)]
    finally:
        _cleanup(driver, run)


@pytest.mark.asyncio
async def test_async_driver_round_trip(neo4j_auth):
    uri, auth = neo4j_auth
    run = unique_name("async")
    async with AsyncGraphDatabase.driver(uri, auth=auth) as d:
        try:
            await d.execute_query(MERGE_CHAIN, edges=EDGES[:2], run=run)
            async with d.session() as session:
                result = await session.run(
                    "MATCH (:Entity {name: $start, run: $run})-[:RELATES*]->(x) "
                    "RETURN collect(x.name) AS names", start="alice", run=run)
                record = await result.single()
            assert sorted(record["names"]) == ["bob", "carol"]
        finally:
            await d.execute_query("MATCH (n:Entity {run: $run}) DETACH DELETE n", run=run)
