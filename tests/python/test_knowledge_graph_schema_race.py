"""The graph store's schema on a database that has none yet: the first writes at once each create the keys and indexes, and each write lands though another session's statement
created a rule first (the store answers that one with an "already exists" error)."""

from __future__ import annotations

import asyncio

import neo4j
import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import (es_client, extract_graph, graph_section, graph_state,
                                 public_config, user_turns)
from test_knowledge_graph_recovery import NO_MAINTENANCE, owner  # noqa: F401
from vorn_memory import MemoryManager

RULES = ("graph_node_id", "graph_node_name", "graph_owner_source_id", "graph_schema_name")


def drop_schema(neo4j_auth):
    uri, auth = neo4j_auth
    with neo4j.GraphDatabase.driver(uri, auth=auth) as driver:
        for name in RULES:
            driver.execute_query(f"DROP CONSTRAINT {name} IF EXISTS")
            driver.execute_query(f"DROP INDEX {name} IF EXISTS")


# Drops the schema every other graph test relies on: nothing else may run meanwhile.
@pytest.mark.serial
@pytest.mark.asyncio
async def test_first_writes_at_once_on_a_store_without_its_schema_all_land(
        es_url, neo4j_auth, tmp_path, owner):  # noqa: F811
    drop_schema(neo4j_auth)
    config = public_config(str(es_url), str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(
                               neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
    index = config["memory_store"]["config"]["collection_name"]
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    people = range(100)
    try:
        await asyncio.gather(*(manager.add(owner, "agent", user_turns(f"Person{i} works at Acme"))
                               for i in people))
        nodes, edges = await graph_state(neo4j_auth, owner)
        assert {f"person{i}" for i in people} | {"acme"} == set(nodes)
        assert {(f"person{i}", "WORKS_AT", "acme") for i in people} == edges
    finally:
        await manager.aclose()
        es_client(es_url).options(ignore_status=404).indices.delete(
            index=f"{index},{index}_entities,{index}-vorn-memory-maintenance-retry")
