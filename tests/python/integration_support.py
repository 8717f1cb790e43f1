"""Shared set-up of the whole-stack tests: a public configuration for MemoryManager with the
in-process engine on the Elasticsearch test service, scripted models and hashed embeddings, and
readers of what landed in Elasticsearch, Neo4j and the engine's history file."""

from __future__ import annotations

import asyncio
import contextlib
import json
import re
import sqlite3
from typing import Any

from doubles.em import HashingEMInvoker
from doubles.lm import LMCall, ScriptedLMInvoker
from elasticsearch import Elasticsearch
from services_fixtures import unique_name
from vorn_datastore.graph_data_store import Neo4jGraphDataStore
from vorn_inference.schema import Message

DIMS = 64
RELATION = re.compile(r"\b([A-Z]\w+) (works at|lives in|drinks) ([A-Z]\w+)")
TYPES = {"works at": ("WORKS_AT", "Company"), "lives in": ("LIVES_IN", "City"),
         "drinks": ("DRINKS", "Drink")}


def extract_memories(call: LMCall) -> dict:
    """The engine's extraction model: one memory per line of the conversation's new messages."""
    prompt = call.messages[-1].text
    new_messages = prompt.split("## New Messages", 1)[-1].split("##", 1)[0]
    memories = []
    for line in new_messages.strip().splitlines():
        role, _, text = line.partition(": ")
        if text.strip():
            memories.append({"text": text.strip(), "attributed_to": role})
    return {"memory": memories}


def extract_graph(call: LMCall) -> dict:
    """The text-to-graph model: "X works at Y" style sentences become typed triples; any other
    text names the capitalised words it holds, so a question seeds the graph search."""
    text = call.messages[-1].text
    nodes: dict[str, dict] = {}
    rels = []
    for source, phrase, target in RELATION.findall(text):
        relation, target_type = TYPES[phrase]
        nodes.setdefault(source, {"id": source, "type": "Person"})
        nodes.setdefault(target, {"id": target, "type": target_type})
        rels.append({"source": source, "source_type": "Person", "target": target,
                     "target_type": target_type, "type": relation})
    if not rels:
        for word in re.findall(r"\b[A-Z][a-z]+\b", text):
            if word not in {"Where", "What", "Who", "How", "I", "The"}:
                nodes.setdefault(word, {"id": word, "type": "Person"})
    return {"nodes": list(nodes.values()), "relationships": rels}


def user_turns(*texts: str) -> list[Message]:
    return [Message(role="user", contents=[t]) for t in texts]


def public_config(es_url: str, history_path: str, *, collection: str | None = None,
                  knowledge_graph: dict | None = None, guardrail: dict | None = None,
                  rerank: bool = False) -> dict[str, Any]:
    host, port = es_url.rsplit(":", 1)
    config: dict[str, Any] = {
        "memory_store": {"provider": "elasticsearch",
                         "config": {"host": host, "port": int(port), "user": "elastic",
                                    "password": "secret",
                                    "collection_name": collection or unique_name("integ"),
                                    "embedding_model_dims": DIMS}},
        "embedding": {"provider": "vorn_inference",
                      "config": {"em_invoker": HashingEMInvoker(dimensions=DIMS),
                                 "embedding_dims": DIMS}},
        "llm": {"provider": "vorn_inference",
                "config": {"lm_invoker": ScriptedLMInvoker(default=extract_memories)}},
        "history_db_path": history_path,
    }
    if rerank:
        config["reranker"] = {"provider": "vorn_retrieval_similarity",
                              "config": {"em_invoker": HashingEMInvoker(dimensions=DIMS)}}
    if knowledge_graph is not None:
        config["knowledge_graph"] = knowledge_graph
    if guardrail is not None:
        config["memory_input_guardrail"] = guardrail
    return config


# The graph's time bounds, by module and name: a call's graph step, each statement, and setting up a
# connection to Neo4j (read when a manager builds its store). Past them the graph counts as busy or
# gone and the step waits in the retry queue, which a starved Neo4j on a busy machine reaches.
GRAPH_BOUNDS = (
    ("vorn_memory.knowledge.orchestration.orchestrator", "_GRAPH_STEP_TIMEOUT_SECONDS", 600.0),
    ("vorn_memory.knowledge.stores.graph_data_store_knowledge_client", "_GRAPH_CALL_TIMEOUT_SECONDS", 600.0),
    ("vorn_memory.knowledge.builders.default_builder", "_NEO4J_CONNECTION_TIMEOUT_SECONDS", 120.0),
    ("vorn_memory.knowledge.builders.default_builder", "_NEO4J_CONNECTION_ACQUISITION_TIMEOUT_SECONDS",
     120.0),
)


@contextlib.contextmanager
def graph_bounds_lifted():
    """For a call whose graph step must land (a test's setup, not a check of the bounds)."""
    import importlib

    with contextlib.ExitStack() as stack:
        for module_name, name, seconds in GRAPH_BOUNDS:
            module = importlib.import_module(module_name)
            before = getattr(module, name)
            setattr(module, name, seconds)
            stack.callback(setattr, module, name, before)
        yield


def graph_section(neo4j_auth, invoker: ScriptedLMInvoker) -> dict:
    uri, (user, password) = neo4j_auth
    return {"text_to_graph": {"lm_invoker": invoker},
            "graph_data_store": {"config": {"uri": uri, "user": user, "password": password}}}


def es_client(es_url: str) -> Elasticsearch:
    return Elasticsearch(es_url, basic_auth=("elastic", "secret"))


def stored_documents(es: Elasticsearch, index: str) -> dict[str, dict]:
    """Every document of the memory index by id (refreshed first)."""
    es.indices.refresh(index=index)
    hits = es.search(index=index, query={"match_all": {}}, size=1000)["hits"]["hits"]
    return {h["_id"]: h["_source"] for h in hits}


async def settled_texts(es: Elasticsearch, index: str, texts, whole) -> list[str]:
    """Which of `texts` are stored once a call cut short has finished what it goes on with on its
    own (sorted): `whole` as soon as it is stored, nothing once nothing has been stored for a
    second, and anything else only if it outlasts 10 s (a busy machine can take a while)."""
    clock = asyncio.get_running_loop().time
    deadline, empty_since = clock() + 10, None
    while True:
        await asyncio.sleep(0.2)
        stored = sorted(d["metadata"]["data"] for d in stored_documents(es, index).values()
                        if d["metadata"]["data"] in texts)
        if stored == sorted(whole) or clock() > deadline:
            return stored
        if stored:
            empty_since = None
        elif empty_since is None:
            empty_since = clock()
        elif clock() - empty_since >= 1.0:
            return stored


def owner_sources(entries) -> list[str]:
    """The owner source ids a graph record's owner entries (kg_owners) name, each once."""
    return list(dict.fromkeys(json.loads(e)["source_id"] for e in entries or []))


async def graph_state(neo4j_auth, owner: str) -> tuple[dict, set]:
    """The owner's graph (names as stored: lower case): node name -> owning row source ids, and (source, type, target) edges."""
    uri, (user, password) = neo4j_auth
    store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
    try:
        nodes = await store.query(
            "MATCH (n) WHERE n.id STARTS WITH $p RETURN n.id AS id, "
            "n.kg_owners AS owners", {"p": f"memory:{owner}:"})
        rels = await store.query(
            "MATCH (a)-[r]->(b) WHERE a.id STARTS WITH $p RETURN a.id AS a, type(r) AS t, "
            "b.id AS b", {"p": f"memory:{owner}:"})
    finally:
        await store.close()
    return ({n["id"].split(":")[-1]: sorted(owner_sources(n["owners"])) for n in nodes},
            {(r["a"].split(":")[-1], r["t"], r["b"].split(":")[-1]) for r in rels})


def remove_graph(neo4j_auth, owner: str) -> None:
    uri, (user, password) = neo4j_auth

    async def remove():
        store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
        await store.query("MATCH (n) WHERE n.id STARTS WITH $p DETACH DELETE n",
                          {"p": f"memory:{owner}:"})
        await store.close()

    asyncio.run(remove())


def history_rows(path: str) -> list[tuple]:
    with sqlite3.connect(path) as db:
        return db.execute("SELECT memory_id, event, is_deleted FROM history").fetchall()


def manager_on_the_node(es_url: str, tmp_path, store_url: str | None = None):
    """A manager without maintenance on the test node (through `store_url`, e.g. a fault proxy,
    when given), with a direct client of the node: (manager, es, index, history path)."""
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    history = str(tmp_path / "history.db")
    config = public_config(store_url or es_url, history)
    manager = MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))
    return (manager, es_client(es_url), config["memory_store"]["config"]["collection_name"],
            history)


def served_as(index: str) -> str:
    """The name the library's reads and writes reach one of its indices by: the alias it marks
    the indices it made or opened with."""
    return f"{index}-vorn-memory-mapped"
