"""One failed store request, at every position of an operation, with and without a knowledge
graph, on the real services: the caller gets what the operations guide says (a contained empty
result without a graph; through the graph orchestrator a provider error only when the memory
operation itself did not happen), what the call reports matches what the store then holds, and
nothing is left for `asyncio.run`'s shutdown to complain about."""

from __future__ import annotations

import asyncio
import logging
import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from fault_proxy import Fault
from integration_support import (extract_graph, graph_section, public_config, remove_graph,
                                 stored_documents, user_turns)
from services_fixtures import unique_name
from vorn_memory import MemoryManager
from vorn_memory.errors import BaseMemoryProviderError
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)


def texts(direct, index):
    return {i: d["metadata"]["data"] for i, d in stored_documents(direct, index).items()}


OPERATIONS = {
    "add": lambda m, owner, mid, n: m.add(owner, "agent", user_turns(f"Ivan lives in Town{n}")),
    "update": lambda m, owner, mid, n: m.update(mid, new_content=f"Ivan works at Firm{n}",
                                                user_id=owner, agent_id="agent"),
    "delete": lambda m, owner, mid, n: m.delete(memory_ids=[mid], user_id=owner,
                                                agent_id="agent"),
    "search": lambda m, owner, mid, n: m.search("Where does Ivan work?", user_id=owner,
                                                agent_id="agent"),
    "list": lambda m, owner, mid, n: m.list_memories(user_id=owner, agent_id="agent"),
}


def check_told_truly(op, outcome, before, after, mid, n):
    """What the call answered against what the store holds after it."""
    kind, value = outcome
    if op == "add":
        new = {i: t for i, t in after.items() if i not in before}
        told = {c.id for c in value} if kind == "ok" else set()
        assert set(new) == told, (n, outcome, new)
    elif op == "update":
        changed = after.get(mid) == f"Ivan works at Firm{n}"
        assert changed == (kind == "ok" and value is not None), (n, outcome, after.get(mid))
    elif op == "delete":
        gone = mid not in after
        assert gone == (kind == "ok" and [c.id for c in value] == [mid]), (n, outcome)
    else:
        assert after == before, (n, outcome)
        if kind == "ok":
            assert isinstance(value, list)


@pytest.mark.parametrize("with_graph", [False, True], ids=["no_graph", "graph"])
@pytest.mark.parametrize("op", list(OPERATIONS))
def test_one_failed_request_anywhere_is_told_as_the_guide_says(
        es_url, neo4j_auth, fault_proxy, direct, tmp_path, caplog, op, with_graph):
    collection = unique_name("every-request")
    owner = f"fault-{uuid.uuid4().hex[:8]}"
    graph = (graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph))
             if with_graph else None)
    config = public_config(fault_proxy.url, str(tmp_path / "history.db"), collection=collection,
                           knowledge_graph=graph)

    async def a_memory(n):
        manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
        try:
            (made,) = await manager.add(owner, "agent", user_turns(f"Ivan drinks Tea{n}"))
            return made.id
        finally:
            await manager.aclose()

    async def call(mid, n, fault_at):
        # One manager per call and no aclose: the call's remainder is the library's own to end.
        manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
        await manager.list_memories(user_id="nobody")  # the engine built, outside the count
        start = len(fault_proxy.seen)
        if fault_at:
            fault_proxy.inject(None, ".*", Fault.status(500), nth=fault_at)
        try:
            outcome = ("ok", await OPERATIONS[op](manager, owner, mid, n))
        except BaseMemoryProviderError as e:
            outcome = ("raised", e)
        return outcome, start

    try:
        mid = asyncio.run(a_memory(0))
        (kind, _), start = asyncio.run(call(mid, 0, None))
        assert kind == "ok"
        fault_proxy.settle()
        requests = len(fault_proxy.seen) - start
        assert requests >= 1, [s.path for s in fault_proxy.seen[start:]]
        fault_proxy.clear()
        raised_at = []
        for n in range(1, requests + 1):
            if op in ("update", "delete"):
                mid = asyncio.run(a_memory(n))
            before = texts(direct, collection)
            caplog.clear()
            with caplog.at_level(logging.ERROR, logger="asyncio"):
                outcome, _ = asyncio.run(call(mid, n, 1))
            fault_proxy.settle()
            fault_proxy.clear()
            assert not [r for r in caplog.records if r.name == "asyncio"], (n, caplog.text)
            if outcome[0] == "raised":
                raised_at.append(n)
            check_told_truly(op, outcome, before, texts(direct, collection), mid, n)
        if not with_graph or op == "search":
            # Contained: an empty list, or None for update.
            assert raised_at == []
    finally:
        if with_graph:
            remove_graph(neo4j_auth, owner)
        direct.options(ignore_status=404).indices.delete(
            index=f"{collection},{collection}_entities,"
                  f"{collection}-vorn-memory-maintenance-retry")
