"""One condition selects the same memories on search, list_memories, delete and
delete_by_user_query, on the in-process engine (real Elasticsearch node) and on the self-hosted
client (its server double compares a search's conditions as the released server's store does).
Values of every kind are read as the user guide says: a number's or a flag's text as the stored
number or flag, a date text as its instant (a date without a time is midnight, not the whole day),
"*" as any value, and "ne"/"nin" keep memories without the key."""

from __future__ import annotations

import asyncio
import itertools

import pytest

from property_support import Clients
from sdk_engine import turns
from vorn_memory.errors import MemoryInputError

TEA, GAMES, CHESS, JAZZ = range(4)
STORED = [
    {"level": 2, "done": True, "topic": "tea", "when": "2024-04-01"},
    {"level": 1, "done": False, "topic": "games", "when": "2024-05-01T10:00:00Z"},
    {"level": 3, "topic": "chess", "when": "2024-05-01"},
    {"topic": "jazz"},
]
EVERY = {TEA, GAMES, CHESS, JAZZ}

# condition -> the stored places it selects
CASES = [
    ({"level": "2"}, {TEA}),
    ({"level": 2.0}, {TEA}),
    ({"level": {"in": ["1", "3"]}}, {GAMES, CHESS}),
    ({"level": {"ne": 2}}, {GAMES, CHESS, JAZZ}),
    ({"done": "true"}, {TEA}),
    ({"done": {"nin": [True]}}, {GAMES, CHESS, JAZZ}),
    ({"topic": {"contains": "am"}}, {GAMES}),
    ({"topic": {"icontains": "GA"}}, {GAMES}),
    ({"topic": {"ne": True}}, EVERY),
    ({"$or": [{"level": "3"}, {"done": "true"}]}, {TEA, CHESS}),
    # Another spelling of a stored instant, and a date without a time: midnight, not the day.
    ({"when": "2024-04-01T00:00:00Z"}, {TEA}),
    ({"when": "2024-05-01T02:00:00+02:00"}, {CHESS}),
    ({"when": "2024-05-01"}, {CHESS}),
    ({"when": {"eq": "2024-05-01"}}, {CHESS}),
    ({"when": {"in": ["2024-05-01"]}}, {CHESS}),
    ({"when": {"ne": "2024-05-01"}}, {TEA, GAMES, JAZZ}),
    ({"when": {"gt": "2024-05-01"}}, {GAMES}),
    ({"when": {"lte": "2024-05-01"}}, {TEA, CHESS}),
    # "*": the key with any value.
    ({"topic": "*"}, EVERY),
    ({"level": "*"}, {TEA, GAMES, CHESS}),
    ({"done": "*"}, {TEA, GAMES}),
]

_scopes = itertools.count()


async def stored_set(target, name):
    user = f"one-{name}-{next(_scopes)}"
    await asyncio.gather(*(
        target.add(user_id=user, agent_id="a1", infer=False, metadata=metadata,
                   messages=turns(("user", f"memory {i} of {user}")))
        for i, metadata in enumerate(STORED)))
    listed = await target.list_memories(user_id=user, agent_id="a1", page_size=50)
    place = {c.id: STORED.index({k: c.metadata[k] for k in ("level", "done", "topic", "when")
                                 if k in c.metadata})
             for c in listed}
    assert sorted(place.values()) == list(range(len(STORED)))
    return {"user_id": user, "agent_id": "a1"}, place


async def answers(target, name, tree):
    """The places each operation selects; the deletes each on a stored set of their own."""
    scope, place = await stored_set(target, name)
    out = {}
    out["list"] = {place[c.id] for c in await target.list_memories(**scope, metadata=tree,
                                                                    page_size=50)}
    out["search"] = {place[c.id] for c in await target.search(
        "memory", **scope, metadata=tree, threshold=0.0, top_k=10)}
    by_query = await target.delete_by_user_query("memory", **scope, metadata=tree,
                                                 threshold=0.0, top_k=10)
    left = {place[c.id] for c in await target.list_memories(**scope, page_size=50)}
    out["delete_by_user_query"] = {place[c.id] for c in by_query}
    out["delete_by_user_query removed"] = set(range(len(STORED))) - left
    scope, place = await stored_set(target, name)
    deleted = await target.delete(**scope, metadata=tree)
    left = {place[c.id] for c in await target.list_memories(**scope, page_size=50)}
    out["delete"] = {place[c.id] for c in deleted}
    out["delete removed"] = set(range(len(STORED))) - left
    return out


@pytest.mark.parametrize("name", ["engine", "selfhosted"])
def test_a_condition_selects_the_same_memories_on_every_operation(es_url, tmp_path, name):
    clients = Clients(es_url, tmp_path)
    try:
        target = clients.target(name)
        wrong = []
        for tree, expected in CASES:
            try:
                got = clients.run(answers(target, name, tree))
            except MemoryInputError as e:
                wrong.append(f"{tree}: expected {sorted(expected)}, refused: {e.message[:60]}")
                continue
            differing = {op: sorted(places) for op, places in got.items() if places != expected}
            if differing:
                wrong.append(f"{tree}: expected {sorted(expected)}, got {differing}")
        assert not wrong, "\n".join(wrong)
    finally:
        clients.close()


# ---- identifiers among the conditions ---------------------------------------------------------

@pytest.mark.parametrize("name", ["engine", "selfhosted"])
def test_a_condition_naming_another_identifier_is_refused_alike(es_url, tmp_path, name):
    clients = Clients(es_url, tmp_path)

    async def check():
        target = clients.target(name)
        scope, place = await stored_set(target, name)
        user, agent = scope["user_id"], scope["agent_id"]
        calls = {
            "list": lambda tree: target.list_memories(**scope, metadata=tree),
            "search": lambda tree: target.search("memory", **scope, metadata=tree,
                                                 threshold=0.0),
            "delete": lambda tree: target.delete(**scope, metadata=tree),
            "delete_by_user_query": lambda tree: target.delete_by_user_query(
                "memory", **scope, metadata=tree, threshold=0.0),
        }
        for tree, path in [({"user_id": agent}, "metadata.user_id"),
                           ({"agent_id": user}, "metadata.agent_id"),
                           ({"metadata": {"user_id": agent}}, "metadata.metadata.user_id"),
                           ({"run_id": "r1"}, "metadata.run_id")]:
            for operation, call in calls.items():
                with pytest.raises(MemoryInputError) as info:
                    await call(tree)
                debug = info.value.debug_info
                assert debug["invalid_fields"] == ["metadata"], (operation, tree, debug)
                assert debug["path"] == path, (operation, tree, debug)
                assert "another scope" in debug["constraint"]
        left = await target.list_memories(**scope, page_size=50)
        assert {c.id for c in left} == set(place), "a refused delete removed memories"
        # The call's own identifiers repeated among the conditions select as without them.
        own = await target.list_memories(**scope, metadata={"user_id": user, "topic": "tea"})
        assert [place[c.id] for c in own] == [TEA]

    try:
        clients.run(check())
    finally:
        clients.close()


# ---- a self-hosted search past the server's first rows ------------------------------------------

def test_a_self_hosted_search_reaches_the_selected_memories_ranked_past_top_k(es_url, tmp_path):
    """The server is searched without the caller's metadata conditions: when the memories that meet
    them rank below the first `top_k` of the scope, the client asks for more rows until it has
    `top_k` of them, best first."""
    clients = Clients(es_url, tmp_path)

    async def check():
        target = clients.target("selfhosted")
        scope = {"user_id": "ranked-u1", "agent_id": "a1"}
        for i in range(30):
            await target.add(**scope, infer=False, metadata={"level": 1},
                             messages=turns(("user", f"tea memory number {i}")))
        for text in ("tea once", "tea twice", "tea thrice"):
            await target.add(**scope, infer=False, metadata={"level": 2},
                             messages=turns(("user", text)))
        found = await target.search("tea memory number", **scope, metadata={"level": "2"},
                                    top_k=2, threshold=0.0)
        assert len(found) == 2
        assert {c.content for c in found} <= {"tea once", "tea twice", "tea thrice"}
        removed = await target.delete_by_user_query("tea memory number", **scope,
                                                    metadata={"level": "2"}, top_k=3,
                                                    threshold=0.0)
        assert sorted(c.content for c in removed) == ["tea once", "tea thrice", "tea twice"]
        asked = [r.body.get("top_k") for r in clients.server.calls("POST", "/search")]
        assert max(asked) > 3, f"the search never asked past top_k: {asked}"

    try:
        clients.run(check())
    finally:
        clients.close()
