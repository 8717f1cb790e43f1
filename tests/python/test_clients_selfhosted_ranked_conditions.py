"""Search and delete by query with metadata conditions the client checks on the server's rows,
when many memories that fail the conditions rank above the few that meet them."""

import asyncio

import pytest

from fault_proxy import Fault
from selfhosted_support import proxy, server  # noqa: F401  (fixtures)
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.enums import MemoryScope

pytestmark = pytest.mark.asyncio

AGENT = "agent-x"
ME = dict(user_id="u1", agent_id=AGENT)
QUERY = "green tea"
MATCHING = 8

# Conditions the server's store cannot be trusted with (its kinds, its missing substring test):
# the client checks each on the rows. Every one holds on the matching memories only.
CONDITIONS = [
    pytest.param({"topic": "tea"}, id="equal"),
    pytest.param({"level": {"gt": 2}}, id="bound"),
    pytest.param({"topic": {"contains": "te"}}, id="contains"),
]


def seed_ranked(server, decoys: int) -> set[str]:
    """`decoys` memories that fail every condition and match the whole query, then the matching
    ones that match half of it: the server ranks every decoy above them."""
    for i in range(decoys):
        server.seed(f"green tea note {i}", user_id="u1", agent_id=AGENT,
                    metadata={"source": "u1", "target": AGENT, "topic": "other", "level": 1})
    return {server.seed(f"tea kind {i}", user_id="u1", agent_id=AGENT,
                        metadata={"source": "u1", "target": AGENT, "topic": "tea", "level": 3})
            for i in range(MATCHING)}


def search_sizes(bodies) -> list[int]:
    return [body["top_k"] for body in bodies]


@pytest.mark.parametrize("condition", CONDITIONS)
@pytest.mark.parametrize("top_k", [1, 5])
@pytest.mark.parametrize("scopes", [{MemoryScope.USER}, None], ids=["user", "default"])
async def test_a_search_reaches_matches_ranked_below_many_that_fail(server, condition, top_k,
                                                                   scopes):
    matching = seed_ranked(server, 320)
    client = Mem0Client(api_key=server.api_key, host=server.url)
    found = await client.search(QUERY, **ME, scopes=scopes, metadata=condition, top_k=top_k)
    assert len(found) == top_k and {c.id for c in found} <= matching
    # The lane that holds the memories asked on with growing sizes, not one page at a time.
    sizes = search_sizes(r.body for r in server.calls("POST", "/search")
                         if r.body.get("user_id") == "u1")
    assert sizes == sorted(set(sizes)) and sizes[-1] > 320


@pytest.mark.parametrize("condition", CONDITIONS)
async def test_a_delete_by_query_removes_matches_ranked_below_many_that_fail(server, condition):
    matching = seed_ranked(server, 320)
    client = Mem0Client(api_key=server.api_key, host=server.url)
    deleted = await client.delete_by_user_query(QUERY, **ME, metadata=condition, top_k=5)
    gone = {c.id for c in deleted}
    assert len(gone) == 5 and gone <= matching
    assert set(server.memories).isdisjoint(gone) and len(server.memories) == 320 + MATCHING - 5


async def test_past_two_thousand_that_fail_both_reach_the_matches(server):
    matching = seed_ranked(server, 2000)
    client = Mem0Client(api_key=server.api_key, host=server.url)
    one = {c.id for c in await client.search(QUERY, **ME, metadata={"topic": "tea"}, top_k=1)}
    assert len(one) == 1 and one <= matching
    # One more than the scope holds: the search ends where the server's answers end.
    every = await client.search(QUERY, **ME, metadata={"topic": "tea"}, top_k=MATCHING + 1)
    assert {c.id for c in every} == matching
    deleted = await client.delete_by_user_query(QUERY, **ME, metadata={"level": 3}, top_k=5)
    assert len(deleted) == 5 and {c.id for c in deleted} <= matching
    assert len(server.memories) == 2000 + MATCHING - 5


async def test_a_widened_request_that_fails_once_is_asked_again(server, proxy):
    matching = seed_ranked(server, 320)
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    proxy.inject("POST", "^/search$", Fault.status(503), nth=3)
    found = await client.search(QUERY, **ME, scopes={MemoryScope.USER},
                                metadata={"topic": "tea"}, top_k=5)
    assert len(found) == 5 and {c.id for c in found} <= matching
    assert [r.fault for r in proxy.requests("POST", "^/search$")].count("status") == 1


async def test_a_caller_that_gives_up_while_the_search_widens_stops_it(server, proxy):
    matching = seed_ranked(server, 320)
    client = Mem0Client(api_key=server.api_key, host=proxy.url)
    held = proxy.inject("POST", "^/search$", Fault.timeout(), nth=3)
    call = asyncio.ensure_future(client.search(QUERY, **ME, scopes={MemoryScope.USER},
                                               metadata={"topic": "tea"}, top_k=5))
    while not held.fired and not call.done():
        await asyncio.sleep(0.01)
    assert held.fired
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(call, 0.05)
    asked = len(proxy.requests("POST", "^/search$"))
    proxy.clear()
    found = await client.search(QUERY, **ME, scopes={MemoryScope.USER},
                                metadata={"topic": "tea"}, top_k=5)
    assert len(found) == 5 and {c.id for c in found} <= matching
    # The given-up search sent nothing after the held request.
    later = proxy.requests("POST", "^/search$")[asked:]
    assert search_sizes(r.json() for r in later)[0] == 5
