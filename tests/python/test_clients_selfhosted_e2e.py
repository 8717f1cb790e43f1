"""Mem0Client end to end against a local server speaking the self-hosted engine REST interface."""

import asyncio
import json
import logging

import httpx
import pytest

from doubles.selfhosted_server import SelfHostedServer
from selfhosted_support import proxy, server  # noqa: F401  (fixtures)
from vorn_inference.schema.message import Message
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.clients.mem0.http import AsyncSelfHostedMemoryClient
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import Mem0AuthError, Mem0OperationError, Mem0UnavailableError

pytestmark = pytest.mark.asyncio

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT


@pytest.fixture
def client(server):
    return Mem0Client(api_key=server.api_key, host=server.url)


def turns(*pairs):
    return [Message(role=role, contents=[text]) for role, text in pairs]


def hold_until_in_flight(server, together):
    """Holds each search and listing answer until `together` of them are in flight at once (a
    minute at most): requests sent one after another are held that minute each, and never
    reach the count."""
    import threading

    arrived = threading.Condition()

    def hold():
        with arrived:
            server.in_flight += 1
            server.max_in_flight = max(server.max_in_flight, server.in_flight)
            arrived.notify_all()
            arrived.wait_for(lambda: server.max_in_flight >= together, 60)
            server.in_flight -= 1

    server._hold = hold


async def test_add_search_list_update_delete_round_trip(server, client):
    added = await client.add(
        user_id="u1", agent_id="a1", scopes={USER, ASSISTANT},
        messages=turns(("user", "I drink green tea every morning"), ("assistant", "Noted.")),
        metadata={"topic": "drinks", "retrieved_at": "forged"},
    )
    assert len(added) == 4 and {c.metadata["event"] for c in added} == {"ADD"}
    posts = server.calls("POST", "/memories")
    assert len(posts) == 2
    user_write, assistant_write = posts[0].body, posts[1].body
    # Each scope write carries the identifiers and direction of its scope.
    assert (user_write["user_id"], user_write["agent_id"]) == ("u1", "a1")
    assert (assistant_write["user_id"], assistant_write["agent_id"]) == ("a1", "u1")
    assert user_write["metadata"]["source"] == "u1" and user_write["metadata"]["target"] == "a1"
    assert assistant_write["metadata"]["source"] == "a1"
    assert "retrieved_at" not in user_write["metadata"]
    assert user_write["metadata"]["topic"] == "drinks"
    # No instruction was given: the server extracts with its own.
    assert user_write["output_format"] == "v1.1" and "prompt" not in user_write
    for r in posts:
        assert r.headers["X-API-Key"] == server.api_key and "Authorization" not in r.headers
        assert r.headers["Mem0-User-ID"]

    found = await client.search("green tea", user_id="u1", agent_id="a1")
    assert [c.content for c in found] == ["I drink green tea every morning"]
    assert found[0].score == pytest.approx(1.0)
    memory_id = found[0].id

    listed = await client.list_memories(user_id="u1")
    assert {c.content for c in listed} == {"I drink green tea every morning", "Noted."}

    updated = await client.update(memory_id, new_content="I drink oolong tea", user_id="u1",
                                  agent_id="a1", is_important=True)
    assert updated.metadata["event"] == "UPDATE" and updated.content == "I drink oolong tea"
    stored = server.memories[memory_id]
    assert stored["memory"] == "I drink oolong tea"
    assert stored["metadata"]["is_important"] is True and stored["metadata"]["topic"] == "drinks"
    put = server.calls("PUT")[-1]
    assert put.body["text"] == put.body["data"] == "I drink oolong tea"

    # Without new text the stored text travels along, so the server keeps it.
    await client.update(memory_id, metadata={"mood": "calm"}, user_id="u1", agent_id="a1")
    assert server.calls("GET", f"/memories/{memory_id}")
    assert server.memories[memory_id]["memory"] == "I drink oolong tea"
    assert server.memories[memory_id]["metadata"]["mood"] == "calm"

    deleted = await client.delete(memory_ids=[memory_id, "not-there"], user_id="u1", agent_id="a1")
    assert [c.id for c in deleted] == [memory_id]
    assert deleted[0].metadata["event"] == "DELETE"
    assert memory_id not in server.memories


async def test_delete_by_query_removes_only_what_the_search_found(server, client):
    keep = server.seed("likes jazz music", user_id="u1", metadata={"source": "u1"})
    gone = server.seed("plays chess on sundays", user_id="u1", metadata={"source": "u1"})
    other = server.seed("plays chess badly", user_id="u2", metadata={"source": "u2"})
    result = await client.delete_by_user_query("chess", user_id="u1")
    assert [c.id for c in result] == [gone]
    assert set(server.memories) == {keep, other}
    # Both default scopes are searched, each lane with its own identifier only.
    searches = [r.body for r in server.calls("POST", "/search")]
    assert sorted((str(b.get("user_id")), str(b.get("agent_id"))) for b in searches) == [
        ("None", "u1"), ("u1", "None")]
    for search in searches:
        assert search["threshold"] == 0.3 and search["top_k"] == 10 and search["rerank"] is False


async def test_search_fetches_important_memories_concurrently(server, client):
    server.seed("enjoys hiking trips", user_id="u1", created_at="2024-01-01T00:00:00+00:00")
    important = server.seed(
        "is allergic to peanuts", user_id="u1",
        metadata={"is_important": True, "mark_important_at": "2024-05-01T00:00:00+00:00"})
    hold_until_in_flight(server, 3)

    plain, with_important = await asyncio.gather(
        client.search("hiking", user_id="u1"),
        client.search("hiking", user_id="u1", include_important=True),
    )

    assert [c.content for c in plain] == ["enjoys hiking trips"]
    assert [c.id for c in with_important][0] == important
    assert [c.content for c in with_important] == ["is allergic to peanuts", "enjoys hiking trips"]
    listing = server.calls("GET", "/memories")
    assert len(listing) == 1 and '"is_important": true' in listing[0].query["filters"][0]
    # Three provider calls were in flight together.
    assert server.max_in_flight == 3


async def test_scope_walk_on_a_server_that_ignores_the_page(server, client, caplog):
    ids = [server.seed(f"fact {i}", user_id="u1") for i in range(5)]
    client._DEFAULT_MEMORIES_PAGE_SIZE = 2
    with caplog.at_level(logging.WARNING, logger="Mem0Client"):
        deleted = await client.delete(user_id="u1", scopes={USER})
    # Each page of the walk is cut from the rows up to its end, asked for as the first page: the
    # walk meets no repeated page and ends on a short one. A last listing finds nothing left.
    asked = [(r.query["page"], r.query["page_size"]) for r in server.calls("GET", "/memories")]
    assert asked == [(["1"], ["2"]), (["1"], ["4"]), (["1"], ["6"]), (["1"], ["2"])]
    assert sorted(c.id for c in deleted) == sorted(ids) and server.memories == {}
    assert "memory_scope_walk_stopped" not in caplog.text


async def test_metadata_delete_on_a_server_that_ignores_filters(server, client):
    doomed = server.seed("old address", user_id="u1", metadata={"topic": "address"})
    kept = server.seed("likes tea", user_id="u1", metadata={"topic": "drinks"})
    deleted = await client.delete(user_id="u1", scopes={USER}, metadata={"topic": "address"})
    assert [c.id for c in deleted] == [doomed]
    assert kept in server.memories


async def test_failed_deletes_are_not_reported_as_deleted(server, client, caplog):
    a = server.seed("first", user_id="u1")
    b = server.seed("second", user_id="u1")
    server.failing_deletes[b] = 500
    with caplog.at_level(logging.WARNING, logger="Mem0Client"):
        result = await client.delete(memory_ids=[a, b], user_id="u1")
    assert [c.id for c in result] == [a]
    assert "memory_delete_incomplete requested=2 failed=1" in caplog.text

    server.failing_deletes[b] = 404
    with pytest.raises(Mem0OperationError) as info:
        await client.delete(memory_ids=[b], user_id="u1")
    assert info.value.debug_info["operation"] == "memory.delete"
    assert b in server.memories


async def test_rejected_token_becomes_the_auth_error_without_cause(server):
    bad = Mem0Client(api_key="wrong", host=server.url)
    with pytest.raises(Mem0AuthError) as info:
        await bad.search("anything", user_id="u1")
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert info.value.debug_info["operation"] == "memory.search"


async def test_rerank_intent_reaches_a_self_hosted_server(server, client):
    server.seed("likes tea", user_id="u1")
    await client.search("tea", user_id="u1", rerank=True)
    assert server.calls("POST", "/search")[0].body["rerank"] is True


# ---- every scope reaches its own memories on the server as released ----------------------------

USERS, AGENT = ("u1", "u2"), "a1"
BOTH = frozenset({USER, ASSISTANT})


def owner_and_scope(row):
    """Whose memory a stored row is, and in which scope: the user scope's source is the user."""
    meta = row["metadata"]
    if meta["source"] in USERS:
        return meta["source"], USER
    return meta["target"], ASSISTANT


def rows_of(server, user, scopes, *, containing=None, important=None):
    return {mid for mid, row in server.memories.items()
            if owner_and_scope(row)[0] == user and owner_and_scope(row)[1] in scopes
            and (containing is None or containing in row["memory"].lower())
            and (important is None or bool(row["metadata"].get("is_important")) == important)}


async def list_to_the_end(client, page_size, **caller):
    """Every page of a listing until an empty one (at most 50 pages): the ids in page order."""
    ids = []
    for page in range(1, 51):
        rows = await client.list_memories(page=page, page_size=page_size, **caller)
        assert len(rows) <= page_size
        if not rows:
            return ids
        ids += [c.id for c in rows]
    raise AssertionError(f"the listing did not end: {len(ids)} rows in 50 pages")


@pytest.mark.parametrize("mode", ["secured", "local"])
@pytest.mark.parametrize("scopes", [{USER}, {ASSISTANT}, {USER, ASSISTANT}, None],
                         ids=["user", "assistant", "both", "default"])
async def test_round_trip_reaches_exactly_the_callers_memories(server, client, scopes, mode,
                                                               monkeypatch):
    if mode == "secured":
        # The server checks keys: u1 uses the admin key, u2 a user's key.
        server.user_keys.add("u2-key")
        clients = {"u1": client, "u2": Mem0Client(api_key="u2-key", host=server.url)}
    else:
        # Local mode: no key at all, as a user would configure it.
        monkeypatch.delenv("MEM0_API_KEY", raising=False)
        server.auth_disabled = True
        client = Mem0Client(api_key=None, host=server.url)
        clients = {"u1": client, "u2": Mem0Client(api_key=None, host=server.url)}
    # The defaults of each operation: add, list and search read the user scope, update and the
    # deletes both scopes.
    narrow, wide = scopes or {USER}, scopes or BOTH
    for user in USERS:
        writer = clients[user]
        await writer.add(user, AGENT, turns(("user", "I play chess on sundays"),
                                            ("assistant", "Chess sharpens the mind")),
                         scopes=scopes)
        before = set(server.memories)
        bikes = await writer.add(user, AGENT, turns(("user", "I own a red bicycle")),
                                 scopes=scopes, is_important=True, metadata={"topic": "things"})
        # What the add reports is what it stored, with what the caller sent.
        assert {c.id for c in bikes} == set(server.memories) - before
        assert all(c.metadata["topic"] == "things" and c.metadata["is_important"] is True
                   for c in bikes)
        await writer.add(user, AGENT, turns(("user", "My cat is called Tom")), scopes=scopes,
                         metadata={"topic": "pets"})
    others = {mid: dict(server.memories[mid]) for mid in rows_of(server, "u2", BOTH)}
    assert rows_of(server, "u1", narrow) and len(others) == len(rows_of(server, "u1", BOTH))
    me = dict(user_id="u1", agent_id=AGENT, scopes=scopes)

    listed = await list_to_the_end(client, 2, **me)
    assert len(listed) == len(set(listed)) and set(listed) == rows_of(server, "u1", narrow)

    found = await client.search("chess", **me)
    assert {c.id for c in found} == rows_of(server, "u1", narrow, containing="chess")

    with_important = await client.search("chess", include_important=True, **me)
    assert {c.id for c in with_important} == (rows_of(server, "u1", narrow, containing="chess")
                                              | rows_of(server, "u1", narrow, important=True))

    target = sorted(rows_of(server, "u1", wide, containing="chess"))[0]
    updated = await client.update(target, new_content="I play chess on mondays", **me)
    assert updated.id == target and server.memories[target]["memory"] == "I play chess on mondays"
    assert updated.content == "I play chess on mondays"
    assert await client.update(sorted(others)[0], new_content="taken over", **me) is None

    cat = sorted(rows_of(server, "u1", wide, containing="cat"))[0]
    marked = await client.update(cat, is_important=True, **me)
    assert marked.id == cat and marked.metadata["is_important"] is True
    assert server.memories[cat]["metadata"]["is_important"] is True
    assert server.memories[cat]["memory"] == "My cat is called Tom"

    deleted = await client.delete(memory_ids=[target, sorted(others)[0]], **me)
    assert [c.id for c in deleted] == [target] and target not in server.memories

    pets = rows_of(server, "u1", wide, containing="cat")
    by_topic = await client.delete(metadata={"topic": "pets"}, **me)
    assert {c.id for c in by_topic} == pets and not pets & set(server.memories)

    bicycles = rows_of(server, "u1", wide, containing="bicycle")
    gone = await client.delete_by_user_query("bicycle", **me)
    assert {c.id for c in gone} == bicycles and not bicycles & set(server.memories)

    rest = rows_of(server, "u1", wide)
    assert {c.id for c in await client.delete(**me)} == rest
    assert not rows_of(server, "u1", wide)
    # The other user's memories are all there, untouched.
    assert {mid: server.memories.get(mid) for mid in others} == others
    # Every request was let in: with the key it was given, or with none in local mode.
    sent = {r.headers.get("X-API-Key") for r in server.requests}
    assert sent == ({server.api_key, "u2-key"} if mode == "secured" else {None})


@pytest.mark.parametrize("setup, key, accepted", [
    ({}, "test-key", True),  # the server's admin key
    ({"user_keys": {"user-key"}}, "user-key", True),
    ({}, "another-key", False),
    ({}, None, False),
    # Local mode still checks a key that is sent, and lets in a request without one.
    ({"auth_disabled": True}, "another-key", False),
    ({"auth_disabled": True}, None, True),
    ({"auth_disabled": True}, "", True),
    ({"auth_disabled": True}, "test-key", True),
], ids=["admin-key", "user-key", "unknown-key", "no-key", "local-unknown-key", "local-no-key",
        "local-empty-key", "local-admin-key"])
async def test_a_secured_server_takes_the_key(setup, key, accepted, monkeypatch):
    monkeypatch.delenv("MEM0_API_KEY", raising=False)
    with SelfHostedServer(**setup) as server:
        client = Mem0Client(api_key=key, host=server.url)
        if not accepted:
            with pytest.raises(Mem0AuthError):
                await client.search("tea", user_id="u1")
            with pytest.raises(Mem0AuthError):
                await client.add("u1", AGENT, turns(("user", "I drink tea")))
            assert server.memories == {}
            return
        added = await client.add("u1", AGENT, turns(("user", "I drink tea")))
        assert [c.id for c in added] == list(server.memories)
        assert [c.id for c in await client.search("tea", user_id="u1")] == list(server.memories)
        assert {r.headers.get("X-API-Key") for r in server.requests} == {key or None}


@pytest.mark.parametrize("change", [
    {"new_content": "I drink oolong tea"},
    {"metadata": {"mood": "calm"}},
    {"is_important": True},
], ids=["text", "metadata", "important"])
async def test_an_applied_update_is_reported_as_applied(server, client, caplog, change):
    mid = server.seed("I drink green tea", user_id="u1", agent_id=AGENT,
                      metadata={"source": "u1", "target": AGENT})
    with caplog.at_level(logging.WARNING):
        updated = await client.update(mid, user_id="u1", agent_id=AGENT, **change)
    row = server.memories[mid]
    assert updated is not None and updated.id == mid and updated.content == row["memory"]
    assert row["memory"] == change.get("new_content", "I drink green tea")
    for key, value in {**change.get("metadata", {}),
                       **({"is_important": True} if "is_important" in change else {})}.items():
        assert updated.metadata[key] == row["metadata"][key] == value
    assert len(server.calls("PUT")) == 1 and "valid memory object" not in caplog.text


@pytest.mark.parametrize("instruction", [None, "Remember food preferences only."],
                         ids=["server-instructions", "caller-instruction"])
async def test_the_servers_instructions_stand_unless_one_is_given(server, instruction):
    client = Mem0Client(api_key=server.api_key, host=server.url, instruction=instruction)
    await client.add("u1", AGENT, turns(("user", "I like tea")), scopes=BOTH)
    bodies = [r.body for r in server.calls("POST", "/memories")]
    assert len(bodies) == 2
    for body in bodies:
        assert body.get("prompt") == instruction and body.get("custom_instructions") == instruction


# user-scope rows, assistant-scope rows, scopes, and the sizes of pages 1, 2, ... of 10 rows
PAGING = {
    "first-20-rows": [(25, 0, {USER}, [10, 10, 0]), (5, 15, BOTH, [10, 10, 0]),
                      (25, 25, BOTH, [10, 10, 10, 10, 0])],
    "pages": [(25, 0, {USER}, [10, 10, 5, 0]), (5, 15, BOTH, [10, 10, 0]),
              (25, 25, BOTH, [10, 10, 10, 10, 10, 0])],
}


@pytest.mark.parametrize("server_kind, mine, said, scopes, sizes",
                         [(kind, *case) for kind, cases in PAGING.items() for case in cases])
async def test_pages_of_one_listing_never_repeat_a_row(server, client, server_kind, mine, said,
                                                       scopes, sizes):
    """The released server answers its first 20 rows of the identifiers for every page; a server
    that pages answers the page asked for. Either way a page holds at most page_size rows, no row
    comes twice, and a loop until an empty page ends."""
    server.honor_paging = server_kind == "pages"
    for i in range(mine):
        server.seed(f"my fact {i}", user_id="u1", agent_id=AGENT,
                    metadata={"source": "u1", "target": AGENT},
                    created_at=f"2024-01-01T00:00:{i:02d}+00:00")
    for i in range(said):
        server.seed(f"said fact {i}", user_id=AGENT, agent_id="u1",
                    metadata={"source": AGENT, "target": "u1"},
                    created_at=f"2024-01-01T00:01:{i:02d}+00:00")
    pages = []
    for page in range(1, len(sizes) + 1):
        rows = await client.list_memories(user_id="u1", agent_id=AGENT, scopes=scopes,
                                          page=page, page_size=10)
        pages.append([c.id for c in rows])
    assert [len(p) for p in pages] == sizes
    ids = [i for p in pages for i in p]
    assert len(ids) == len(set(ids)) and set(ids) <= set(server.memories)


@pytest.mark.parametrize("scopes", [{USER}, {ASSISTANT}, {USER, ASSISTANT}],
                         ids=["user", "assistant", "both"])
async def test_a_scope_written_alone_is_found_again_in_that_scope(server, client, scopes):
    added = await client.add("u1", AGENT, turns(("user", "I collect stamps")), scopes=scopes)
    assert len(added) == len(scopes)
    for write in server.calls("POST", "/memories"):
        # Every write carries both identifiers, arranged for its scope.
        scope = USER if write.body["metadata"]["source"] == "u1" else ASSISTANT
        expected = ("u1", AGENT) if scope is USER else (AGENT, "u1")
        assert (write.body["user_id"], write.body["agent_id"]) == expected
    for caller in (dict(user_id="u1", agent_id=AGENT), dict(user_id="u1")):
        listed = await client.list_memories(scopes=scopes, **caller)
        assert {c.id for c in listed} == {c.id for c in added}
        found = await client.search("stamps", scopes=scopes, **caller)
        assert {c.id for c in found} == {c.id for c in added}
    deleted = await client.delete(user_id="u1", agent_id=AGENT, scopes=scopes)
    assert {c.id for c in deleted} == {c.id for c in added} and server.memories == {}


@pytest.mark.parametrize("scopes", [{USER}, None], ids=["user", "default"])
async def test_conditions_the_server_ignores_still_hold_in_results(server, client, scopes):
    def seed(text, topic, **meta):
        return server.seed(text, user_id="u1", agent_id=AGENT,
                           metadata={"source": "u1", "target": AGENT, "topic": topic, **meta})

    chess = seed("plays chess on sundays", "games")
    bicycle = seed("owns a red bicycle", "things")
    music = seed("dislikes loud music", "music")
    allergy = seed("is allergic to peanuts", "health", is_important=True,
                   mark_important_at="2024-05-01T00:00:00+00:00")

    found = await client.search("chess", user_id="u1", scopes=scopes, include_important=True)
    assert [c.id for c in found] == [allergy, chess]

    listed = await client.list_memories(user_id="u1", scopes=scopes, metadata={"topic": "music"})
    assert [c.id for c in listed] == [music]
    narrowed = await client.search("music chess", user_id="u1", agent_id=AGENT, scopes=scopes,
                                   metadata={"topic": "music"})
    assert [c.id for c in narrowed] == [music]

    by_keyword = await client.list_memories(user_id="u1", scopes=scopes, keywords="RED BI")
    assert [c.id for c in by_keyword] == [bicycle]

    deleted = await client.delete(user_id="u1", scopes=scopes, metadata={"topic": "music"})
    assert [c.id for c in deleted] == [music]
    assert set(server.memories) == {chess, bicycle, allergy}


# What the library's own store answers for a memory whose metadata holds lists: a condition holds
# when one entry meets it ("ne"/"nin" when none does), and one condition's bounds hold on one entry.
LIST_METADATA_CONDITIONS = [
    ({"tags": "a"}, True), ({"tags": {"eq": "b"}}, True), ({"tags": {"ne": "a"}}, False),
    ({"tags": {"ne": "z"}}, True), ({"tags": {"in": ["z", "a"]}}, True),
    ({"tags": {"nin": ["a"]}}, False), ({"tags": {"contains": "a"}}, True),
    ({"tags": {"icontains": "B"}}, True), ({"n": {"gt": 3}}, True), ({"n": {"lt": 0}}, False),
    ({"n": {"gt": 2, "lt": 4}}, False), ({"n": {"gte": 5, "lte": 5}}, True),
]


async def test_list_valued_metadata_is_matched_as_the_store_matches_it(server, client):
    added = await client.add(user_id="u1", agent_id=AGENT, scopes={USER},
                             messages=turns(("user", "I drink tea")), infer=False,
                             metadata={"tags": ["a", "b"], "n": [1, 5]})
    assert len(added) == 1
    found = {}
    for condition, _ in LIST_METADATA_CONDITIONS:
        listed = await client.list_memories(user_id="u1", agent_id=AGENT, scopes={USER},
                                            metadata=condition)
        found[repr(condition)] = [c.id for c in listed] == [added[0].id]
    assert found == {repr(c): expected for c, expected in LIST_METADATA_CONDITIONS}
    deleted = await client.delete(user_id="u1", agent_id=AGENT, scopes={USER},
                                  metadata={"tags": "b"})
    assert [c.id for c in deleted] == [added[0].id] and server.memories == {}


async def test_a_tree_with_identifier_lanes_is_asked_one_lane_at_a_time(server):
    sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
    drinks = {"topic": "drinks"}
    mine = server.seed("likes tea", user_id="u1", agent_id="a1",
                       metadata={"source": "u1", **drinks})
    said = server.seed("tea is ready", user_id="a1", agent_id="u1", metadata=drinks)
    server.seed("likes tea with lemon", user_id="u1", agent_id="a1",
                metadata={"source": "u1", "topic": "food"})
    server.seed("likes coffee", user_id="u2", agent_id="a1", metadata=drinks)
    tree = {"AND": [{"OR": [{"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}]},
                            {"AND": [{"user_id": "a1"}, {"agent_id": "u1"}]}]},
                    {"metadata": {"topic": "drinks"}}]}
    # The server ignores the listing's filters: the rows are narrowed to them before the page.
    listed = await sh.get_all(page=1, page_size=10, filters=tree)
    assert sorted(r["id"] for r in listed["results"]) == sorted([mine, said])
    sent = [{k: v[0] for k, v in r.query.items() if k in ("user_id", "agent_id")}
            for r in server.calls("GET", "/memories")]
    assert sorted(sent, key=len) == [{"user_id": "u1"}, {"user_id": "a1", "agent_id": "u1"}]
    # Each lane carries its own branch with the conditions shared by both.
    for request in server.calls("GET", "/memories"):
        lane = json.loads(request.query["filters"][0])
        assert lane["AND"][-1] == {"metadata": {"topic": "drinks"}} and "OR" not in lane

    found = await sh.search("tea", filters=tree)
    assert sorted(r["id"] for r in found["results"]) == sorted([mine, said])
    bodies = [r.body for r in server.calls("POST", "/search")]
    assert sorted((str(b.get("user_id")), str(b.get("agent_id"))) for b in bodies) == [
        ("a1", "u1"), ("u1", "None")]
    # The engine behind the server reads metadata conditions as plain keys; its store compares a
    # value only of the stored kind, so the caller's conditions are checked on the rows instead
    # and only the scope's own texts go.
    assert {json.dumps(b["filters"], sort_keys=True) for b in bodies} == {
        '{"AND": [{"user_id": "u1"}, {"source": "u1"}]}',
        '{"AND": [{"user_id": "a1"}, {"agent_id": "u1"}]}'}

    # One lane, or none: one request, the tree as given.
    await sh.get_all(filters={"AND": [{"user_id": "u1"}]})
    assert server.requests[-1].query["filters"] == ['{"AND": [{"user_id": "u1"}]}']

    # A tree that contains itself, or splits into more lanes than any scope set gives, is refused
    # before anything is sent.
    looped = {"AND": [{"user_id": "u1"}]}
    looped["AND"].append(looped)
    many = {"OR": [{"user_id": f"u{i}"} for i in range(17)]}
    count = len(server.requests)
    for tree in (looped, many):
        with pytest.raises(ValueError):
            await sh.get_all(filters=tree)
    assert len(server.requests) == count


async def test_memories_past_the_listing_window_are_reached(server, client):
    """The server lists at most 20 memories of the identifiers and ignores the page: an update
    or a delete still reaches a memory past that window, and a delete of the scope all of it."""
    def seed(user, i, text=None):
        return server.seed(text or f"fact number {i}", user_id=user, agent_id=AGENT,
                           metadata={"source": user, "target": AGENT},
                           created_at=f"2024-01-01T00:00:{i:02d}+00:00")

    mine = [seed("u1", i) for i in range(30)]
    others = {seed("u2", i) for i in range(25)}
    cello = seed("u1", 40, "plays the cello")
    me = dict(user_id="u1", agent_id=AGENT)
    assert len(await client.list_memories(**me)) == 20  # all the server shows

    updated = await client.update(mine[25], new_content="fact renamed", **me)
    assert updated.id == mine[25] and server.memories[mine[25]]["memory"] == "fact renamed"
    assert [c.id for c in await client.delete_by_user_query("cello", **me)] == [cello]
    assert [c.id for c in await client.delete(memory_ids=[mine[29]], **me)] == [mine[29]]

    rest = await client.delete(**me)
    assert {c.id for c in rest} == set(mine[:29]) and set(server.memories) == others


class TestLaneNeighbours:
    """The lanes of one operation: asked together, failing together, abandoned together."""

    @staticmethod
    def seed_both_lanes(server):
        return {server.seed("plays chess", user_id="u1", agent_id=AGENT,
                            metadata={"source": "u1", "target": AGENT}),
                server.seed("chess is fun", user_id=AGENT, agent_id="u1",
                            metadata={"source": AGENT, "target": "u1"})}

    async def test_lanes_are_in_flight_together(self, server, client):
        both = self.seed_both_lanes(server)
        hold_until_in_flight(server, 2)
        found = await client.search("chess", user_id="u1", agent_id=AGENT, scopes=BOTH)
        assert {c.id for c in found} == both
        assert server.max_in_flight == 2

    @pytest.mark.parametrize("method, path, body, operation", [
        ("GET", "^/memories$", None, "delete"),
        ("POST", "^/search$", r'"agent_id":\s*"u1"', "delete_by_user_query"),
    ])
    async def test_one_failing_lane_fails_the_operation_and_deletes_nothing(
            self, server, proxy, method, path, body, operation):
        from fault_proxy import Fault

        both = self.seed_both_lanes(server)
        client = Mem0Client(api_key=server.api_key, host=proxy.url)
        # Reads are retried: the lane fails on every attempt.
        proxy.inject(method, path, Fault.status(503), body=body)
        call = client.delete if operation == "delete" else client.delete_by_user_query
        args = () if operation == "delete" else ("chess",)
        with pytest.raises(Mem0UnavailableError):
            await call(*args, user_id="u1", agent_id=AGENT)
        assert set(server.memories) == both and not server.calls("DELETE")
        proxy.clear()
        # The next call, from another thread's event loop, reaches both lanes.
        deleted = await asyncio.to_thread(
            lambda: asyncio.run(call(*args, user_id="u1", agent_id=AGENT)))
        assert {c.id for c in deleted} == both and server.memories == {}

    async def test_a_caller_that_gives_up_leaves_the_client_usable(self, server, proxy):
        from fault_proxy import Fault

        both = self.seed_both_lanes(server)
        client = Mem0Client(api_key=server.api_key, host=proxy.url)
        proxy.inject("POST", "^/search$", Fault.timeout(), body=r'"agent_id":\s*"u1"')
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(
                client.search("chess", user_id="u1", agent_id=AGENT, scopes=BOTH), 0.5)
        proxy.clear()
        found = await client.search("chess", user_id="u1", agent_id=AGENT, scopes=BOTH)
        assert {c.id for c in found} == both


class TestSelfHostedTransport:
    async def test_memory_ids_travel_as_one_escaped_path_segment(self, server):
        sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
        odd = server.seed("odd id", user_id="u1", memory_id="a/b c?d")
        got = await sh.get(odd)
        assert got["memory"] == "odd id"
        assert server.requests[-1].path == "/memories/a%2Fb%20c%3Fd"
        assert await sh.get("..") is None  # the server answers null for an id it lacks
        assert server.requests[-1].path == "/memories/%2E%2E"
        result = await sh.batch_delete([{"memory_id": odd}])
        assert result == {"deleted": 1, "ids": [odd]}

    @pytest.mark.parametrize(
        "status, location, error",
        [(307, "http://elsewhere.example/x", RuntimeError),
         (308, "https://elsewhere.example/x", httpx.HTTPStatusError),
         (302, "http://elsewhere.example/x", httpx.HTTPStatusError)],
    )
    async def test_redirects_are_never_followed(self, server, status, location, error):
        server.redirects["/memories"] = (status, location)
        sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
        with pytest.raises(error) as info:
            await sh.get_all(user_id="u1")
        if error is RuntimeError:
            assert str(info.value) == f"Refusing to follow insecure redirect to {location}"
        assert len(server.requests) == 1

    async def test_filtered_delete_without_id_accepts_identifier_filters_only(self, server):
        sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
        keep = server.seed("keep", user_id="u1", metadata={"topic": "y"})
        with pytest.raises(ValueError, match="accepts only identifier filters"):
            await sh.delete(filters={"AND": [{"user_id": "u1"}, {"metadata": {"topic": "x"}}]})
        with pytest.raises(ValueError, match="accepts only identifier filters"):
            await sh.delete(user_id="u1", filters='{"OR": [{"user_id": "u1"}, {"agent_id": "a"}]}')
        assert not server.calls("DELETE") and keep in server.memories

        await sh.delete(filters={"AND": [{"user_id": "u1"}]})
        sent = server.calls("DELETE")[0]
        assert sent.path == "/memories" and sent.query["user_id"] == ["u1"]
        assert keep not in server.memories

    async def test_org_and_project_travel_together_or_not_at_all(self, server):
        both = AsyncSelfHostedMemoryClient(server.api_key, host=server.url, org_id="o", project_id="p")
        await both.search("q", user_id="u1")
        assert server.requests[-1].query == {"org_id": ["o"], "project_id": ["p"]}
        half = AsyncSelfHostedMemoryClient(server.api_key, host=server.url, org_id="o")
        count = len(server.requests)
        with pytest.raises(ValueError, match="Please provide both org_id and project_id"):
            await half.get("m1")
        result = await half.batch_delete([{"memory_id": "m1"}, {"memory_id": "m2"}])
        assert result["deleted"] == 0 and len(result["errors"]) == 2
        assert len(server.requests) == count


class TestSelfHostedOperations:
    async def test_update_event_is_sent_before_the_request(self, server, monkeypatch):
        import vorn_memory.clients.mem0.http.mem0_self_hosted_client as mod

        events = []
        monkeypatch.setattr(mod, "capture_client_event",
                            lambda name, obj, data: events.append((name, data, len(server.requests))))
        sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
        with pytest.raises(httpx.HTTPStatusError):
            await sh.update("missing", text="")
        assert events[-1] == ("client.update", {"memory_id": "missing", "sync_type": "async"}, 0)
        assert server.requests[0].body == {"text": "", "data": ""}

    async def test_add_defaults_and_deprecates_the_old_output_format(self, server):
        sh = AsyncSelfHostedMemoryClient(server.api_key, host=server.url)
        with pytest.warns(DeprecationWarning, match=r"output_format='v1.0' is deprecated"):
            await sh.add([{"role": "user", "content": "hi"}], output_format="v1.0", user_id="u1",
                         infer=False, version=None)
        body = server.requests[-1].body
        assert body["output_format"] == "v1.1" and body["infer"] is False and "version" not in body
        await sh.add([], filters='{"AND": [{"agent_id": "a9"}]}', scopes="user")
        body = server.requests[-1].body
        assert body["agent_id"] == "a9" and body["scopes"] == "user" and body["output_format"] == "v1.1"


class TestLostAnswers:
    """A write the server applied whose answer never arrived is reported as done, as the server
    holds it: the client reads back what it cannot tell from the answer."""

    @staticmethod
    def seed(server, text):
        return server.seed(text, user_id="u1", agent_id=AGENT,
                           metadata={"source": "u1", "target": AGENT})

    @pytest.mark.parametrize("operation, method", [
        ("update", "PUT"), ("mark important", "PUT"), ("delete by ids", "DELETE"),
        ("delete by query", "DELETE"),
    ])
    @pytest.mark.parametrize("fault", ["drop", "timeout"])
    async def test_a_write_whose_answer_is_lost_is_reported_as_done(self, server, proxy,
                                                                    operation, method, fault):
        from fault_proxy import Fault

        chess = self.seed(server, "plays chess on sundays")
        other = self.seed(server, "owns a red bicycle")
        # The proxy forwards the write, then loses its answer; the client gives up after 1 s.
        http = httpx.AsyncClient(timeout=1.0)
        client = Mem0Client(api_key=server.api_key, host=proxy.url)
        client.client = AsyncSelfHostedMemoryClient(server.api_key, host=proxy.url, client=http)
        client._initialized = True
        lose = Fault.drop(forward=True) if fault == "drop" else Fault.timeout(forward=True)
        proxy.inject(method, f"^/memories/{chess}$", lose, nth=1)
        me = dict(user_id="u1", agent_id=AGENT)
        if operation == "update":
            result = await client.update(chess, new_content="plays chess on mondays", **me)
            assert result.id == chess and result.content == "plays chess on mondays"
            assert server.memories[chess]["memory"] == "plays chess on mondays"
        elif operation == "mark important":
            result = await client.update(chess, is_important=True, **me)
            assert result.id == chess and result.metadata["is_important"] is True
            assert server.memories[chess]["metadata"]["is_important"] is True
        elif operation == "delete by ids":
            result = await client.delete(memory_ids=[chess, other], **me)
            assert sorted(c.id for c in result) == sorted([chess, other])
            assert server.memories == {}
        else:
            result = await client.delete_by_user_query("chess", **me)
            assert [c.id for c in result] == [chess] and set(server.memories) == {other}
        assert [s.fault for s in proxy.requests(method)].count(fault) == 1
        await http.aclose()

    async def test_an_update_the_server_never_applied_stays_a_failure(self, server, proxy):
        from fault_proxy import Fault

        chess = self.seed(server, "plays chess on sundays")
        client = Mem0Client(api_key=server.api_key, host=proxy.url)
        proxy.inject("PUT", f"^/memories/{chess}$", Fault.drop(), nth=1)  # never forwarded
        with pytest.raises(Mem0UnavailableError):
            await client.update(chess, new_content="plays chess on mondays", user_id="u1",
                                agent_id=AGENT)
        assert server.memories[chess]["memory"] == "plays chess on sundays"

    async def test_a_scope_delete_whose_look_for_more_fails_reports_its_deletes(
            self, server, proxy, caplog):
        from fault_proxy import Fault

        both = {self.seed(server, "plays chess"), self.seed(server, "owns a bicycle")}
        client = Mem0Client(api_key=server.api_key, host=proxy.url)
        # The first listing finds both; the one after their deletes fails, retries included.
        proxy.inject("GET", "^/memories$", Fault.status(503), skip=1)
        with caplog.at_level(logging.WARNING, logger="Mem0Client"):
            deleted = await client.delete(user_id="u1", agent_id=AGENT, scopes={USER})
        assert {c.id for c in deleted} == both and server.memories == {}
        assert "memory_delete_relist_failed deleted=2 error_type=HTTPStatusError" in caplog.text
