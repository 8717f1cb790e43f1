"""Listing page by page: each page goes on from where the previous page of the same listing
ended, and never serves a row deleted or changed before it was asked, whoever changed it."""

import asyncio
import concurrent.futures
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import pytest_asyncio

from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

pytestmark = pytest.mark.asyncio


class Bodies:
    """The bodies of the listing's search requests."""

    def __init__(self, es):
        self.real, self.sent = es.search, []

    def __call__(self, *args, **kwargs):
        self.sent.append(kwargs.get("body") or {})
        return self.real(*args, **kwargs)


@pytest_asyncio.fixture
async def client(es_url, tmp_path, direct):
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    for user in ("u1", "u2"):
        for i in range(12):
            await client.add(messages=turns(("user", f"{user} drinks tea number {i}")),
                             infer=False, user_id=user, agent_id="a1")
    yield client
    index = config["vector_store"]["config"]["collection_name"]
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


async def pages(client, user, size=5):
    out, page = [], 1
    while rows := await client.list_memories(user_id=user, agent_id="a1", page=page,
                                             page_size=size):
        out.append([c.id for c in rows])
        page += 1
    return out


async def test_pages_go_on_from_the_previous_page(client, monkeypatch):
    store = client.client.vector_store
    whole = [c.id for c in await client.list_memories(user_id="u1", agent_id="a1", page=1,
                                                      page_size=100)]
    bodies = Bodies(store.client)
    monkeypatch.setattr(store.client, "search", bodies)
    listed = await pages(client, "u1")
    assert [len(p) for p in listed] == [5, 5, 2]
    assert sum(listed, []) == whole
    # Page 2 opens the point in time at its offset; page 3 goes on after page 2's last row with
    # one request: nothing was written since, so its rows need no second look at the live index.
    third = bodies.sent[2]
    assert "from" not in third and third["search_after"] and "pit" in third
    assert [b for b in bodies.sent if "pit" not in b] == [bodies.sent[0]]
    assert not [b for b in bodies.sent if b.get("_source") is False]
    # No page asks for the scope's count: nothing reads it, and its cost grows with the scope.
    assert [b.get("track_total_hits") for b in bodies.sent] == [False] * len(bodies.sent)


@pytest.mark.parametrize("between", ["adds", "deletes"])
async def test_pages_hold_each_memory_once_while_the_scope_changes_between_them(client, between):
    scope = {"user_id": "u1", "agent_id": "a1", "page_size": 5}
    whole = [c.id for c in await client.list_memories(**scope | {"page_size": 100}, page=1)]
    first = [c.id for c in await client.list_memories(**scope, page=1)]
    if between == "adds":
        for i in range(3):
            await client.add(messages=turns(("user", f"u1 new tea {i}")), infer=False,
                             user_id="u1", agent_id="a1")
        # Another user's add too.
        await client.add(messages=turns(("user", "u2 new tea")), infer=False, user_id="u2",
                         agent_id="a1")
        left = whole
    else:
        await client.delete(user_id="u1", agent_id="a1", memory_ids=first[1:4])
        left = [i for i in whole if i not in first[1:4]]
    listed, page = first, 2
    while rows := await client.list_memories(**scope, page=page):
        listed += [c.id for c in rows]
        page += 1
    # The added ones sort first: the pages after the first go on after its last row.
    assert listed == first + [i for i in left if i not in first], between
    assert len(listed) == len(set(listed))


async def test_two_listings_paged_in_turn_keep_their_own_place(client):
    u1, u2 = [], []
    for page in (1, 2, 3):
        for user, into in (("u1", u1), ("u2", u2)):
            rows = await client.list_memories(user_id=user, agent_id="a1", page=page,
                                              page_size=5)
            into += [(c.id, c.content.split()[0]) for c in rows]
    for user, listed in (("u1", u1), ("u2", u2)):
        assert len(listed) == len({i for i, _ in listed}) == 12
        assert {owner for _, owner in listed} == {user}


class TaskWalk:
    """A walk whose pages are asked by one task of the caller's loop."""

    def __init__(self, client):
        self.client, self.inbox, self.outbox = client, asyncio.Queue(), asyncio.Queue()
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        while (page := await self.inbox.get()) is not None:
            rows = await self.client.list_memories(user_id="u1", agent_id="a1", page=page,
                                                   page_size=5)
            await self.outbox.put([c.id for c in rows])

    async def page(self, n):
        await self.inbox.put(n)
        return await self.outbox.get()

    async def close(self):
        await self.inbox.put(None)
        await self.task


class ThreadWalk:
    """A walk whose pages are asked by one thread of its own, one asyncio.run per page."""

    def __init__(self, client):
        self.client, self.pool = client, concurrent.futures.ThreadPoolExecutor(1)

    async def page(self, n):
        def ask():
            return [c.id for c in asyncio.run(self.client.list_memories(
                user_id="u1", agent_id="a1", page=n, page_size=5))]

        return await asyncio.get_running_loop().run_in_executor(self.pool, ask)

    async def close(self):
        self.pool.shutdown()


@pytest.mark.parametrize("walk", [TaskWalk, ThreadWalk])
async def test_two_walks_of_one_listing_each_reach_every_memory_once(client, walk):
    # Two walks of the same listing through one client, their pages in turn, a memory added
    # before each page of the first: each walk goes on after its own last row, not the other's.
    async def listing():
        return [c.id for c in await client.list_memories(user_id="u1", agent_id="a1", page=1,
                                                         page_size=100)]

    async def add(i):
        await client.add(messages=turns(("user", f"u1 new tea {i}")), infer=False,
                         user_id="u1", agent_id="a1")

    walks = {"A": walk(client), "B": walk(client)}
    seen, at_start, open_walks = {"A": [], "B": []}, {}, ["A", "B"]
    try:
        page = 1
        while open_walks:
            for name in list(open_walks):
                if name == "A":
                    await add(page)
                if page == 1:
                    at_start[name] = await listing()
                rows = await walks[name].page(page)
                seen[name] += rows
                if len(rows) < 5:
                    open_walks.remove(name)
            page += 1
    finally:
        for w in walks.values():
            await w.close()
    for name in ("A", "B"):
        # What was added since a walk began sorts before its place: none of it is reached.
        assert sorted(seen[name]) == sorted(at_start[name]), name
        assert len(seen[name]) == len(set(seen[name])), name


async def test_a_page_after_a_write_shows_the_write(client):
    first = await client.list_memories(user_id="u1", agent_id="a1", page=2, page_size=5)
    rest = await client.list_memories(user_id="u1", agent_id="a1", page=3, page_size=5)
    # Page 2 left its place for page 3; a delete of a row of page 3 comes in between.
    again = await client.list_memories(user_id="u1", agent_id="a1", page=2, page_size=5)
    assert [c.id for c in again] == [c.id for c in first]
    [gone] = await client.delete(memory_ids=[rest[0].id], user_id="u1", agent_id="a1")
    after = await client.list_memories(user_id="u1", agent_id="a1", page=3, page_size=5)
    assert gone.id not in [c.id for c in after]
    assert [c.id for c in after] == [c.id for c in rest[1:]]


# A worker of another process: its own client of the same index deletes or rewrites the rows.
OTHER_WORKER = """
import asyncio, json, sys
from sdk_engine import engine_config
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

es_url, tmp, index, change, ids = json.loads(sys.argv[1])
from pathlib import Path
config = engine_config(es_url, Path(tmp))
config["vector_store"]["config"]["collection_name"] = index
client = Mem0SDKClient(config=config)

async def main():
    if change == "delete":
        done = await client.delete(memory_ids=ids, user_id="w", agent_id="a1")
        assert len(done) == len(ids), done
    else:
        for i in ids:
            assert await client.update(memory_id=i, new_content=f"rewritten tea {i}",
                                       user_id="w", agent_id="a1")

asyncio.run(main())
"""


def other_worker(es_url, tmp_path, index, change, ids):
    tests = Path(__file__).resolve().parent
    (tmp_path / "other").mkdir(exist_ok=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(tests), str(tests.parent)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    subprocess.run([sys.executable, "-c", OTHER_WORKER,
                    json.dumps([es_url, str(tmp_path / "other"), index, change, ids])],
                   env=env, check=True, timeout=300)


@pytest.mark.parametrize("change", ["delete", "update"])
async def test_a_page_serves_no_row_another_worker_changed_before_it(es_url, tmp_path, direct,
                                                                     change):
    config = engine_config(es_url, tmp_path)
    index = config["vector_store"]["config"]["collection_name"]
    client = Mem0SDKClient(config=config)
    try:
        await client.add(messages=turns(*[("user", f"w drinks tea number {i}") for i in range(45)]),
                         infer=False, user_id="w", agent_id="a1")
        whole = [c.id for c in await client.list_memories(user_id="w", agent_id="a1", page=1,
                                                          page_size=100)]
        assert len(whole) == 45

        async def page(n):
            return await client.list_memories(user_id="w", agent_id="a1", page=n, page_size=10)

        assert [c.id for c in await page(1)] == whole[:10]
        assert [c.id for c in await page(2)] == whole[10:20]  # leaves its place for page 3
        changed = whole[20:30]
        other_worker(es_url, tmp_path, index, change, changed)
        third = await page(3)
        if change == "delete":
            # None of the deleted rows; the page goes on with the rows after them.
            assert not {c.id for c in third} & set(changed)
            assert [c.id for c in third] == whole[30:40]
        else:
            assert [c.id for c in third] == changed
            assert [c.content for c in third] == [f"rewritten tea {i}" for i in changed]
    finally:
        direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])
