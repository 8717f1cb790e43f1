"""Isolation and ownership of the graph store client on the real Neo4j of the test services: users
whose ids look alike, applications sharing a node, the primary owner, and owners written by
concurrent clients and processes."""

import asyncio
import hashlib
import json
import logging
import os
import subprocess
import sys
import uuid

import neo4j
import pytest

import vorn_memory.knowledge.stores.graph_data_store_knowledge_client as g
from services_fixtures import neo4j_settings
from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_memory.knowledge.models import GraphContribution, KnowledgeSeed
from vorn_memory.knowledge.models.schema import KnowledgeDeleteTarget
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient

# The tests merge nodes of the same names and users ("Alice" of "u"): side by side they would
# write each other's owners.
pytestmark = pytest.mark.serial


def new_store():
    uri, (user, password) = neo4j_settings()
    return Neo4jGraphDataStore(uri=uri, user=user, password=password, max_connection_pool_size=10)


@pytest.fixture
def tag():
    """A unique marker put into every record of one test, so clean-up finds exactly them."""
    marker = uuid.uuid4().hex[:12]
    yield marker

    async def remove():
        store = new_store()
        await store.query("MATCH (n) WHERE n.test_tag = $tag DETACH DELETE n", {"tag": marker})
        await store.close()

    asyncio.run(remove())


def contribution(source, user, triples, tag, agent="agent", **metadata):
    nodes, edges = {}, []
    for (s_name, s_type), relation, (t_name, t_type) in triples:
        nodes.setdefault(s_name, Node(id=s_name, type=s_type, metadata={"test_tag": tag}))
        nodes.setdefault(t_name, Node(id=t_name, type=t_type, metadata={"test_tag": tag}))
        edges.append(Edge(id=f"{s_name}:{relation}:{t_name}", type=relation, source_id=s_name, target_id=t_name))
    return GraphContribution(source_id=source, user_id=user, agent_id=agent, nodes=list(nodes.values()),
                             edges=edges, metadata={"graph_namespace": "memory", "test_tag": tag, **metadata})


def owned(rows):
    """Rows with their record's owner entries read as owner source ids and application keys."""
    for row in rows:
        entries = [json.loads(entry) for entry in row.pop("entries") or []]
        row["owners"] = list(dict.fromkeys(entry["source_id"] for entry in entries))
        row["apps"] = [json.dumps({"app_id": e["app_id"], "source_id": e["source_id"]}, sort_keys=True,
                                  separators=(",", ":")) for e in entries if e["app_id"] is not None]
    return rows


async def node_owners(store, tag, name):
    rows = owned(await store.query(
        "MATCH (n) WHERE n.test_tag = $tag AND n.name = $name RETURN n.id AS id, "
        "n.kg_owners AS entries, n.kg_source_id AS source, "
        "n.kg_user_id AS user, n.kg_agent_id AS agent", {"tag": tag, "name": name}))
    return rows


ALICE, ACME, GLOBEX = ("Alice", "Person"), ("Acme", "Company"), ("Globex", "Company")


def test_users_whose_ids_look_alike_never_share_a_node(tag):
    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        pairs = [("a.b@x", ACME), ("a_b@x", GLOBEX), ("Zoë", ACME), ("Zoé", GLOBEX)]
        for i, (user, employer) in enumerate(pairs):
            await client.upsert_contribution(contribution(f"s{i}", user, [(ALICE, "WORKS_AT", employer)], tag))
        seen = {}
        for user, _ in pairs:
            seed = KnowledgeSeed(node_properties={"name": "Alice", "kg_user_id": user}, seed_text="Alice")
            seen[user] = sorted(f.text for f in await client.traverse(seeds=[seed], user_id=user))
        alices = await node_owners(store, tag, "Alice")
        await store.close()
        return seen, alices

    seen, alices = asyncio.run(scenario())
    assert seen == {"a.b@x": ["Alice -[WORKS_AT]-> Acme"], "a_b@x": ["Alice -[WORKS_AT]-> Globex"],
                    "Zoë": ["Alice -[WORKS_AT]-> Acme"], "Zoé": ["Alice -[WORKS_AT]-> Globex"]}
    assert len({row["id"] for row in alices}) == 4 and all(len(row["owners"]) == 1 for row in alices)


def test_a_node_shared_by_two_applications_keeps_each_applications_owner(tag):
    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("s1", "u", [(ALICE, "WORKS_AT", ACME)], tag, app_id=" app1 "))
        await client.upsert_contribution(contribution("s2", "u", [(ALICE, "WORKS_AT", ACME)], tag, app_id="app2"))
        shared = await node_owners(store, tag, "Alice")
        # s1 is one memory row: its delete takes its entries, whatever application it names now.
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id="1", source_id="s1", metadata={"app_id": "app2"}))
        after = await node_owners(store, tag, "Alice")
        await store.close()
        return shared, after

    shared, after = asyncio.run(scenario())
    assert shared[0]["owners"] == ["s1", "s2"] and shared[0]["apps"] == [
        '{"app_id":"app1","source_id":"s1"}', '{"app_id":"app2","source_id":"s2"}']
    assert after[0]["owners"] == ["s2"] and after[0]["apps"] == ['{"app_id":"app2","source_id":"s2"}']
    assert after[0]["source"] == "s2"


def test_the_latest_writer_is_the_whole_primary_owner(tag):
    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("s1", "u", [(ALICE, "WORKS_AT", ACME)], tag, agent="a1"))
        await client.upsert_contribution(contribution("s2", "u", [(ALICE, "WORKS_AT", ACME)], tag, agent=None))
        rows = await node_owners(store, tag, "Alice")
        await store.close()
        return rows

    (row,) = asyncio.run(scenario())
    assert (row["source"], row["user"], row["agent"]) == ("s2", "u", None)


def test_owners_read_before_their_record_was_deleted_are_not_written_back(tag):
    # A writer reads a record's owners, the record then loses its last owner and is deleted, and
    # the writer makes it anew: only the writer owns it, not the owners it read.
    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("gone", "u", [(ALICE, "WORKS_AT", ACME)], tag))
        read_nodes = client._fetch_existing_node_metadata
        read_edges = client._fetch_existing_relationship_metadata
        stale = (await read_nodes([n for n in (await normalized(client, tag)).nodes],
                                  graph_namespace="memory", app_id=None),
                 await read_edges((await normalized(client, tag)).edges,
                                  graph_namespace="memory", app_id=None))
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id="gone", source_id="gone"))
        assert await node_owners(store, tag, "Alice") == []

        async def nodes_as_read_before(*a, **kw):
            return stale[0]

        async def edges_as_read_before(*a, **kw):
            return stale[1]

        client._fetch_existing_node_metadata = nodes_as_read_before
        client._fetch_existing_relationship_metadata = edges_as_read_before
        await client.upsert_contribution(contribution("new", "u", [(ALICE, "WORKS_AT", ACME)], tag))
        alice = await node_owners(store, tag, "Alice")
        relation = owned(await store.query(
            "MATCH (a)-[r:WORKS_AT]->(b) WHERE a.test_tag = $tag RETURN r.kg_owners AS entries",
            {"tag": tag}))
        await store.close()
        return stale, alice, relation

    stale, alice, relation = asyncio.run(scenario())
    assert any("gone" in str(v) for v in stale[0].values())  # the read did see the old owner
    assert [row["owners"] for row in alice] == [["new"]]
    assert [row["owners"] for row in relation] == [["new"]]


async def normalized(client, tag):
    return client._normalize_contribution_for_storage(
        contribution("any", "u", [(ALICE, "WORKS_AT", ACME)], tag))


WRITER = r"""
import asyncio, json, sys
from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_memory.knowledge.models import GraphContribution
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient

uri, user, password, tag, sources = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5])

async def main():
    store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
    client = GraphDataStoreKnowledgeClient(graph_data_store=store)
    nodes = [Node(id="Alice", type="Person", metadata={"test_tag": tag}),
             Node(id="Acme", type="Company", metadata={"test_tag": tag})]
    edges = [Edge(id="e", type="WORKS_AT", source_id="Alice", target_id="Acme")]
    await asyncio.gather(*(client.upsert_contribution(GraphContribution(
        source_id=s, user_id="u", nodes=nodes, edges=edges, metadata={"test_tag": tag})) for s in sources))
    await store.close()

asyncio.run(main())
"""


def test_concurrent_clients_and_processes_lose_no_owner(tag):
    uri, (user, password) = neo4j_settings()
    mine = [f"c{i}" for i in range(20)]
    theirs = [f"p{i}" for i in range(20)]
    process = subprocess.Popen([sys.executable, "-c", WRITER, uri, user, password, tag, json.dumps(theirs)],
                               env={**os.environ, "MEM0_TELEMETRY": "False"})

    async def scenario():
        stores = [new_store(), new_store()]
        clients = [GraphDataStoreKnowledgeClient(graph_data_store=s) for s in stores]
        await asyncio.gather(*(clients[i % 2].upsert_contribution(
            contribution(s, "u", [(ALICE, "WORKS_AT", ACME)], tag, agent=None)) for i, s in enumerate(mine)))
        return stores, clients

    stores, clients = asyncio.run(scenario())
    assert process.wait(timeout=120) == 0

    async def deletes_race_adds():
        # Half the owners leave while new ones arrive, through both clients at once.
        leaving, arriving = mine[:10] + theirs[:10], [f"n{i}" for i in range(20)]
        work = [clients[i % 2].delete_contribution(KnowledgeDeleteTarget(memory_id=s, source_id=s))
                for i, s in enumerate(leaving)]
        work += [clients[i % 2].upsert_contribution(contribution(s, "u", [(ALICE, "WORKS_AT", ACME)], tag))
                 for i, s in enumerate(arriving)]
        await asyncio.gather(*work)
        alice = await node_owners(stores[0], tag, "Alice")
        relation = owned(await stores[0].query(
            "MATCH (a)-[r:WORKS_AT]->(b) WHERE a.test_tag = $tag RETURN r.kg_owners AS entries",
            {"tag": tag}))
        for store in stores:
            await store.close()
        return alice, relation, sorted(mine[10:] + theirs[10:] + arriving)

    alice, relation, expected = asyncio.run(deletes_race_adds())
    assert len(alice) == 1 and sorted(alice[0]["owners"]) == expected
    assert len(relation) == 1 and sorted(relation[0]["owners"]) == expected


def test_whoever_built_the_client_can_close_its_store(tag):
    # A maintenance run builds one client per run and closes what it built through this hook.
    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("s1", "u", [(ALICE, "WORKS_AT", ACME)], tag))
        (driver,) = store._drivers.values()
        await client._cleanup_runtime_resources()
        return store, driver

    store, driver = asyncio.run(scenario())
    assert store._drivers == {} and driver._closed


# ---- what each application reads, and what an owner leaves behind ------------------------------

def seed(user, name="Alice"):
    # As the seed resolver builds it for a search.
    from vorn_memory.knowledge.extractors import TextToGraphKnowledgeSeedResolver
    properties = TextToGraphKnowledgeSeedResolver._build_seed_node_properties(
        seed_text=name, user_id=user, metadata={"app_id": "any"})
    return KnowledgeSeed(node_properties=properties, seed_text=name)


async def app_view(client, app, user="u"):
    facts = await client.traverse(seeds=[seed(user)], user_id=user, metadata={"app_id": app})
    return [(f.text, f.metadata.get("memory_id"), f.metadata.get("kg_facts"), f.metadata.get("app_id"))
            for f in facts]


def test_each_application_reads_its_own_owners_and_a_leaving_owner_takes_its_text(tag):
    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution(
            "m1", "u", [(ALICE, "WORKS_AT", ACME)], tag, app_id="app-1", memory_id="m1",
            kg_facts=["Alice works at Acme"]))
        await client.upsert_contribution(contribution(
            "m2", "u", [(ALICE, "WORKS_AT", ACME)], tag, app_id="app-2", memory_id="m2",
            kg_facts=["Alice secretly hates Acme"], mood="secret"))
        both = await app_view(client, "app-1"), await app_view(client, "app-2")
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id="m2", source_id="m2",
                                                               metadata={"app_id": "app-2"}))
        after = await app_view(client, "app-1"), await app_view(client, "app-2")
        stored = await store.query(
            "MATCH (a)-[r:WORKS_AT]->(b) WHERE a.test_tag = $tag RETURN properties(r) AS p", {"tag": tag})
        await store.close()
        return both, after, stored

    both, after, stored = asyncio.run(scenario())
    fact = "Alice -[WORKS_AT]-> Acme"
    # Each application sees the fact as its own memory wrote it, whoever wrote last.
    assert both == ([(fact, "m1", ["Alice works at Acme"], "app-1")],
                    [(fact, "m2", ["Alice secretly hates Acme"], "app-2")])
    # The deleted memory's application sees nothing; the other still sees its own.
    assert after == ([(fact, "m1", ["Alice works at Acme"], "app-1")], [])
    (record,) = [row["p"] for row in stored]
    assert (record["memory_id"], record["app_id"], record["kg_facts"], record["kg_source_id"]) == (
        "m1", "app-1", ["Alice works at Acme"], "m1")
    assert "mood" not in record and "secretly" not in json.dumps(record)


def test_records_of_the_old_owner_lists_read_as_before_and_take_one_entry_per_source_when_touched(tag):
    """Records written before owners were one entry per source keep parallel lists (source ids,
    identity keys, application keys, what each wrote). They serve the same facts, and the first write
    or removal that touches one rewrites it to entries, with every owner kept as it was."""
    def compact(value):
        return json.dumps(value, sort_keys=True, separators=(",", ":"))

    def key(source, agent):
        return compact({"agent_id": agent, "source_id": source, "user_id": "u"})

    wrote = {"m1": {"memory_id": "m1", "app_id": "app-1", "kg_facts": ["Alice works at Acme"]},
             "m2": {"memory_id": "m2", "app_id": "app-2", "kg_facts": ["Alice left Acme"]}}

    async def owners(store):
        rows = await store.query(
            "MATCH (x) WHERE x.test_tag = $tag RETURN properties(x) AS p "
            "UNION ALL MATCH (a)-[r]->(b) WHERE a.test_tag = $tag RETURN properties(r) AS p", {"tag": tag})
        assert len(rows) == 3
        return [(sorted(k for k in row["p"] if k.startswith("kg_owner")),
                 sorted((e["source_id"], e["app_id"], e["agent_id"], e.get("properties", {}).get("memory_id"))
                        for e in map(json.loads, row["p"].get("kg_owners") or [])))
                for row in rows]

    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("m1", "u", [(ALICE, "WORKS_AT", ACME)], tag, **wrote["m1"]))
        await client.upsert_contribution(contribution("m2", "u", [(ALICE, "WORKS_AT", ACME)], tag, agent="bot",
                                                      **wrote["m2"]))
        # Each record back in the old shape, as the lists held it: m2 wrote last and is the primary.
        records = await store.query(
            "MATCH (x) WHERE x.test_tag = $tag RETURN elementId(x) AS id, x.kg_owners AS owners "
            "UNION ALL MATCH (a)-[x]->(b) WHERE a.test_tag = $tag RETURN elementId(x) AS id, x.kg_owners AS owners",
            {"tag": tag})
        for record in records:
            entries = {e["source_id"]: e for e in map(json.loads, record["owners"])}
            assert list(entries) == ["m1", "m2"]
            await store.query(
                "MATCH (x) WHERE elementId(x) = $id SET x.kg_owner_source_ids = $ids, "
                "x.kg_owner_identity_keys = $keys, x.kg_owner_app_keys = $apps, x.kg_owner_properties = $written "
                "REMOVE x.kg_owners "
                "UNION ALL MATCH ()-[x]->() WHERE elementId(x) = $id SET x.kg_owner_source_ids = $ids, "
                "x.kg_owner_identity_keys = $keys, x.kg_owner_app_keys = $apps, x.kg_owner_properties = $written "
                "REMOVE x.kg_owners",
                {"id": record["id"], "ids": list(entries),
                 "keys": [key(s, e["agent_id"]) for s, e in entries.items()],
                 "apps": [compact({"app_id": e["app_id"], "source_id": s}) for s, e in entries.items()],
                 "written": ['{"source_id":%s,"properties":%s}' % (json.dumps(s), compact(e["properties"]))
                             for s, e in entries.items()]})
        read = await app_view(client, "app-1"), await app_view(client, "app-2")
        untouched = await owners(store)
        await client.upsert_contribution(contribution("m3", "u", [(ALICE, "WORKS_AT", ACME)], tag,
                                                      memory_id="m3", app_id="app-3"))
        written = await owners(store)
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id="m2", source_id="m2"))
        removed = await owners(store)
        after = await app_view(client, "app-1"), await app_view(client, "app-2")
        await store.close()
        return read, untouched, written, removed, after

    read, untouched, written, removed, after = asyncio.run(scenario())
    fact = "Alice -[WORKS_AT]-> Acme"
    m1 = [(fact, "m1", ["Alice works at Acme"], "app-1")]
    # Read in the old shape, each application sees its own owner's fact; reading rewrites nothing.
    assert read == (m1, [(fact, "m2", ["Alice left Acme"], "app-2")])
    old_lists = ["kg_owner_app_keys", "kg_owner_identity_keys", "kg_owner_properties", "kg_owner_source_ids"]
    assert untouched == [(old_lists, [])] * 3
    # A write adopts every listed owner, with its application, agent and what it wrote, beside its own entry.
    adopted = [("m1", "app-1", "agent", "m1"), ("m2", "app-2", "bot", "m2")]
    m3 = ("m3", "app-3", "agent", "m3")
    assert written == [(["kg_owners"], adopted + [m3])] * 3
    # A removal takes the leaving source's entry and nothing else.
    assert removed == [(["kg_owners"], [adopted[0], m3])] * 3
    assert after == (m1, [])


def test_collections_sharing_the_graph_read_only_their_own_owners_and_adopt_older_ones(tag):
    # "old" was written before owners recorded their collection: its key names none.
    async def scenario():
        store = new_store()
        older = GraphDataStoreKnowledgeClient(graph_data_store=store)
        one = GraphDataStoreKnowledgeClient(graph_data_store=store, collection="coll-1")
        two = GraphDataStoreKnowledgeClient(graph_data_store=store, collection="coll-2")
        async def view(client):
            return [(f.text, f.metadata.get("memory_id")) for f in
                    await client.traverse(seeds=[seed("u")], user_id="u")]

        await older.upsert_contribution(contribution("old", "u", [(ALICE, "WORKS_AT", ACME)], tag, memory_id="old"))
        await two.upsert_contribution(contribution("m2", "u", [(ALICE, "WORKS_AT", ACME)], tag, memory_id="m2"))
        # Nobody knows which collection wrote "old": every collection still finds it.
        found = await view(one), await view(two)
        await one.replace_contribution(contribution("old", "u", [(ALICE, "WORKS_AT", ACME)], tag, memory_id="old"))
        keys = await store.query("MATCH (a)-[r:WORKS_AT]->(b) WHERE a.test_tag = $tag "
                                 "RETURN r.kg_owners AS keys", {"tag": tag})
        owned = await view(one), await view(two)
        await two.delete_contribution(KnowledgeDeleteTarget(memory_id="m2", source_id="m2"))
        after_two = await view(one), await view(two)
        await one.delete_contribution(KnowledgeDeleteTarget(memory_id="old", source_id="old"))
        left = await store.query("MATCH (n) WHERE n.test_tag = $tag RETURN n.name AS name", {"tag": tag})
        await store.close()
        return found, keys, owned, after_two, left

    found, keys, owned, after_two, left = asyncio.run(scenario())
    fact = "Alice -[WORKS_AT]-> Acme"
    mine = lambda memory: [(fact, memory)]  # noqa: E731
    assert found == (mine("old"), mine("old"))
    # Written again by coll-1, "old" is coll-1's alone: its older key gave way.
    assert [sorted(json.loads(k).get("collection") for k in row["keys"]) for row in keys] == [["coll-1", "coll-2"]]
    assert owned == (mine("old"), mine("m2"))
    assert after_two == (mine("old"), [])
    assert left == []


def test_a_relationship_whose_other_owner_leaves_meanwhile_is_written_again(tag):
    # m1's delete runs while m2's add is sent: the relationship, owned by m1 alone until m2's write
    # lands, may be deleted under it, and m2 must own it afterwards all the same.
    async def scenario():
        store, other = new_store(), new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        deleter = GraphDataStoreKnowledgeClient(graph_data_store=other)
        await client.upsert_contribution(contribution("m1", "u", [(ALICE, "WORKS_AT", ACME)], tag))
        query, raced = store.query, []

        async def write_racing_a_delete(text, parameters=None):
            if text != g._WRITE_CONTRIBUTION_QUERY or raced:
                return await query(text, parameters)
            raced.append(True)
            deleting = asyncio.create_task(
                deleter.delete_contribution(KnowledgeDeleteTarget(memory_id="m1", source_id="m1")))
            written = await query(text, parameters)
            await deleting
            return written

        store.query = write_racing_a_delete
        await GraphDataStoreKnowledgeClient(graph_data_store=store).upsert_contribution(
            contribution("m2", "u", [(ALICE, "WORKS_AT", ACME)], tag))
        store.query = query
        relation = owned(await store.query(
            "MATCH (a)-[r:WORKS_AT]->(b) WHERE a.test_tag = $tag RETURN r.kg_owners AS entries",
            {"tag": tag}))
        for s in (store, other):
            await s.close()
        return raced, relation

    raced, relation = asyncio.run(scenario())
    assert raced and [row["owners"] for row in relation] == [["m2"]]


@pytest.mark.parametrize("record", ["node", "relationship"])
def test_a_record_deleted_while_an_owner_merge_waits_for_its_lock_is_written_again(tag, record):
    # m1's delete holds the record's lock when m2's write reaches it. Once the delete commits,
    # Neo4j still applies the write to the deleted record and reports it done: m2 must see that the
    # record is gone and write it again, or m2 owns nothing (and a relationship whose endpoint is
    # gone is never written).
    delete = {"node": "MATCH (n:GraphNode {id: $node_id}) SET n.kg_owner_lock = true WITH n DETACH DELETE n",
              "relationship": "MATCH (a:GraphNode {id: $source_id})-[r]->(b:GraphNode {id: $target_id}) "
                              "SET r.kg_owner_lock = true WITH r DELETE r"}[record]
    keys = {"node_id": "memory:u:person:alice", "source_id": "memory:u:person:alice",
            "target_id": "memory:u:company:acme"}
    merge = g._WRITE_CONTRIBUTION_QUERY

    async def scenario():
        store = new_store()
        await GraphDataStoreKnowledgeClient(graph_data_store=store).upsert_contribution(
            contribution("m1", "u", [(ALICE, "WORKS_AT", ACME)], tag))
        uri, (user, password) = neo4j_settings()
        driver = neo4j.AsyncGraphDatabase.driver(uri, auth=(user, password))
        query, raced = store.query, []

        async def merge_racing_a_delete(text, parameters=None):
            if text != merge or raced:
                return await query(text, parameters)
            raced.append(record)
            async with driver.session() as session:
                deleting = await session.begin_transaction()
                await (await deleting.run(delete, keys)).consume()
                merging = asyncio.create_task(query(text, parameters))
                await asyncio.sleep(1.0)  # the merge waits for the lock the delete holds
                await deleting.commit()
            return await merging

        store.query = merge_racing_a_delete
        await GraphDataStoreKnowledgeClient(graph_data_store=store).upsert_contribution(
            contribution("m2", "u", [(ALICE, "WORKS_AT", ACME)], tag))
        await driver.close()
        store.query = query
        records = owned(await store.query(
            "MATCH (n) WHERE n.test_tag = $tag RETURN n.name AS name, n.kg_owners AS entries "
            "UNION ALL MATCH (a)-[r]->(b) WHERE a.test_tag = $tag RETURN type(r) AS name, r.kg_owners AS entries",
            {"tag": tag}))
        await store.close()
        return raced, sorted((row["name"], sorted(row["owners"])) for row in records)

    raced, records = asyncio.run(scenario())
    assert raced == [record]
    # Alice's node went with its relationship (m1 owned both); what m2 wrote again is m2's alone.
    alice = ["m2"] if record == "node" else ["m1", "m2"]
    assert records == [("Acme", ["m1", "m2"]), ("Alice", alice), ("WORKS_AT", ["m2"])]


def test_a_relationship_that_cannot_be_written_is_logged(tag, caplog):
    # Its target is no node of the contribution and none in the graph.
    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        alone = GraphContribution(
            source_id="m1", user_id="u", nodes=[Node(id="Alice", type="Person", metadata={"test_tag": tag})],
            edges=[Edge(id="e", type="WORKS_AT", source_id="Alice", target_id=f"Nobody{tag}")],
            metadata={"test_tag": tag})
        with caplog.at_level(logging.WARNING):
            await client.upsert_contribution(alone)
        written = await store.query("MATCH (n) WHERE n.test_tag = $tag OPTIONAL MATCH (n)-[r]->() "
                                    "RETURN n.name AS name, count(r) AS relationships", {"tag": tag})
        await store.close()
        return written

    assert asyncio.run(scenario()) == [{"name": "Alice", "relationships": 0}]
    assert [r.getMessage() for r in caplog.records if "knowledge_relationship_not_written" in r.getMessage()] == [
        f"knowledge_relationship_not_written record=('memory:u:person:alice', 'WORKS_AT', "
        f"'memory:u:entity:nobody{tag}') reason=missing_endpoint"]


def test_a_rows_first_contribution_goes_with_it_after_its_application_changed(tag):
    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("m1", "u", [(ALICE, "WORKS_AT", ACME)], tag))
        await client.replace_contribution(contribution("m1", "u", [(ALICE, "WORKS_AT", GLOBEX)], tag, app_id="x"))
        replaced = await store.query(
            "MATCH (a)-[r]->(b) WHERE a.test_tag = $tag RETURN b.name AS target", {"tag": tag})
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id="m1", source_id="m1",
                                                               metadata={"app_id": "x"}))
        left = await store.query("MATCH (n) WHERE n.test_tag = $tag RETURN n.name AS name", {"tag": tag})
        await store.close()
        return replaced, left

    replaced, left = asyncio.run(scenario())
    assert [row["target"] for row in replaced] == ["Globex"]
    assert left == []


def test_nodes_stored_under_a_bare_hash_user_fragment_are_adopted_once_by_their_user(tag):
    # Before user fragments were marked, no user (and a user with nothing spellable) got a bare
    # hash, which is also the exact id of the user that hash spells.
    hex_user = "465df9ded599"
    adopted_person, kept_person = (f"Ann{tag}", "Person"), (f"Bea{tag}", "Person")

    async def ids(store, person):
        rows = owned(await store.query("MATCH (n) WHERE n.test_tag = $tag AND n.name = $name "
                                 "RETURN n.id AS id, n.kg_owners AS entries", {"tag": tag, "name": person[0]}))
        return sorted((row["id"], tuple(row["owners"])) for row in rows)

    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        # A node of no user, as it was stored before: under the bare hash.
        await client.upsert_contribution(contribution("old", None, [(adopted_person, "WORKS_AT", ACME)], tag))
        (marked,) = [i for i, _ in await ids(store, adopted_person)]
        legacy = marked.replace("memory:_", "memory:", 1)
        await store.query("MATCH (n {id: $id}) SET n.id = $legacy", {"id": marked, "legacy": legacy})
        await client.upsert_contribution(contribution("new", None, [(adopted_person, "WORKS_AT", ACME)], tag))
        adopted = await ids(store, adopted_person)
        # The hex user's node has exactly the old form: no other user takes it.
        await client.upsert_contribution(contribution("hex", hex_user, [(kept_person, "WORKS_AT", ACME)], tag))
        await client.upsert_contribution(contribution("none", None, [(kept_person, "WORKS_AT", ACME)], tag))
        kept = await ids(store, kept_person)
        await store.close()
        return marked, legacy, adopted, kept

    marked, legacy, adopted, kept = asyncio.run(scenario())
    assert marked == f"memory:_{hex_user}:person:ann{tag}" and legacy == f"memory:{hex_user}:person:ann{tag}"
    assert adopted == [(marked, ("old", "new"))]
    assert kept == sorted([(f"memory:_{hex_user}:person:bea{tag}", ("none",)),
                           (f"memory:{hex_user}:person:bea{tag}", ("hex",))])


def test_nodes_stored_under_a_bare_hash_entity_name_are_adopted_once_by_that_name(tag):
    # Before entity-name fragments were marked, a name with nothing spellable got a bare hash,
    # which is also the fragment of the entity named by those hex characters, in the same user.
    beijing = ("北京", "City")
    hexed = (hashlib.sha256(json.dumps({"value": beijing[0]}).encode()).hexdigest()[:12], "City")
    first, second = f"u1-{tag}", f"u2-{tag}"

    async def city_ids(store, user):
        rows = owned(await store.query(
            "MATCH (n:City) WHERE n.test_tag = $tag AND n.kg_user_id = $user "
            "RETURN n.id AS id, n.name AS name, n.kg_owners AS entries", {"tag": tag, "user": user}))
        return sorted((row["id"], row["name"], tuple(row["owners"])) for row in rows)

    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("old", first, [(("Ann", "Person"), "LIVES_IN", beijing)], tag))
        ((marked, _, _),) = await city_ids(store, first)
        legacy = marked.replace(":city:_", ":city:", 1)
        # As it was stored before: under the bare hash.
        await store.query("MATCH (n {id: $id}) SET n.id = $legacy", {"id": marked, "legacy": legacy})
        await client.upsert_contribution(contribution("new", first, [(("Ann", "Person"), "LIVES_IN", beijing)], tag))
        # The hex-named entity now has its own node, and the adopted one stays with its name.
        await client.upsert_contribution(contribution("hex", first, [(("Bea", "Person"), "LIVES_IN", hexed)], tag))
        adopted = await city_ids(store, first)
        # The hex-named entity's node has exactly the old form: the other name never takes it.
        await client.upsert_contribution(contribution("hex", second, [(("Bea", "Person"), "LIVES_IN", hexed)], tag))
        await client.upsert_contribution(contribution("cn", second, [(("Ann", "Person"), "LIVES_IN", beijing)], tag))
        kept = await city_ids(store, second)
        await store.close()
        return marked, legacy, adopted, kept

    marked, legacy, adopted, kept = asyncio.run(scenario())
    assert marked == f"memory:{first}:city:_{hexed[0]}" and legacy == f"memory:{first}:city:{hexed[0]}"
    assert adopted == sorted([(marked, "北京", ("old", "new")), (legacy, hexed[0], ("hex",))])
    assert kept == sorted([(f"memory:{second}:city:_{hexed[0]}", "北京", ("cn",)),
                           (f"memory:{second}:city:{hexed[0]}", hexed[0], ("hex",))])


def test_nodes_stored_under_a_bare_hash_node_type_are_adopted_once_by_that_type(tag):
    # Before node-type fragments were marked, a type with nothing spellable got a bare hash,
    # which is also the fragment of the type spelled by those hex characters, in the same user.
    city_type = "城市"
    hex_type = hashlib.sha256(json.dumps({"value": city_type}).encode()).hexdigest()[:12]
    paris, paris_hex = ("Paris", city_type), ("Paris", hex_type)
    first, second = f"u1-{tag}", f"u2-{tag}"

    async def paris_ids(store, user):
        rows = owned(await store.query(
            "MATCH (n) WHERE n.test_tag = $tag AND n.kg_user_id = $user AND n.name = 'Paris' "
            "RETURN n.id AS id, [l IN labels(n) WHERE l IN $types] AS types, "
            "n.kg_owners AS entries",
            {"tag": tag, "user": user, "types": [city_type, hex_type]}))
        return sorted((row["id"], tuple(row["types"]), tuple(row["owners"])) for row in rows)

    async def scenario():
        store = new_store()
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        await client.upsert_contribution(contribution("old", first, [(("Ann", "Person"), "LIVES_IN", paris)], tag))
        ((marked, _, _),) = await paris_ids(store, first)
        legacy = marked.replace(":_", ":", 1)
        # As it was stored before: under the bare hash.
        await store.query("MATCH (n {id: $id}) SET n.id = $legacy", {"id": marked, "legacy": legacy})
        await client.upsert_contribution(contribution("new", first, [(("Ann", "Person"), "LIVES_IN", paris)], tag))
        # The hex-typed entity now has its own node, and the adopted one stays with its type.
        await client.upsert_contribution(contribution("hex", first, [(("Bea", "Person"), "LIVES_IN", paris_hex)], tag))
        adopted = await paris_ids(store, first)
        # The hex-typed entity's node has exactly the old form: the other type never takes it.
        await client.upsert_contribution(contribution("hex", second, [(("Bea", "Person"), "LIVES_IN", paris_hex)], tag))
        await client.upsert_contribution(contribution("cn", second, [(("Ann", "Person"), "LIVES_IN", paris)], tag))
        kept = await paris_ids(store, second)
        await store.close()
        return marked, legacy, adopted, kept

    marked, legacy, adopted, kept = asyncio.run(scenario())
    assert marked == f"memory:{first}:_{hex_type}:paris" and legacy == f"memory:{first}:{hex_type}:paris"
    assert adopted == sorted([(marked, (city_type,), ("old", "new")), (legacy, (hex_type,), ("hex",))])
    assert kept == sorted([(f"memory:{second}:_{hex_type}:paris", (city_type,), ("cn",)),
                           (f"memory:{second}:{hex_type}:paris", (hex_type,), ("hex",))])


def test_owners_leaving_at_once_leave_the_record_to_one_that_stays(tag):
    # Two memories sharing a relationship are deleted at once (as a merge deletes its copies):
    # the second delete read the owners before the first one's landed. The relationship must end
    # with an owner that stays as its primary, showing what that owner wrote.
    import vorn_memory.knowledge.stores.graph_data_store_knowledge_client as g

    async def scenario():
        store, other = new_store(), new_store()
        query, raced = store.query, []

        async def first_lands_meanwhile(statement, *args, **kwargs):
            if statement == g._DETACH_RELATIONSHIP_OWNER_QUERY and not raced:
                raced.append(True)
                await first.delete_contribution(KnowledgeDeleteTarget(memory_id="m1", source_id="m1"))
            return await query(statement, *args, **kwargs)

        store.query = first_lands_meanwhile  # the client keeps the query it was built with
        client = GraphDataStoreKnowledgeClient(graph_data_store=store)
        first = GraphDataStoreKnowledgeClient(graph_data_store=other)
        for m in ("m1", "m2", "m3", "m4"):
            await client.upsert_contribution(contribution(
                m, "u", [(ALICE, "WORKS_AT", ACME)], tag, memory_id=m, kg_facts=[f"fact of {m}"]))
        await client.delete_contribution(KnowledgeDeleteTarget(memory_id="m2", source_id="m2"))
        rows = await other.query(
            "MATCH (a)-[r:WORKS_AT]->(b) WHERE a.test_tag = $tag RETURN properties(r) AS p",
            {"tag": tag})
        for s in (store, other):
            await s.close()
        return raced, rows

    raced, rows = asyncio.run(scenario())
    (record,) = [row["p"] for row in rows]
    assert raced and sorted(json.loads(e)["source_id"] for e in record["kg_owners"]) == ["m3", "m4"]
    owner = record.get("kg_source_id")
    assert owner in ("m3", "m4"), record
    assert (record["memory_id"], record["kg_facts"]) == (owner, [f"fact of {owner}"]), record
