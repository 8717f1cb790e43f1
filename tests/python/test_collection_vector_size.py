"""A collection made for one vector size, opened by a manager configured (consistently) for
another: every operation that needs vectors is refused with MemoryConfigurationError naming both
sizes and the collection, on a fresh manager and after, through the manager and its client, and
nothing is written."""

from __future__ import annotations

import asyncio

import pytest

from doubles.em import HashingEMInvoker
from integration_support import es_client, public_config, stored_documents
from sdk_engine import turns
from services_fixtures import unique_name
from vorn_memory import MemoryManager
from vorn_memory.errors import MemoryConfigurationError

MADE, CONFIGURED = 48, 96


def sized(es_url, tmp_path, collection, dims):
    config = public_config(es_url, str(tmp_path / f"history-{dims}.db"), collection=collection)
    config["memory_store"]["config"]["embedding_model_dims"] = dims
    config["embedding"]["config"]["em_invoker"] = HashingEMInvoker(dimensions=dims)
    config["embedding"]["config"]["embedding_dims"] = dims
    return config


def operations(target, memory_id):
    return {
        "add": lambda: target.add("u1", "a1", turns(("user", "I drink tea")), infer=False),
        "search": lambda: target.search("tea", user_id="u1", agent_id="a1"),
        "update": lambda: target.update(memory_id=memory_id, new_content="I drink coffee",
                                        user_id="u1", agent_id="a1"),
        "delete by query": lambda: target.delete_by_user_query("tea", user_id="u1",
                                                               agent_id="a1"),
    }


@pytest.fixture
def made(es_url, tmp_path):
    """A collection made for MADE dimensions, holding one memory."""
    collection = unique_name("sized")

    async def make():
        manager = MemoryManager(config=sized(es_url, tmp_path, collection, MADE))
        [memory] = await manager.add("u1", "a1", turns(("user", "I drink green tea")),
                                     infer=False)
        await manager.aclose()
        return memory.id

    return collection, asyncio.run(make())


@pytest.mark.asyncio
@pytest.mark.parametrize("through", ["manager", "client"])
@pytest.mark.parametrize("first", ["add", "search", "update", "delete by query"])
async def test_a_collection_of_another_vector_size_is_named_on_every_operation(
        es_url, tmp_path, made, through, first):
    collection, memory_id = made
    before = stored_documents(es_client(es_url), collection)
    manager = MemoryManager(config=sized(es_url, tmp_path, collection, CONFIGURED))
    target = manager if through == "manager" else manager._client
    calls = operations(target, memory_id)
    # The first call of a fresh manager, then every other kind.
    for name in [first] + [n for n in calls if n != first]:
        with pytest.raises(MemoryConfigurationError) as info:
            await calls[name]()
            pytest.fail(f"{name} answered")  # an update answered None before
        message = info.value.message
        assert f"holds vectors of {MADE} dimensions" in message, name
        assert f"embedding_model_dims is {CONFIGURED}" in message, name
        assert f"'{collection}'" in message, name
        assert info.value.debug_info["invalid_fields"] == ["embedding_model_dims",
                                                           "collection_name"]
    # Nothing was written, nothing deleted, and the mapping is the one it was made with.
    assert stored_documents(es_client(es_url), collection) == before
    mapping = es_client(es_url).indices.get_mapping(index=collection)
    assert mapping[collection]["mappings"]["properties"]["vector"]["dims"] == MADE
    await manager.aclose()


def test_two_first_calls_and_a_second_loop_all_see_the_size(es_url, tmp_path, made):
    collection, _ = made
    manager = MemoryManager(config=sized(es_url, tmp_path, collection, CONFIGURED))

    async def two_at_once():
        return await asyncio.gather(manager.search("tea", user_id="u1", agent_id="a1"),
                                    manager.add("u1", "a1", turns(("user", "I drink tea")),
                                                infer=False),
                                    return_exceptions=True)

    answers = asyncio.run(two_at_once())
    assert all(isinstance(a, MemoryConfigurationError) for a in answers), answers
    with pytest.raises(MemoryConfigurationError, match=f"{MADE} dimensions"):
        asyncio.run(manager.search("tea", user_id="u1", agent_id="a1"))


@pytest.mark.asyncio
async def test_the_size_it_was_made_with_opens_as_before(es_url, tmp_path, made):
    collection, memory_id = made
    manager = MemoryManager(config=sized(es_url, tmp_path, collection, MADE))
    found = await manager.search("green tea", user_id="u1", agent_id="a1")
    assert [c.id for c in found] == [memory_id]
    await manager.aclose()
