"""Mem0Client on the hosted platform from many event loops: one asyncio.run per request, and
threads that each run their own. The platform is a local stand-in speaking its HTTP, reached
through the engine's own platform client."""

import asyncio
import functools
import threading

import pytest
from mem0.client.main import AsyncMemoryClient

import vorn_memory.clients.mem0.http.mem0_client as mem0_client_module
from doubles.platform_server import PlatformServer
from vorn_inference.schema.message import Message
from vorn_memory.clients.mem0 import Mem0Client


@pytest.fixture
def platform(monkeypatch):
    with PlatformServer() as server:
        monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient",
                            functools.partial(AsyncMemoryClient, host=server.url))
        yield server


def one_request(client, user, n):
    """One host request in its own event loop: an add, then a search and a listing of it."""
    async def request():
        text = f"{user} keeps fact number {n}"
        added = await client.add(user, "a1", [Message(role="user", contents=[text])],
                                 infer=False)
        found = await client.search(f"number {n}", user_id=user)
        listed = await client.list_memories(user_id=user, page=1, page_size=100)
        return added, found, listed, text

    return asyncio.run(request())


def test_every_loop_and_thread_is_answered(platform):
    client = Mem0Client(api_key=platform.api_key)
    outcomes = [one_request(client, "u1", n) for n in range(4)]

    threaded, errors = {}, []

    def worker(user):
        try:
            threaded[user] = [one_request(client, user, n) for n in range(2)]
        except BaseException as error:  # reported below, with the thread's user
            errors.append((user, error))

    threads = [threading.Thread(target=worker, args=(u,)) for u in ("u2", "u3")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and not any(t.is_alive() for t in threads)
    outcomes += threaded["u2"] + threaded["u3"]

    assert client.app_id == platform.project_name
    stored = {m["id"]: m for m in platform.memories.values()}
    reported = [c.id for added, *_ in outcomes for c in added]
    # Every add is reported as the platform stored it, each once.
    assert sorted(reported) == sorted(stored) and len(reported) == 8
    for added, found, listed, text in outcomes:
        [chunk] = added
        assert chunk.content == text and stored[chunk.id]["app_id"] == platform.project_name
        assert chunk.id in {c.id for c in found}
        assert chunk.id in {c.id for c in listed}
