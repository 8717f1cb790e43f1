"""The self-hosted client against the released server's modes and answers: local mode without a
key, one user's memories spread over several agents, the server's own answers (metadata replaced by
a PUT, system messages, GET by id, the admin-only bulk delete of at most 100 rows), and a read-back
that fails on the way."""

import asyncio
import logging

import httpx
import pytest

from doubles.selfhosted_server import DELETE_ALL_LIMIT, INVALID_KEY_DETAIL, SelfHostedServer
from selfhosted_support import proxy, server  # noqa: F401  (fixtures)
from vorn_inference.schema.message import Message
from vorn_memory import MemoryManager
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.clients.mem0.http import AsyncSelfHostedMemoryClient
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import MemoryConfigurationError

pytestmark = pytest.mark.asyncio

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT
BOTH = frozenset({USER, ASSISTANT})


def turns(*pairs):
    return [Message(role=role, contents=[text]) for role, text in pairs]


# ---- local mode ----------------------------------------------------------------------------------

async def test_a_manager_without_a_key_works_against_a_server_in_local_mode(monkeypatch):
    """What a user writes for a server started with AUTH_DISABLED=true: a host and no key."""
    monkeypatch.delenv("MEM0_API_KEY", raising=False)
    # The platform still needs its key: without a host, no key is refused when the manager is built.
    with pytest.raises(MemoryConfigurationError):
        MemoryManager()
    with SelfHostedServer(auth_disabled=True) as server:
        manager = MemoryManager(host=server.url)
        try:
            added = await manager.add("u1", "a1", turns(("user", "I drink green tea")))
            assert [c.id for c in added] == list(server.memories)
            assert [c.id for c in await manager.search("tea", user_id="u1", agent_id="a1")] == [
                added[0].id]
            assert [c.id for c in await manager.list_memories(user_id="u1", agent_id="a1")] == [
                added[0].id]
            updated = await manager.update(added[0].id, new_content="I drink oolong tea",
                                           user_id="u1", agent_id="a1")
            assert updated.content == server.memories[added[0].id]["memory"] == "I drink oolong tea"
            assert [c.id for c in await manager.delete(user_id="u1", agent_id="a1")] == [
                added[0].id]
            assert server.memories == {}
        finally:
            await manager.aclose()
        assert all("X-API-Key" not in r.headers and "Authorization" not in r.headers
                   for r in server.requests)

        # A key the server does not know is refused even in local mode, as the server answers.
        sh = AsyncSelfHostedMemoryClient("stale-key", host=server.url)
        with pytest.raises(httpx.HTTPStatusError) as info:
            await sh.get_all(user_id="u1")
        assert info.value.response.status_code == 401
        assert info.value.response.json() == {"detail": INVALID_KEY_DETAIL}


# ---- one user, several agents --------------------------------------------------------------------

U, X, Y, OTHER = "u1", "agent-x", "agent-y", "u2"


def seed_two_agents(server):
    """u1 has 40 memories with agent X (and X 25 of its own said to u1) and 3 with agent Y (and Y 2
    of its own); u2 has 5 with agent Y. X's memories come first in the server's order, so a listing
    of u1 without the agent shows X's only."""
    def seed(prefix, i, user_id, agent_id, topic="misc", **meta):
        return server.seed(f"{prefix} fact {i}", user_id=user_id, agent_id=agent_id,
                           memory_id=f"{prefix}-{i:03d}",
                           metadata={"source": user_id, "target": agent_id, "topic": topic,
                                     **meta})

    for i in range(40):
        seed("a-x-user", i, U, X)
    for i in range(25):
        seed("b-x-said", i, X, U)
    seed("y-user", 0, U, Y, topic="pets")
    seed("y-user", 1, U, Y, is_important=True, mark_important_at="2024-05-01T00:00:00+00:00")
    seed("y-user", 2, U, Y)
    seed("y-said", 0, Y, U, topic="pets")
    seed("y-said", 1, Y, U)
    for i in range(5):
        seed("y-other", i, OTHER, Y, topic="pets")


def rows(server, user, agent, scopes, topic=None):
    """The ids of the (user, agent) scope as the library wrote them."""
    out = set()
    for mid, row in server.memories.items():
        meta = row["metadata"]
        if (USER in scopes and (row["user_id"], row["agent_id"]) == (user, agent)
                and meta["source"] == user) or \
           (ASSISTANT in scopes and (row["user_id"], row["agent_id"]) == (agent, user)
                and meta["source"] == agent):
            if topic is None or meta.get("topic") == topic:
                out.add(mid)
    return out


@pytest.mark.parametrize("scopes", [{USER}, {ASSISTANT}, BOTH, None],
                         ids=["user", "assistant", "both", "default"])
async def test_a_users_memories_with_one_agent_behind_many_with_another(server, scopes):
    seed_two_agents(server)
    client = Mem0Client(api_key=server.api_key, host=server.url)
    narrow, wide = scopes or {USER}, scopes or BOTH
    me = dict(user_id=U, agent_id=Y, scopes=scopes)
    x_rows = rows(server, U, X, BOTH)
    others = {mid: dict(row) for mid, row in server.memories.items() if row["user_id"] == OTHER}

    listed = await client.list_memories(**me)
    assert {c.id for c in listed} == rows(server, U, Y, narrow)
    important = await client.search("nothing matches this", include_important=True, **me)
    assert {c.id for c in important} == {"y-user-001"} & rows(server, U, Y, narrow)
    found = await client.search("fact", **me)
    assert {c.id for c in found} == rows(server, U, Y, narrow)
    # Every listing and search names both the user and the agent of its lane to the server.
    for r in server.calls("GET", "/memories"):
        assert {r.query["user_id"][0], r.query["agent_id"][0]} == {U, Y}
    for r in server.calls("POST", "/search"):
        assert {r.body["user_id"], r.body["agent_id"]} == {U, Y}

    pets = rows(server, U, Y, wide, topic="pets")
    by_topic = await client.delete(metadata={"topic": "pets"}, **me)
    assert {c.id for c in by_topic} == pets and not pets & set(server.memories)

    rest = rows(server, U, Y, wide)
    assert rest
    whole = await client.delete(**me)
    assert {c.id for c in whole} == rest and not rows(server, U, Y, wide)
    # The same user's memories with agent X, and the other user's with Y, are untouched.
    assert x_rows <= set(server.memories)
    assert {mid: server.memories.get(mid) for mid in others} == others

    # The agent with more memories than one listing holds: its scope is deleted whole.
    left, x_scope = set(server.memories), rows(server, U, X, wide)
    assert len(x_scope) == 40 * (USER in wide) + 25 * (ASSISTANT in wide)
    gone = await client.delete(user_id=U, agent_id=X, scopes=scopes)
    assert {c.id for c in gone} == x_scope and set(server.memories) == left - x_scope


async def test_both_scopes_read_each_scope_by_its_own_identifiers_past_others_memories(server):
    """The two scopes carry the pair's identifiers the other way round; 25 memories of other
    users with the same agent, either way round, come first in the server's order. A read of both
    scopes that named no identifier would get the server's first 20 memories of everybody."""
    for i in range(25):
        other = f"0-other-{i:02d}"
        user_id, agent_id = (other, Y) if i % 2 else (Y, other)
        server.seed(f"other fact {i}", user_id=user_id, agent_id=agent_id, memory_id=other,
                    metadata={"source": user_id, "target": agent_id, "is_important": True,
                              "mark_important_at": "2024-05-01T00:00:00+00:00"})
    mine = {}
    for scope, user_id, agent_id in ((USER, U, Y), (ASSISTANT, Y, U)):
        for important in (True, False):
            mid = f"z-{scope.value.lower()}-{important}"
            meta = {"source": user_id, "target": agent_id}
            if important:
                meta.update(is_important=True, mark_important_at="2024-05-02T00:00:00+00:00")
            mine[mid] = important
            server.seed(f"my fact {mid}", user_id=user_id, agent_id=agent_id, memory_id=mid,
                        metadata=meta)
    client = Mem0Client(api_key=server.api_key, host=server.url)
    found = await client.search("nothing matches this", user_id=U, agent_id=Y, scopes=BOTH,
                                include_important=True)
    assert {c.id for c in found} == {mid for mid, important in mine.items() if important}
    listed = await client.list_memories(user_id=U, agent_id=Y, scopes=BOTH)
    assert {c.id for c in listed} == set(mine)
    assert server.calls("GET", "/memories")
    for r in server.calls("GET", "/memories"):
        assert {r.query["user_id"][0], r.query["agent_id"][0]} == {U, Y}, r.query


async def test_the_agent_is_named_from_the_scope_only_where_the_scope_requires_it(server):
    sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
    # A target that is one branch of an "OR" does not narrow the request.
    await sh.get_all(filters={"AND": [{"user_id": U}, {"OR": [{"metadata": {"target": X}},
                                                             {"metadata": {"target": Y}}]}]})
    assert "agent_id" not in server.requests[-1].query
    # An agent given by the caller stands.
    await sh.get_all(user_id=U, agent_id=Y, filters={"AND": [{"metadata": {"target": X}}]})
    assert server.requests[-1].query["agent_id"] == [Y]
    await sh.get_all(filters={"AND": [{"user_id": U}, {"metadata": {"target": X}}]})
    assert server.requests[-1].query["agent_id"] == [X]


# ---- the server's own answers --------------------------------------------------------------------

async def test_an_update_keeps_the_metadata_a_put_would_replace(server):
    """The server replaces a memory's metadata with what a PUT sends: a text update sends the
    stored metadata along, and an update of metadata sends the stored text along."""
    client = Mem0Client(api_key=server.api_key, host=server.url)
    meta = {"source": U, "target": X, "topic": "drinks"}
    mid = server.seed("I drink green tea", user_id=U, agent_id=X, metadata=meta)
    me = dict(user_id=U, agent_id=X)

    updated = await client.update(mid, new_content="I drink oolong tea", **me)
    assert server.memories[mid]["metadata"] == meta and updated.metadata["topic"] == "drinks"
    assert updated.score is None  # the server's GET by id carries "score": null
    marked = await client.update(mid, is_important=True, **me)
    assert server.memories[mid]["memory"] == "I drink oolong tea" == marked.content
    assert server.memories[mid]["metadata"]["topic"] == "drinks"

    # What the server does with a PUT of text alone, and without text.
    sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
    await sh.update(mid, text="bare text")
    assert (await sh.get(mid))["metadata"] is None
    with pytest.raises(httpx.HTTPStatusError) as info:
        await sh.update(mid, metadata={"topic": "x"})
    assert info.value.response.status_code == 422
    assert info.value.response.json()["detail"][0]["input"] == {"metadata": {"topic": "x"}}


async def test_an_add_reports_what_the_server_stored(server):
    """With infer off the server stores each message as it is, except a system message."""
    client = Mem0Client(api_key=server.api_key, host=server.url)
    added = await client.add(U, X, turns(("system", "You are a helpful assistant"),
                                         ("user", "I drink green tea")), infer=False)
    assert [c.id for c in added] == list(server.memories)
    assert [c.content for c in added] == ["I drink green tea"]
    answer = server.calls("POST", "/memories")[0]
    assert [m["role"] for m in answer.body["messages"]][-1] == "user"


@pytest.mark.parametrize("count", [DELETE_ALL_LIMIT - 1, 2 * DELETE_ALL_LIMIT + 50])
async def test_a_delete_of_the_identifiers_goes_on_past_the_servers_limit(server, count):
    for i in range(count):
        server.seed(f"fact {i}", user_id=U, agent_id=X)
    kept = server.seed("someone else's", user_id=OTHER, agent_id=X)
    sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
    await sh.delete(user_id=U)
    assert set(server.memories) == {kept}
    assert len(server.calls("DELETE", "/memories")) == -(-count // DELETE_ALL_LIMIT)

    # The server keeps it to the admin: a user's key deletes nothing.
    server.user_keys.add("user-key")
    server.seed("mine", user_id=U, agent_id=X)
    with pytest.raises(httpx.HTTPStatusError):
        await AsyncSelfHostedMemoryClient("user-key", host=server.url).delete(user_id=U)
    assert len(server.memories) == 2


# ---- a read-back that fails on the way -----------------------------------------------------------

def fault(kind):
    from fault_proxy import Fault

    return {"503": Fault.status(503), "429": Fault.status(429), "reset": Fault.drop()}[kind]


CHANGES = {"text": {"new_content": "plays chess on mondays"},
           "important": {"is_important": True},
           "metadata": {"metadata": {"mood": "calm"}}}


@pytest.mark.parametrize("kind", ["503", "429", "reset"])
@pytest.mark.parametrize("change", list(CHANGES))
async def test_an_applied_update_whose_read_back_fails_once_is_reported_done(
        server, proxy, caplog, kind, change):
    mid = server.seed("plays chess on sundays", user_id=U, agent_id=X,
                      metadata={"source": U, "target": X})
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    # The update reads the memory (twice when it keeps the stored text), writes it, reads it back.
    reads_before = 1 if change == "text" else 2
    proxy.inject("GET", f"^/memories/{mid}$", fault(kind), nth=reads_before + 1)
    with caplog.at_level(logging.WARNING):
        updated = await client.update(mid, user_id=U, agent_id=X, **CHANGES[change])
    row = server.memories[mid]
    assert updated is not None and updated.id == mid and updated.content == row["memory"]
    assert all(updated.metadata[k] == v for k, v in row["metadata"].items())
    assert "memory_provider_operation_failed" not in caplog.text
    assert "read_back_failed" not in caplog.text
    assert len(proxy.requests("GET", f"^/memories/{mid}$")) == reads_before + 2


async def test_a_read_back_that_keeps_failing_is_bounded_and_logged_with_the_id(
        server, proxy, caplog):
    mid = server.seed("plays chess on sundays", user_id=U, agent_id=X,
                      metadata={"source": U, "target": X})
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    proxy.inject("GET", f"^/memories/{mid}$", fault("503"), skip=1)  # every read after the first
    with caplog.at_level(logging.WARNING):
        updated = await asyncio.wait_for(
            client.update(mid, new_content="plays chess on mondays", user_id=U, agent_id=X), 10)
    # The server applied it: reported as sent, and the log says the row could not be read back.
    assert updated.id == mid and updated.content == "plays chess on mondays"
    assert server.memories[mid]["memory"] == "plays chess on mondays"
    assert f"memory_update_read_back_failed memory_id={mid}" in caplog.text
    assert len(proxy.requests("GET", f"^/memories/{mid}$")) == 1 + 3

    # The answer of the write lost as well: what the server did stays unknown, and says so, as
    # the memory that was sent with the event UNKNOWN (never None, which means "not in scope").
    from fault_proxy import Fault

    proxy.clear()
    proxy.inject("PUT", f"^/memories/{mid}$", Fault.status(503), nth=1)
    proxy.inject("GET", f"^/memories/{mid}$", fault("503"), skip=1)
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        unknown = await client.update(mid, new_content="plays chess on fridays", user_id=U,
                                      agent_id=X)
    assert (unknown.id, unknown.content) == (mid, "plays chess on fridays")
    assert unknown.metadata["event"] == "UNKNOWN"
    assert f"memory_update_outcome_unknown memory_id={mid}" in caplog.text
    assert server.memories[mid]["memory"] == "plays chess on mondays"  # the PUT never got there


@pytest.mark.serial
async def test_a_read_back_retry_leaves_to_a_caller_that_gives_up(server, proxy):
    """The waits between reads are the caller's to cut short: a caller that gives up is not held."""
    mid = server.seed("plays chess on sundays", user_id=U, agent_id=X,
                      metadata={"source": U, "target": X})
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    proxy.inject("GET", f"^/memories/{mid}$", fault("503"), skip=1)
    loop = asyncio.get_running_loop()
    started = loop.time()
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(
            client.update(mid, new_content="plays chess on mondays", user_id=U, agent_id=X), 0.3)
    assert loop.time() - started < 1.0
    proxy.clear()
    # The client is usable afterwards, from another thread's loop too.
    again = await asyncio.to_thread(lambda: asyncio.run(
        client.update(mid, new_content="plays chess on fridays", user_id=U, agent_id=X)))
    assert again.content == "plays chess on fridays"


# ---- small pages of a narrowed listing -----------------------------------------------------------

@pytest.mark.parametrize("honor_paging", [False, True], ids=["first-20-rows", "pages"])
@pytest.mark.parametrize("page_size", [1, 2, 3])
async def test_small_pages_of_a_narrowed_listing_never_skip(server, honor_paging, page_size):
    """The server ignores the listing's metadata: a page cut before narrowing would come out short
    (or empty) while matches remain, and a walk until a short page would stop early."""
    server.honor_paging = honor_paging
    music = set()
    for i in range(12):
        mid = server.seed(f"fact {i}", user_id=U, agent_id=X, memory_id=f"m-{i:02d}",
                          created_at=f"2024-01-01T00:00:{i:02d}+00:00",
                          metadata={"source": U, "target": X,
                                    "topic": "music" if i % 4 == 3 else "misc"})
        if i % 4 == 3:
            music.add(mid)
    client = Mem0Client(api_key=server.api_key, host=server.url)
    ids, page = [], 1
    while page <= 20:
        got = await client.list_memories(user_id=U, agent_id=X, metadata={"topic": "music"},
                                         page=page, page_size=page_size)
        ids += [c.id for c in got]
        if len(got) < page_size:
            break
        page += 1
    assert len(ids) == len(set(ids)) and set(ids) == music
