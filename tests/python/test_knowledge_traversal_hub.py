"""A traversal through a node many facts share (a company everyone works at) against the real
Neo4j of the test services: every fact once, and the shared records sent once per seed, not once
per path through them."""

import asyncio
import uuid

import pytest

from services_fixtures import neo4j_settings
from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_memory.knowledge.models import GraphContribution, KnowledgeSeed
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient

PEOPLE = 12


class Answers:
    """The store's query, recording each answer's rows."""

    def __init__(self, store):
        self.real, self.rows = store.query, []

    async def __call__(self, query, parameters=None):
        answer = await self.real(query, parameters)
        if "$seeds" in query:
            self.rows.append(answer)
        return answer


def works_at(memory_id, owner, name):
    return GraphContribution(
        source_id=f"kg-memory-row:{owner}:{memory_id}", user_id=owner, agent_id="agent",
        nodes=[Node(id=name, type="Person"), Node(id="Acme", type="Company")],
        edges=[Edge(id=f"{name}:WORKS_AT:Acme", type="WORKS_AT", source_id=name,
                    target_id="Acme")],
        metadata={"memory_id": memory_id, "graph_namespace": "memory"})


def seed(owner, name):
    return KnowledgeSeed(node_properties={"name": name, "graph_namespace": "memory",
                                          "kg_user_id": owner}, seed_text=name)


@pytest.mark.parametrize("seeds", [("P0",), ("P0", "P1"), ("P0", "Nobody")])
def test_a_shared_node_is_read_once_per_seed_and_every_fact_comes_once(seeds):
    uri, (user, password) = neo4j_settings()
    owner = f"user-{uuid.uuid4().hex[:10]}"

    async def scenario():
        store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
        answers = Answers(store)
        store.query = answers
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        try:
            await asyncio.gather(*(client.upsert_contribution(works_at(f"m{i}", owner, f"P{i}"))
                                   for i in range(PEOPLE)))
            facts = await client.traverse(seeds=[seed(owner, s) for s in seeds],
                                          user_id=owner, agent_id="agent", top_k=100)
        finally:
            await store.query("MATCH (n) WHERE n.id STARTS WITH $prefix DETACH DELETE n",
                              {"prefix": f"memory:{owner}:"})
            await store.close()
        return facts, answers.rows

    facts, answers = asyncio.run(scenario())
    # Two relationships from a seed reach every colleague through the company.
    assert sorted(f.text for f in facts) == sorted(f"P{i} -[WORKS_AT]-> Acme"
                                                   for i in range(PEOPLE))
    assert len({f.fact_id for f in facts}) == PEOPLE
    [answer] = answers
    found = [s for s in seeds if s != "Nobody"]
    assert len(answer) == len(found)
    for record in answer:
        node_ids = [n["id"] for n in record["nodes"]]
        rel_ids = [r["id"] for r in record["relationships"]]
        assert len(node_ids) == len(set(node_ids)) == PEOPLE + 1
        assert len(rel_ids) == len(set(rel_ids)) == PEOPLE
