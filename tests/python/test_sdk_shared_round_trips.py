"""Concurrent writes on the real node share their round trips: the engine's reads by id of a burst
of updates go in one mget, the scope reads of a burst of deletes in one multi-search, and their
history rows in one transaction. Each caller still gets what its own request would have given it:
a memory that is gone, a memory of another user, a shared request that fails."""

import asyncio
import concurrent.futures
import contextlib
import sqlite3
import threading
import time

import pytest
from giving_up import give_up_when
from integration_support import served_as
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

USER_1 = {"user_id": "u1", "agent_id": "a1"}
USER_2 = {"user_id": "u2", "agent_id": "a1"}
BURST = 8


@pytest.fixture
def setup(es_url, tmp_path, direct):
    config = engine_config(es_url, tmp_path)
    index = config["vector_store"]["config"]["collection_name"]
    yield Mem0SDKClient(config=config), index, config["history_db_path"]
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


class Node:
    """Every request sent to the node, as (method, path, body); for each text in `hold`, the
    first request whose path holds it waits `seconds` first, so the burst's other callers queue
    behind it; a request whose path holds `fail` fails as a dropped connection would."""

    def __init__(self):
        self.sent, self.hold, self.fail, self.seconds = [], [], None, 0.6
        self.sent_at = []  # time.monotonic() of each request in `sent`
        self.holding = threading.Event()
        self._lock = threading.Lock()

    def __call__(self, perform, transport, method, target, *args, **kwargs):
        with self._lock:
            self.sent.append((method, target.split("?")[0], kwargs.get("body")))
            self.sent_at.append(time.monotonic())
            held = next((h for h in self.hold if h in target), None)
            if held is not None:
                self.hold.remove(held)
        if held:
            self.holding.set()
            time.sleep(self.seconds)
        if self.fail is not None and self.fail in target:
            import elastic_transport
            raise elastic_transport.ConnectionError("dropped by the test")
        return perform(transport, method, target, *args, **kwargs)

    def paths(self, part):
        return [(m, p, b) for m, p, b in self.sent if part in p]

    def shared_searches(self, index):
        """The multi-searches of `index`: the number of searches in each."""
        return [len(b) // 2 for m, p, b in self.paths("/_msearch")
                if b and b[0].get("index") == served_as(index)]


@pytest.fixture
def node(monkeypatch):
    import elastic_transport

    perform = elastic_transport.Transport.perform_request
    watcher = Node()
    monkeypatch.setattr(elastic_transport.Transport, "perform_request",
                        lambda transport, *a, **kw: watcher(perform, transport, *a, **kw))
    return watcher


async def seed(client, scope, *texts):
    added = await asyncio.gather(*(client.add(messages=turns(("user", t)), infer=False, **scope)
                                   for t in texts))
    return [chunks[0].id for chunks in added]


def history(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT memory_id, event, old_memory, new_memory FROM history "
                          "ORDER BY rowid").fetchall()


def write_lane_threads():
    """How many blocking steps of a loop's writes run at once: as many as the loop's default
    executor would have threads (the CPUs the process may use, plus 4)."""
    return concurrent.futures.ThreadPoolExecutor()._max_workers


@contextlib.contextmanager
def history_rows_asked(database):
    """A semaphore released each time a history row is asked of `database`."""
    asked = threading.Semaphore(0)
    write = database.add_history

    def counted(*args, **kwargs):
        asked.release()
        return write(*args, **kwargs)

    database.add_history = counted
    try:
        yield asked
    finally:
        del database.add_history


async def until_asked(asked, rows):
    for _ in range(rows):
        assert await asyncio.to_thread(asked.acquire, timeout=60), "a history row never came"


def outcome(result):
    if isinstance(result, BaseException):
        return type(result).__name__, str(result)
    if isinstance(result, list):
        return sorted(outcome(c) for c in result)
    return result if result is None else (result.id, result.content)


@pytest.mark.parametrize("fail", [None, "_mget"], ids=["shared", "shared read dropped"])
def test_a_burst_of_updates_reads_in_one_request_and_each_gets_its_own_outcome(setup, node, fail):
    client, index, path = setup
    texts = [f"I like tea number {i}" for i in range(BURST)]

    async def main():
        ids = await seed(client, USER_1, *texts)
        (other,) = await seed(client, USER_2, "I like coffee")
        gone = ids.pop()
        await client.delete(memory_ids=[gone], **USER_1)
        # The same call alone, for what a caller of a memory that is gone is told.
        alone = await asyncio.gather(
            client.update(memory_id=gone, new_content="gone", **USER_1),
            client.update(memory_id=ids[0], new_content="not mine", **USER_2),
            return_exceptions=True)
        node.sent.clear()
        node.hold, node.fail = ["/_doc/"], fail
        calls = [client.update(memory_id=m, new_content=f"now coffee {i}", **USER_1)
                 for i, m in enumerate(ids)]
        calls.append(client.update(memory_id=gone, new_content="gone", **USER_1))
        # Another user naming user 1's memory changes nothing, in the burst as alone.
        calls.append(client.update(memory_id=ids[0], new_content="not mine", **USER_2))
        results = await asyncio.gather(*calls, return_exceptions=True)
        return ids, other, gone, alone, results

    ids, other, gone, alone, results = asyncio.run(main())
    *updated, of_gone, of_other_user = results
    assert [outcome(r) for r in updated] == [(m, f"now coffee {i}") for i, m in enumerate(ids)]
    assert outcome(of_gone) == outcome(alone[0])
    assert outcome(of_other_user) == outcome(alone[1])
    mgets = [b for m, p, b in node.paths("/_mget")]
    if fail is None:
        # The engine's reads before the writes: the first went alone and the rest queued behind
        # it, far fewer requests than reads. (Each call's read-back after its write comes later.)
        first_write = next(i for i, (m, p, b) in enumerate(node.sent) if "/_update/" in p)
        reads = [p for m, p, b in node.sent[:first_write] if "/_doc/" in p or "/_mget" in p]
        assert len(reads) < len(ids), " ".join(f"{m}:{p}" for m, p, b in node.sent)
        assert any(len(b["ids"]) > 1 for b in mgets), mgets
    else:
        assert mgets, "the burst never shared a read"
    rows = history(path)
    for i, m in enumerate(ids):
        assert (m, "UPDATE", texts[i], f"now coffee {i}") in rows
    assert not [r for r in rows if r[0] in (gone, other) and r[1] == "UPDATE"]
    assert not [r for r in rows if r[3] == "not mine"]


def test_a_burst_of_deletes_reads_its_scopes_in_one_request_and_each_gets_its_own(setup, node,
                                                                                  direct):
    client, index, path = setup

    async def main():
        ids = await seed(client, USER_1, *(f"I drink tea {i}" for i in range(BURST)))
        (other,) = await seed(client, USER_2, "I drink coffee")
        node.sent.clear()
        node.hold = [f"{served_as('_entities')}/_search", "/_search"]
        results = await asyncio.gather(
            *(client.delete(memory_ids=[m], **USER_1) for m in ids),
            # User 2 naming user 1's memory, and user 1 naming user 2's: nothing of the other.
            client.delete(memory_ids=[ids[0]], **USER_2),
            client.delete(memory_ids=[other], **USER_1), return_exceptions=True)
        store = client.client.vector_store
        left = [await asyncio.to_thread(store.get, vector_id=m) for m in ids + [other]]
        return ids, other, results, left

    ids, other, results, left = asyncio.run(main())
    *deleted, of_other_user, of_user_2s = results
    assert [[c.id for c in r] for r in deleted] == [[m] for m in ids]
    assert of_other_user == [] and of_user_2s == []
    assert left[:-1] == [None] * len(ids) and left[-1].id == other
    assert max(node.shared_searches(index), default=0) > 1, "no scope read was shared"
    # The entity index's clean-up reads (which entries link each memory) are shared too, and
    # leave no entry linking a deleted memory.
    assert max(node.shared_searches(index + "_entities"), default=0) > 1, \
        "no entity clean-up read was shared"
    direct.indices.refresh(index=index + "_entities")
    linking = direct.search(index=index + "_entities", size=1000, query={
        "terms": {"metadata.linked_memory_ids.keyword": ids}})["hits"]["hits"]
    assert linking == []
    rows = history(path)
    assert sorted(r[0] for r in rows if r[1] == "DELETE") == sorted(ids)


@pytest.mark.parametrize("calls", ["alone", "a burst"])
def test_a_delete_reads_its_targets_as_the_node_holds_them_now(setup, node, direct, calls):
    """A delete's history row records the memory as the node holds it now, though its scope
    search still shows an older text. Alone, that real-time read goes out beside the scope
    search, not after it; in a burst the reads are shared. A memory of another user stays."""
    client, index, path = setup
    count = 1 if calls == "alone" else 3

    async def main():
        ids = await seed(client, USER_1, *(f"I drink tea {i}" for i in range(count)))
        (other,) = await seed(client, USER_2, "I drink coffee")
        # Written behind the searches' back: they show the old texts until a refresh.
        direct.indices.put_settings(index=index, settings={"index": {"refresh_interval": "-1"}})
        for m in ids:
            direct.update(index=index, id=m, doc={"metadata": {"data": f"now {m}"}})
        node.sent.clear()
        node.sent_at.clear()
        node.hold = [f"/{served_as(index)}/_search"]
        results = await asyncio.gather(*(client.delete(memory_ids=[m], **USER_1) for m in ids))
        results.append(await client.delete(memory_ids=[other], **USER_1))
        store = client.client.vector_store
        left = [await asyncio.to_thread(store.get, vector_id=m) for m in ids + [other]]
        return ids, other, results, left

    ids, other, results, left = asyncio.run(main())
    *deleted, of_other_user = results
    assert [[c.id for c in r] for r in deleted] == [[m] for m in ids]
    assert of_other_user == []
    assert left[:-1] == [None] * count and left[-1].id == other
    rows = [r for r in history(path) if r[1] == "DELETE"]
    assert sorted((r[0], r[2]) for r in rows) == sorted((m, f"now {m}") for m in ids)
    if calls == "alone":
        sent = list(zip(node.sent, node.sent_at))
        search = next(t for (m, p, b), t in sent if p == f"/{served_as(index)}/_search")
        mget = next(t for (m, p, b), t in sent if p == f"/{served_as(index)}/_mget")
        # The search is held 0.6 s: a read sent after its answer comes 0.6 s after it.
        assert mget - search < node.seconds / 2, sent


def test_history_rows_written_together_share_one_transaction(setup):
    client, index, path = setup
    # Each delete of the burst holds a thread of the write lane while its row waits: a burst
    # larger than the lane has rows that are asked for only once an earlier one is written.
    burst = min(BURST, write_lane_threads())

    async def main():
        ids = await seed(client, USER_1, *(f"I read book {i}" for i in range(burst)))
        database = client.client.db
        statements = []
        database.connection.set_trace_callback(statements.append)
        # The history is busy: every row of the burst is asked for before the first is written.
        database._lock.acquire()
        try:
            with history_rows_asked(database) as asked:
                calls = asyncio.gather(*(client.delete(memory_ids=[m], **USER_1) for m in ids))
                await until_asked(asked, burst)
        finally:
            database._lock.release()
        results = await calls
        database.connection.set_trace_callback(None)
        return ids, results, statements

    ids, results, statements = asyncio.run(main())
    assert [[c.id for c in r] for r in results] == [[m] for m in ids]
    commits = [s for s in statements if s.strip().upper() == "COMMIT"]
    # The row that found the history idle goes alone; the rest queued behind it go in one.
    assert len(commits) == 2, statements
    rows = history(path)
    assert sorted(r[0] for r in rows if r[1] == "DELETE") == sorted(ids)


def test_callers_that_give_up_and_a_second_threads_loop_still_land_every_row(setup, direct):
    """A delete has started once the store was asked to remove the memory: a caller that gives
    up from then on still gets it whole, the store's row gone and its history row written, while
    the rest of its burst and a second thread's loop delete beside it."""
    client, index, path = setup

    async def seed_all():
        return (await seed(client, USER_1, *(f"I walk dog {i}" for i in range(BURST))),
                await seed(client, USER_2, *(f"I walk cat {i}" for i in range(BURST))))

    mine, theirs = asyncio.run(seed_all())
    giving_up = mine[:2]

    async def burst(ids, scope, gave_up=None, when=None):
        calls = [client.delete(memory_ids=[m], **scope) for m in ids]
        if gave_up is not None:
            calls[:2] = [asyncio.ensure_future(give_up_when(c, when(m)))
                         for c, m in zip(calls, giving_up)]
            gave_up.set_result(calls[:2])
        return await asyncio.gather(*calls, return_exceptions=True)

    other = {}
    second = threading.Thread(target=lambda: other.setdefault(
        "results", asyncio.run(burst(theirs, USER_2))))

    async def main():
        # The engine is built by the first call; its history is then held busy.
        await seed(client, {"user_id": "u3", "agent_id": "a1"}, "I build the engine")
        engine = client.client
        store, loop = engine.vector_store, asyncio.get_running_loop()
        removing = {m: asyncio.Event() for m in giving_up}
        given_up = {m: threading.Event() for m in giving_up}

        def delete(*args, **kwargs):
            memory_id = kwargs.get("vector_id", args[0] if args else None)
            try:
                return type(store).delete(store, *args, **kwargs)
            finally:
                # The store has removed it; its caller gives up before the call's next step.
                if memory_id in removing:
                    loop.call_soon_threadsafe(removing[memory_id].set)
                    assert given_up[memory_id].wait(60), "the caller never gave up"

        store.delete = delete
        db = engine.db
        gave_up = loop.create_future()
        try:
            with history_rows_asked(db) as asked:
                db._lock.acquire()
                try:
                    calls = asyncio.ensure_future(
                        burst(mine, USER_1, gave_up, lambda m: removing[m].wait()))
                    second.start()
                    # Every row the lane has threads for waits, so they go in together.
                    await until_asked(asked, min(BURST, write_lane_threads()))
                finally:
                    db._lock.release()
                for m, call in zip(giving_up, await gave_up):
                    call.add_done_callback(lambda _, m=m: given_up[m].set())
                await asyncio.wait(await gave_up)
        finally:
            for done in given_up.values():
                done.set()
            del store.delete
        # What the callers who gave up left running ends before the loop closes.
        return await calls

    results = asyncio.run(main())
    second.join(60)
    assert all(isinstance(r, TimeoutError) for r in results[:2]), results[:2]
    assert [[c.id for c in r] for r in results[2:]] == [[m] for m in mine[2:]]
    assert [[c.id for c in r] for r in other["results"]] == [[m] for m in theirs]
    deleted = sorted(r[0] for r in history(path) if r[1] == "DELETE")
    assert deleted == sorted(mine + theirs)
    stored = direct.mget(index=index, ids=mine + theirs)["docs"]
    assert [d["_id"] for d in stored if d["found"]] == []


@pytest.mark.parametrize("operation", ["update", "delete"])
def test_a_held_shared_read_does_not_hold_other_users_calls(setup, node, operation):
    """One user's read is held by the node (the engine's read by id of an update, the scope read
    of a delete); other users' calls queued behind it are sent beside it after a short patience
    and finish in their own time, long before it."""
    client, index, path = setup
    others = [{"user_id": f"u{n}", "agent_id": "a1"} for n in range(10, 15)]

    async def call(memory_id, scope, text):
        if operation == "update":
            return await client.update(memory_id=memory_id, new_content=text, **scope)
        return await client.delete(memory_ids=[memory_id], **scope)

    async def main():
        (held,) = await seed(client, USER_1, "I like green tea")
        theirs = [(await seed(client, scope, f"I like city {n}"))[0]
                  for n, scope in enumerate(others)]
        node.sent.clear()
        node.seconds = 6.0
        node.hold = [f"/_doc/{held}" if operation == "update" else "/_search"]
        finished = {}

        async def timed(key, *args):
            result = await call(*args)
            finished[key] = time.monotonic()
            return result

        start = time.monotonic()
        calls = [asyncio.ensure_future(timed("held", held, USER_1, "I like black tea"))]
        # Queued behind the held read: the others' reads start once it is held.
        assert await asyncio.to_thread(node.holding.wait, 10), "the read was never sent"
        calls += [timed(n, m, scope, f"I like village {n}")
                  for n, (m, scope) in enumerate(zip(theirs, others))]
        results = await asyncio.gather(*calls)
        return held, theirs, results, {k: t - start for k, t in finished.items()}

    held, theirs, results, took = asyncio.run(main())
    if operation == "update":
        assert [(r.id, r.content) for r in results[1:]] == [
            (m, f"I like village {n}") for n, m in enumerate(theirs)]
        assert results[0].content == "I like black tea"
    else:
        assert [[c.id for c in r] for r in results] == [[m] for m in [held, *theirs]]
    assert took["held"] >= node.seconds
    # Their own time: each other caller is done well before the held read is let go (without the
    # patience they all finish after it).
    slowest = max(t for k, t in took.items() if k != "held")
    assert slowest < node.seconds * 0.75, took


@pytest.mark.serial
def test_a_read_queued_behind_a_held_one_goes_out_within_its_patience(setup, node):
    """Another user's scope read, queued behind one the node holds, is sent beside it after the
    patience: its call loses at most that and waking up, well within 50 ms (the best of three
    tries, so one slow wake-up on a busy machine does not decide)."""
    client, _, _ = setup
    other = {"user_id": "u20", "agent_id": "a1"}

    async def main():
        waits = []
        for attempt in range(3):
            (held,) = await seed(client, USER_1, f"I like tea number {attempt}")
            (theirs,) = await seed(client, other, f"I like town number {attempt}")
            node.seconds = 1.0
            node.holding.clear()
            node.hold = ["/_search"]
            first = asyncio.ensure_future(client.delete(memory_ids=[held], **USER_1))
            assert await asyncio.to_thread(node.holding.wait, 10), "the read was never sent"
            before = len(node.sent)
            start = time.monotonic()
            deleted = await client.delete(memory_ids=[theirs], **other)
            assert [c.id for c in deleted] == [theirs]
            assert not first.done(), "the held read was let go before the other call was sent"
            waits.append(node.sent_at[before] - start)
            assert [c.id for c in await first] == [held]
        return waits

    waits = asyncio.run(main())
    assert min(waits) < 0.045, waits
