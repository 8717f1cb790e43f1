"""A request of an update that the store never answers (a data node frozen under load), with the
knowledge graph on and off: the failure is told once, by the library's own line. The Elasticsearch
client's retry and back-off notices and the engine's own line about the same failure are there
for DEBUG readers only."""

from __future__ import annotations

import logging
import re
import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from fault_proxy import Fault
from integration_support import (extract_graph, graph_section, public_config, served_as,
                                 user_turns)
from services_fixtures import unique_name
from vorn_memory import MemoryManager
from vorn_memory.errors import Mem0TimeoutError
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

pytestmark = pytest.mark.asyncio

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
NOT_RECORDED = "knowledge_graph_step_not_recorded"
UPDATE_FAILED = "memory_provider_operation_failed operation=memory.update"
# The client's notices and the engine's lines: what the library's own line already tells.
BESIDE = ("elastic_transport", "elasticsearch", "urllib3", "mem0")


def held_read(collection, memory_id):
    """The update's read of the memory by id."""
    return "GET", rf"^/{served_as(collection)}/_doc/{memory_id}$", None


def held_record(collection, memory_id):
    """The update's record of its graph step in the retry queue, written before the step runs."""
    return None, r"^/_bulk$", rf'"index":\s*\{{[^}}]*"{collection}-vorn-memory-maintenance-retry"'


# (held request, graph on, the one line that tells it)
CASES = [
    pytest.param(held_read, True, UPDATE_FAILED, id="memory read, graph on"),
    pytest.param(held_read, False, UPDATE_FAILED, id="memory read, graph off"),
    pytest.param(held_record, True, NOT_RECORDED, id="graph step record"),
]


@pytest.mark.parametrize("held, graph, told", CASES)
async def test_a_held_request_of_an_update_is_told_by_one_line(
        fault_proxy, neo4j_auth, tmp_path, caplog, held, graph, told):
    collection = unique_name("stall")
    owner = f"stall-{uuid.uuid4().hex[:8]}"
    knowledge = graph_section(neo4j_auth, ScriptedLMInvoker(default=extract_graph)) if graph else None
    manager = MemoryManager(
        config=public_config(fault_proxy.url, str(tmp_path / "h.db"), collection=collection,
                             knowledge_graph=knowledge),
        maintenance_settings=NO_MAINTENANCE)
    try:
        (row,) = await manager.add(owner, "agent", user_turns("Ivan works at Acme"))
        method, path, body = held(collection, row.id)
        fault_proxy.inject(method, path, Fault.timeout(), body=body, nth=1)
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            try:
                await manager.update(row.id, new_content="Ivan works at Globex", user_id=owner,
                                     agent_id="agent")
            except Mem0TimeoutError:
                pass  # a failed update is told by its line whether or not it is raised
        fault_proxy.clear()
    finally:
        await manager.aclose()
    assert any(s.fault == "timeout" for s in fault_proxy.requests(method, path)), "not held"
    loud = [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING]
    assert len([m for _, m in loud if told in m]) == 1, loud
    assert not [(n, m) for n, m in loud if n.startswith(BESIDE)], loud
    # What the library's line tells is not lost: the client's notice is there at DEBUG.
    assert any(r.name.startswith("elastic_transport") and r.levelno == logging.DEBUG
               and re.search(r"failed|timed out|Timeout", r.getMessage())
               for r in caplog.records), "no DEBUG notice of the held request"
