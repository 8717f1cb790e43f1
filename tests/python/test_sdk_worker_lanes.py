"""Where the in-process client's blocking steps run: a read's steps get workers of their own, so a
search never queues behind a burst of writes on the same loop; jobs the host submits to its own
default executor still run there, in their number and order; the workers end with their loop."""

import asyncio
import concurrent.futures
import threading

import pytest
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

SCOPE = {"user_id": "u1", "agent_id": "a1"}
HOST_WORKER = "host-worker"
LANE_PREFIXES = ("vorn-memory-read", "vorn-memory-write")


def job_name(fn):
    """The job's own function, through asyncio.to_thread's partial(context.run, fn)."""
    while True:
        if hasattr(fn, "func"):
            fn = fn.args[0] if getattr(fn.func, "__name__", "") == "run" and fn.args else fn.func
        else:
            return getattr(fn, "__name__", None) or repr(fn)


class CountingExecutor(concurrent.futures.ThreadPoolExecutor):
    """The host's default executor: records the name of every job submitted to it."""

    def __init__(self, workers):
        super().__init__(workers, thread_name_prefix=HOST_WORKER)
        self.jobs = []

    def submit(self, fn, /, *args, **kwargs):
        self.jobs.append(job_name(fn))
        return super().submit(fn, *args, **kwargs)


def lane_threads():
    return [t.name for t in threading.enumerate() if t.name.startswith(LANE_PREFIXES)]


def run(call, workers=2):
    """One asyncio.run per call; the host's default executor a small one of its own."""
    async def main():
        executor = CountingExecutor(workers)
        asyncio.get_running_loop().set_default_executor(executor)
        return await call(executor)
    return asyncio.run(main())


@pytest.fixture
def client(es_url, tmp_path, direct):
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)

    async def seed(_):
        await asyncio.gather(*(client.add(messages=turns(("user", f"I drink tea number {i}")),
                                          infer=False, **SCOPE) for i in range(60)))
    run(seed)
    index = config["vector_store"]["config"]["collection_name"]
    yield client
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


def test_a_search_during_a_burst_of_deletes_does_not_queue_behind_them(client, monkeypatch):
    import elastic_transport

    # The burst's requests are held until the search has answered: a search queued behind the
    # burst's jobs never answers meanwhile.
    perform = elastic_transport.Transport.perform_request
    held, release = threading.Event(), threading.Event()

    def gated(transport, method, target, *args, **kwargs):
        if threading.current_thread().name.startswith("vorn-memory-write"):
            held.set()
            release.wait(120)
        return perform(transport, method, target, *args, **kwargs)

    async def measure(_):
        ids = [c.id for c in await client.list_memories(**SCOPE)][:48]
        monkeypatch.setattr(elastic_transport.Transport, "perform_request", gated)
        burst = asyncio.gather(*(client.delete(memory_ids=[m], **SCOPE) for m in ids))
        try:
            deadline = asyncio.get_running_loop().time() + 30
            while not held.is_set():
                assert asyncio.get_running_loop().time() < deadline, "the burst sent nothing"
                await asyncio.sleep(0.01)
            found = await asyncio.wait_for(client.search("tea", **SCOPE), 60)
        finally:
            release.set()
        deleted = await burst
        assert sum(len(d) for d in deleted) == 48
        return found

    # The host's executor has one worker, which the burst's jobs would fill; the search's own
    # workers take it past them.
    assert run(measure, workers=1)


def test_host_jobs_run_on_the_host_executor_and_library_jobs_do_not(client, monkeypatch):
    import elastic_transport

    perform = elastic_transport.Transport.perform_request
    sent_from = []

    def watched(transport, method, target, *args, **kwargs):
        sent_from.append(threading.current_thread().name)
        return perform(transport, method, target, *args, **kwargs)

    monkeypatch.setattr(elastic_transport.Transport, "perform_request", watched)

    def host_job_1():
        return threading.current_thread().name

    def host_job_2():
        return threading.current_thread().name

    async def mixed(executor):
        loop = asyncio.get_running_loop()
        ids = [c.id for c in await client.list_memories(**SCOPE)]
        first = loop.run_in_executor(None, host_job_1)
        reads = asyncio.gather(client.search("tea", **SCOPE), client.list_memories(**SCOPE))
        writes = asyncio.gather(client.delete(memory_ids=[ids[0]], **SCOPE),
                                client.update(ids[1], new_content="I drink green tea", **SCOPE))
        second = asyncio.to_thread(host_job_2)
        threads = [await first, await second]
        await reads
        await writes
        # A caller that gives up leaves its task outside the read's lane.
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(client.search("tea", **SCOPE), 0.0001)
        threads.append(await loop.run_in_executor(None, host_job_1))
        return executor.jobs, threads

    jobs, threads = run(mixed)
    # The library sent nothing to the host's executor.
    assert jobs == ["host_job_1", "host_job_2", "host_job_1"], jobs
    assert all(t.startswith(HOST_WORKER) for t in threads)
    # Every request left from a thread of the library (its lanes, its engine build and index
    # refresh threads), none from the host's.
    assert all(name.startswith("vorn-memory-") for name in sent_from), set(sent_from)
    assert any(n.startswith("vorn-memory-read") for n in sent_from)
    assert any(n.startswith("vorn-memory-write") for n in sent_from)


def test_the_lanes_workers_end_with_their_loop(client):
    before = lane_threads()

    async def calls(_):
        ids = [c.id for c in await client.list_memories(**SCOPE)]
        await client.search("tea", **SCOPE)
        await client.delete(memory_ids=[ids[0]], **SCOPE)
        assert lane_threads()

    for _ in range(3):
        run(calls)
        assert lane_threads() == before

    # A loop its owner runs and closes by hand.
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(client.search("tea", **SCOPE))
        assert lane_threads()
    finally:
        loop.close()
    assert lane_threads() == before

    # A loop of another thread, each with its own workers.
    outcomes = []
    worker = threading.Thread(target=lambda: outcomes.append(run(calls)))
    worker.start()
    run(calls)
    worker.join()
    assert outcomes == [None]
    assert lane_threads() == before
