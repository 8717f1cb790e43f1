"""A read's model calls run on a background loop of their own: a search's embedding is answered
while the writes' model calls keep their loop busy, and the other way round."""

import asyncio
import os
import threading
import time

import pytest
from doubles.em import HashingEMInvoker
from giving_up import give_up_when
from sdk_engine import DIMS, engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference_runtime as runtime

SCOPE = {"user_id": "u1", "agent_id": "a1"}
WRITE_LOOP = "vorn-memory-mem0-runtime-loop"
READ_LOOP = "vorn-memory-mem0-runtime-read-loop"
HOLD = 15.0


class HoldingEMInvoker(HashingEMInvoker):
    """Records the thread each call's awaitable runs on. A text with "hold" keeps that loop's
    thread busy (as a burst's model calls do with their CPU work) until released."""

    def __init__(self):
        super().__init__(dimensions=DIMS)
        self.threads = {}
        self.holding = threading.Event()
        self.release = threading.Event()
        self.held = False

    def invoke(self, content, hyperparameters=None, trace_attributes=None):
        result = self._embed(content)

        async def answer():
            self.threads.setdefault(content, threading.current_thread().name)
            if isinstance(content, str) and "hold" in content and not self.release.is_set():
                self.held = True
                self.holding.set()
                self.release.wait(HOLD)  # synchronously: the loop runs nothing else meanwhile
                self.held = False
            return result

        return answer()


@pytest.fixture
def client(es_url, tmp_path, direct):
    config = engine_config(es_url, tmp_path)
    em = HoldingEMInvoker()
    config["embedder"]["config"]["em_invoker"] = em
    client = Mem0SDKClient(config=config)
    asyncio.run(client.add(messages=turns(("user", "I drink green tea")), infer=False, **SCOPE))
    yield client, em
    em.release.set()
    index = config["vector_store"]["config"]["collection_name"]
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


def search_in_own_thread(client, query):
    """The search on a second thread's own loop."""
    out = {}
    thread = threading.Thread(target=lambda: out.update(found=asyncio.run(
        client.search(query, **SCOPE))))
    thread.start()
    thread.join(HOLD * 2)
    return out.get("found")


@pytest.mark.parametrize("where", ["caller's loop", "second thread's loop"])
def test_a_search_is_answered_while_a_writes_model_call_holds_its_loop(client, where):
    client, em = client

    async def main():
        add = asyncio.ensure_future(client.add(messages=turns(("user", "hold my black tea")),
                                               infer=False, **SCOPE))
        assert await asyncio.to_thread(em.holding.wait, HOLD)
        try:
            if where == "caller's loop":
                found = await client.search("green tea", **SCOPE)
            else:
                found = await asyncio.to_thread(search_in_own_thread, client, "green tea")
            still_held = em.held
        finally:
            em.release.set()
        await add
        return found, still_held

    found, still_held = asyncio.run(main())
    assert still_held, "the search waited for the writes' model call to let go of the loop"
    assert [m.content for m in found] == ["I drink green tea"]
    assert em.threads["hold my black tea"] == WRITE_LOOP
    assert em.threads["green tea"] == READ_LOOP


def test_a_held_read_holds_up_no_write_and_its_caller_can_give_up(client):
    client, em = client

    async def main():
        with pytest.raises(TimeoutError):
            # Once the read's model call holds its loop, however long that took to come.
            await give_up_when(client.search("hold green tea", **SCOPE), em.holding)
        assert em.held
        start = time.perf_counter()
        await client.add(messages=turns(("user", "I drink mint tea")), infer=False, **SCOPE)
        added_while_held = em.held
        em.release.set()
        return added_while_held, time.perf_counter() - start

    added_while_held, took = asyncio.run(main())
    assert added_while_held, f"the add waited {took:.1f} s for the read's model call"
    found = asyncio.run(client.search("mint tea", **SCOPE))
    assert found[0].content == "I drink mint tea"
    assert em.threads["I drink mint tea"] == WRITE_LOOP


def test_concurrent_first_reads_start_one_read_loop(client):
    client, _ = client
    runtime._PERSISTENT_BACKGROUND_LOOP_RUNNER.shutdown()
    barrier = threading.Barrier(2)
    results = []

    def first_search():
        barrier.wait()
        results.append(asyncio.run(client.search("green tea", **SCOPE)))

    threads = [threading.Thread(target=first_search) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HOLD)
    assert [len(r) for r in results] == [1, 1]
    assert [t.name for t in threading.enumerate()].count(READ_LOOP) == 1


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_starts_its_own_read_loop(client):
    client, em = client
    assert asyncio.run(client.search("green tea", **SCOPE))  # the parent's read loop runs
    pid = os.fork()
    if pid == 0:  # the child: only this thread exists; its reads must not wait for the parent's
        code = 1
        try:
            found = asyncio.run(asyncio.wait_for(client.search("green tea", **SCOPE), HOLD))
            code = 0 if [m.content for m in found] == ["I drink green tea"] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
