"""A walk of a listing page by page serves each memory once even when a memory moves behind the
walk's place after it was served: an update the client gave up on (queued on a frozen primary,
say) lands after a later update of the same memory and brings back its older time."""

import threading

import pytest

from fault_proxy import Fault
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

pytestmark = pytest.mark.asyncio

SCOPE = {"user_id": "u1", "agent_id": "a1"}
SIZE = 2


def pit_of_last_page(proxy):
    """The point in time the last page request went through."""
    [*_, last] = [s.json() for s in proxy.requests("POST", r"_search$")
                  if "pit" in (s.json() or {})]
    return last["pit"]["id"]


# How the walk comes to read the listing anew after the late write landed: its second page opens
# a point in time after the first page's last row; an add of the walk's owner renews the point in
# time; a node that restarted has lost it.
async def an_add_of_the_owner(client, proxy, direct):
    await client.add(messages=turns(("user", "u1 drinks juice")), infer=False, **SCOPE)


async def a_node_restart(client, proxy, direct):
    direct.close_point_in_time(id=pit_of_last_page(proxy))


CROSSINGS = {
    "first-page-then-point-in-time": None,
    "point-in-time-renewed-after-an-add": an_add_of_the_owner,
    "point-in-time-lost": a_node_restart,
}


@pytest.mark.parametrize("crossing", sorted(CROSSINGS))
async def test_a_memory_moved_behind_the_walk_by_a_late_update_is_served_once(
        fault_proxy, es_url, tmp_path, direct, crossing):
    config = engine_config(fault_proxy.url, tmp_path)
    index = config["vector_store"]["config"]["collection_name"]
    client = Mem0SDKClient(config=config)
    land = threading.Event()
    try:
        async def add(text):
            [chunk] = await client.add(messages=turns(("user", text)), infer=False, **SCOPE)
            return chunk.id

        x = await add("u1 drinks tea")
        store = client.client.vector_store  # the engine is built by the first call
        # The first attempt of its update is held until the client gives up; the store sends it
        # again and it is applied. The held one lands later, when the test says.
        rule = fault_proxy.inject("POST", rf"/_update/{x}$", Fault.timeout(apply_when=land),
                                  nth=1)
        patient = store.client
        store.client = patient.options(request_timeout=2)
        assert await client.update(memory_id=x, new_content="u1 drinks green tea", **SCOPE)
        store.client = patient
        assert rule.fired == 1
        for n in range(6):
            await add(f"u1 drinks coffee number {n}")
        # A later update puts it first; the held one will bring back the older time, behind the
        # rows just added.
        assert await client.update(memory_id=x, new_content="u1 drinks black tea", **SCOPE)
        lead = 0 if crossing == "first-page-then-point-in-time" else SIZE
        for n in range(lead):
            await add(f"u1 drinks water number {n}")

        at_start = [c.id for c in await client.list_memories(**SCOPE, page=1, page_size=100)]
        listed, page = [], 1
        while rows := await client.list_memories(**SCOPE, page=page, page_size=SIZE):
            listed += [c.id for c in rows]
            if x in listed and not land.is_set():
                land.set()
                fault_proxy.settle()
                direct.indices.refresh(index=index)
                opened = len(fault_proxy.requests("POST", r"/_pit$"))
                stored = direct.get(index=index, id=x)["_source"]["metadata"]
                assert stored["data"] == "u1 drinks green tea"  # the late write landed
                if CROSSINGS[crossing] is not None:
                    await CROSSINGS[crossing](client, fault_proxy, direct)
            page += 1
        # The walk did read the listing anew after the late write landed.
        assert len(fault_proxy.requests("POST", r"/_pit$")) > opened
        assert len(listed) == len(set(listed)), [i for i in listed if listed.count(i) > 1]
        assert sorted(listed) == sorted(at_start)
    finally:
        land.set()
        direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])
