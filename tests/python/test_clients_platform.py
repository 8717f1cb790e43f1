"""Mem0Client over the hosted platform: platform-client creation and the project lookup."""

import asyncio
import logging
import time

import httpx
import pytest
import requests

import vorn_memory.clients.mem0.http.mem0_client as mem0_client_module
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.errors import Mem0AuthError, Mem0TimeoutError

pytestmark = pytest.mark.asyncio


def status_error(status):
    request = httpx.Request("GET", "https://platform.invalid/project")
    return httpx.HTTPStatusError("x", request=request, response=httpx.Response(status, request=request))


class FakeProject:
    def __init__(self, outcome):
        self.outcome = outcome

    async def get(self):
        if isinstance(self.outcome, float):
            await asyncio.sleep(self.outcome)
            return {"name": "too-late"}
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


def fake_platform(outcome, built=None):
    class FakePlatformClient:
        def __init__(self, api_key):
            self.api_key = api_key
            self.project = FakeProject(outcome)
            self.adds = []
            if built is not None:
                built.append(self)

        async def add(self, **kw):
            self.adds.append(kw)
            return {"results": []}

    return FakePlatformClient


@pytest.mark.parametrize(
    "outcome, level, line",
    [
        (0.5, logging.WARNING, "Failed to get project info: request timed out"),
        (status_error(404), logging.WARNING,
         "memory_project_lookup_failed error_code=VORN-MEM-MEM0-RESPONSE error_type=HTTPStatusError"),
        (status_error(429), logging.WARNING,
         "memory_project_lookup_failed error_code=VORN-MEM-MEM0-RATE-LIMIT error_type=HTTPStatusError"),
        (status_error(503), logging.WARNING,
         "memory_project_lookup_failed error_code=VORN-MEM-MEM0-UNAVAILABLE error_type=HTTPStatusError"),
        (httpx.ConnectError("refused"), logging.WARNING,
         "Failed to get project info: HTTP error (ConnectError)"),
        (ConnectionResetError("reset"), logging.WARNING,
         "Failed to get project info: network error (ConnectionResetError)"),
        (KeyError("odd"), logging.WARNING, "Failed to get project info: unexpected error (KeyError)"),
        ({}, None, None),
        ({"id": 7}, None, None),
    ],
)
async def test_project_lookup_failures_leave_no_app_id(monkeypatch, caplog, outcome, level, line):
    monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient", fake_platform(outcome))
    client = Mem0Client(api_key="k", timeout_sec=0.1)
    with caplog.at_level(logging.DEBUG, logger="Mem0Client"):
        await client._ensure_initialized()
    assert client._initialized is True and client.app_id is None
    lookup = [r for r in caplog.records if "project" in r.getMessage()]
    if line is None:
        assert lookup == []
    else:
        assert [(r.levelno, r.getMessage()) for r in lookup] == [(level, line)]


@pytest.mark.parametrize("status", [401, 403])
async def test_project_lookup_rejecting_the_key_fails_initialisation(monkeypatch, caplog, status):
    monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient", fake_platform(status_error(status)))
    client = Mem0Client(api_key="k")
    with pytest.raises(Mem0AuthError) as info:
        await client.search("q", user_id="u1")
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert info.value.debug_info["operation"] == "memory.project_lookup"
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["memory_project_lookup_failed error_code=VORN-MEM-MEM0-AUTH error_type=HTTPStatusError"]
    assert client._initialized is False


async def test_project_name_becomes_the_app_id_sent_with_adds(monkeypatch):
    built = []
    monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient", fake_platform({"name": "proj"}, built))
    client = Mem0Client(api_key="k")
    await client.add(user_id="u1", agent_id="a1", messages=[])
    assert client.app_id == "proj"
    assert built[0].api_key == "k" and built[0].adds[0]["app_id"] == "proj"


async def test_rerank_flag_is_false_on_the_platform(monkeypatch):
    monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient", fake_platform({}))
    client = Mem0Client(api_key="k")
    assert client._backend_rerank_flag(True) is False
    await client._ensure_initialized()
    assert client._backend_rerank_flag(True) is False


class TestPlatformClientConstruction:
    """The engine's platform client checks its key with a blocking request in its constructor."""

    async def test_a_slow_constructor_does_not_hold_the_loop(self, monkeypatch):
        import threading

        inside, release = threading.Event(), threading.Event()
        ticks_inside = 0

        class Slow:
            def __init__(self, api_key):
                inside.set()
                release.wait(30)  # on the loop's thread this would stop the ticks below
                inside.clear()

        monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient", Slow)
        client = Mem0Client(api_key="k", timeout_sec=0.2)

        async def ticker():
            nonlocal ticks_inside
            while True:
                await asyncio.sleep(0.02)
                ticks_inside += inside.is_set()

        task = asyncio.create_task(ticker())
        try:
            with pytest.raises(Mem0TimeoutError) as info:
                await client._ensure_initialized()
            # The loop ran on while the constructor held its own thread (the caller's limit may
            # have run out before that thread got to it: the ticks are counted once it has).
            for _ in range(1500):
                if ticks_inside >= 5:
                    break
                await asyncio.sleep(0.02)
            assert ticks_inside >= 5
        finally:
            release.set()
            task.cancel()
        assert info.value.debug_info["operation"] == "memory.initialize"
        assert info.value.__context__ is None

    @pytest.mark.parametrize("status", [401, 403])
    async def test_a_rejected_key_becomes_the_auth_error(self, monkeypatch, status):
        class Rejecting:
            """Fails the way the engine's key check does: a value error raised while handling
            the HTTP error of its ping request."""

            def __init__(self, api_key):
                response = requests.Response()
                response.status_code = status
                response.url = "https://platform.invalid/v1/ping/"
                try:
                    response.raise_for_status()
                except requests.exceptions.HTTPError as e:
                    raise ValueError(f"Error: {e}")

        monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient", Rejecting)
        client = Mem0Client(api_key="bad")
        with pytest.raises(Mem0AuthError) as info:
            await client.list_memories(user_id="u1")
        assert info.value.__context__ is None and "bad" not in str(info.value)

    async def test_the_real_platform_client_is_built_in_a_worker_thread(self, monkeypatch):
        seen = []

        class Recording:
            def __init__(self, api_key):
                import threading

                seen.append(threading.current_thread() is threading.main_thread())
                self.project = FakeProject({})

        monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient", Recording)
        await Mem0Client(api_key="k")._ensure_initialized()
        assert seen == [False]

    async def test_a_hung_key_check_holds_one_thread_and_later_callers_wait_on_it(
            self, monkeypatch):
        import threading

        release, made = threading.Event(), []

        class Hung:
            """A key check whose request hangs until `release` (or a minute) passes."""

            def __init__(self, api_key):
                made.append(threading.current_thread())
                release.wait(60)
                self.project = FakeProject({"name": "proj"})

        monkeypatch.setattr(mem0_client_module, "AsyncMemoryClient", Hung)
        client = Mem0Client(api_key="k", timeout_sec=0.05)

        def callers_on_their_own_loops():
            outcomes = []
            for _ in range(4):  # each asyncio.run stands for one request of a host
                started = time.perf_counter()
                try:
                    asyncio.run(client.list_memories(user_id="u1"))
                    outcomes.append("ok")
                except Mem0TimeoutError:
                    outcomes.append("timeout")
                # Its own limit, not the hung check's minute.
                outcomes.append(time.perf_counter() - started < 30)
            return outcomes

        try:
            outcomes = await asyncio.to_thread(callers_on_their_own_loops)
        finally:
            release.set()
        # Every caller gave up within its own limit, all on the one attempt's thread.
        assert outcomes == ["timeout", True] * 4 and len(made) == 1
        made[0].join(5)
        # The attempt that outlived its callers answers the next one; no second check.
        await asyncio.to_thread(asyncio.run, client._ensure_initialized())
        assert client.app_id == "proj" and len(made) == 1
