"""What a delete or an update of a memory made by `add` asks the real node: the entity clean-up
never refreshes the entity index; it searches it once and reads the memory's note of its entries
by id (a read by id shows an entry written a moment ago, a search does not); an update's answer is
read back from the node's answer to the write; the memories a call deletes are unlinked together,
and the refresh that shows a delete runs beside the engine's history row. The entity index here
never refreshes by itself, so an entry only a refresh would show is found or missed for certain."""

import asyncio
import threading
import time

import pytest
from integration_support import served_as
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
    # The entries alone: a memory's note of its entries has no metadata.
    hits = direct.search(index=entities, size=1000,
                         query={"exists": {"field": "metadata"}})["hits"]["hits"]
    return {m: sorted(h["_source"]["metadata"]["data"] for h in hits
                      if m in h["_source"]["metadata"].get("linked_memory_ids", []))
            for m in memory_ids}


@pytest.mark.parametrize("before", ["added, then shown", "just added", "just updated"])
def test_a_delete_unlinks_fresh_entries_with_one_search_and_no_refresh(setup, sent, direct,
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

    async def delete():
        done = await client.delete(memory_ids=[gone], **USER)
        return done, client.client._entity_store._entity_note_id(gone)

    sent.clear()
    deleted, note = asyncio.run(delete())
    # (Each call's loop builds an engine, which reads the index's mapping.)
    to_entities = [p for m, p in sent
                   if p.startswith(f"/{served_as(entities)}/") and not p.endswith("/_mapping")]

    assert [c.id for c in deleted] == [gone]
    # One search and the memory's note (read by id, beside it) find the entries, one request
    # unlinks them all and drops the note; its answers say they link the memory no more, so
    # nothing reads them back.
    target = served_as(entities)
    assert sorted(to_entities) == [f"/{target}/_doc/{note}", f"/{target}/_search"], to_entities
    assert [p for m, p in sent if p == "/_bulk"] == ["/_bulk"], sent
    now = linking(direct, entities, [gone, kept])
    assert now == {gone: [], kept: ["Alice"]}, now
    # Nothing of the deleted memory is left in the entity index.
    assert not direct.options(ignore_status=404).get(index=entities, id=note)["found"]


def test_a_burst_of_deletes_unlinks_fresh_entries_without_a_refresh(setup, sent, direct):
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    # Just added: no search shows their entries before a refresh.
    ids = add(client, *(f"I drink tea number {n} with Alice in Berlin" for n in range(8)))

    async def burst():
        return await asyncio.gather(*(client.delete(memory_ids=[m], **USER) for m in ids))

    sent.clear()
    results = asyncio.run(burst())

    assert [[c.id for c in r] for r in results] == [[m] for m in ids]
    assert sent.count(("POST", f"/{served_as(entities)}/_refresh")) == 0, sent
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
    writes = [i for i, (m, p) in enumerate(sent) if p == f"/{served_as(index)}/_update/{memory_id}"]
    assert len(writes) == 2, sent
    # Each call reads the memory by id once, before its write (the engine's own read); none after.
    reads = [i for i, (m, p) in enumerate(sent)
             if p in (f"/{served_as(index)}/_doc/{memory_id}", f"/{served_as(index)}/_mget")]
    assert len(reads) == 2 and reads[0] < writes[0] < reads[1] < writes[1], sent
    # Unlinking the old entries refreshes no index of entities.
    assert sent.count(("POST", f"/{served_as(index + '_entities')}/_refresh")) == 0, sent


@pytest.mark.parametrize("count", [2, 5])
def test_a_delete_by_query_unlinks_all_its_memories_in_one_search_one_read_and_one_request(
        setup, sent, direct, count):
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    other = {"user_id": "u2", "agent_id": "a1"}
    # Another user's memory shares their entries (Alice, Paris): its links must stay.
    (kept,) = add(client, "I drink tea with Alice in Paris", scope=other)
    gone = add(client, *(f"I drink tea number {n} with Alice in Paris" for n in range(count)))
    had = linking(direct, entities, [kept, *gone])
    assert had[kept] and all(set(had[kept]) <= set(had[m]) for m in gone), had
    # And one just added: only its note names its entries.
    gone += add(client, "I drink coffee with Alice in Berlin")

    async def delete():
        done = await client.delete_by_user_query("I drink tea with Alice", threshold=0.0,
                                                 top_k=50, **USER)
        return done, [client.client._entity_store._entity_note_id(m) for m in gone]

    sent.clear()
    deleted, notes = asyncio.run(delete())
    # What follows the memories' own delete (one `_bulk`; the search before it reads the entity
    # index too).
    paths = [p for m, p in sent]
    after = paths[paths.index("/_bulk") + 1:]
    to_entities = [p for p in after if p.startswith(f"/{served_as(entities)}/")]

    assert sorted(c.id for c in deleted) == sorted(gone)
    # One search finds their entries, one read their notes, one request unlinks them all and
    # drops the notes; the node's answers say none links them, so nothing reads them back.
    target = served_as(entities)
    assert sorted(to_entities) == [f"/{target}/_mget", f"/{target}/_search"], sent
    assert after.count("/_bulk") == 1, sent
    now = linking(direct, entities, [*gone, kept])
    assert now == {**{m: [] for m in gone}, kept: had[kept]}, now
    assert not any(d["found"] for d in direct.mget(index=entities, ids=notes)["docs"])


@pytest.mark.parametrize("count", [1, 3], ids=["one memory", "a bulk delete"])
def test_a_delete_is_shown_while_the_engine_still_writes_its_history(setup, direct, count):
    config, index = setup
    client = Mem0SDKClient(config=config)
    ids = add(client, *(f"I drink tea number {n} with Alice" for n in range(count)))
    # Only a refresh of the call's own shows the delete.
    direct.indices.put_settings(index=index, settings={"index": {"refresh_interval": "-1"}})
    shown = []

    def stored():
        return direct.count(index=index, query={"ids": {"values": ids}})["count"]

    async def delete():
        await client._ensure_initialized()
        db = client.client.db
        write = db.add_history

        def add_history(*args, **kwargs):
            # The DELETE row is written after the store acknowledged the delete: the refresh
            # that shows it has begun by then, and runs beside this write.
            give_up = time.monotonic() + 30
            while stored() and time.monotonic() < give_up:
                time.sleep(0.01)
            shown.append(not stored())
            return write(*args, **kwargs)

        db.add_history = add_history
        return await client.delete(memory_ids=ids, **USER)

    deleted = asyncio.run(delete())

    assert sorted(c.id for c in deleted) == sorted(ids)
    assert shown == [True] * count
    assert stored() == 0
