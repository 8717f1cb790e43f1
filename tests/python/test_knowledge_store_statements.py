"""What the graph costs the database, on the real Neo4j: every statement the library sends finds
its records through a label and an index (EXPLAIN shows no scan of all nodes or of all
relationships), an add is one statement, a search's graph read is one statement, and on a fresh
database no statement asks for a property the store does not hold."""

from __future__ import annotations

import asyncio
import json
import logging
import subprocess
import uuid
from pathlib import Path

import neo4j
import pytest

import vorn_memory.knowledge.stores.graph_data_store_knowledge_client as g
from doubles.lm import ScriptedLMInvoker
from integration_support import extract_graph, graph_section, public_config, remove_graph, user_turns
from services_fixtures import neo4j_settings
from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_memory import MemoryManager
from vorn_memory.knowledge.models import GraphContribution, KnowledgeSeed
from vorn_memory.knowledge.models.schema import KnowledgeDeleteTarget
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
ROOT = Path(__file__).resolve().parents[2]
# Plan operators that read every node, or every relationship, of the database.
SCANS = ("AllNodesScan", "AllRelationshipsScan")


@pytest.fixture
def sent(monkeypatch):
    """Every statement the library sends through the driver, with its parameters."""
    statements: list[tuple[str, dict]] = []
    execute = neo4j.AsyncDriver.execute_query

    async def recording(self, query, parameters_=None, *args, **kwargs):
        statements.append((query, dict(parameters_ or {})))
        return await execute(self, query, parameters_, *args, **kwargs)

    monkeypatch.setattr(neo4j.AsyncDriver, "execute_query", recording)
    return statements


def operators(plan) -> list[str]:
    found = [plan["operatorType"].split("@")[0]]
    for child in plan.get("children", []):
        found += operators(child)
    return found


@pytest.fixture
def background(neo4j_auth):
    """Other users' graph beside the test's, so the planner plans for a database with data in it."""
    uri, auth = neo4j_auth
    tag = uuid.uuid4().hex[:10]
    with neo4j.GraphDatabase.driver(uri, auth=auth) as driver:
        driver.execute_query(
            "UNWIND range(1, 2000) AS i MERGE (a:GraphNode {id: $p + i}) SET a.name = 'bg' + i, "
            "a.graph_namespace = 'memory' MERGE (b:GraphNode {id: $p + (i % 40)}) "
            "MERGE (a)-[:BACKGROUND]->(b)", p=f"memory:bg{tag}:x:")
        yield
        driver.execute_query("MATCH (n:GraphNode) WHERE n.id STARTS WITH $p DETACH DELETE n",
                             p=f"memory:bg{tag}:x:")


def contribution(source, user, triples, **metadata):
    nodes, edges = {}, []
    for (s_name, s_type), relation, (t_name, t_type) in triples:
        nodes.setdefault(s_name, Node(id=s_name, type=s_type))
        nodes.setdefault(t_name, Node(id=t_name, type=t_type))
        edges.append(Edge(id=f"{s_name}:{relation}:{t_name}", type=relation, source_id=s_name,
                          target_id=t_name))
    return GraphContribution(source_id=source, user_id=user, agent_id="agent", nodes=list(nodes.values()),
                             edges=edges, metadata={"graph_namespace": "memory", "memory_id": source, **metadata})


ALICE, ACME, PARIS = ("Alice", "Person"), ("Acme", "Company"), ("Paris", "City")


async def every_path(uri, auth, user):
    """Adds, shared records, an old-shape record, a record under a pre-marking id, a ledger pass
    over a store written before ledgers, searches with and without a name, replaces and deletes."""
    store = Neo4jGraphDataStore(uri=uri, user=auth[0], password=auth[1])
    client = GraphDataStoreKnowledgeClient(graph_data_store=store)
    # The test's own statements go through a driver of their own, which is not recorded.
    raw = neo4j.GraphDatabase.driver(uri, auth=auth)
    await client.upsert_contribution(contribution("s1", user, [(ALICE, "WORKS_AT", ACME)], app_id="a1"))
    await client.upsert_contribution(contribution("s2", user, [(ALICE, "LIVES_IN", PARIS)]))
    # One record back in the shape of the old owner lists: the next write reads and rewrites it.
    raw.execute_query(
        "MATCH (n:GraphNode {id: $id}) SET n.kg_owner_source_ids = ['s1'], "
        "n.kg_owner_identity_keys = [$key] REMOVE n.kg_owners",
        id=f"memory:{user}:company:acme",
        key=json.dumps({"agent_id": "agent", "source_id": "s1", "user_id": user}, separators=(",", ":")))
    await client.upsert_contribution(contribution("s3", user, [(ALICE, "WORKS_AT", ACME)]))
    # A node of no user under its bare-hash id, as stored before fragments were marked.
    await client.upsert_contribution(contribution("s4", None, [((f"Ann{user}", "Person"), "KNOWS", ALICE)]))
    raw.execute_query("MATCH (n:GraphNode) WHERE n.name = $name SET n.id = replace(n.id, 'memory:_', 'memory:')",
                      name=f"Ann{user}")
    await client.upsert_contribution(contribution("s5", None, [((f"Ann{user}", "Person"), "KNOWS", ALICE)]))
    seeds = [KnowledgeSeed(node_properties={"name": n, "graph_namespace": "memory", "kg_user_id": user},
                           seed_text=n) for n in ("Alice", "Acme")]
    facts = await client.traverse(seeds=seeds, user_id=user)
    await client.traverse(seeds=[KnowledgeSeed(node_properties={"kg_user_id": user, "graph_namespace": "memory"},
                                               seed_text="x")], user_id=user)
    await client.replace_contribution(contribution("s1", user, [(ALICE, "WORKS_AT", PARIS)]))
    for source in ("s1", "s2", "s3"):
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id=source, source_id=source))
    # A store written before owners had ledgers: a new client lists every record once.
    raw.execute_query("MATCH (m:GraphSchema {name: 'owner_ledger'}) DELETE m")
    raw.close()
    await GraphDataStoreKnowledgeClient(graph_data_store=store).upsert_contribution(
        contribution("s6", user, [(ALICE, "KNOWS", ACME)]))
    await store.close()
    return facts


# Alone: it removes the graph's ledger marker, which every client of this Neo4j reads when it
# starts, and clears the database's query caches.
@pytest.mark.serial
def test_no_statement_the_library_sends_scans_the_whole_database(sent, steps_unbounded, background, neo4j_auth,
                                                                 es_url, tmp_path):
    uri, auth = neo4j_auth
    user = f"plan{uuid.uuid4().hex[:8]}"
    try:
        facts = asyncio.run(every_path(uri, auth, user))
        assert any("WORKS_AT" in f.text for f in facts)

        async def through_the_manager():
            config = public_config(es_url, str(tmp_path / "history.db"),
                                   knowledge_graph=graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
            manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
            try:
                (row,) = await manager.add(user, "agent", user_turns("Ivan works at Acme"))
                found = await manager.search("Where does Ivan work?", user_id=user, agent_id="agent")
                await manager.update(row.id, new_content="Ivan works at Globex", user_id=user, agent_id="agent")
                await manager.delete(memory_ids=[row.id], user_id=user, agent_id="agent")
                return found
            finally:
                await manager.aclose()

        found = asyncio.run(through_the_manager())
        assert any("WORKS_AT" in (c.content or "") for c in found)
        library = list(sent)
    finally:
        remove_graph(neo4j_auth, user)
        remove_graph(neo4j_auth, "_465df9ded599")

    distinct = {}
    for query, parameters in library:
        if not query.lstrip().upper().startswith("CREATE "):  # schema statements have no plan
            distinct.setdefault(query, parameters)
    # The client's own statements, each seen at least once, and the store's.
    texts = set(distinct)
    for name in ("_WRITE_CONTRIBUTION_QUERY", "_FETCH_OWNER_LEDGER_QUERY", "_FETCH_LEDGER_RECORDS_QUERY",
                 "_RELEASE_LEDGER_RECORDS_QUERY", "_DETACH_NODE_OWNER_QUERY", "_DETACH_RELATIONSHIP_OWNER_QUERY",
                 "_ADOPT_LEGACY_NODES_QUERY", "_SCAN_NODES_FOR_LEDGER_QUERY", "_WRITE_LEDGERS_QUERY"):
        assert getattr(g, name) in texts, name
    assert any("UNWIND range(0, size($seeds) - 1)" in t for t in texts)
    assert any(t.startswith("MATCH (s:GraphNode) WHERE s.`kg_user_id`") for t in texts)
    scanning = {}
    with neo4j.GraphDatabase.driver(uri, auth=auth) as driver, driver.session() as session:
        # Plans cached while the database held no relationship (earlier tests) scan them for free;
        # the plans judged are those for the database as it is now, with other users' graphs.
        session.run("CALL db.clearQueryCaches()").consume()
        for query, parameters in distinct.items():
            plan = session.run("EXPLAIN " + query, parameters).consume().plan
            # Reading every node of the label is a scan too; only the store's own traversal from
            # a seed without a name (the library's seeds always have one) has no index to use.
            nameless = query.startswith("MATCH (s:GraphNode) WHERE s.`")
            scans = SCANS if nameless else SCANS + ("NodeByLabelScan",)
            found = [op for op in operators(plan) if any(scan in op for scan in scans)]
            if found:
                scanning[query] = found
    assert scanning == {}


def test_an_add_is_one_statement_and_a_search_reads_the_graph_once(sent, steps_unbounded, neo4j_auth):
    uri, auth = neo4j_auth
    user = f"one{uuid.uuid4().hex[:8]}"

    async def scenario():
        store = Neo4jGraphDataStore(uri=uri, user=auth[0], password=auth[1])
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("warm", user, [(ALICE, "KNOWS", PARIS)]))
        sent.clear()
        await client.upsert_contribution(contribution(
            "m1", user, [(ALICE, "WORKS_AT", ACME), (ALICE, "LIVES_IN", PARIS), (ACME, "LOCATED_IN", PARIS)]))
        adds = list(sent)
        sent.clear()
        seeds = [KnowledgeSeed(node_properties={"name": n, "graph_namespace": "memory", "kg_user_id": user},
                               seed_text=n) for n in ("Alice", "Acme", "Paris")]
        facts = await client.traverse(seeds=seeds, user_id=user)
        searches = list(sent)
        await store.close()
        return adds, searches, facts

    try:
        adds, searches, facts = asyncio.run(scenario())
    finally:
        remove_graph(neo4j_auth, user)
    assert [query for query, _ in adds] == [g._WRITE_CONTRIBUTION_QUERY]
    assert len(searches) == 1
    assert {"Alice -[WORKS_AT]-> Acme", "Alice -[LIVES_IN]-> Paris", "Acme -[LOCATED_IN]-> Paris"} <= {
        f.text for f in facts}


@pytest.fixture(scope="module")
def fresh_neo4j(tmp_path_factory):
    """A Neo4j of its own that no earlier test wrote to: its property names are only those the
    library's own writes create."""
    state = tmp_path_factory.mktemp("fresh-neo4j")
    subprocess.run([str(ROOT / "tests/services/up"), str(state), "neo4j"], check=True,
                   stdout=subprocess.DEVNULL)
    try:
        env = dict(line.split("=", 1) for line in (state / "env").read_text().splitlines() if "=" in line)
        yield env["NEO4J_URI"], (env["NEO4J_USER"], env["NEO4J_PASSWORD"])
    finally:
        subprocess.run([str(ROOT / "tests/services/down"), str(state)], check=False,
                       stdout=subprocess.DEVNULL)


def test_on_a_fresh_database_no_statement_asks_for_a_property_it_does_not_hold(fresh_neo4j, steps_unbounded, es_url,
                                                                             tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="neo4j.notifications")
    user = "fresh-user"

    async def scenario():
        config = public_config(es_url, str(tmp_path / "history.db"),
                               knowledge_graph=graph_section(fresh_neo4j, ScriptedLMInvoker(default=extract_graph)))
        manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
        try:
            (one,) = await manager.add(user, "agent", user_turns("Ivan works at Acme"))
            (two,) = await manager.add(user, "agent", user_turns("Ivan works at Acme and Ivan drinks Tea"),
                                      metadata={"app_id": "a2"})
            found = await manager.search("Where does Ivan work?", user_id=user, agent_id="agent")
            await manager.update(one.id, new_content="Ivan works at Globex", user_id=user, agent_id="agent")
            await manager.delete(memory_ids=[one.id, two.id], user_id=user, agent_id="agent")
            return found
        finally:
            await manager.aclose()

    found = asyncio.run(scenario())
    assert any("WORKS_AT" in (c.content or "") for c in found)
    warned = [r.getMessage() for r in caplog.records if r.name.startswith("neo4j.notifications")]
    assert not [w for w in warned if "does not exist" in w or "not in the database" in w], warned
