"""Caller metadata never reaches another user's memories: two users on the real engine."""

import pytest
import pytest_asyncio

from sdk_engine import engine_config, turns
from vorn_memory import MemoryManager
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import MemoryInputError

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT
BOTH = {USER, ASSISTANT}


@pytest_asyncio.fixture
async def manager(es_url, tmp_path):
    manager = MemoryManager(config=engine_config(es_url, tmp_path))
    for user, drink in (("u1", "green tea"), ("u2", "black tea")):
        await manager.add(user_id=user, agent_id="a1", is_important=True, scopes=BOTH,
                          messages=turns(("user", f"I drink {drink}"),
                                         ("assistant", f"I will serve {drink}")))
    return manager


def contents(chunks):
    return sorted(c.content for c in chunks)


# Metadata naming another user's identifiers: refused on every read and write path.
FOREIGN = [{"user_id": "u2"}, {"user_id": "u2", "source": "u2"}, {"agent_id": "a2"},
           {"run_id": "r1"}, {"metadata": {"user_id": "u2"}}, {"user_id": {"ne": "u1"}}]


@pytest.mark.asyncio
@pytest.mark.parametrize("metadata", FOREIGN)
async def test_metadata_naming_another_scope_is_refused(manager, metadata):
    calls = {
        "search": lambda: manager.search("tea", user_id="u1", agent_id="a1", scopes=BOTH,
                                         metadata=metadata),
        "search with important": lambda: manager.search(
            "tea", user_id="u1", agent_id="a1", scopes=BOTH, metadata=metadata,
            include_important=True),
        "list": lambda: manager.list_memories(user_id="u1", agent_id="a1", scopes=BOTH,
                                              metadata=metadata),
        "delete": lambda: manager.delete(user_id="u1", agent_id="a1", scopes=BOTH,
                                         metadata=metadata),
    }
    for name, call in calls.items():
        with pytest.raises(MemoryInputError):
            await call()
    # Nothing of either user was touched.
    for user, drink in (("u1", "green tea"), ("u2", "black tea")):
        listed = await manager.list_memories(user_id=user, agent_id="a1", scopes=BOTH)
        assert contents(listed) == [f"I drink {drink}", f"I will serve {drink}"]


@pytest.mark.asyncio
async def test_metadata_repeating_the_scope_narrows_only(manager):
    own = {"user_id": "u1", "agent_id": "a1"}
    found = await manager.search("tea", user_id="u1", agent_id="a1", scopes=BOTH, metadata=own)
    assert contents(found) == ["I drink green tea", "I will serve green tea"]
    important = await manager.search("tea", user_id="u1", agent_id="a1", scopes=BOTH,
                                     metadata=own, include_important=True)
    assert contents(important) == ["I drink green tea", "I will serve green tea"]
    # A key the scope sets itself keeps the lane whose value it repeats and empties the other.
    by_role = await manager.search("tea", user_id="u1", agent_id="a1", scopes=BOTH,
                                   metadata={"role": "assistant"}, include_important=True)
    assert contents(by_role) == ["I will serve green tea"]
    foreign_source = await manager.search("tea", user_id="u1", agent_id="a1", scopes=BOTH,
                                          metadata={"source": "u2"}, include_important=True)
    assert foreign_source == []
    listed = await manager.list_memories(user_id="u1", agent_id="a1", scopes=BOTH,
                                         metadata={"source": "u2"})
    assert listed == []


@pytest.mark.asyncio
async def test_update_and_delete_stay_in_the_callers_scope(manager):
    [theirs] = [c for c in await manager.list_memories(user_id="u2", agent_id="a1")
                if "black" in c.content]
    assert await manager.update(memory_id=theirs.id, new_content="x", user_id="u1",
                                agent_id="a1") is None
    assert await manager.delete(memory_ids=[theirs.id], user_id="u1", agent_id="a1",
                                scopes=BOTH) == []
    # An update cannot move a memory to another user: refused, the memory stays where it was.
    [mine] = [c for c in await manager.list_memories(user_id="u1", agent_id="a1")]
    for metadata in ({"user_id": "u2"}, {"source": "u2"}, {"role": "assistant"}):
        with pytest.raises(MemoryInputError):
            await manager.update(memory_id=mine.id, user_id="u1", agent_id="a1",
                                 metadata=metadata)
    kept = await manager.update(memory_id=mine.id, user_id="u1", agent_id="a1",
                                metadata={"user_id": "u1", "source": "u1", "mood": "calm"})
    assert kept.metadata["mood"] == "calm"
    assert [c.content for c in await manager.list_memories(user_id="u2", agent_id="a1")] == [
        "I drink black tea"]
    assert [c.content for c in await manager.list_memories(user_id="u1", agent_id="a1")] == [
        "I drink green tea"]


@pytest.mark.asyncio
async def test_a_condition_that_selects_nothing_deletes_nothing(manager):
    # {"topic": {}} used to be read as no condition: the delete emptied the scope.
    await manager.add(user_id="u1", agent_id="a1", infer=False, metadata={"topic": "games"},
                      messages=turns(("user", "I play chess over coffee")))
    with pytest.raises(MemoryInputError):
        await manager.delete(user_id="u1", agent_id="a1", scopes=BOTH, metadata={"topic": {}})
    assert len(await manager.list_memories(user_id="u1", agent_id="a1", scopes=BOTH)) == 3
    deleted = await manager.delete(user_id="u1", agent_id="a1", scopes=BOTH,
                                   metadata={"topic": {"eq": "games"}})
    assert [c.content for c in deleted] == ["I play chess over coffee"]
    listed = await manager.list_memories(user_id="u1", agent_id="a1", scopes=BOTH)
    assert contents(listed) == ["I drink green tea", "I will serve green tea"]
