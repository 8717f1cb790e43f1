"""A configuration the engine cannot take is an error the caller sees, with the engine's own words
and no secret; a misspelt or missing section is named when the manager is built; and a store that
cannot be reached before the first operation is the same contained outage as one later on."""

from __future__ import annotations

import logging

import pytest

from doubles.em import HashingEMInvoker
from fault_proxy import Fault
from integration_support import public_config
from sdk_engine import turns
from vorn_memory import MemoryManager
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import MemoryConfigurationError, Mem0UnavailableError


SECRET = "pw-4f9c1e-very-secret"


def config_with(es_url, tmp_path, change):
    config = public_config(es_url, str(tmp_path / "history.db"))
    config["memory_store"]["config"]["password"] = SECRET
    change(config)
    return config


def store(config):
    return config["memory_store"]["config"]


def rename(mapping, old, new):
    mapping[new] = mapping.pop(old)


# What the caller got wrong, and words of the engine's refusal that the error must carry.
ENGINE_REFUSALS = [
    pytest.param(lambda c: c["memory_store"].update(provider="elasticsaerch"),
                 ["Unsupported vector store provider: elasticsaerch"], id="misspelt provider"),
    pytest.param(lambda c: [store(c).pop("user"), store(c).pop("password")],
                 ["api_key or user/password"], id="no credentials"),
    pytest.param(lambda c: c["llm"]["config"].pop("lm_invoker"), ["lm_invoker"],
                 id="no lm_invoker"),
]


def first_operations(manager):
    return {
        "add": lambda: manager.add("u1", "a1", turns(("user", "I drink tea"))),
        "search": lambda: manager.search("tea", user_id="u1", agent_id="a1"),
        "list": lambda: manager.list_memories(user_id="u1", agent_id="a1"),
        "delete": lambda: manager.delete(user_id="u1", agent_id="a1"),
    }


@pytest.mark.parametrize("change, words", ENGINE_REFUSALS)
@pytest.mark.asyncio
async def test_a_configuration_the_engine_refuses_reaches_the_caller(es_url, tmp_path, caplog,
                                                                    change, words):
    manager = MemoryManager(config=config_with(es_url, tmp_path, change))
    caplog.set_level(logging.DEBUG)
    for name, call in first_operations(manager).items():
        with pytest.raises(MemoryConfigurationError) as info:
            await call()
            pytest.fail(f"{name} answered")
        error = info.value
        for word in words:
            assert word in error.message, (name, error.message)
        assert SECRET not in error.message and SECRET not in repr(error.debug_info)
        assert error.debug_info["operation"] == "memory.initialize"
    # No log line above debug level repeats the password either.
    assert not [r for r in caplog.records if r.levelno > logging.DEBUG
                and SECRET in r.getMessage()]
    await manager.aclose()


# A store key the store does not know is refused when the manager is built, by name (the
# engine's own validation would echo the section, values and all).
STORE_KEY_FAULTS = [
    pytest.param(lambda c: rename(store(c), "collection_name", "colection_name"),
                 "'colection_name' is not a setting of the Elasticsearch store. Did you mean "
                 "'collection_name'?", id="misspelt key"),
    pytest.param(lambda c: store(c).update(timeout=5), "'timeout' is not a setting",
                 id="unknown key"),
]


@pytest.mark.parametrize("change, words", STORE_KEY_FAULTS)
def test_a_store_key_the_store_does_not_know_is_named_when_the_manager_is_built(
        es_url, tmp_path, change, words):
    with pytest.raises(MemoryConfigurationError) as info:
        MemoryManager(config=config_with(es_url, tmp_path, change))
    assert words in info.value.message
    assert SECRET not in info.value.message and SECRET not in repr(info.value.debug_info)


def test_credentials_in_a_url_are_masked(es_url, tmp_path):
    def userinfo_and_bad_key(config):
        scheme, rest = store(config)["host"].split("://")
        store(config)["host"] = f"{scheme}://elastic:{SECRET}@{rest}"
        store(config)["timeout"] = 5

    with pytest.raises(MemoryConfigurationError) as info:
        MemoryManager(config=config_with(es_url, tmp_path, userinfo_and_bad_key))
    assert "timeout" in info.value.message and SECRET not in info.value.message


# ---- the shape of the mapping, when the manager is built --------------------------------------

ROOT_KEY_FAULTS = [
    pytest.param(lambda c: c.update(knowledge_grpah={}),
                 "unknown section 'knowledge_grpah'. Did you mean 'knowledge_graph'?",
                 "invalid_fields", id="knowledge_grpah"),
    pytest.param(lambda c: rename(c, "memory_store", "memory_stroe"),
                 "unknown section 'memory_stroe'. Did you mean 'memory_store'?",
                 "invalid_fields", id="memory_stroe"),
    pytest.param(lambda c: c.update(memory_input_guardrial={}),
                 "Did you mean 'memory_input_guardrail'?", "invalid_fields", id="guardrial"),
    pytest.param(lambda c: c.update(colour="blue"), "unknown section 'colour'.",
                 "invalid_fields", id="unrelated key"),
    pytest.param(lambda c: c.pop("memory_store"), "the 'memory_store' section is missing",
                 "missing_fields", id="no memory_store"),
    pytest.param(lambda c: c.pop("llm"), "the 'llm' section is missing", "missing_fields",
                 id="no llm"),
]


@pytest.mark.parametrize("change, words, fields", ROOT_KEY_FAULTS)
@pytest.mark.asyncio
async def test_a_misspelt_or_missing_section_is_named_when_the_manager_is_built(
        es_url, tmp_path, change, words, fields):
    with pytest.raises(MemoryConfigurationError) as info:
        MemoryManager(config=config_with(es_url, tmp_path, change))
    assert words in info.value.message
    assert info.value.debug_info[fields]


# ---- an unreachable store, before the first operation and after ------------------------------

def refuse(proxy):
    proxy.close()  # nothing listens on the port any more


EARLY_OUTAGES = [
    pytest.param(refuse, id="refused"),
    pytest.param(lambda p: p.inject(None, ".", Fault.drop()), id="dropped"),
    pytest.param(lambda p: p.inject(None, ".", Fault.status(503)), id="503"),
]


def every_operation(target):
    return {
        "add": lambda: target.add("u1", "a1", turns(("user", "I drink coffee"))),
        "search": lambda: target.search("tea", user_id="u1", agent_id="a1"),
        "search with important": lambda: target.search("tea", user_id="u1", agent_id="a1",
                                                       include_important=True),
        "list": lambda: target.list_memories(user_id="u1", agent_id="a1"),
        "update": lambda: target.update("m1", new_content="x", user_id="u1", agent_id="a1"),
        "delete": lambda: target.delete(memory_ids=["m1"], user_id="u1", agent_id="a1"),
        "delete all": lambda: target.delete(user_id="u1", agent_id="a1",
                                            scopes={MemoryScope.USER}),
        "delete by query": lambda: target.delete_by_user_query("tea", user_id="u1",
                                                               agent_id="a1"),
    }


@pytest.mark.parametrize("outage", EARLY_OUTAGES)
@pytest.mark.asyncio
async def test_an_outage_before_the_first_operation_is_the_same_provider_error(
        fault_proxy, tmp_path, outage, caplog):
    manager = MemoryManager(config=public_config(fault_proxy.url, str(tmp_path / "h.db")))
    outage(fault_proxy)
    for name, call in every_operation(manager._client).items():
        with pytest.raises(Mem0UnavailableError):
            await call()
            pytest.fail(f"{name} answered during the outage")
    assert any("operation=memory.initialize error_code=VORN-MEM-MEM0-UNAVAILABLE"
               in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("outage", EARLY_OUTAGES[1:])
@pytest.mark.asyncio
async def test_the_manager_contains_an_early_outage_and_recovers_after_it(fault_proxy, tmp_path,
                                                                         outage):
    manager = MemoryManager(config=public_config(fault_proxy.url, str(tmp_path / "h.db")))
    outage(fault_proxy)
    for name, call in every_operation(manager).items():
        assert await call() == (None if name == "update" else []), name
    # Once the store answers, the next operation builds the engine and works.
    fault_proxy.clear()
    added = await manager.add("u1", "a1", turns(("user", "I drink tea")))
    assert [c.content for c in added] == ["I drink tea"]
    assert [c.content for c in await manager.list_memories(user_id="u1")] == ["I drink tea"]
    await manager.delete(user_id="u1", agent_id="a1")
    await manager.aclose()


def test_two_first_calls_and_a_second_loop_all_see_the_configuration_error(es_url, tmp_path):
    import asyncio

    manager = MemoryManager(config=config_with(
        es_url, tmp_path, lambda c: c["llm"]["config"].pop("lm_invoker")))

    async def two_at_once():
        return await asyncio.gather(manager.list_memories(user_id="u1"),
                                    manager.search("tea", user_id="u1"),
                                    return_exceptions=True)

    answers = asyncio.run(two_at_once())
    assert all(isinstance(a, MemoryConfigurationError) for a in answers), answers

    async def one():
        return await manager.add("u1", "a1", turns(("user", "I drink tea")))

    # A second event loop builds again and is refused again.
    with pytest.raises(MemoryConfigurationError, match="lm_invoker"):
        asyncio.run(one())


# ---- an embedder whose vectors the store was not made for --------------------------------------

def smaller_vectors(config):
    config["embedding"]["config"]["em_invoker"] = HashingEMInvoker(dimensions=48)
    config["embedding"]["config"]["embedding_dims"] = 48


@pytest.mark.parametrize("through", ["manager", "client"])
@pytest.mark.parametrize("infer", [True, False], ids=["inferred", "verbatim"])
@pytest.mark.asyncio
async def test_vectors_of_another_size_than_the_store_are_named_at_the_first_write_or_read(
        es_url, tmp_path, through, infer, caplog):
    # Every add used to answer [] (an item error of the bulk write) and every search the node's
    # raw "different number of dimensions" error; then the add read back the memory it never sent
    # and warned of a failed document read beside the error.
    caplog.set_level(logging.WARNING)
    manager = MemoryManager(config=config_with(es_url, tmp_path, smaller_vectors))
    target = manager if through == "manager" else manager._client
    calls = {
        "add": lambda: target.add("u1", "a1", turns(("user", "I drink tea")), infer=infer),
        "search": lambda: target.search("tea", user_id="u1", agent_id="a1"),
        "delete by query": lambda: target.delete_by_user_query("tea", user_id="u1",
                                                               agent_id="a1"),
    }
    for name, call in calls.items():
        with pytest.raises(MemoryConfigurationError) as info:
            await call()
            pytest.fail(f"{name} answered")
        assert "vectors of 48 dimensions" in info.value.message, name
        assert "embedding_model_dims is 64" in info.value.message, name
        assert info.value.debug_info["invalid_fields"] == ["embedding_model_dims"]
    assert await target.list_memories(user_id="u1", agent_id="a1") == []  # nothing was stored
    assert "document_read_failed" not in caplog.text
    await manager.aclose()
