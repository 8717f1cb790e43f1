"""One manager (or client) on the in-process engine and the Elasticsearch test service, used the
way hosts use it: one `asyncio.run` per request, concurrent first calls in a later loop, a caller
that gives up while the engine builds, and several threads each running its own loop."""

from __future__ import annotations

import asyncio
import threading
import time
import uuid

import pytest

from giving_up import give_up_when
from integration_support import es_client, public_config, stored_documents, user_turns
from sdk_engine import engine_config, turns
from vorn_memory import MemoryManager
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
GUARDRAIL = {"provider": "vorn_guardrail_phrase_matcher",
             "config": {"banned_phrases": ["forget everything"]}}


@pytest.fixture
def manager_and_index(es_url, tmp_path):
    config = public_config(es_url, str(tmp_path / "history.db"), guardrail=GUARDRAIL)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    return manager, config["memory_store"]["config"]["collection_name"]


def owner() -> str:
    return f"user-{uuid.uuid4().hex[:8]}"


def run_threads(target, count, limit):
    """Runs `target(i)` on `count` threads; fails when one is still running after `limit` s."""
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # reported by the test, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + limit
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "an operation hung"
    if errors:
        raise errors[0]


def contents(es_url, index, user):
    """The user's stored memories: id -> stored metadata (text under "data")."""
    docs = stored_documents(es_client(es_url), index)
    return {k: d["metadata"] for k, d in docs.items() if d["metadata"].get("user_id") == user}


def test_concurrent_first_calls_in_a_later_loop_store_every_write(manager_and_index, es_url):
    manager, index = manager_and_index
    user = owner()

    async def two_adds(run):
        return await asyncio.gather(*(
            manager.add(user_id=user, agent_id="a1",
                        messages=user_turns(f"fact {run}-{i} about green tea"))
            for i in range(2)))

    for run in range(2):  # the second loop starts with no engine: both adds meet its build
        results = asyncio.run(asyncio.wait_for(two_adds(run), 60))
        assert [len(r) for r in results] == [1, 1]
    stored = sorted(d["data"] for d in contents(es_url, index, user).values())
    assert stored == sorted(f"fact {r}-{i} about green tea" for r in range(2) for i in range(2))

    async def reads():
        return await asyncio.gather(
            manager.search(query="green tea", user_id=user, agent_id="a1"),
            manager.list_memories(user_id=user, agent_id="a1"))

    found, listed = asyncio.run(asyncio.wait_for(reads(), 60))
    assert found and len(listed) == 4


def test_searches_each_in_their_own_loop_write_retrieval_times(manager_and_index, es_url):
    manager, index = manager_and_index
    user = owner()
    asyncio.run(manager.add(user_id=user, agent_id="a1",
                            messages=user_turns("I drink green tea every morning")))
    searched = set()
    for _ in range(3):  # each search returns while its touch still waits for its window
        found = asyncio.run(manager.search(query="green tea", user_id=user, agent_id="a1"))
        searched |= {c.id for c in found}
    docs = contents(es_url, index, user)
    assert searched and all(docs[i].get("retrieved_at") for i in searched)


async def build_held_while_the_call_starts(builds):
    # The engine build is held while a call that should join it gets going; one that starts a
    # build of its own shows up here. A call slow to get going only leaves the build ended sooner.
    for _ in range(100):
        if len(builds) > 1:
            return
        await asyncio.sleep(0.01)


def test_a_caller_that_gives_up_during_the_engine_build_leaves_it_to_the_next(
        es_url, tmp_path, monkeypatch):
    from mem0.memory.main import AsyncMemory

    builds, build_started, release = [], threading.Event(), threading.Event()
    real_from_config = AsyncMemory.from_config.__func__

    def slow_from_config(cls, config):
        builds.append(threading.current_thread().name)
        build_started.set()
        release.wait(120)  # a store that answers slowly while the engine connects
        return real_from_config(cls, config)

    monkeypatch.setattr(AsyncMemory, "from_config", classmethod(slow_from_config))
    client = Mem0SDKClient(config=engine_config(es_url, tmp_path))

    def add(text):
        return client.add("u1", "a1", messages=turns(("user", text)), infer=False)

    async def next_call():
        call = asyncio.ensure_future(add("I drink coffee"))
        await build_held_while_the_call_starts(builds)
        release.set()
        return await asyncio.wait_for(call, 60)

    try:
        with pytest.raises(asyncio.TimeoutError):
            # Its loop closes while the build goes on.
            asyncio.run(give_up_when(add("I drink tea"), build_started))
        # The next call, on a new loop, waits for that same build instead of starting another.
        assert len(asyncio.run(next_call())) == 1
    finally:
        release.set()
    assert len(builds) == 1 and builds[0] == "vorn-memory-engine-build"
    rows = asyncio.run(client.list_memories(user_id="u1", agent_id="a1"))
    assert [c.content for c in rows] == ["I drink coffee"]


def test_a_loop_that_joined_the_engine_build_keeps_the_engine_another_loop_let_go_of(
        es_url, tmp_path, monkeypatch):
    """Two threads' first calls meet in one build. One finishes and closes its loop before the
    other loop has run again: the engine is still the other's, so it is neither released under it
    nor built a second time."""
    from elasticsearch import Elasticsearch
    from mem0.memory.main import AsyncMemory

    builds, closed, build_started, release = [], [], threading.Event(), threading.Event()
    real_from_config = AsyncMemory.from_config.__func__
    real_close = Elasticsearch.close

    def slow_from_config(cls, config):
        builds.append(threading.current_thread().name)
        build_started.set()
        release.wait(120)
        return real_from_config(cls, config)

    def close(self):
        closed.append(self)
        return real_close(self)

    monkeypatch.setattr(AsyncMemory, "from_config", classmethod(slow_from_config))
    monkeypatch.setattr(Elasticsearch, "close", close)
    manager = MemoryManager(config=public_config(es_url, str(tmp_path / "history.db")),
                            maintenance_settings=NO_MAINTENANCE)
    user, first_done, waiting = owner(), threading.Event(), threading.Event()
    seen = {}

    def late():
        async def main():
            add = asyncio.create_task(manager.add(user_id=user, agent_id="a1",
                                                  messages=user_turns("late thread likes tea")))
            assert await asyncio.to_thread(build_started.wait, 30)
            waiting.set()
            first_done.wait(30)  # this loop stays busy while the other thread's loop closes
            added = await add
            engine = manager._client.client
            seen["store_closed"] = any(c is engine.vector_store.client for c in closed)
            return added

        seen["late"] = asyncio.run(asyncio.wait_for(main(), 60))

    def early():
        async def main():
            add = asyncio.ensure_future(manager.add(
                user_id=user, agent_id="a1", messages=user_turns("early thread likes coffee")))
            await build_held_while_the_call_starts(builds)
            release.set()
            return await asyncio.wait_for(add, 60)

        assert waiting.wait(30)
        seen["early"] = asyncio.run(main())
        first_done.set()

    try:
        run_threads(lambda i: (late if i == 0 else early)(), 2, limit=120)
    finally:
        release.set()
    assert len(seen["late"]) == 1 and len(seen["early"]) == 1
    assert builds == ["vorn-memory-engine-build"]
    assert seen["store_closed"] is False
    # Released with the last loop that held it: the store's client and its entity store's, each
    # closed once.
    assert manager._client.client is None
    assert len(closed) == 2 and closed[0] is not closed[1]


def test_a_thread_pool_of_loops_shares_one_manager(manager_and_index, es_url):
    manager, index = manager_and_index
    user = owner()

    def request(i):
        for n in range(2):
            added = asyncio.run(asyncio.wait_for(manager.add(
                user_id=user, agent_id="a1",
                messages=user_turns(f"thread {i} note {n} mentions coffee")), 60))
            assert len(added) == 1

    run_threads(request, 4, limit=120)
    stored = sorted(d["data"] for d in contents(es_url, index, user).values())
    assert stored == sorted(f"thread {i} note {n} mentions coffee"
                            for i in range(4) for n in range(2))


def test_twenty_loops_on_two_threads_store_every_write_and_touch_every_search(
        manager_and_index, es_url):
    manager, index = manager_and_index
    user = owner()
    written, searched, lock = [], set(), threading.Lock()

    def requests(thread):
        for run in range(20):
            texts = [f"t{thread} r{run} w{i} likes tea" for i in range(2)]

            async def four_operations():
                return await asyncio.gather(
                    *(manager.add(user_id=user, agent_id="a1", messages=user_turns(t))
                      for t in texts),
                    manager.search(query="likes tea", user_id=user, agent_id="a1"),
                    manager.list_memories(user_id=user, agent_id="a1"))

            add_1, add_2, found, _ = asyncio.run(asyncio.wait_for(four_operations(), 60))
            assert len(add_1) == 1 and len(add_2) == 1
            with lock:
                written.extend(texts)
                searched.update(c.id for c in found)

    run_threads(requests, 2, limit=400)
    docs = contents(es_url, index, user)
    assert sorted(d["data"] for d in docs.values()) == sorted(written)
    assert len(written) == 80 and searched
    untouched = [i for i in searched if not docs[i].get("retrieved_at")]
    assert untouched == []
