"""A request of the library's own that the node refuses, on the memory route: the client retries
it and logs each retry and each back-off of the node at WARNING, and the node's "marked alive"
once a later request gets through, on whichever thread sent it. The operation's own line says
what failed; the client's notices stay at DEBUG."""

from __future__ import annotations

import logging

import pytest

from fault_proxy import Fault
from integration_support import public_config, served_as, user_turns
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

pytestmark = pytest.mark.asyncio

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)

CASES = [
    # The delete's clean-up searches the entity index (by the library's alias, whatever the
    # collection's name) for the entries linking the memory; 503 is what a node answers while it
    # cannot serve the search.
    pytest.param("POST", rf"{served_as('_entities')}/_search$",
                 lambda m, mid: m.delete(memory_ids=[mid], user_id="u", agent_id="a"),
                 id="entity index search"),
    pytest.param("POST", r"^/[^_][^/]*/_search$",
                 lambda m, mid: m.search(query="Where does Alice work?", user_id="u",
                                         agent_id="a"),
                 id="memory search"),
]


@pytest.mark.parametrize("method, path, call", CASES)
async def test_a_refused_request_leaves_no_client_notice_at_warning(fault_proxy, tmp_path, caplog,
                                                                    method, path, call):
    manager = MemoryManager(config=public_config(fault_proxy.url, str(tmp_path / "h.db")),
                            maintenance_settings=NO_MAINTENANCE)
    try:
        (row,) = await manager.add(user_id="u", agent_id="a",
                                   messages=user_turns("Alice works at Acme"))
        fault_proxy.inject(method, path, Fault.status(503))
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            try:
                await call(manager, row.id)
            except Exception:  # noqa: BLE001 - what the call answers is not the point here
                pass
            fault_proxy.clear()
            # A later call's request gets through: the node is marked alive again.
            await manager.list_memories(user_id="u", agent_id="a")
    finally:
        await manager.aclose()
    assert any(s.fault == "status" for s in fault_proxy.requests(method, path)), "not refused"
    loud = [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING
            and r.name.startswith(("elastic_transport", "elasticsearch", "urllib3"))]
    assert not loud, loud
    # They are there for DEBUG readers.
    assert any(r.name.startswith("elastic_transport") and "503" in r.getMessage()
               for r in caplog.records if r.levelno == logging.DEBUG)
