"""A memory whose store insert fails is not reported and gets no ADD history: the in-process engine
through MemoryManager, with the store's bulk request failing for some documents."""

import elastic_transport
import elasticsearch.helpers
import pytest

from integration_support import history_rows, public_config, user_turns
from vorn_memory import MemoryManager


@pytest.fixture
def manager(es_url, tmp_path):
    manager = MemoryManager(config=public_config(es_url, str(tmp_path / "history.db")))
    manager.history_path = str(tmp_path / "history.db")
    return manager


@pytest.fixture
def failing_coffee(monkeypatch):
    """Every bulk request that carries a memory about coffee is reset by the server."""
    real_bulk = elasticsearch.helpers.bulk

    def bulk(client, actions, *args, **kwargs):
        actions = list(actions)
        if any("coffee" in str(a.get("_source", {}).get("metadata", {}).get("data", ""))
               for a in actions):
            raise elastic_transport.ConnectionError("Connection reset by peer")
        return real_bulk(client, actions, *args, **kwargs)

    monkeypatch.setattr(elasticsearch.helpers, "bulk", bulk)


@pytest.mark.asyncio
async def test_only_stored_memories_are_reported_and_recorded(manager, failing_coffee):
    added = await manager.add("u1", "a1", user_turns("I drink green tea every morning",
                                                     "I like coffee at night"))
    assert [c.content for c in added] == ["I drink green tea every morning"]
    assert history_rows(manager.history_path) == [(added[0].id, "ADD", 0)]
    listed = await manager.list_memories(user_id="u1", agent_id="a1")
    assert [c.content for c in listed] == ["I drink green tea every morning"]


@pytest.mark.asyncio
async def test_an_add_that_stored_nothing_reports_nothing(manager, failing_coffee, caplog):
    assert await manager.add("u1", "a1", user_turns("I like coffee at night")) == []
    assert history_rows(manager.history_path) == []
    assert "memory_insert_failed failed_count=1 error_type=ConnectionError" in caplog.text
    assert await manager.list_memories(user_id="u1", agent_id="a1") == []


def test_the_accounting_comes_and_goes_with_the_store_override():
    import mem0.memory.main as memory_main
    from mem0.memory.storage import SQLiteManager

    import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches

    patches.uninstall_sdk_compat_patches()
    engine_add = memory_main.AsyncMemory.__dict__["_add_to_vector_store"]
    engine_history = SQLiteManager.__dict__["batch_add_history"]
    claim = patches.install_sdk_compat_patches({"vector_store": {"provider": "elasticsearch"}})
    try:
        wrapped = memory_main.AsyncMemory.__dict__["_add_to_vector_store"]
        assert wrapped is not engine_add and wrapped.__wrapped__ is engine_add
        assert SQLiteManager.__dict__["batch_add_history"] is not engine_history
    finally:
        patches.uninstall_sdk_compat_patches(claim)
    assert memory_main.AsyncMemory.__dict__["_add_to_vector_store"] is engine_add
    assert SQLiteManager.__dict__["batch_add_history"] is engine_history
