"""What a delete or an update of a memory made by `add` asks the real node: the entity clean-up
refreshes the entity index once (another process's entries of a moment ago show to no search
before that) and searches it once; an update's answer is read back from the node's answer to the
write. The entity index here never refreshes by itself, so an entry only a refresh would show is
found or missed for certain."""

import asyncio
import threading

import pytest
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

USER = {"user_id": "u1", "agent_id": "a1"}


@pytest.fixture
def setup(es_url, tmp_path, direct):
    config = engine_config(es_url, tmp_path)
    index = config["vector_store"]["config"]["collection_name"]
    yield config, index
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


@pytest.fixture
def sent(monkeypatch):
    """Every request sent to the node, as (method, path)."""
    import elastic_transport

    perform = elastic_transport.Transport.perform_request
    requests, lock = [], threading.Lock()

    def watched(transport, method, target, *args, **kwargs):
        with lock:
            requests.append((method, target.split("?")[0]))
        return perform(transport, method, target, *args, **kwargs)

    monkeypatch.setattr(elastic_transport.Transport, "perform_request", watched)
    return requests


def add(client, *lines, scope=USER):
    """The memories `add` made of the lines (one per line), with their entity links."""
    chunks = asyncio.run(client.add(messages=turns(*(("user", line) for line in lines)), **scope))
    return [c.id for c in chunks]


def make_entity_index(client, direct, entities):
    """The entity index (made by a first add, of another user), from now on showing only what a
    refresh shows."""
    add(client, "I drink tea in Paris", scope={"user_id": "u0", "agent_id": "a1"})
    direct.indices.put_settings(index=entities, settings={"index": {"refresh_interval": "-1"}})


def linking(direct, entities, memory_ids):
    """Each memory's entity entries, as the node holds them once refreshed: {memory: [text]}."""
    direct.indices.refresh(index=entities)
    hits = direct.search(index=entities, size=1000, query={"match_all": {}})["hits"]["hits"]
    return {m: sorted(h["_source"]["metadata"]["data"] for h in hits
                      if m in h["_source"]["metadata"].get("linked_memory_ids", []))
            for m in memory_ids}


@pytest.mark.parametrize("before", ["added, then shown", "just added", "just updated"])
def test_a_delete_unlinks_fresh_entries_with_one_refresh_and_one_search(setup, sent, direct,
                                                                        before):
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    # One entry (Alice) links both memories; each call runs in a loop (and engine) of its own.
    gone, kept = add(client, "I drink tea with Alice", "I drink coffee with Alice")
    if before == "added, then shown":
        had = linking(direct, entities, [gone, kept])
        assert had == {gone: ["Alice"], kept: ["Alice"]}, had
    if before == "just updated":
        direct.indices.refresh(index=entities)
        # Its old entries unlinked, new ones written: only those a search cannot show link it.
        asyncio.run(client.update(memory_id=gone, new_content="I drink tea in Rome",
                                  **USER))

    sent.clear()
    deleted = asyncio.run(client.delete(memory_ids=[gone], **USER))
    # (Each call's loop builds an engine, which reads the index's mapping.)
    to_entities = [p for m, p in sent
                   if p.startswith(f"/{entities}/") and not p.endswith("/_mapping")]

    assert [c.id for c in deleted] == [gone]
    # One refresh and one search find the entries, one request unlinks them all; their answers
    # say they link the memory no more, so nothing reads them back.
    assert to_entities == [f"/{entities}/_refresh", f"/{entities}/_search"], to_entities
    assert [p for m, p in sent if p == "/_bulk"] == ["/_bulk"], sent
    now = linking(direct, entities, [gone, kept])
    assert now == {gone: [], kept: ["Alice"]}, now


def test_a_burst_of_deletes_unlinks_fresh_entries_with_a_refresh_each(setup, sent, direct):
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    ids = add(client, *(f"I drink tea number {n} with Alice in Berlin" for n in range(8)))
    assert all(linking(direct, entities, ids).values())
    direct.indices.put_settings(index=entities, settings={"index": {"refresh_interval": "-1"}})

    async def burst():
        return await asyncio.gather(*(client.delete(memory_ids=[m], **USER) for m in ids))

    sent.clear()
    results = asyncio.run(burst())

    assert [[c.id for c in r] for r in results] == [[m] for m in ids]
    assert sent.count(("POST", f"/{entities}/_refresh")) <= len(ids), sent
    assert linking(direct, entities, ids) == {m: [] for m in ids}


@pytest.mark.parametrize("loops", ["one loop", "a loop per call"])
def test_an_update_answers_from_the_write_without_reading_the_memory_again(setup, sent, direct,
                                                                           loops):
    config, index = setup
    client = Mem0SDKClient(config=config)
    (memory_id,) = add(client, "I drink tea with Alice in Paris")

    async def update():
        return await client.update(memory_id=memory_id, new_content="I drink coffee in Rome",
                                   metadata={"mood": "happy"}, **USER)

    async def twice():
        return [await update(), await update()]

    sent.clear()
    updated = [asyncio.run(update()), asyncio.run(update())] if loops == "a loop per call" \
        else asyncio.run(twice())
    sent = list(sent)  # the checks below read the node too

    stored = direct.get(index=index, id=memory_id)["_source"]["metadata"]
    for chunk in updated:
        assert (chunk.id, chunk.content) == (memory_id, "I drink coffee in Rome")
        assert chunk.metadata["mood"] == "happy"
    assert stored["data"] == "I drink coffee in Rome" and stored["mood"] == "happy"
    writes = [i for i, (m, p) in enumerate(sent) if p == f"/{index}/_update/{memory_id}"]
    assert len(writes) == 2, sent
    # Each call reads the memory by id once, before its write (the engine's own read); none after.
    reads = [i for i, (m, p) in enumerate(sent)
             if p in (f"/{index}/_doc/{memory_id}", f"/{index}/_mget")]
    assert len(reads) == 2 and reads[0] < writes[0] < reads[1] < writes[1], sent
    # Each update's unlinking of the old entries refreshes the entity index at most once.
    assert sent.count(("POST", f"/{index}_entities/_refresh")) <= 2, sent


@pytest.mark.parametrize("before", ["nothing", "a burst and a caller that gave up"])
@pytest.mark.parametrize("call", ["delete", "update"])
def test_the_entity_refresh_runs_beside_the_calls_own_store_steps(setup, direct, monkeypatch,
                                                                  call, before):
    """The clean-up's refresh begins with the call, not after its write: with the memory's write
    held 0.3 s before it is sent, the entity index is refreshed before the write goes out (one
    begun after the write would start after it). Calls of a burst begin no refresh each; once
    they are over (one given up), a call alone begins one again."""
    import time

    import elastic_transport

    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    (memory_id,) = add(client, "I drink tea with Alice in Paris")
    if before != "nothing":
        others = add(client, *(f"I drink tea number {n} with Alice in Berlin" for n in range(5)))

    async def burst():
        if before == "nothing":
            return
        calls = [client.delete(memory_ids=[m], **USER) for m in others[:3]]
        calls.append(client.update(memory_id=others[3], new_content="I drink milk in Oslo",
                                   **USER))
        await asyncio.gather(*calls)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.delete(memory_ids=[others[4]], **USER), 0.005)
        # What the given-up call still does ends on its own, and it is counted no more: on a
        # loaded machine that can take longer than any fixed wait.
        store, deadline = client.client._entity_store, time.monotonic() + 20
        while counted(store) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        assert counted(store) == 0
        await asyncio.sleep(0.2)

    def counted(store):
        return getattr(store, "_vorn_entity_refresh_calls", (None, 0))[1]

    perform = elastic_transport.Transport.perform_request
    began = {}

    def watched(transport, method, target, *args, **kwargs):
        path = target.split("?")[0]
        if path == f"/{entities}/_refresh":
            began.setdefault("entity refresh", time.monotonic())
        # The memory's own write (a `_bulk` may be the entity writes of an add before), held so
        # that how soon a loaded machine starts the refresh's thread cannot decide the order (a
        # delete's only read of the memory is its scope check's, before the refresh is begun).
        if path in (f"/{index}/_doc/{memory_id}", f"/{index}/_update/{memory_id}") and \
                method in ("DELETE", "POST", "PUT") and "memory write" not in began:
            time.sleep(0.3)
            began["memory write"] = time.monotonic()
        return perform(transport, method, target, *args, **kwargs)

    async def timed():
        # On the loop (and engine) of the burst, whose calls are over.
        await burst()
        began.clear()
        monkeypatch.setattr(elastic_transport.Transport, "perform_request", watched)
        if call == "delete":
            return await client.delete(memory_ids=[memory_id], **USER)
        return await client.update(memory_id=memory_id, new_content="I drink coffee in Rome",
                                   **USER)

    done = asyncio.run(timed())
    if call == "delete":
        assert [c.id for c in done] == [memory_id]
    else:
        assert done.content == "I drink coffee in Rome"

    assert began["entity refresh"] < began["memory write"], began
    assert linking(direct, entities, [memory_id]) == {
        memory_id: [] if call == "delete" else ["Rome"]}


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs os.fork")
def test_a_forked_child_begins_its_own_entity_refresh_whatever_its_parent_had_in_flight(
        setup, direct):
    """A call of the parent still in flight at the fork (its refresh begun ahead) is not the
    child's: the child's first call begins its own refresh and it completes there."""
    import importlib
    import os
    import types

    _, index = setup
    entities = index + "_entities"
    direct.indices.create(index=entities)
    cleanup = importlib.import_module("vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete")
    engine = types.SimpleNamespace(_entity_store=types.SimpleNamespace(
        client=direct, collection_name=entities))
    in_flight = cleanup._start_entity_refresh(engine)  # never ended: still in flight at the fork
    assert in_flight[1] is not None
    in_flight[1].result(timeout=30)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            mine = cleanup._start_entity_refresh(engine)
            if mine[1] is not None and mine[1] is not in_flight[1]:
                mine[1].result(timeout=30)
                code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # In the parent the call is still in flight: a second call begins none of its own.
    assert cleanup._start_entity_refresh(engine)[1] is None
