"""A memories or entity index deleted under a running manager, or made again by a plain write with
the node's guessed field types: every operation fails as a store that fails does (contained on
the straight route, the provider error on the graph route), the state is named once at WARNING,
and no write of the library lands in an index made without its mapping."""

from __future__ import annotations

import asyncio
import logging

import pytest
import pytest_asyncio
from es_store_support import drop_memory_indexes, live_config, store_module
from doubles.lm import ScriptedLMInvoker
from services_fixtures import unique_name
from integration_support import (extract_graph, graph_section, public_config, remove_graph,
                                 served_as, user_turns)

from vorn_memory import BaseMemoryProviderError, MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
STORE_LOGGER = "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch"


def node(config):
    """A plain client of the test node, beside the managers."""
    return store_module().ElasticsearchDB(**live_config(
        collection_name=config["memory_store"]["config"]["collection_name"],
        auto_create_index=False)).client


def index_names(config):
    name = config["memory_store"]["config"]["collection_name"]
    return {"memories": name, "entities": name + "_entities"}


def break_index(es, index, how):
    es.options(ignore_status=404).indices.delete(index=index)
    if how == "guessed":
        # An operator's plain write: the node makes the index with the types it guesses.
        es.index(index=index, id="foreign", document={"vector": [0.5, 0.5],
                                                      "metadata": {"user_id": "u"}},
                 refresh=True)


def documents(es, index):
    """The ids the index holds; None when it does not exist."""
    if not es.indices.exists(index=index):
        return None
    es.indices.refresh(index=index)
    return sorted(h["_id"] for h in es.search(index=index, size=100)["hits"]["hits"])


# (operation, what the straight route contains it as)
OPERATIONS = {
    "add": (lambda m, u, ids: m.add(u, "agent", user_turns("I like chess.")), []),
    # Stored as given: written without a read before it.
    "add verbatim": (lambda m, u, ids: m.add(u, "agent", user_turns("I like go."), infer=False),
                     []),
    "search": (lambda m, u, ids: m.search("chess", u, "agent"), []),
    "list": (lambda m, u, ids: m.list_memories(u, "agent"), []),
    "update": (lambda m, u, ids: m.update(ids[0], "I like go.", user_id=u, agent_id="agent"), None),
    "delete": (lambda m, u, ids: m.delete(ids[:1], u, "agent"), []),
    "delete_by_query": (lambda m, u, ids: m.delete_by_user_query("tennis", u, "agent"), []),
}


@pytest_asyncio.fixture
async def managers(es_url, tmp_path):
    made, configs = [], []

    def make(config=None, **extra):
        config = config or public_config(es_url, str(tmp_path / f"h{len(configs)}.db"), **extra)
        configs.append(config)
        manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
        made.append(manager)
        return manager, config

    yield make
    for manager in made:
        await manager.aclose()
    for config in configs:
        drop_memory_indexes(config)


def state_lines(caplog, index):
    return [r for r in caplog.records if r.name == STORE_LOGGER and r.levelno == logging.WARNING
            and "memory_store_index_unusable" in r.getMessage() and f"index={index} " in
            r.getMessage()]


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["gone", "guessed"])
async def test_a_broken_memories_index_fails_every_operation_as_a_failing_store(managers, caplog,
                                                                                how):
    manager, config = managers()
    (chunk,) = await manager.add("u", "agent", user_turns("I like tennis."))
    ids = [chunk.id]
    es = node(config)
    index = index_names(config)["memories"]
    break_index(es, index, how)
    before = documents(es, index)

    caplog.set_level(logging.WARNING)
    for name, (call, contained) in OPERATIONS.items():
        assert await call(manager, "u", ids) == contained, name
    if how == "guessed":
        # A new manager on the same store: its engine is built on the index as it stands.
        fresh, _ = managers(config)
        for name, (call, contained) in OPERATIONS.items():
            assert await call(fresh, "u", ids) == contained, name

    # Nothing the library wrote landed anywhere: no index made, nothing added to a foreign one.
    assert documents(es, index) == before
    # The state is named once, at WARNING, whatever the operations and managers.
    (line,) = state_lines(caplog, index)
    assert ("is gone" if how == "gone" else "without the library's mapping") in line.getMessage()
    assert "MemoryInputError" not in caplog.text


async def memory_operations_answer(manager, tennis_id):
    """Every operation on the memories, each answering what the memories index holds."""
    # Each text names entities, so each step meets the entity index.
    (chess,) = await manager.add("u", "agent", user_turns("I play chess with Bob in Paris."))
    assert chess.metadata["event"] == "ADD"
    assert chess.id in [c.id for c in await manager.search("chess with Bob in Paris", "u",
                                                           "agent")]
    assert {c.id for c in await manager.list_memories("u", "agent")} == {tennis_id, chess.id}
    updated = await manager.update(chess.id, "I play go with Eve in Rome.", user_id="u",
                                   agent_id="agent")
    assert (updated.id, updated.content) == (chess.id, "I play go with Eve in Rome.")
    assert [c.id for c in await manager.delete([chess.id], "u", "agent")] == [chess.id]
    assert [c.id for c in await manager.delete_by_user_query("I like tennis.", "u", "agent",
                                                             threshold=0.0)] == [tennis_id]
    assert await manager.list_memories("u", "agent") == []


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["gone", "guessed"])
async def test_a_broken_entity_index_leaves_the_memories_served(managers, caplog, how):
    # The entity index is a copy derived from the memories: its state is named, and each memory
    # operation answers from the memories index as it would with the links up to date.
    manager, config = managers()
    (tennis,) = await manager.add("u", "agent", user_turns("I like tennis with Anna in Oslo."))
    es = node(config)
    index = index_names(config)["entities"]
    break_index(es, index, how)
    before = documents(es, index)

    caplog.set_level(logging.WARNING)
    await memory_operations_answer(manager, tennis.id)
    if how == "guessed":
        fresh, _ = managers(config)
        (tennis,) = await fresh.add("u", "agent", user_turns("I like tennis with Anna in Oslo."))
        await memory_operations_answer(fresh, tennis.id)

    assert documents(es, index) == before
    (line,) = state_lines(caplog, index)
    assert ("is gone" if how == "gone" else "without the library's mapping") in line.getMessage()
    assert "MemoryInputError" not in caplog.text


@pytest.mark.asyncio
async def test_the_graph_route_sees_the_provider_error(managers, neo4j_auth):
    manager, config = managers(knowledge_graph=graph_section(
        neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
    user = unique_name("graph-u")
    try:
        (chunk,) = await manager.add(user, "agent", user_turns("I like tennis."))
        es = node(config)
        break_index(es, index_names(config)["memories"], "gone")
        for name, (call, _) in OPERATIONS.items():
            if name == "search":
                # The graph search leaves the memory side empty: no fact of a memory the store
                # cannot vouch for.
                assert [c for c in await call(manager, user, [chunk.id]) if c.id == chunk.id] == []
                continue
            with pytest.raises(BaseMemoryProviderError):
                await call(manager, user, [chunk.id])
        assert documents(es, index_names(config)["memories"]) is None
    finally:
        await asyncio.to_thread(remove_graph, neo4j_auth, user)


@pytest.mark.asyncio
async def test_a_new_manager_on_a_deleted_index_makes_it_afresh(managers):
    # What the library does at first use: the index is made with its mapping, and used.
    manager, config = managers()
    await manager.add("u", "agent", user_turns("I like tennis."))
    drop_memory_indexes(config)
    fresh, _ = managers(config)
    (chunk,) = await fresh.add("u", "agent", user_turns("I like chess."))
    assert [c.id for c in await fresh.search("chess", "u", "agent")] == [chunk.id]
    mapping = node(config).indices.get_mapping(index=index_names(config)["memories"])
    (entry,) = mapping.body.values()
    assert entry["mappings"]["properties"]["vector"]["type"] == "dense_vector"


@pytest.mark.asyncio
@pytest.mark.parametrize("metadata", [None, {"topic": "sport"}])
async def test_a_guessed_index_is_no_fault_of_the_callers_conditions(managers, es_url, tmp_path,
                                                                     caplog, metadata):
    # A store that does not make its index reads the index by its name: the node refuses the
    # library's own vector query on the guessed types, whatever the caller's conditions.
    config = public_config(es_url, str(tmp_path / "own.db"))
    config["memory_store"]["config"]["auto_create_index"] = False
    index = index_names(config)["memories"]
    break_index(node(config), index, "guessed")
    manager, _ = managers(config)

    caplog.set_level(logging.WARNING)
    assert await manager.search("chess", "u", "agent", metadata=metadata) == []
    assert await manager.delete_by_user_query("chess", "u", "agent", metadata=metadata) == []
    (line,) = state_lines(caplog, index)
    assert "without the library's mapping" in line.getMessage()
    assert "MemoryInputError" not in caplog.text


@pytest.mark.asyncio
async def test_an_index_made_before_the_library_marked_its_own_is_marked_and_guarded(managers):
    manager, config = managers()
    (tennis,) = await manager.add("u", "agent", user_turns("I like tennis."))
    es = node(config)
    index = index_names(config)["memories"]
    es.indices.delete_alias(index=index, name=f"{index}-vorn-memory-mapped")

    # A new manager opens it as the library's, marks it, and serves what it holds.
    fresh, _ = managers(config)
    assert [c.id for c in await fresh.list_memories("u", "agent")] == [tennis.id]
    assert f"{index}-vorn-memory-mapped" in es.indices.get_alias(index=index)[index]["aliases"]
    # Marked, its deletion under the manager is met as such: no write makes it again.
    es.indices.delete(index=index)
    assert await fresh.add("u", "agent", user_turns("I like chess.")) == []
    assert not es.indices.exists(index=index)


@pytest.mark.asyncio
@pytest.mark.parametrize("found", ["the library's", "nothing"])
async def test_a_store_that_does_not_make_its_index_is_guarded_as_one_that_does(
        managers, es_url, tmp_path, caplog, found):
    config = public_config(es_url, str(tmp_path / "own.db"))
    config["memory_store"]["config"]["auto_create_index"] = False
    names = index_names(config)
    es = node(config)
    caplog.set_level(logging.WARNING)
    if found == "the library's":
        # Made by the library before it marked its own; the operator keeps the memory index only.
        maker, _ = managers(public_config(es_url, str(tmp_path / "maker.db"),
                                          collection=names["memories"]))
        (tennis,) = await maker.add("u", "agent", user_turns("I like tennis."))
        es.indices.delete_alias(index=names["memories"], name=served_as(names["memories"]))
        es.indices.delete(index=names["entities"])

        manager, _ = managers(config)
        assert [c.id for c in await manager.list_memories("u", "agent")] == [tennis.id]
        assert served_as(names["memories"]) in es.indices.get_alias(
            index=names["memories"])[names["memories"]]["aliases"]
        # The entity index the library did not make is named, not made by a plain write.
        (chess,) = await manager.add("u", "agent", user_turns("I play chess with Bob in Paris."))
        assert chess.metadata["event"] == "ADD"
        assert not es.indices.exists(index=names["entities"])
        (line,) = state_lines(caplog, names["entities"])
        assert "is gone" in line.getMessage()
        # Marked, its deletion under the manager is met as such.
        es.indices.delete(index=names["memories"])
    else:
        manager, _ = managers(config)

    # Stored as given, the memory is written without a read before it.
    assert await manager.add("u", "agent", user_turns("I like go with Eve in Rome."),
                             infer=False) == []
    assert await manager.search("go", "u", "agent") == []
    assert sorted(es.indices.get(index=f"{names['memories']}*")) == []
    (line,) = state_lines(caplog, names["memories"])
    assert "is gone" in line.getMessage()


@pytest.mark.asyncio
async def test_a_gone_index_met_at_once_by_tasks_and_a_thread_is_named_once(managers, caplog):
    manager, config = managers()
    (chunk,) = await manager.add("u", "agent", user_turns("I like tennis."))
    index = index_names(config)["memories"]
    break_index(node(config), index, "gone")

    caplog.set_level(logging.WARNING)
    beside = asyncio.to_thread(asyncio.run, manager.search("tennis", "u", "agent"))
    # A caller that gives up leaves the others their answers.
    gave_up = asyncio.wait_for(manager.list_memories("u", "agent"), timeout=0)
    answers = await asyncio.gather(
        beside, gave_up, *(manager.search("tennis", "u", "agent") for _ in range(4)),
        manager.delete([chunk.id], "u", "agent"), return_exceptions=True)
    assert answers[1] == [] or isinstance(answers[1], asyncio.TimeoutError)
    assert [answers[0], *answers[2:]] == [[]] * 6
    (line,) = state_lines(caplog, index)
    assert "is gone" in line.getMessage()
    assert not node(config).indices.exists(index=index)
