"""Mem0BaseClient: lazy initialisation, failure normalisation and the delete path choice."""

import asyncio
import threading
import logging

import httpx
import pytest

from vorn_memory.clients.mem0 import Mem0BaseClient, Mem0Client
from vorn_memory.clients.mem0.core import Mem0BaseClient as CoreBase
from vorn_memory.clients.mem0.core.mem0_base_client import Mem0BaseClient as ModuleBase
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import Mem0OperationError, Mem0TimeoutError, Mem0UnavailableError

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT


def status_error(status):
    request = httpx.Request("GET", "http://provider.invalid/x")
    return httpx.HTTPStatusError("boom", request=request, response=httpx.Response(status, request=request))


class FakeProvider:
    """Records every call; answers from `answers` (callables or values) by operation."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    async def _answer(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        answer = self.answers.get(name)
        if isinstance(answer, BaseException):
            raise answer
        return answer(*args, **kwargs) if callable(answer) else answer

    async def add(self, **kw):
        return await self._answer("add", **kw)

    async def search(self, **kw):
        return await self._answer("search", **kw)

    async def get_all(self, **kw):
        return await self._answer("get_all", **kw)

    async def update(self, **kw):
        return await self._answer("update", **kw)

    async def batch_delete(self, memories):
        return await self._answer("batch_delete", memories)


class PlatformLike(FakeProvider):
    async def delete_all(self, **kw):
        return await self._answer("delete_all", **kw)


class Client(Mem0BaseClient):
    def __init__(self, provider, failures=(), delay=0.0, **kw):
        super().__init__(**kw)
        self.provider = provider
        self.failures = list(failures)
        self.delay = delay
        self.init_calls = 0

    async def _init_client(self):
        self.init_calls += 1
        await asyncio.sleep(self.delay)
        if self.failures:
            raise self.failures.pop(0)
        self.client = self.provider


def rows(*ids):
    return {"results": [{"id": i, "memory": f"memory {i}", "metadata": {}} for i in ids]}


def test_packages_export_the_one_class():
    assert Mem0BaseClient is CoreBase is ModuleBase
    import vorn_memory.clients.mem0 as pkg
    import vorn_memory.clients.mem0.http as http

    assert set(pkg.__all__) <= {"DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE", "Mem0BaseClient",
                                "Mem0Client", "Mem0SDKClient"}
    assert {"Mem0BaseClient", "Mem0Client"} <= set(pkg.__all__)
    assert http.__all__ == ["AsyncSelfHostedMemoryClient", "Mem0Client"]


def test_construction_defaults_and_keyword_only_arguments():
    c = Client(FakeProvider())
    assert c.client is None and c.app_id is None and c._initialized is False
    assert c.timeout_sec == 30 and c.instruction and c._logger.name == "Client"
    assert Client(FakeProvider(), instruction="  ").instruction == "  "
    assert Mem0Client(api_key="k")._logger.name == "Mem0Client"
    with pytest.raises(TypeError):
        Mem0Client("k")
    with pytest.raises(TypeError):
        Mem0BaseClient()  # abstract: _init_client has no body


def test_parameter_records_default_and_stay_frozen():
    import dataclasses

    from vorn_memory.clients.mem0.core.mem0_base_client import ScopedOperationParams, _BuildFiltersParams

    p = _BuildFiltersParams(user_id="u1", agent_id=None, scopes={USER})
    assert (p.metadata, p.keywords, p.error_context) == (None, None, "Filter validation failed")
    s = ScopedOperationParams(method_name="delete", user_id="u1", agent_id=None, scopes=None,
                              default_scopes={USER})
    assert s.log_kwargs is None
    for record in (p, s):
        with pytest.raises(dataclasses.FrozenInstanceError):
            record.user_id = "other"


@pytest.mark.asyncio
async def test_ten_concurrent_first_operations_initialise_once(caplog):
    provider = FakeProvider(search=rows("m1"))
    c = Client(provider, delay=0.05)
    with caplog.at_level(logging.DEBUG, logger="Client"):
        results = await asyncio.gather(*(c.search("tea", user_id="u1") for _ in range(10)))
    assert c.init_calls == 1
    assert caplog.text.count("Initializing Mem0 client") == 1
    assert all([ch.id for ch in r] == ["m1"] for r in results)


def test_concurrent_first_operations_in_each_new_loop_all_get_through():
    c = Client(FakeProvider(search=rows("m1")), delay=0.05)

    async def first_calls():
        return await asyncio.gather(*(c.search("tea", user_id="u1") for _ in range(3)))

    for _ in range(2):
        c._initialized = False  # as an engine client is when its loop has closed
        results = asyncio.run(first_calls())
        assert [[ch.id for ch in r] for r in results] == [["m1"]] * 3
    assert c.init_calls == 2

    answers = []

    def on_a_thread():
        c._initialized = False
        answers.extend(asyncio.run(first_calls()))

    threads = [threading.Thread(target=on_a_thread) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads) and c.init_calls >= 3
    assert [[ch.id for ch in r] for r in answers] == [["m1"]] * 6


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "failure, expected",
    [(httpx.ConnectTimeout("slow"), Mem0TimeoutError),
     (httpx.ConnectError("refused"), Mem0UnavailableError),
     (ValueError("provider said: secret detail"), Mem0OperationError)],
)
async def test_failed_initialisation_is_normalised_and_retried(failure, expected):
    c = Client(FakeProvider(search=rows("m1")), failures=[failure])
    with pytest.raises(expected) as info:
        await c.search("tea", user_id="u1")
    err = info.value
    assert err.__cause__ is None and err.__context__ is None
    assert err.debug_info["operation"] == "memory.initialize"
    assert "secret" not in str(err) and "secret" not in repr(err.debug_info)
    assert c._initialized is False
    # The next operation makes its own attempt.
    assert [ch.id for ch in await c.search("tea", user_id="u1")] == ["m1"]
    assert c.init_calls == 2


@pytest.mark.asyncio
async def test_waiters_retry_after_a_failed_attempt():
    c = Client(FakeProvider(search=rows("m1")), failures=[httpx.ConnectTimeout("x")], delay=0.02)
    outcomes = await asyncio.gather(*(c.search("q", user_id="u1") for _ in range(3)),
                                    return_exceptions=True)
    assert isinstance(outcomes[0], Mem0TimeoutError)
    assert all([ch.id for ch in o] == ["m1"] for o in outcomes[1:])
    assert c.init_calls == 2


@pytest.mark.asyncio
async def test_provider_errors_normalise_contain_or_pass_by_kind(caplog):
    c = Client(FakeProvider(search=status_error(503), get_all=ValueError("bad"),
                            update=ArithmeticError("odd")))
    with pytest.raises(Mem0UnavailableError) as info:
        await c.search("q", user_id="u1")
    assert info.value.__context__ is None and info.value.debug_info["operation"] == "memory.search"
    assert "memory_provider_operation_failed operation=memory.search" in caplog.text
    with caplog.at_level(logging.WARNING, logger="Client"):
        assert await c.list_memories(user_id="u1") == []
    assert "[list_memories] Failed with error_type=ValueError" in caplog.text
    # Not one of the contained kinds: it passes unchanged.
    c.provider.answers["get_all"] = rows("m1")
    with pytest.raises(ArithmeticError):
        await c.update("m1", new_content="x", user_id="u1")


@pytest.mark.asyncio
async def test_a_dropped_scope_write_is_reported_once(caplog):
    def add(**kw):
        if kw.get("user_id") == "u1" and kw.get("agent_id") == "a1":
            raise ValueError("bad scope")
        return {"results": [{"id": "m2", "memory": "assistant fact", "event": "ADD"}]}

    c = Client(PlatformLike(add=add))
    with caplog.at_level(logging.WARNING, logger="Client"):
        chunks = await c.add(user_id="u1", agent_id="a1", messages=[], scopes={USER, ASSISTANT})
    assert [ch.id for ch in chunks] == ["m2"]
    lines = [r.getMessage() for r in caplog.records if "memory_add_scope_dropped" in r.getMessage()]
    assert lines == ["memory_add_scope_dropped scope=USER error_type=ValueError"]


# What each scope's write answers, USER first: rows, an error, or nothing extracted.
STORED_USER = {"results": [{"id": "m1", "memory": "user fact", "event": "ADD"}]}
NOTHING = {"results": []}


@pytest.mark.asyncio
@pytest.mark.parametrize("user_answer, reported", [
    # The user's memory is stored before the server fails: the add reports it.
    (STORED_USER, ["m1"]),
    # Nothing stored before the failure: the outage is the answer, not an empty list.
    (status_error(503), Mem0UnavailableError),
    (NOTHING, Mem0UnavailableError),
], ids=["stored-then-outage", "outage-first", "nothing-then-outage"])
async def test_an_outage_in_a_later_scope_keeps_what_was_stored(user_answer, reported, caplog):
    def add(**kw):
        if kw["metadata"]["source"] == "u1":
            if isinstance(user_answer, BaseException):
                raise user_answer
            return user_answer
        raise status_error(503)

    c = Client(PlatformLike(add=add))
    call = c.add(user_id="u1", agent_id="a1", messages=[], scopes={USER, ASSISTANT})
    if isinstance(reported, type):
        with pytest.raises(reported):
            await call
        return
    with caplog.at_level(logging.ERROR, logger="Client"):
        chunks = await call
    assert [ch.id for ch in chunks] == reported
    assert "memory_add_scope_dropped scope=ASSISTANT error_type=HTTPStatusError" in caplog.text


@pytest.mark.asyncio
async def test_delete_all_needs_both_identifiers_and_an_initialised_choice():
    def answer(**kw):
        return {"event_id": f"ev-{kw['user_id']}", "message": "queued"}

    # First delete of a fresh client: initialised before the choice, so it takes delete-all.
    provider = PlatformLike(delete_all=answer, get_all=rows("m1"), batch_delete={})
    c = Client(provider)
    chunks = await c.delete(user_id="u1", agent_id="a1")
    assert [call[2] for call in provider.calls if call[0] == "delete_all"] == [
        {"user_id": "u1", "agent_id": "a1"}, {"user_id": "a1", "agent_id": "u1"}]
    assert [ch.id for ch in chunks] == ["ev-u1", "ev-a1"]

    # One identifier alone would reach other parties' memories: the scope is enumerated.
    provider.calls.clear()
    chunks = await c.delete(user_id="u1")
    assert [call[0] for call in provider.calls] == ["get_all", "batch_delete"]
    assert [ch.id for ch in chunks] == ["m1"]


@pytest.mark.asyncio
async def test_scope_walk_ends_at_the_page_cap(caplog):
    counter = iter(range(10_000))

    def endless(**kw):
        return {"results": [{"id": f"m{next(counter)}", "memory": "x"} for _ in range(kw["page_size"])]}

    c = Client(FakeProvider(get_all=endless, batch_delete={}))
    c._DEFAULT_MEMORIES_PAGE_SIZE = 3
    c._MAX_SCOPE_PAGES = 4
    with caplog.at_level(logging.WARNING, logger="Client"):
        deleted = await c.delete(user_id="u1", scopes={USER})
    assert len(deleted) == 12
    assert "memory_scope_walk_stopped reason=page_cap page=4" in caplog.text


@pytest.mark.asyncio
async def test_update_logs_the_identifier_at_info_and_the_text_at_debug(caplog):
    secret = "my bank pin is 1234"
    provider = FakeProvider(get_all=rows("m1"),
                            update=lambda **kw: {"id": kw["memory_id"], "memory": kw.get("text")})
    c = Client(provider)
    with caplog.at_level(logging.DEBUG, logger="Client"):
        chunk = await c.update("m1", new_content=secret, user_id="u1")
    assert chunk.content == secret and chunk.metadata["event"] == "UPDATE"
    above_debug = [r.getMessage() for r in caplog.records if r.levelno > logging.DEBUG]
    assert "[update] Successfully updated memory m1" in above_debug
    assert not any(secret in line for line in above_debug)
    assert any(secret in r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG)
