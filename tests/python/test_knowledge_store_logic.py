"""Graph store client logic without a database: identifiers, ownership, facts, filters, and the
order in which the client calls its graph data store."""

import asyncio
import hashlib
import json
import logging

import pytest

import vorn_memory.knowledge.stores.graph_data_store_knowledge_client as g
from vorn_core.schema import Edge, Node
from vorn_memory.knowledge.contracts import BaseKnowledgeClient
from vorn_memory.knowledge.models import GraphContribution, KnowledgeFact, KnowledgeSeed
from vorn_memory.knowledge.models.schema import KnowledgeDeleteTarget

C = g.GraphDataStoreKnowledgeClient
LOGGER = "GraphDataStoreKnowledgeClient"


def key(source, user=None, agent=None):
    return g._build_identity_key(source, user, agent)


# ---- identifiers, keys, hashes, sanitising ----------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    ("  Alice Smith ", "alice-smith"), ("node_1", "node-1"), ("R&D", "r-d"), ("A  B", "a-b"),
    ("User-42", "user-42"), ("Straße", "strasse"), ("ﬁle", "file"), ("İstanbul", "i-stanbul"),
    ("", "_465df9ded599"),
])
def test_storage_fragments(value, expected):
    assert g._normalize_storage_fragment(value) == expected


def test_hash_fragments_hash_the_untrimmed_value():
    blanks, dashes, chinese = (g._normalize_storage_fragment(v) for v in ("   ", "--", "北京"))
    assert blanks != "_465df9ded599" and len({blanks, dashes, chinese}) == 3
    assert chinese == "_" + hashlib.sha256(b'{"value": "\\u5317\\u4eac"}').hexdigest()[:12]


def short_hash(value):
    return hashlib.sha256(json.dumps({"value": value}).encode()).hexdigest()[:12]


@pytest.mark.parametrize("user, node_type, raw, expected", [
    ("user-42", "Person", "Alice Smith", "memory:user-42:person:alice-smith"),
    ("user-42", "Person", "memory:user-42:person:alice", "memory:user-42:person:alice"),
    ("user-42", "Person", "memory:user-42:person:", "memory:user-42:person:"),
    ("u2", "Person", "memory:user-42:person:alice", "memory:u2:person:memory-user-42-person-alice"),
    ("user-42", "Person", "Memory:user-42:person:alice", "memory:user-42:person:memory-user-42-person-alice"),
    (None, "Person", "Bob", "memory:_465df9ded599:person:bob"),
    ("User-42", "Person", "Alice", f"memory:user-42_{short_hash('User-42')}:person:alice"),
    # An entity name with nothing spellable is marked like a lossy user id.
    ("u1", "City", "北京", f"memory:u1:city:_{short_hash('北京')}"),
    ("u1", "City", short_hash("北京"), f"memory:u1:city:{short_hash('北京')}"),
    # So is a node type.
    ("u1", "城市", "Paris", f"memory:u1:_{short_hash('城市')}:paris"),
    ("u1", short_hash("城市"), "Paris", f"memory:u1:{short_hash('城市')}:paris"),
])
def test_storage_node_ids(user, node_type, raw, expected):
    assert C._build_storage_node_id(user, node_type, raw) == expected
    assert C._build_storage_node_id(user, node_type, expected) == expected  # idempotent


@pytest.mark.parametrize("first, second", [
    ("a.b@x", "a_b@x"), ("Zoë", "Zoé"), ("User-42", "user-42"), ("a-b-x", "a.b@x"), ("", "   "),
    ("北京", "上海"),
    # A bare hash would be the exact id of another user.
    (None, "465df9ded599"), ("", "465df9ded599"), ("北京", short_hash("北京")),
])
def test_user_fragments_never_collide(first, second):
    # Storage ids of two different users must differ, or they would share graph nodes.
    ids = {C._build_storage_node_id(user, "Person", "Alice") for user in (first, second)}
    assert len(ids) == 2


@pytest.mark.parametrize("first, second", [("北京", short_hash("北京")), ("北京", "上海"), ("", "   ")])
def test_entity_name_fragments_never_collide(first, second):
    ids = {C._build_storage_node_id("u1", "City", name) for name in (first, second)}
    assert len(ids) == 2


@pytest.mark.parametrize("first, second", [
    ("城市", short_hash("城市")), ("", short_hash("")), ("城市", "都市"), ("", "   ")])
def test_node_type_fragments_never_collide(first, second):
    # A type with nothing spellable must not share the nodes of the type that spells its hash.
    ids = {C._build_storage_node_id("u1", node_type, "Paris") for node_type in (first, second)}
    assert len(ids) == 2


@pytest.mark.parametrize("user, fragment", [
    ("user-42", "user-42"), ("u1", "u1"), ("a.b@x", f"a-b-x_{short_hash('a.b@x')}"),
    ("Zoë", f"zo_{short_hash('Zoë')}"), ("北京", f"_{short_hash('北京')}"), (None, "_465df9ded599"),
    ("", "_465df9ded599"), ("465df9ded599", "465df9ded599"),
])
def test_user_fragments_keep_exact_ids_and_mark_lossy_ones(user, fragment):
    assert g._normalize_user_storage_fragment(user) == fragment


def test_identity_keys_parse_and_skip_malformed(caplog):
    text = key("kg-memory-row:42", "u1")
    assert text == '{"agent_id":null,"source_id":"kg-memory-row:42","user_id":"u1"}' and len(text) == 63
    assert g._parse_identity_key('{"user_id": "", "agent_id": "a"}') == ("", None, "a")
    assert g._parse_identity_key(key("s", "ü")) == ("s", "ü", None) and "\\u00fc" in key("s", "ü")
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert [g._safe_parse_identity_key(k) for k in ("[1]", '{"source_id"', 5)] == [None, None, None]
    assert [r.getMessage() for r in caplog.records] == [
        "knowledge_owner_identity_cleanup_skipped error_type=TypeError",
        "knowledge_owner_identity_cleanup_skipped error_type=JSONDecodeError",
        "knowledge_owner_identity_cleanup_skipped error_type=TypeError"]
    with pytest.raises(ValueError):
        g._parse_identity_key("not json")


def test_sanitising_and_record_hashes():
    props = {"none": None, "scalars": [1, "a", True], "empty": [], "nested": [1, [2]], "holes": [1, None],
             "map": {"z": 1, "a": "é"}, "tuple": (1, 2), "listed_tuple": [(1, 2)], "f": 1.5}
    assert g._sanitize_properties(props) == {
        "scalars": [1, "a", True], "empty": [], "nested": "[1, [2]]", "holes": "[1, null]",
        "map": '{"a": "\\u00e9", "z": 1}', "tuple": "(1, 2)", "listed_tuple": "[[1, 2]]", "f": 1.5}
    assert "none" in props  # input untouched
    assert g._hash_record({"a": 1, "b": {"y": 1, "x": 2}}) == g._hash_record({"b": {"x": 2, "y": 1}, "a": 1})
    assert len(g._hash_record({"when": object()})) == 64  # values without JSON form use their text


def test_fact_signatures_ignore_case_spacing_and_bookkeeping():
    base = KnowledgeFact(fact_id="1", text="Alice -[KNOWS]-> Bob", entities=["Alice", "Bob"],
                         relations=["KNOWS"], path=["Alice", "KNOWS", "Bob"])
    same = KnowledgeFact(fact_id="2", text="  alice -[knows]-> BOB ", entities=[" alice", "BOB"],
                         relations=["knows "], path=["ALICE", "knows", "bob"], score=0.9,
                         metadata={"x": 1}, source="other")
    swapped = base.model_copy(update={"entities": ["Bob", "Alice"]})
    assert g._build_fact_signature(base) == g._build_fact_signature(same)
    assert g._build_fact_signature(base) != g._build_fact_signature(swapped)


def test_unique_strings_keeps_first_occurrences():
    assert g._unique_strings(["a", "b", "a", "A", " a"]) == ["a", "b", "A", " a"]


# ---- normalisation and ownership ---------------------------------------------------------------

def contribution(source="A", user="u1", agent=None, nodes=(), edges=(), **metadata):
    return GraphContribution(source_id=source, user_id=user, agent_id=agent, nodes=list(nodes),
                             edges=list(edges), metadata=metadata)


def test_contribution_normalisation_rewrites_ids_endpoints_and_namespace():
    raw = contribution(
        nodes=[Node(id="Alice", type="Person", metadata={"name": "  Bob "}), Node(id="Acme", type="Company")],
        edges=[Edge(id="e1", type="WORKS_AT", source_id="Alice", target_id="Acme"),
               Edge(id="e2", type="IN", source_id="Acme", target_id="Paris",
                    metadata={"target_type": " City "}),
               Edge(id="e3", type="X", source_id="Ghost", target_id="Alice", metadata={"source_type": " "})],
        graph_namespace="other", app_id=" a1 ")
    out = C._normalize_contribution_for_storage(raw)
    assert [(n.id, n.metadata["name"]) for n in out.nodes] == [
        ("memory:u1:person:alice", "Bob"), ("memory:u1:company:acme", "Acme")]
    assert [(e.id, e.source_id, e.target_id) for e in out.edges] == [
        ("e1", "memory:u1:person:alice", "memory:u1:company:acme"),
        ("e2", "memory:u1:company:acme", "memory:u1:city:paris"),
        ("e3", "memory:u1:entity:ghost", "memory:u1:person:alice")]
    assert out.metadata == {"graph_namespace": "memory", "app_id": "a1"}  # trimmed once, as stored
    assert C._resolve_contribution_app_id(out) == "a1" and raw.nodes[0].id == "Alice"
    assert C._normalize_contribution_for_storage(out) == out


@pytest.mark.parametrize("stored, ids, keys", [
    (None, [], []),
    ({"kg_owner_source_ids": ["A"], "kg_owner_identity_keys": [key("A", "u0")]}, ["A"], [key("A", "u0")]),
    ({"kg_source_id": "A", "kg_user_id": "u"}, ["A"], [key("A", "u")]),
    ({"kg_owner_source_ids": [], "kg_source_id": "A"}, [], [key("A")]),
    ({"kg_owner_source_ids": "A", "kg_source_id": "A"}, ["A"], [key("A")]),
    ({"kg_owner_source_ids": ["A", "", 5, "A"]}, ["A", "A"], []),
])
def test_records_of_the_old_owner_lists_are_still_read(stored, ids, keys):
    assert C._extract_owner_source_ids(stored) == ids
    assert C._extract_owner_identity_keys(stored) == keys


def test_enrichment_sets_provenance_and_metadata_without_owner_lists():
    node = Node(id="n", type="T", metadata={"name": "n", "keep": 1})
    out = C._enrich_node(node, contribution(source="B", extra="c", name="from-contribution"))
    assert (out.metadata["kg_source_id"], out.metadata["kg_user_id"], out.metadata["kg_agent_id"]) == (
        "B", "u1", None)
    assert out.metadata["name"] == "from-contribution" and out.metadata["keep"] == 1
    # Owners live in the entries the locked owner write sets; the old lists are never written.
    assert not {"kg_owner_source_ids", "kg_owner_identity_keys"} & set(out.metadata)
    assert node.metadata == {"name": "n", "keep": 1}


def test_owner_removal_and_primary_owner(caplog):
    record = {"kg_owner_source_ids": ["A", "B", "A"], "kg_owner_identity_keys": [key("A"), "{bad", key("B", "u2", "a2")]}
    assert C._remove_source_id(record, "A") == ["B"] and C._remove_source_id(record, "Z") == ["A", "B", "A"]
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert C._remove_identity_key(record, "A") == [key("B", "u2", "a2")]
    assert len(caplog.records) == 1
    assert C._build_primary_owner_query_parameters(["{bad", key("B", "u2", "a2")]) == {
        "primary_source_id": "B", "primary_user_id": "u2", "primary_agent_id": "a2"}
    assert C._build_primary_owner_query_parameters([]) == dict.fromkeys(
        ["primary_source_id", "primary_user_id", "primary_agent_id"])
    assert C._build_primary_owner_query_parameters(['{"user_id":"u"}'])["primary_source_id"] is None
    assert C._extract_owner_identity_keys({"kg_owner_identity_keys": [5, None, "", "k", "k"]}) == ["k", "k"]
    assert C._remove_source_id({"kg_source_id": "A"}, "A") == []


def test_scope_resolution():
    assert [C._resolve_graph_namespace_from_metadata(m) for m in
            ({"graph_namespace": " g "}, {"graph_namespace": "  "}, {"graph_namespace": 3}, None)] == [
        "g", "memory", "memory", "memory"]
    assert [C._resolve_app_id_from_metadata(m) for m in
            ({"app_id": " a "}, {"app_id": "  "}, {"app_id": 1}, "x")] == ["a", None, None, None]
    assert C._build_query_scope_parameters(graph_namespace="memory", app_id=None) == {"graph_namespace": "memory"}
    assert C._build_query_scope_parameters(graph_namespace="memory", app_id="a1") == {
        "graph_namespace": "memory", "app_id": "a1"}
    assert C._build_relationship_key_from_record({"source_id": "a", "target_id": 0}) == ("a", "", "")


# ---- traversal records to facts, scope filters ----------------------------------------------------

SEED = KnowledgeSeed(node_properties={"name": "alice"}, seed_text="alice", source="text_to_graph")


def test_relationship_records_become_facts_and_nodes_only_name_endpoints():
    nodes = [{"id": 1, "properties": {"name": "alice"}}, {"id": 2, "properties": {"id": "memory:u:c:acme"}},
             {"id": 3, "properties": {}}, {"id": 2, "properties": {"name": "acme"}}]
    rels = [{"id": 17, "start_node": 1, "end_node": 2, "properties": {"kg_fact_id": "x", "since": 1}},
            {"type": "KNOWS", "start_node": 99, "properties": None}]
    facts = C._traversal_result_to_facts(seed=SEED, traversal_result=(nodes, rels))
    assert [(f.fact_id, f.text, f.entities, f.relations, f.path, f.score) for f in facts] == [
        ("17", "alice -[RELATED_TO]-> acme", ["alice", "acme"], ["RELATED_TO"], ["alice", "RELATED_TO", "acme"], 0.0),
        (g._hash_record(rels[1]), "None -[KNOWS]-> None", ["None", "None"], ["KNOWS"], ["None", "KNOWS", "None"], 0.0)]
    meta = facts[0].metadata
    assert meta["kg_fact_id"] == "17" and meta["since"] == 1 and meta["kg_raw_record"]["properties"]["kg_fact_id"] == "x"
    assert (meta["kg_source_kind"], meta["kg_seed_text"], meta["kg_seed_source"]) == ("kg", "alice", "text_to_graph")
    assert meta["kg_path"] == facts[0].path and meta["kg_path"] is not facts[0].path


def test_node_records_become_facts_when_there_is_no_relationship():
    nodes = [{"id": 0, "properties": {}}, {"id": 42, "properties": {"name": "", "id": "sid"}}]
    facts = C._traversal_result_to_facts(seed=SEED, traversal_result=[nodes, []])
    assert [(f.fact_id, f.text, f.relations) for f in facts] == [
        ("node:" + g._hash_record(nodes[0]), "0", []), ("node:42", "sid", [])]
    assert C._traversal_result_to_facts(seed=SEED, traversal_result=([], [])) == []
    for bad in (([],), ([], [], [])):
        with pytest.raises(ValueError):
            C._traversal_result_to_facts(seed=SEED, traversal_result=bad)
    with pytest.raises(TypeError):
        C._traversal_result_to_facts(seed=SEED, traversal_result=([{"id": 1}], [{"start_node": [1]}]))


def fact(name, **metadata):
    return KnowledgeFact(fact_id=name, text=name, metadata=metadata)


def test_scope_filters(caplog):
    shared = fact("shared", kg_owner_identity_keys=[key("A", "u1", "a1"), key("B", "u2", "a2")], app_id="x")
    cleared = fact("cleared", kg_owner_identity_keys=[], kg_user_id=None)
    legacy = fact("legacy", kg_source_id="S", kg_user_id="")
    bare_user = fact("bare", kg_user_id="u1")
    broken = fact("broken", kg_owner_identity_keys=["{", "[]"])
    nothing = fact("nothing", app_id=1)
    facts = [shared, cleared, legacy, bare_user, broken, nothing]
    run = lambda **kw: [f.fact_id for f in C._filter_facts(facts=facts, **{  # noqa: E731
        "user_id": None, "agent_id": None, "metadata": None, **kw})]
    assert run() == run(metadata={}) == [f.fact_id for f in facts]
    assert run(user_id="u1") == ["shared", "bare"]
    assert run(user_id="u2", agent_id="a1") == ["shared"]
    assert run(user_id="") == []
    assert run(metadata={"app_id": "x"}) == ["shared"]
    assert run(metadata={"app_id": "1"}) == []
    assert run(metadata={"missing": None}) == [f.fact_id for f in facts]
    caplog.set_level(logging.WARNING, logger=LOGGER)
    caplog.clear()
    assert not C._fact_matches_agent_scope(broken.metadata, "a")
    assert len(caplog.records) == 2


# ---- call order against a recording store ------------------------------------------------------

class RecordingStore:
    def __init__(self, rows=None, traversals=None):
        self.calls = []
        self.rows = rows or written
        self.traversals = traversals or {}
        self.closed = 0

    async def query(self, query, parameters):
        self.calls.append(("query", query, dict(parameters)))
        return self.rows(query, parameters)

    async def upsert_node(self, node):
        self.calls.append(("node", node.id, dict(node.metadata)))

    async def upsert_relationship(self, edge):
        self.calls.append(("edge", (edge.source_id, edge.type, edge.target_id), dict(edge.metadata)))

    async def traverse_graph(self, node_properties, depth):
        self.calls.append(("traverse", node_properties, depth))
        await asyncio.sleep(0)
        result = self.traversals[node_properties["name"]]
        if isinstance(result, Exception):
            raise result
        return result

    async def close(self):
        self.closed += 1


def written(query, params):
    """Every locked write applies (the database's answer when nobody raced it)."""
    if query == g._WRITE_CONTRIBUTION_QUERY:
        return [{"unread_nodes": [], "unread_relationships": [], "nodes_written": len(params["nodes"]),
                 "relationships_written": [row["index"] for row in params["relationships"]]}]
    if "AS updated" in query:
        return [{"updated": 1}]
    if "AS deleted" in query:
        return [{"deleted": 1}]
    return []


def ready(client):
    """The client with its schema step done (that step runs on the real graph, see the Neo4j tests)."""
    client._graph_schema_ready = True
    return client


def on_loop(coro_factory):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coro_factory())
    finally:
        loop.close()


OWNER_FIELDS = {"kg_owner_source_ids", "kg_owner_identity_keys", "kg_owner_app_keys", "kg_source_id",
                "kg_user_id", "kg_agent_id"}


def test_construction_requires_a_callable_query():
    for store in (object(), type("S", (), {"query": 5})()):
        with pytest.raises(AttributeError, match="graph_data_store must expose a callable query method"):
            C(graph_data_store=store)
    client = C(RecordingStore())
    assert isinstance(client, BaseKnowledgeClient) and client._cleanup_registered is False


DROPPED = dict.fromkeys(["kg_owner_source_ids", "kg_owner_identity_keys", "kg_owner_app_keys",
                         "kg_owner_properties"])


def test_an_add_is_one_statement_of_every_record_with_its_owner_entry():
    store = RecordingStore()
    client = ready(C(store))
    c = contribution(nodes=[Node(id="B", type="Person", metadata={"tags": {"x": 1}}), Node(id="A", type="Person")],
                     edges=[Edge(id="e", type="KNOWS", source_id="B", target_id="A")], app_id=" app ")
    on_loop(lambda: client.upsert_contribution(c))
    ((kind, query, params),) = store.calls
    assert (kind, query) == ("query", g._WRITE_CONTRIBUTION_QUERY)
    # Nodes in id order, so two adds lock shared nodes in one order.
    node_a, node_b = params["nodes"]
    assert (node_a["id"], node_b["id"]) == ("memory:u1:person:a", "memory:u1:person:b")
    # Owner fields never travel with the record's properties: only the locked owner write sets them.
    assert not OWNER_FIELDS & set(node_a["properties"]) and node_a["label"] == "Person"
    assert node_b["properties"]["tags"] == '{"x": 1}' and node_b["properties"]["app_id"] == "app"
    assert node_b["properties"]["graph_namespace"] == "memory"
    # The source's one entry, found by its start: who it is, its application, what it wrote.
    assert node_a["entry"] == ('{"source_id":"A","app_id":"app","agent_id":null,"properties":'
                               + json.dumps(node_a["properties"], sort_keys=True, separators=(",", ":"))
                               + ',"user_id":"u1"}')
    assert node_a["adopted"] is None and node_b["adopted"] is None
    (edge,) = params["relationships"]
    assert (edge["index"], edge["source_id"], edge["type"], edge["target_id"], edge["adopted"]) == (
        0, "memory:u1:person:b", "KNOWS", "memory:u1:person:a", None)
    assert {k: params[k] for k in params if k not in ("nodes", "relationships")} == {
        "source_id": "A", "owner_prefix": '{"source_id":"A",',
        # The whole primary owner is written, the missing agent included.
        "primary_source_id": "A", "primary_user_id": "u1", "primary_agent_id": None,
        "dropped_owner_lists": DROPPED}
    assert store.closed == 1  # closed with the loop


def test_records_the_database_shows_in_the_old_shape_are_written_with_their_old_owners():
    old = {"kg_owner_source_ids": ["OLD"], "kg_source_id": "OLD"}
    answers = [[{"unread_nodes": [{"id": "memory:u1:person:a", "properties": old}],
                 "unread_relationships": [{"source_id": "memory:u1:person:a", "type": "KNOWS",
                                           "target_id": "memory:u1:person:b", "properties": old}],
                 "nodes_written": 0, "relationships_written": []}]]

    def rows(query, params):
        return answers.pop() if answers else written(query, params)

    store = RecordingStore(rows)
    c = contribution(nodes=[Node(id="A", type="Person"), Node(id="B", type="Person")],
                     edges=[Edge(id="e", type="KNOWS", source_id="A", target_id="B")])
    on_loop(lambda: ready(C(store)).upsert_contribution(c))
    first, second = store.calls
    assert first[1] == second[1] == g._WRITE_CONTRIBUTION_QUERY
    # The owner read from the old lists, for the database to adopt beside the writer's entry.
    adopted = ['{"source_id":"OLD","app_id":null,"agent_id":null,"user_id":null}']
    assert [row["adopted"] for row in second[2]["nodes"]] == [adopted, None]
    assert [row["adopted"] for row in second[2]["relationships"]] == [adopted]


def test_an_add_a_removal_overtook_is_written_again_and_a_missing_endpoint_is_logged(caplog):
    answers = [[{"unread_nodes": [], "unread_relationships": [], "nodes_written": 0,
                 "relationships_written": []}]]

    def rows(query, params):
        if answers:
            return answers.pop()
        return [{**written(query, params)[0], "relationships_written": []}]

    store = RecordingStore(rows)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    on_loop(lambda: ready(C(store)).upsert_contribution(contribution(
        nodes=[Node(id="A", type="Person")], edges=[Edge(id="e", type="KNOWS", source_id="A", target_id="Z")])))
    assert [c[1] for c in store.calls] == [g._WRITE_CONTRIBUTION_QUERY] * 2
    # Only the answer of the attempt that stood counts.
    assert [r.getMessage() for r in caplog.records] == [
        "knowledge_relationship_not_written record=('memory:u1:person:a', 'KNOWS', "
        "'memory:u1:entity:z') reason=missing_endpoint"]


@pytest.mark.parametrize("node_type", ["", "  ", "a\x00b"])
def test_a_node_type_the_graph_cannot_take_is_refused_before_anything_is_sent(node_type):
    store = RecordingStore()
    with pytest.raises(ValueError, match="node type must"):
        on_loop(lambda: ready(C(store)).upsert_contribution(
            contribution(nodes=[Node.model_construct(id="A", type=node_type, metadata={})])))
    assert store.calls == []


def test_clean_up_registers_on_every_loop_and_a_refusing_loop_only_warns(caplog):
    store = RecordingStore()
    client = C(store)

    async def scenario():
        await client.upsert_contribution(contribution())
        assert await client.traverse(seeds=[]) == []
        assert await client.traverse(seeds=[SEED], top_k=0, user_id="u") == []

    on_loop(scenario)
    on_loop(scenario)
    # One close per loop: the second loop's connections are released too.
    assert store.calls == [] and store.closed == 2 and client._cleanup_registered is True

    class RefusingLoop(asyncio.SelectorEventLoop):
        def __setattr__(self, name, value):
            if name.startswith("_vorn_memory") or name == "close":
                raise AttributeError(f"cannot set {name}")
            super().__setattr__(name, value)

    loop = RefusingLoop()
    try:
        caplog.set_level(logging.WARNING, logger=LOGGER)
        assert loop.run_until_complete(client.traverse(seeds=[SEED], top_k=0, user_id="u")) == []
    finally:
        loop.close()
    assert any("knowledge_runtime_cleanup_registration_failed" in r.getMessage() for r in caplog.records)


def test_detaching_is_one_locked_statement_computed_in_the_database():
    store = RecordingStore()
    client = ready(C(store))
    detach_node = lambda record, app=None: on_loop(lambda: client._detach_source_from_node(  # noqa: E731
        record, "A", graph_namespace="memory", app_id=app))

    apps = ['{"app_id":"x","source_id":"A"}', '{"app_id":"y","source_id":"B"}']
    detach_node({"id": 7, "properties": {"kg_owner_source_ids": ["A", "B"], "kg_owner_app_keys": apps,
                                          "kg_owner_identity_keys": [key("A"), "{bad", key("B", "u2")]}}, app="x")
    assert store.calls == [("query", g._DETACH_NODE_OWNER_QUERY, {
        "node_id": "7", "graph_namespace": "memory", "owner_source_id": "A",
        # Every entry of the leaving source starts so; the database keeps the rest, including owners
        # added after this read.
        "owner_prefix": '{"source_id":"A",',
        # The old lists as entries, one per source and application (an unreadable key names nobody).
        "adopted_owners": ['{"source_id":"A","app_id":"x","agent_id":null,"user_id":null}',
                           '{"source_id":"B","app_id":"y","agent_id":null,"user_id":"u2"}'],
        "primary_source_id": "B", "primary_user_id": "u2", "primary_agent_id": None,
        "primary_prefix": '{"source_id":"B",',
        # B wrote before owners kept what they wrote, and A was not the primary: nothing to restore.
        "restored_properties": {"B": {}},
        # How each remaining owner's entry starts: the current primary keeps the record only while
        # its entry is still there.
        "owner_prefixes": {"B": '{"source_id":"B",'},
        "ownerless_properties": {"memory_id": None, "app_id": None, "kg_facts": None},
        # The old lists go when the record takes entries, as nulls: no statement names them.
        "dropped_owner_lists": DROPPED})]

    store.calls.clear()
    detach_node({"id": "n1", "properties": {"kg_source_id": "A"}})
    (call,) = store.calls
    assert call[2]["adopted_owners"] == ['{"source_id":"A","app_id":null,"agent_id":null,"user_id":null}']
    assert call[2]["primary_source_id"] is None and call[2]["primary_prefix"] is None
    store.calls.clear()
    detach_node({"id": "", "properties": {}})
    assert store.calls == []

    on_loop(lambda: client._detach_source_from_relationship(
        {"source_id": "a", "target_id": "b", "properties": {"kg_owner_source_ids": ["A"]}}, "A",
        graph_namespace="memory", app_id=None))
    assert store.calls[0][1] == g._DETACH_RELATIONSHIP_OWNER_QUERY
    assert [store.calls[0][2][k] for k in ("source_id", "relation_type", "target_id")] == ["a", "", "b"]


def test_replace_detaches_only_records_the_new_contribution_drops():
    owned_rel = [{"record": "r1", "source_id": "memory:u1:person:a", "type": "KNOWS", "target_id": "memory:u1:person:b",
                  "properties": {"kg_owner_source_ids": ["A"]}},
                 {"record": "r2", "source_id": "memory:u1:person:a", "type": "LIKES", "target_id": "memory:u1:person:c",
                  "properties": {"kg_owner_source_ids": ["A"]}},
                 # Listed in the ledger, but another source's now: left alone.
                 {"record": "r3", "source_id": "memory:u1:person:a", "type": "HATES", "target_id": "memory:u1:person:c",
                  "properties": {"kg_owner_source_ids": ["B"]}}]
    owned_nodes = [{"record": f"n{n}", "id": f"memory:u1:person:{n}", "properties": {"kg_owner_source_ids": ["A"]}}
                   for n in "abc"]
    ledger = ["r1", "r2", "r3", "na", "nb", "nc", "gone"]

    def rows(query, params):
        if query == g._FETCH_OWNER_LEDGER_QUERY:
            return [{"records": ledger}]
        if query == g._FETCH_LEDGER_RECORDS_QUERY:
            assert params["records"] == ledger
            return [{"relationships": owned_rel, "nodes": owned_nodes}]
        return written(query, params)

    store = RecordingStore(rows)
    client = ready(C(store))
    new = contribution(nodes=[Node(id="a", type="Person"), Node(id="b", type="Person")],
                       edges=[Edge(id="e", type="KNOWS", source_id="a", target_id="b")])
    on_loop(lambda: client.replace_contribution(new))
    queries = [(c[1], c[2].get("relation_type") or c[2].get("node_id")) for c in store.calls]
    assert queries[:4] == [(g._FETCH_OWNER_LEDGER_QUERY, None), (g._FETCH_LEDGER_RECORDS_QUERY, None),
                           (g._DETACH_RELATIONSHIP_OWNER_QUERY, "LIKES"),
                           (g._DETACH_NODE_OWNER_QUERY, "memory:u1:person:c")]
    # The ledger lets go of everything but what the source keeps; the database keeps whatever the
    # source owns again by then.
    assert queries[4][0] == g._RELEASE_LEDGER_RECORDS_QUERY
    assert sorted(store.calls[4][2]["released"]) == ["gone", "nc", "r2", "r3"]
    assert [c[1] for c in store.calls[5:]] == [g._WRITE_CONTRIBUTION_QUERY]

    store.calls.clear()
    on_loop(lambda: client.delete_contribution(KnowledgeDeleteTarget(memory_id="m", source_id="A")))
    detached = [c[2].get("relation_type") or c[2].get("node_id") for c in store.calls[2:-1]]
    assert detached == ["KNOWS", "LIKES", "memory:u1:person:a", "memory:u1:person:b", "memory:u1:person:c"]
    assert sorted(store.calls[-1][2]["released"]) == sorted(ledger)

    store.calls.clear()
    on_loop(lambda: client.delete_contribution(KnowledgeDeleteTarget(
        memory_id="m", source_id="A", metadata={"app_id": " app1 "})))
    # A source is one memory row: what it owns is found whatever application it was written under.
    assert store.calls[0][1:] == (g._FETCH_OWNER_LEDGER_QUERY, {"source_id": "A"})
    assert len(store.calls) == 8


def traversal_rows(per_seed):
    """The traversal statement's rows: one per path from each seed, its nodes and relationships."""
    nodes = [{"id": 1, "properties": {"name": "a"}}, {"id": 2, "properties": {"name": "b"}}]
    return [{"seed": seed, "start": nodes[0], "nodes": nodes, "relationships": [rel]}
            for seed, rels in enumerate(per_seed) for rel in rels]


def test_traverse_reads_every_seed_in_one_statement_dedupes_filters_then_cuts():
    rel = lambda i, owner: {"id": i, "type": "R", "start_node": 1, "end_node": 2,  # noqa: E731
                            "properties": {"kg_owner_identity_keys": [key("S", owner)]}}
    paths = traversal_rows([[rel(1, "u1"), rel(2, "u2"), rel(1, "u1")],
                            [rel(3, "u1"), {"id": 4, "type": "Q", "start_node": 2, "end_node": 1,
                                            "properties": {"kg_user_id": "u1"}}]])

    def rows(query, params):
        if "seed" in query and isinstance(failing["error"], Exception):
            raise failing["error"]
        return paths if "seed" in query else written(query, params)

    failing = {"error": None}
    store = RecordingStore(rows)
    client = ready(C(store))
    seeds = [KnowledgeSeed(node_properties={"name": n, "kg_user_id": "u1"}, seed_text=n) for n in ("one", "two")]
    facts = on_loop(lambda: client.traverse(seeds=seeds, user_id="u1", top_k=5))
    # rel 2 repeats rel 1's signature and is dropped before the filter; 3 repeats it too.
    assert [f.fact_id for f in facts] == ["1", "4"]
    ((kind, query, params),) = store.calls
    assert params == {"seeds": [{"name": "one", "kg_user_id": "u1"}, {"name": "two", "kg_user_id": "u1"}]}
    assert "MATCH (s:GraphNode)" in query and "[*1..2]" in query
    assert on_loop(lambda: client.traverse(seeds=seeds, user_id="u1", top_k=1, depth=3))[0].fact_id == "1"
    assert "[*1..3]" in store.calls[-1][1]
    on_loop(lambda: client.traverse(seeds=seeds, user_id="u1", depth=0))
    assert "OPTIONAL MATCH" not in store.calls[-1][1]
    for bad in (-1, True, "2", 1.0):
        with pytest.raises(ValueError, match="depth must be a non-negative integer"):
            on_loop(lambda: client.traverse(seeds=seeds, user_id="u1", depth=bad))
    failing["error"] = RuntimeError("seed failed")
    with pytest.raises(RuntimeError, match="seed failed"):
        on_loop(lambda: client.traverse(seeds=seeds, user_id="u1"))
    store.calls.clear()
    # No identity, no facts: the store is not even asked.
    assert on_loop(lambda: client.traverse(seeds=seeds, top_k=5)) == [] and store.calls == []
    for bad in (None, "3"):
        with pytest.raises(TypeError):
            on_loop(lambda: client.traverse(seeds=seeds, user_id="u1", top_k=bad))


def test_seeds_without_a_name_are_the_stores_to_find():
    nodes = [{"id": 1, "properties": {"name": "a", "kg_user_id": "u1"}}]
    store = RecordingStore(traversals={None: (nodes, [])})
    store.traverse_graph = lambda node_properties, depth: _traversed(store, node_properties, depth, nodes)
    facts = on_loop(lambda: ready(C(store)).traverse(
        seeds=[KnowledgeSeed(node_properties={"kg_user_id": "u1"}, seed_text="x")], user_id="u1"))
    assert [f.text for f in facts] == ["a"]
    assert store.calls == [("traverse", {"kg_user_id": "u1"}, 2)]


async def _traversed(store, node_properties, depth, nodes):
    store.calls.append(("traverse", node_properties, depth))
    return nodes, []


@pytest.mark.parametrize("error, backs_off", [
    (ConnectionError("refused"), True), (TimeoutError("no answer"), True), (ValueError("bad query"), False),
])
def test_only_an_unreachable_graph_starts_a_back_off(monkeypatch, error, backs_off):
    monkeypatch.setattr(g, "_UNREACHABLE_BACKOFF_SECONDS", 60.0)
    failing = {"error": error}

    def rows(query, params):
        if failing["error"] is not None:
            raise failing["error"]
        return written(query, params)

    store = RecordingStore(rows, traversals={"alice": ([], [])})
    client = C(store)
    one_node = contribution(nodes=[Node(id="A", type="Person")])
    with pytest.raises(type(error)):
        on_loop(lambda: client.upsert_contribution(one_node))
    failing["error"] = None
    store.calls.clear()
    if backs_off:
        # Skipped without a store call, as a connection failure the callers already know how to keep.
        for call in (lambda: client.upsert_contribution(one_node),
                     lambda: client.delete_contribution(KnowledgeDeleteTarget(memory_id="m", source_id="A")),
                     lambda: client.traverse(seeds=[SEED], user_id="u")):
            with pytest.raises(g._GraphUnreachableError) as skipped:
                on_loop(call)
            assert isinstance(skipped.value, ConnectionError)
        assert store.calls == []
        monkeypatch.setattr(client, "_graph_unreachable_until", 0.0)  # the period is over
    on_loop(lambda: client.upsert_contribution(one_node))
    assert store.calls  # the probe, or the next call, reaches the store
