"""Writes whose caller gives up (asyncio.wait_for) once they have started: the caller is answered
at once, and the write still lands whole, on the real Elasticsearch node."""

from __future__ import annotations

import asyncio
import selectors
import sqlite3
import threading
import time
import uuid

import pytest

from doubles.lm import ScriptedLMInvoker
from integration_support import (es_client, extract_graph, graph_section, history_rows,
                                 manager_on_the_node, public_config, settled_texts,
                                 stored_documents)
from stateful_support import GraphReader
from vorn_inference.schema import Message
from vorn_memory.enums import MemoryScope

TIMEOUTS = [0.001 + i * 0.002 for i in range(25)]


def turns(texts, role="user"):
    return [Message(role=role, contents=[t]) for t in texts]


async def cut_short(call, timeout: float) -> bool:
    """True when the caller gave up; the call's own work is given time to finish either way."""
    try:
        await asyncio.wait_for(call, timeout)
        gave_up = False
    except TimeoutError:
        gave_up = True
    await asyncio.sleep(0.3)
    return gave_up


async def spread_over_a_whole_call(make_call, attempt_once):
    """Times one whole call, then makes an attempt for each of TIMEOUTS' count of times to give up
    at spread over it."""
    loop = asyncio.get_running_loop()
    started = loop.time()
    await make_call()
    whole_call = loop.time() - started
    for i in range(len(TIMEOUTS)):
        await attempt_once(f"spread{i}", whole_call * (i + 0.5) / len(TIMEOUTS))


# scopes -> which of (the user's turn, the agent's turn) the add stores; the default is the user's.
@pytest.mark.parametrize("scopes, kept", [(None, (0,)), ({MemoryScope.USER}, (0,)),
                                          ({MemoryScope.ASSISTANT}, (1,)),
                                          ({MemoryScope.USER, MemoryScope.ASSISTANT}, (0, 1))],
                         ids=["default", "user", "assistant", "both"])
def test_an_add_cut_short_after_its_first_write_stores_every_scope(es_url, tmp_path, scopes,
                                                                   kept):
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)
    split, kept_after_giving_up = [], 0

    async def scenario():
        nonlocal kept_after_giving_up
        await manager.list_memories(user_id="u", agent_id="a")  # the engine is built

        def add(attempt):
            mine = (f"I like tea {attempt}", f"I will mention it {attempt}")
            messages = turns(mine[:1]) + turns(mine[1:], role="assistant")
            return mine, manager.add(user_id=f"u{attempt}", agent_id="a", infer=False,
                                     scopes=scopes, messages=messages)

        async def attempt_once(attempt, timeout):
            nonlocal kept_after_giving_up
            mine, call = add(attempt)
            gave_up = await cut_short(call, timeout)
            whole = sorted(mine[i] for i in kept)
            stored = await settled_texts(es, index, mine, whole)
            if stored not in ([], whole):
                split.append((timeout, stored))
            kept_after_giving_up += gave_up and stored == whole

        for attempt, timeout in enumerate(TIMEOUTS):
            await attempt_once(attempt, timeout)
        if not kept_after_giving_up:
            # A busy machine reached no write within those times: they are spread over what a
            # whole add takes now instead.
            await spread_over_a_whole_call(lambda: add("whole")[1], attempt_once)
        await manager.aclose()

    asyncio.run(scenario())
    assert split == [], f"adds cut short that kept part of what they write: {split}"
    # Some caller gave up while its add was writing: that add still finished.
    assert kept_after_giving_up > 0
    assert {r[0] for r in history_rows(history) if r[1] == "ADD"} == set(stored_documents(es, index))


def test_a_delete_of_many_ids_cut_short_deletes_all_of_them_or_none(es_url, tmp_path):
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)
    partial, whole_after_giving_up = [], 0

    async def delete(attempt):
        user = f"u{attempt}"
        added = await manager.add(user_id=user, agent_id="a", infer=False,
                                  scopes={MemoryScope.USER},
                                  messages=turns([f"fact {attempt}.{i}" for i in range(23)]))
        ids = {c.id for c in added}
        assert len(ids) == 23
        return ids, manager.delete(memory_ids=sorted(ids), user_id=user, agent_id="a",
                                   scopes={MemoryScope.USER})

    async def scenario():
        for attempt, timeout in enumerate(TIMEOUTS[::2]):
            await attempt_once(attempt, timeout)
        if not whole_after_giving_up:
            # A busy machine reached no delete within those times: they are spread over what a
            # whole delete takes now instead.
            _, call = await delete("whole")
            await spread_over_a_whole_call(lambda: call, attempt_once)
        await manager.aclose()

    async def attempt_once(attempt, timeout):
        nonlocal whole_after_giving_up
        ids, call = await delete(attempt)
        gave_up = await cut_short(call, timeout)
        left = ids & set(stored_documents(es, index))
        if left not in (set(), ids):
            partial.append((timeout, len(left)))
        # The history agrees (its rows follow the store's delete one by one): a DELETE row for
        # each memory gone, none for those left.
        for _ in range(50):
            deleted_rows = {r[0] for r in history_rows(history) if r[1] == "DELETE"} & ids
            if deleted_rows == ids - left:
                break
            await asyncio.sleep(0.1)
        assert deleted_rows == ids - left
        whole_after_giving_up += gave_up and not left

    asyncio.run(scenario())
    assert partial == [], f"deletes cut short that left some of their memories: {partial}"
    assert whole_after_giving_up > 0


def test_an_add_cut_short_right_before_its_loop_closes_lands_whole_after_aclose(es_url, tmp_path):
    # asyncio.run cancels the tasks left when its coroutine returns: aclose waits for the writes
    # whose callers gave up, so each run here leaves both memories or neither.
    manager, es, index, history = manager_on_the_node(es_url, tmp_path)
    split, kept_after_giving_up = [], 0
    asyncio.run(manager.list_memories(user_id="u", agent_id="a"))  # the engine is built

    async def one_call(attempt, timeout, mine):
        try:
            await asyncio.wait_for(manager.add(
                user_id=f"u{attempt}", agent_id="a", infer=False,
                scopes={MemoryScope.USER, MemoryScope.ASSISTANT},
                messages=turns(mine[:1]) + turns(mine[1:], role="assistant")), timeout)
            gave_up = False
        except TimeoutError:
            gave_up = True
        await manager.aclose()
        return gave_up

    # Each run builds its loop's engine before the add writes: the times to give up at are
    # spread over what a whole call takes here, so some fall while it writes.
    # The first run also pays one-time costs: the call is timed on the second.
    for whole in ("whole", "whole-again"):
        started = time.perf_counter()
        assert asyncio.run(one_call(whole, 60.0, ("I like coffee", "I will note it"))) is False
        whole_call = time.perf_counter() - started
    timeouts = [whole_call * (i + 0.5) / len(TIMEOUTS) for i in range(len(TIMEOUTS))]
    for attempt, timeout in enumerate(timeouts):
        mine = (f"I like tea {attempt}", f"I will mention it {attempt}")
        gave_up = asyncio.run(one_call(attempt, timeout, mine))
        stored = sorted(d["metadata"]["data"] for d in stored_documents(es, index).values()
                        if d["metadata"]["data"] in mine)
        if stored not in ([], sorted(mine)):
            split.append((timeout, stored))
        kept_after_giving_up += gave_up and stored == sorted(mine)
    assert split == [], f"adds cut short before the loop closed that kept one scope: {split}"
    assert kept_after_giving_up > 0
    assert {r[0] for r in history_rows(history) if r[1] == "ADD"} == set(stored_documents(es, index))


# ---- one asyncio.run per call, no aclose: the loop's shutdown cancels every task it has left ----

RUNS = 20


def _manager_with_graph(es_url, tmp_path, neo4j_auth):
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    history = str(tmp_path / "history.db")
    config = public_config(es_url, history, knowledge_graph=graph_section(
        neo4j_auth, ScriptedLMInvoker(default=extract_graph)))
    manager = MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))
    return manager, es_client(es_url), config["memory_store"]["config"]["collection_name"], history


def _given_up_in_its_own_run(make_call, timeout: float,
                             loop_factory=None) -> tuple[bool, float]:
    """One asyncio.run whose coroutine gives up on the call and returns at once (no aclose):
    whether it gave up, and how long it waited."""
    return asyncio.run(_timed(make_call, timeout), loop_factory=loop_factory)


async def _timed(make_call, timeout: float) -> tuple[bool, float]:
    started = time.perf_counter()
    try:
        await asyncio.wait_for(make_call(), timeout)
        return False, time.perf_counter() - started
    except TimeoutError:
        return True, time.perf_counter() - started


def _given_up_on_a_loop_closed_by_hand(make_call, timeout: float,
                                       loop_factory=None) -> tuple[bool, float]:
    """What sync frameworks and older code do: a new loop per call, run until the call is given
    up, then closed at once."""
    loop = (loop_factory or asyncio.new_event_loop)()
    try:
        return loop.run_until_complete(_timed(make_call, timeout))
    finally:
        loop.close()


class _JumpingClockLoop(asyncio.SelectorEventLoop):
    """A loop whose clock jumps over its first wait of 20 s or more for a timer instead of
    sleeping it: a grace period on the loop's clock passes at once, while every shorter wait (and
    one that something ends sooner) is waited as on any loop."""

    def __init__(self):
        self._ahead, self._jumps = 0.0, 1
        loop = self

        class Selector(selectors.DefaultSelector):
            def select(self, timeout=None):
                if loop._jumps and timeout is not None and timeout >= 20.0:
                    ready = super().select(0)
                    if ready:
                        return ready
                    loop._jumps -= 1
                    loop._ahead += timeout
                    return []
                return super().select(timeout)

        super().__init__(Selector())
        self.made_at = self.time()

    def time(self):
        return super().time() + self._ahead


def _given_up_on_a_loop_closed_from_another_threads_runner(make_call,
                                                           timeout: float) -> tuple[bool, float]:
    """A worker thread runs the call on its loop; the main thread's own runner closes that loop."""
    loop = asyncio.new_event_loop()
    out = []
    worker = threading.Thread(target=lambda: out.append(
        loop.run_until_complete(_timed(make_call, timeout))))
    worker.start()
    worker.join()

    async def close_it():
        loop.close()

    asyncio.run(close_it())
    assert loop.is_closed()
    return out[0]


def _entity_links(es, index: str) -> set[str]:
    """Memory ids the engine's entity index links to."""
    es = es.options(ignore_status=404)
    es.indices.refresh(index=index + "_entities")
    hits = es.search(index=index + "_entities", query={"match_all": {}}, size=5000)
    return {m for h in hits.get("hits", {}).get("hits", [])
            for m in h["_source"].get("metadata", {}).get("linked_memory_ids") or []}


def _history_events(path: str) -> dict[str, list[tuple]]:
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT memory_id, event, new_memory FROM history ORDER BY rowid")
        out: dict[str, list[tuple]] = {}
        for memory_id, event, new in rows.fetchall():
            out.setdefault(memory_id, []).append((event, new))
        return out


@pytest.mark.parametrize("write", ["add both scopes", "update", "delete several"])
def test_a_write_cut_short_in_its_own_run_without_aclose_lands_whole(es_url, tmp_path,
                                                                     neo4j_auth, write):
    _cut_short_writes_land_whole(es_url, tmp_path, neo4j_auth, write, _given_up_in_its_own_run)


@pytest.mark.parametrize("runner", [_given_up_on_a_loop_closed_by_hand,
                                    _given_up_on_a_loop_closed_from_another_threads_runner],
                         ids=["closed by hand", "closed from another thread's runner"])
@pytest.mark.parametrize("write", ["add both scopes", "delete several"])
def test_a_write_cut_short_on_a_loop_closed_by_hand_lands_whole(es_url, tmp_path, neo4j_auth,
                                                                write, runner):
    # The loop's close finishes what its writes started, history rows and graph steps included,
    # as asyncio.run's shutdown does.
    _cut_short_writes_land_whole(es_url, tmp_path, neo4j_auth, write, runner)


def _cut_short_writes_land_whole(es_url, tmp_path, neo4j_auth, write, runner):
    manager, es, index, history = _manager_with_graph(es_url, tmp_path, neo4j_auth)
    graph = GraphReader(*neo4j_auth)
    user = f"cut{uuid.uuid4().hex[:8]}"
    both = {MemoryScope.USER, MemoryScope.ASSISTANT}

    def add_pair(attempt, scopes=both):
        mine = (f"Ann{attempt} works at Acme{attempt}", f"Bob{attempt} lives in Rome{attempt}")
        return mine, lambda: manager.add(
            user_id=user, agent_id="a", infer=False, scopes=scopes,
            messages=turns(mine[:1]) + turns(mine[1:], role="assistant"))

    def prepare(attempt):
        """(the call to cut short, what it works on)."""
        if write == "add both scopes":
            mine, call = add_pair(attempt)
            return call, mine
        mine, call = add_pair(attempt, {MemoryScope.USER} if write == "update" else both)
        added = [c.id for c in asyncio.run(call())]
        if write == "update":
            new_text = f"Ann{attempt} works at Bolt{attempt}"
            return (lambda: manager.update(memory_id=added[0], new_content=new_text,
                                           user_id=user, agent_id="a")), (added[0], new_text)
        return (lambda: manager.delete(memory_ids=added, user_id=user, agent_id="a")), added

    # What a whole call takes in a fresh loop once the process has warmed up: the times to give
    # up at are spread over it, most of them late, while the write is under way.
    whole_calls = []
    for warm in range(3):
        call, _ = prepare(f"whole{warm}")
        gave_up, took = runner(call, 60.0)
        assert not gave_up
        whole_calls.append(took)
    whole_call = min(whole_calls)

    def attempt_once(attempt, timeout):
        call, subject = prepare(attempt)
        gave_up = runner(call, timeout)[0]
        # Nothing is awaited after the run: what the write left is all it does.
        docs = stored_documents(es, index)
        events = _history_events(history)
        if write == "add both scopes":
            stored = sorted(d["metadata"]["data"] for d in docs.values()
                            if d["metadata"]["data"] in subject)
            if stored not in ([], sorted(subject)):
                faults.append((attempt, "one scope stored", stored))
            ids = [i for i, d in docs.items() if d["metadata"]["data"] in subject]
            if ids and set(graph.owners(ids, [f"memory:{user}:"])) != set(ids):
                faults.append((attempt, "stored without its graph facts",
                               sorted(set(ids) - set(graph.owners(ids, [f"memory:{user}:"])))))
        elif write == "update":
            memory_id, new_text = subject
            if docs[memory_id]["metadata"]["data"] == new_text and \
                    ("UPDATE", new_text) not in events.get(memory_id, []):
                faults.append((attempt, "update stored without its history row"))
        else:
            gone = [i for i in subject if i not in docs]
            if len(gone) not in (0, len(subject)):
                faults.append((attempt, "part of a delete", len(gone)))
            if any("DELETE" not in [e for e, _ in events.get(i, [])] for i in gone):
                faults.append((attempt, "deleted without its history row"))
            if set(gone) & _entity_links(es, index):
                faults.append((attempt, "entity entries of deleted memories"))
            if graph.owners(gone, [f"memory:{user}:"]):
                faults.append((attempt, "graph facts of deleted memories",
                               graph.owners(gone, [f"memory:{user}:"])))
        return gave_up

    faults, given_up = [], 0
    try:
        for attempt in range(RUNS):
            timeout = whole_call * (0.2 + 0.8 * (attempt + 0.5) / RUNS)
            given_up += attempt_once(attempt, timeout)
        # A machine that sped up after the warm calls can finish every attempt in time, which
        # proves nothing: cut the next ones shorter until one is given up.
        for extra in range(1, 8):
            if given_up:
                break
            given_up += attempt_once(f"short{extra}", whole_call * 0.5 ** extra)
        # Every stored memory has its ADD row, and the entity index names only stored memories.
        docs = stored_documents(es, index)
        events = _history_events(history)
        assert [i for i in docs if "ADD" not in [e for e, _ in events.get(i, [])]] == []
        assert _entity_links(es, index) <= set(docs)
    finally:
        graph.remove(f"memory:{user}:")
        graph.close()
    assert faults == [], faults
    assert given_up > 0


# ---- the host's code inside a write: its tasks stay the host's ----

class _HostGraphModel(ScriptedLMInvoker):
    """A graph model as hosts write them: each call starts a heartbeat task (liveness reporting)
    and, when `stuck`, never answers."""

    def __init__(self, beat: bool = True):
        super().__init__(default=extract_graph)
        self.beat = beat
        self.stuck = False
        self.beats: list[asyncio.Task] = []

    async def invoke(self, *args, **kwargs):
        if self.beat:
            self.beats.append(asyncio.get_running_loop().create_task(self._beat()))
        if self.stuck:
            await asyncio.sleep(3600)
        return await super().invoke(*args, **kwargs)

    @staticmethod
    async def _beat():
        while True:
            await asyncio.sleep(0.05)


def _manager_with_graph_model(es_url, tmp_path, neo4j_auth, model):
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    config = public_config(es_url, str(tmp_path / "history.db"),
                           knowledge_graph=graph_section(neo4j_auth, model))
    return MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))


def test_a_task_the_hosts_graph_model_starts_during_a_write_is_the_hosts(es_url, tmp_path,
                                                                         neo4j_auth):
    model = _HostGraphModel()
    manager = _manager_with_graph_model(es_url, tmp_path, neo4j_auth, model)
    graph = GraphReader(*neo4j_auth)
    user = f"beat{uuid.uuid4().hex[:8]}"
    made_by_host, ended = [], []

    def host_factory(loop, coro, **kwargs):
        task = asyncio.Task(coro, loop=loop, **kwargs)
        made_by_host.append(task)
        return task

    async def main():
        asyncio.get_running_loop().set_task_factory(host_factory)
        added = await manager.add(user_id=user, agent_id="a", infer=False,
                                  messages=turns(["Ann works at Acme"]))
        ended.append(time.perf_counter())
        return added

    try:
        added = asyncio.run(main())
        returned = time.perf_counter()
        assert added and model.beats, "the write ran the host's graph model"
        # The host's heartbeat is cancelled with the host's other tasks at once; the write is done.
        assert returned - ended[0] < 5.0
        assert all(beat in made_by_host for beat in model.beats)
        assert all(beat.cancelled() for beat in model.beats)
        assert graph.owners([c.id for c in added], [f"memory:{user}:"])
    finally:
        graph.remove(f"memory:{user}:")
        graph.close()


@pytest.mark.parametrize("runner", [_given_up_in_its_own_run, _given_up_on_a_loop_closed_by_hand],
                         ids=["asyncio.run", "closed by hand"])
def test_a_write_stuck_at_loop_close_is_given_up_after_its_grace_with_one_line(
        es_url, tmp_path, neo4j_auth, caplog, runner):
    model = _HostGraphModel(beat=False)
    manager = _manager_with_graph_model(es_url, tmp_path, neo4j_auth, model)
    user = f"stuck{uuid.uuid4().hex[:8]}"
    # The process's one-time costs are paid first: the write given up below is under way.
    assert asyncio.run(manager.add(user_id=user, agent_id="a", infer=False,
                                   messages=turns(["Bob lives in Rome"])))
    model.stuck = True
    caplog.set_level("WARNING")
    loops = []
    gave_up, _ = runner(lambda: manager.add(user_id=user, agent_id="a", infer=False,
                                            messages=turns(["Ann works at Acme"])), 3.0,
                        loop_factory=lambda: loops.append(_JumpingClockLoop()) or loops[-1])
    (loop,) = loops
    took = loop.time() - loop.made_at
    assert gave_up
    # The write had its grace (30 s on its loop's clock) to finish, and not much more: the
    # rest is the run's own time, a minute at most on a busy machine, not the write's hour.
    assert 30.0 <= took < 90.0
    lines = [r.getMessage() for r in caplog.records]
    unfinished = [m for m in lines if m.startswith("own_work_unfinished_at_loop_close task=")]
    assert len(unfinished) == 1, lines
    assert not [m for m in lines if "unhandled exception" in m or "never retrieved" in m
                or "destroyed but it is pending" in m], lines
