"""Without step processes (the default) a lane runs the engine's compute-only steps (spaCy entity
extraction, lemmatising) on its threads one at a time, as its one process would: side by side under
the interpreter lock they gain nothing and each costs several times its CPU. A read's steps never
wait for a write's, and every add of a burst still stores its memory with its entity links."""

import asyncio
import os
import signal
import threading
import time
from contextlib import contextmanager

import pytest
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

SCOPE = {"user_id": "u1", "agent_id": "a1"}
LANES = ("vorn-memory-read", "vorn-memory-write")
# Long enough that steps side by side overlap (a sleep lets the interpreter lock go).
STEP_SECONDS = 0.02
# A held step is let go after this at the latest, so a failing test does not hang.
HOLD_BOUND = 60.0


class LaneSteps:
    """The spaCy pipeline calls made on the library's lane threads: how many of each lane ran
    at once at most, and how many ran. A text naming `hold` waits in its step until released."""

    def __init__(self, hold=None):
        self.lock = threading.Lock()
        self.now = dict.fromkeys(LANES, 0)
        self.most = dict.fromkeys(LANES, 0)
        self.ran = dict.fromkeys(LANES, 0)
        self.hold = hold
        self.held = threading.Event()
        self.release = threading.Event()

    @contextmanager
    def step(self, texts):
        lane = next((n for n in LANES if threading.current_thread().name.startswith(n)), None)
        if lane is None:
            yield
            return
        with self.lock:
            self.now[lane] += 1
            self.ran[lane] += 1
            self.most[lane] = max(self.most[lane], self.now[lane])
        try:
            if self.hold and any(self.hold in t for t in texts):
                self.held.set()
                self.release.wait(HOLD_BOUND)
            time.sleep(STEP_SECONDS)
            yield
        finally:
            with self.lock:
                self.now[lane] -= 1


class Watched:
    """A spaCy pipeline whose calls LaneSteps sees."""

    def __init__(self, nlp, steps):
        self._nlp, self._steps = nlp, steps

    def __call__(self, text, **kwargs):
        with self._steps.step([text]):
            return self._nlp(text, **kwargs)

    def pipe(self, texts, **kwargs):
        texts = list(texts)
        with self._steps.step(texts):
            return list(self._nlp.pipe(texts, **kwargs))

    def __getattr__(self, name):
        return getattr(self._nlp, name)


@pytest.fixture
def config(es_url, tmp_path, direct, monkeypatch):
    monkeypatch.delenv("VORN_MEMORY_STEP_PROCESSES", raising=False)
    config = engine_config(es_url, tmp_path)
    yield config
    index = config["vector_store"]["config"]["collection_name"]
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


@pytest.fixture
def client(config):
    client = Mem0SDKClient(config=config)
    asyncio.run(client.add(messages=turns(("user", "Ann drinks tea at Acme")), **SCOPE))
    return client


def watch(monkeypatch, steps):
    from mem0.utils import spacy_models

    for name in ("get_nlp_full", "get_nlp_lemma"):
        loader = getattr(spacy_models, name)
        monkeypatch.setattr(spacy_models, name,
                            lambda _loader=loader: Watched(_loader(), steps))


def test_a_burst_of_adds_runs_its_steps_one_at_a_time_and_stores_every_memory(
        client, config, direct, monkeypatch):
    steps = LaneSteps()
    watch(monkeypatch, steps)

    async def burst():
        return await asyncio.gather(
            *(client.add(messages=turns(("user", f"Bo{i} drinks tea at Shop{i}")), **SCOPE)
              for i in range(8)))

    added = asyncio.run(burst())
    # Each add ran its entity step (and its lemmatising) on the write lane's threads.
    assert steps.ran["vorn-memory-write"] >= 8, steps.ran
    assert steps.most["vorn-memory-write"] == 1, steps.most
    own = [next((c for c in chunks if c.content == f"Bo{i} drinks tea at Shop{i}"), None)
           for i, chunks in enumerate(added)]
    assert all(own), added
    # Each is visible when its call returns, its entity links written.
    for i in (0, 7):
        found = asyncio.run(client.search(f"Bo{i} drinks tea at Shop{i}", **SCOPE))
        assert any(c.content == f"Bo{i} drinks tea at Shop{i}" for c in found), found
    entities = config["vector_store"]["config"]["collection_name"] + "_entities"
    direct.indices.refresh(index=entities)
    linked = direct.search(index=entities, query={"match": {"metadata.data": "Shop3"}},
                           size=5)["hits"]["hits"]
    assert linked and own[3].id in linked[0]["_source"]["metadata"]["linked_memory_ids"]


def test_a_reads_step_does_not_wait_for_a_held_write_step(client, monkeypatch):
    steps = LaneSteps(hold="Held")
    watch(monkeypatch, steps)

    async def run():
        add = asyncio.ensure_future(
            client.add(messages=turns(("user", "Held drinks tea at Dock")), **SCOPE))
        other = asyncio.ensure_future(
            client.add(messages=turns(("user", "Cy drinks tea at Dock")), **SCOPE))
        try:
            while not steps.held.is_set():
                assert not add.done(), add
                await asyncio.sleep(0.01)
            # A search with its steps on the read lane answers while the write step is held.
            found = await asyncio.wait_for(client.search("who drinks tea at Acme", **SCOPE),
                                           HOLD_BOUND / 2)
            assert steps.ran["vorn-memory-read"] >= 1, steps.ran
            assert not add.done()
        finally:
            steps.release.set()
        return found, await add, await other

    found, held, other = asyncio.run(run())
    assert any(c.content == "Ann drinks tea at Acme" for c in found), found
    assert any(c.content == "Held drinks tea at Dock" for c in held), held
    assert any(c.content == "Cy drinks tea at Dock" for c in other), other
    assert steps.most["vorn-memory-write"] == 1, steps.most


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_child_forked_while_a_lane_step_runs_runs_its_own_steps(client, monkeypatch):
    steps = LaneSteps(hold="Held")
    watch(monkeypatch, steps)
    parent = threading.Thread(target=lambda: asyncio.run(
        client.add(messages=turns(("user", "Held drinks tea at Dock")), **SCOPE)))
    parent.start()
    try:
        assert steps.held.wait(HOLD_BOUND), "the parent's step never ran"
        # The parent's write lane is inside a step at the fork: the child's lane is its own.
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                before = steps.ran["vorn-memory-write"]
                chunks = asyncio.run(
                    client.add(messages=turns(("user", "Kid drinks tea at Den")), **SCOPE))
                code = 0 if any(c.content == "Kid drinks tea at Den" for c in chunks) else 2
                # Its steps ran on its own write lane's threads.
                code = code or (0 if steps.ran["vorn-memory-write"] > before else 3)
            finally:
                os._exit(code)
        deadline = time.monotonic() + HOLD_BOUND
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        if ended[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child's add waited for its parent's step")
        assert os.waitstatus_to_exitcode(ended[1]) == 0
    finally:
        steps.release.set()
        parent.join(HOLD_BOUND)
