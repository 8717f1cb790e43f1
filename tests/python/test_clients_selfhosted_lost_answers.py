"""The self-hosted server as it answers when answers go missing or a key is refused: a write whose
answer is lost is confirmed by one retrying read (deletes by id, by scope and by query alike), an
outcome the server cannot yet tell is reported as UNKNOWN, and a refused key is an error that names
the settings on every operation, through the manager too."""

import asyncio
import logging
import time

import pytest

from doubles.selfhosted_server import SelfHostedServer
from selfhosted_support import proxy, server  # noqa: F401  (fixtures)
from fault_proxy import Fault
from vorn_inference.schema.message import Message
from vorn_memory import MemoryManager
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import Mem0AuthError, Mem0OperationError

pytestmark = pytest.mark.asyncio

U, X = "u1", "agent-x"
ME = dict(user_id=U, agent_id=X)


def seed(server, text):
    return server.seed(text, user_id=U, agent_id=X, metadata={"source": U, "target": X})


READ_FAULTS = {
    "503": Fault.status(503),
    "429": Fault.status(429, retry_after="1"),
    "reset": Fault.drop(),
}


async def run_delete(client, how, mid):
    if how == "by id":
        return await client.delete(memory_ids=[mid], **ME)
    if how == "by scope":
        return await client.delete(**ME, scopes={MemoryScope.USER})
    return await client.delete_by_user_query("chess", **ME)


# How many reads of the memory by id come before the delete's confirming read: a delete naming
# ids reads each first (the query's delete names the ids it found); a scope delete lists instead.
READS_BEFORE = {"by id": 1, "by scope": 0, "by query": 1}


@pytest.mark.parametrize("kind", list(READ_FAULTS))
@pytest.mark.parametrize("how", list(READS_BEFORE))
@pytest.mark.parametrize("applied", [True, False], ids=["applied", "not-applied"])
async def test_a_delete_whose_answer_is_lost_reports_what_the_server_did(
        server, proxy, caplog, how, kind, applied):
    """The DELETE's answer is lost (the server acted or not), then the confirming read fails once
    with a 503, a 429 with Retry-After or a reset: the read is retried and what the server holds
    decides."""
    chess = seed(server, "plays chess on sundays")
    other = seed(server, "owns a red bicycle")
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    proxy.inject("DELETE", f"^/memories/{chess}$", Fault.drop(forward=applied), nth=1)
    proxy.inject("GET", f"^/memories/{chess}$", READ_FAULTS[kind], nth=READS_BEFORE[how] + 1)
    # What the call reports: the memories the server deleted; a call that deleted none fails.
    expected = ({chess} if applied else set()) | ({other} if how == "by scope" else set())
    started = time.monotonic()
    with caplog.at_level(logging.WARNING):
        if expected:
            deleted = await run_delete(client, how, chess)
            assert {c.id for c in deleted} == expected
            assert {c.metadata["event"] for c in deleted} == {"DELETE"}
        else:
            with pytest.raises(Mem0OperationError):
                await run_delete(client, how, chess)
    assert (chess in server.memories) is not applied
    assert ("memory_delete_incomplete" in caplog.text) is not applied
    confirming = proxy.requests("GET", f"^/memories/{chess}$")[READS_BEFORE[how]:]
    assert [r.fault for r in confirming] == ["status" if kind != "reset" else "drop", None]
    if kind == "429":
        assert time.monotonic() - started >= 0.9  # the server's Retry-After was waited for


@pytest.mark.parametrize("how", list(READS_BEFORE))
async def test_a_delete_that_cannot_be_confirmed_is_unknown_not_undone(server, proxy, caplog, how):
    chess = seed(server, "plays chess on sundays")
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    proxy.inject("DELETE", f"^/memories/{chess}$", Fault.drop(forward=True), nth=1)
    # Every read of the memory after the ones before the delete fails: the outcome stays open.
    proxy.inject("GET", f"^/memories/{chess}$", Fault.status(503), skip=READS_BEFORE[how])
    with caplog.at_level(logging.WARNING):
        result = await asyncio.wait_for(run_delete(client, how, chess), 15)
    assert [(c.id, c.metadata["event"]) for c in result if c.id == chess] == [(chess, "UNKNOWN")]
    assert "memory_delete_outcome_unknown count=1" in caplog.text
    assert "BatchDeleteFailed" not in caplog.text
    # Bounded: three reads, as documented.
    assert len(proxy.requests("GET", f"^/memories/{chess}$")) == READS_BEFORE[how] + 3


@pytest.mark.parametrize("kind", list(READ_FAULTS))
async def test_a_listing_inside_a_scope_delete_is_retried(server, proxy, kind):
    both = {seed(server, "plays chess"), seed(server, "owns a bicycle")}
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    proxy.inject("GET", "^/memories$", READ_FAULTS[kind], nth=1)
    deleted = await client.delete(**ME, scopes={MemoryScope.USER})
    assert {c.id for c in deleted} == both and server.memories == {}


async def test_a_search_inside_a_delete_by_query_is_retried(server, proxy):
    chess = seed(server, "plays chess")
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    proxy.inject("POST", "^/search$", Fault.status(429, retry_after="0"), nth=1)
    deleted = await client.delete_by_user_query("chess", **ME)
    assert [c.id for c in deleted] == [chess] and server.memories == {}
    searches = proxy.requests("POST", "^/search$")
    assert len(searches) == 3 and [r.fault for r in searches].count("status") == 1  # two lanes


# ---- a refused key ---------------------------------------------------------------------------

def turns(text):
    return [Message(role="user", contents=[text])]


OPERATIONS = {
    "add": lambda m, mid: m.add(U, X, turns("I drink tea")),
    "search": lambda m, mid: m.search("tea", **ME),
    "list_memories": lambda m, mid: m.list_memories(**ME),
    "update": lambda m, mid: m.update(mid, new_content="I drink coffee", **ME),
    "delete": lambda m, mid: m.delete(memory_ids=[mid], **ME),
    "delete scope": lambda m, mid: m.delete(**ME),
    "delete_by_user_query": lambda m, mid: m.delete_by_user_query("tea", **ME),
}


@pytest.mark.parametrize("setup, key", [
    ({}, "not-the-key"),
    ({}, None),
    ({"auth_disabled": True}, "a-key-of-another-server"),
], ids=["unknown-key", "no-key", "key-sent-to-local-mode"])
async def test_a_refused_key_names_the_settings_on_every_operation(setup, key, monkeypatch,
                                                                   caplog):
    monkeypatch.delenv("MEM0_API_KEY", raising=False)
    with SelfHostedServer(**setup) as server:
        mid = seed(server, "I drink tea")
        client = Mem0Client(api_key=key, host=server.url)
        manager = MemoryManager(api_key=key, host=server.url)
        try:
            for name, call in OPERATIONS.items():
                for target in (client, manager):
                    caplog.clear()
                    with caplog.at_level(logging.DEBUG), pytest.raises(Mem0AuthError) as info:
                        await call(target, mid)
                    message = str(info.value)
                    assert "api_key" in message and "MEM0_API_KEY" in message, name
                    if key:
                        assert key not in message and key not in caplog.text, name
                    # One cause, one line: the refusal and the settings to check.
                    loud = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
                    assert len(loud) == 1, (name, loud)
                    assert loud[0].startswith("memory_server_key_rejected operation="), loud
                    assert "error_code=VORN-MEM-MEM0-AUTH" in loud[0] and "api_key" in loud[0]
        finally:
            await manager.aclose()
        assert set(server.memories) == {mid}


@pytest.mark.parametrize("applied", [True, False], ids=["applied", "not-applied"])
async def test_an_add_whose_answer_is_lost_is_unknown_not_failed(server, proxy, caplog, applied):
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    proxy.inject("POST", "^/memories$", Fault.drop(forward=applied), nth=1)
    with caplog.at_level(logging.WARNING):
        added = await client.add(U, X, [Message(role="system", contents=["be brief"]),
                                        *turns("I drink green tea")],
                                 scopes={MemoryScope.USER, MemoryScope.ASSISTANT}, infer=False)
    # The first scope's outcome is open (the server chose an id, if it stored it); the second
    # scope's write went through.
    unknown = [c for c in added if c.metadata["event"] == "UNKNOWN"]
    assert [(c.id, c.content, c.metadata["source"]) for c in unknown] == [
        ("", "I drink green tea", U)]
    assert [c.metadata["event"] for c in added if c not in unknown] == ["ADD"]
    assert len(server.memories) == (2 if applied else 1)
    assert "memory_add_outcome_unknown" in caplog.text


async def test_an_add_that_never_reached_the_server_fails():
    from vorn_memory.errors import Mem0UnavailableError

    with SelfHostedServer() as server:
        url, key = server.url, server.api_key
    client = Mem0Client(api_key=key, host=url)  # nothing listens there any more
    with pytest.raises(Mem0UnavailableError):
        await client.add(U, X, turns("I drink green tea"), infer=False)
