"""The self-hosted client's HTTP clients are loop-bound: one per event loop (and so per thread that
runs its own loop), made on first use there, closed when that loop closes, never shared."""

import asyncio
import sys
import threading

import httpx
import pytest

from selfhosted_support import server  # noqa: F401  (fixtures)
from vorn_inference.schema.message import Message
from vorn_memory import MemoryManager
from vorn_memory.clients.mem0 import Mem0Client


@pytest.fixture
def http_clients(monkeypatch):
    """Every httpx.AsyncClient the library makes, with the loops each one sent on."""
    made = []

    class Tracked(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.loops = set()
            made.append(self)

        async def request(self, *args, **kwargs):
            self.loops.add(asyncio.get_running_loop())
            return await super().request(*args, **kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", Tracked)
    return made


def turns(text):
    return [Message(role="user", contents=[text])]


def assert_one_client_per_loop_all_closed(http_clients, loops):
    used = [c for c in http_clients if c.loops]
    assert all(len(c.loops) == 1 for c in used)  # no HTTP client crosses loops
    assert {next(iter(c.loops)) for c in used} == set(loops)
    assert len(used) == len(loops)  # one per loop, not one per call
    assert all(c.is_closed for c in http_clients)  # none left open


def test_sequential_asyncio_runs_each_get_their_own_client_closed_with_the_loop(
        server, http_clients):
    client = Mem0Client(api_key=server.api_key, host=server.url)
    loops = []

    async def work(text):
        loops.append(asyncio.get_running_loop())
        await asyncio.gather(client.add(user_id="u1", agent_id="a1", messages=turns(text)),
                             client.search("tea", user_id="u1"))
        return await client.list_memories(user_id="u1")

    asyncio.run(work("I like green tea"))
    engine_client = client.client
    # The client made at construction served the first loop and closed with it.
    assert http_clients[0].is_closed and http_clients[0].loops == {loops[0]}
    listed = asyncio.run(work("I live in Lisbon"))
    assert sorted(c.content for c in listed) == ["I like green tea", "I live in Lisbon"]
    assert_one_client_per_loop_all_closed(http_clients, loops)
    assert client.client is engine_client  # built once; only its HTTP clients are per loop


def run_in_threads(target, count=2, timeout=60):
    errors = []

    def guarded(n):
        try:
            target(n)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=timeout)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert errors == []


@pytest.fixture
def fine_switching():
    # A short switch interval makes the first uses of the two threads interleave.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def test_two_threads_with_their_own_loops_at_once(server, http_clients, fine_switching):
    client = Mem0Client(api_key=server.api_key, host=server.url)
    asyncio.run(client.list_memories(user_id="warm-up"))  # one engine client from here on
    for round_ in range(10):
        http_clients.clear()
        start = threading.Barrier(2)
        loops, added = [], []

        def run(n):
            async def work():
                loops.append(asyncio.get_running_loop())
                start.wait(timeout=10)
                return await asyncio.gather(*(
                    client.add(user_id=f"r{round_}", agent_id="a1",
                               messages=turns(f"fact {n}-{i} of round {round_}"))
                    for i in range(2)))

            added.extend(asyncio.run(work()))

        run_in_threads(run)
        assert [len(a) for a in added] == [1, 1, 1, 1]  # no write dropped
        assert_one_client_per_loop_all_closed(http_clients, loops)
    assert len(server.memories) == 40


@pytest.mark.parametrize("mode", ["secured", "local"])
def test_concurrent_first_calls_on_two_threads_leave_no_client_open(
        server, http_clients, fine_switching, monkeypatch, mode):
    import vorn_memory.clients.mem0.http.mem0_client as remote

    # In local mode the manager is built as a user would write it: a host, no key anywhere.
    monkeypatch.delenv("MEM0_API_KEY", raising=False)
    server.auth_disabled = mode == "local"
    key = server.api_key if mode == "secured" else None

    built = []

    class Counted(remote.AsyncSelfHostedMemoryClient):
        def __init__(self, *args, **kwargs):
            built.append(self)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(remote, "AsyncSelfHostedMemoryClient", Counted)
    for round_ in range(5):
        http_clients.clear()
        built.clear()
        manager = MemoryManager(api_key=key, host=server.url)
        start = threading.Barrier(2)
        added = []

        def run(n):
            async def work():
                start.wait(timeout=10)
                return await asyncio.gather(*(
                    manager.add(user_id=f"m{round_}", agent_id="a1",
                                messages=turns(f"note {n}-{i} of round {round_}"))
                    for i in range(2)))

            added.extend(asyncio.run(work()))

        run_in_threads(run)
        assert [len(a) for a in added] == [1, 1, 1, 1]
        assert len(built) == 1  # the start-up work is done once for both threads
        assert all(len(c.loops) <= 1 for c in http_clients)
        # Both threads' first calls share one engine client; every HTTP client made for these
        # loops closed with its loop.
        assert all(c.is_closed for c in http_clients)
    assert len(server.memories) == 20
    assert {r.headers.get("X-API-Key") for r in server.requests} == {key}
