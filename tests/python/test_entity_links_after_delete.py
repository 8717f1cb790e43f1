"""An add right after a delete links its entities, though the entity index's searches still show
the entries as they were before the delete: an entry the delete removed is written anew, and an
entry the delete changed keeps the change. The entity index here never refreshes by itself, so a
search shows the old entry for certain; the add runs in the deleting client, in a second client,
or in another process."""

import asyncio
import json
import os
import subprocess
import sys

import pytest
from integration_support import served_as
from sdk_engine import turns
from test_sdk_entity_clean_up_requests import (USER, add, linking, make_entity_index,
                                              setup)  # noqa: F401  (a fixture)
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

CHILD = """
import asyncio, json, sys
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
es_url, tmp, index, line = sys.argv[1:]
config = engine_config(es_url, __import__("pathlib").Path(tmp))
config["vector_store"]["config"]["collection_name"] = index
client = Mem0SDKClient(config=config)
chunks = asyncio.run(client.add(messages=turns(("user", line)), user_id="u1", agent_id="a1"))
print(json.dumps([c.id for c in chunks if c.content == line]))
"""


def add_in(adder, client, config, index, es_url, tmp_path, line):
    """The ids of the memories made of `line` (the engine may make others of the session's
    earlier lines)."""
    if adder != "another process":
        adding = client if adder == "same client" else Mem0SDKClient(config=config)
        chunks = asyncio.run(adding.add(messages=turns(("user", line)), **USER))
        return [c.id for c in chunks if c.content == line]
    child_dir = tmp_path / "child"
    child_dir.mkdir()
    run = subprocess.run([sys.executable, "-c", CHILD, es_url, str(child_dir), index, line],
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("adder", ["same client", "second client", "another process"])
@pytest.mark.parametrize("others", [0, 1], ids=["entry removed", "entry kept"])
def test_an_add_right_after_a_delete_links_the_entity(setup, direct, es_url, tmp_path, adder,
                                                      others):
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    ids = add(client, "I drink tea with Alice", *["I drink coffee with Alice"] * others)
    gone, kept = ids[0], ids[1:]
    # Searches show the entry linking every memory from now on, whatever the delete changes.
    assert linking(direct, entities, ids) == {m: ["Alice"] for m in ids}

    assert [c.id for c in asyncio.run(client.delete(memory_ids=[gone], **USER))] == [gone]
    (new,) = add_in(adder, client, config, index, es_url, tmp_path, "We drink tea with Alice")

    now = linking(direct, entities, [gone, new, *kept])
    assert now == {gone: [], new: ["Alice"], **{m: ["Alice"] for m in kept}}, now
    hits = direct.search(index=entities, size=100,
                         query={"exists": {"field": "metadata"}})["hits"]["hits"]
    names = [h["_source"]["metadata"]["data"] for h in hits
             if h["_source"]["metadata"].get("user_id") == "u1"]
    assert names.count("Alice") == 1, names  # written anew in place, not beside


def test_two_adds_linking_one_entry_at_once_keep_both_links(setup, direct):
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    (first,) = add(client, "I drink tea with Alice")
    direct.indices.refresh(index=entities)

    lines = ["I drink coffee with Alice", "We drink tea with Alice"]

    async def both():
        return await asyncio.gather(
            client.add(messages=turns(("user", lines[0])), **USER),
            Mem0SDKClient(config=config).add(messages=turns(("user", lines[1])), **USER))

    made = [c.id for chunks, line in zip(asyncio.run(both()), lines)
            for c in chunks if c.content == line]
    # Each add read the entry linking only the first memory and wrote its own link beside it.
    assert len(made) >= 2
    now = linking(direct, entities, [first, *made])
    assert now == {m: ["Alice"] for m in [first, *made]}, now


def test_only_a_one_entry_lookup_of_the_entity_index_is_remembered(setup, direct):
    """The engine's ranking searches the entity index for hundreds of entries and updates none of
    them: remembering all it shows grew the process with the index. The one-entry lookup an
    update follows is remembered."""
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    add(client, "I drink tea with Alice", "I drink coffee with Bruno in Paris")
    direct.indices.refresh(index=entities)
    hits = direct.search(index=entities, size=10, query={"term": {"metadata.user_id": "u1"}},
                         source=["vector"])["hits"]["hits"]
    assert len(hits) >= 2, hits
    query = {"query": "Alice", "vectors": hits[0]["_source"]["vector"],
             "filters": {"user_id": "u1"}}

    async def searches():
        # The engine of this call's loop, built by a call.
        await client.search(query="tea", **USER)
        store = client.client._entity_store
        vars(store).pop("_vorn_entity_hits", None)
        many = len(store.search(top_k=500, **query))
        kept_after_many = dict(getattr(store, "_vorn_entity_hits", {}))
        one = len(store.search(top_k=1, **query))
        return many, kept_after_many, one, list(store._vorn_entity_hits)

    many, kept_after_many, one, kept_after_one = asyncio.run(searches())
    assert many >= 1
    assert kept_after_many == {}
    assert (one, kept_after_one) == (1, [hits[0]["_id"]])


def test_what_a_calls_lookups_showed_goes_with_the_call(setup, direct, monkeypatch):
    """An add or update looks up each entity's entry and writes back the entry it found, plus its
    memory: what the lookups showed serves that call alone, and the entry's links (a list that
    grows with the store) stay at the node. Kept for the store, each write held a few versions of
    every entry's links."""
    import elastic_transport

    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    lookups = []
    perform = elastic_transport.Transport.perform_request

    def watched(transport, method, target, *args, **kwargs):
        answer = perform(transport, method, target, *args, **kwargs)
        body = kwargs.get("body") or {}
        if (target.startswith(f"/{served_as(entities)}/_search")
                and body.get("knn", {}).get("k") == 1):
            # As answered: the engine then writes into the payloads it is given.
            lookups.append(json.loads(json.dumps(answer.body["hits"]["hits"])))
        return answer

    monkeypatch.setattr(elastic_transport.Transport, "perform_request", watched)

    async def calls():
        made = {}
        for line in ("I drink tea with Alice", "I drink coffee with Alice",
                     "We drink tea with Alice"):
            chunks = await client.add(messages=turns(("user", line)), **USER)
            made.update({c.content: c.id for c in chunks if c.content == line})
            direct.indices.refresh(index=entities)
        assert await client.update(memory_id=made["I drink tea with Alice"],
                                   new_content="I drink tea with Bruno", **USER)
        store = client.client._entity_store
        return list(made.values()), dict(getattr(store, "_vorn_entity_hits", {}))

    ids, kept = asyncio.run(calls())
    assert kept == {}
    shown = [hit["_source"]["metadata"] for hits in lookups for hit in hits]
    assert shown and all("linked_memory_ids" not in m for m in shown), shown
    # Every call still wrote its links as a change of the entry found, none lost.
    now = linking(direct, entities, ids)
    assert now == {ids[0]: ["Bruno"], ids[1]: ["Alice"], ids[2]: ["Alice"]}, now
