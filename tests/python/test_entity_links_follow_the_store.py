"""The engine's entity index follows the store: a memory gone from the store keeps neither an entry
linking it nor its note of its entries. A memory deleted by another client (the stock engine on
the library's indices) loses its links and keeps its note, which the maintenance pass removes and
reports; a delete whose clean-up fails under a store fault reports the failure, and the pass
removes what it left."""

from __future__ import annotations

import asyncio
import logging
import re

import pytest

from fault_proxy import Fault, FaultProxy
from integration_support import DIMS, es_client, public_config
from services_fixtures import unique_name
from test_history_follows_the_store import manager_of, scheduled_pass
from vorn_inference.schema import Message

STOCK_STORE_CLASS = "mem0.vector_stores.elasticsearch.ElasticsearchDB"
NOTE = "vorn-entity-note-"


@pytest.fixture
def collection(es_url):
    name = unique_name("entity-links")
    yield name
    es_client(es_url).options(ignore_status=404).indices.delete(
        index=f"{name},{name}_entities")


def entity_index(es, collection):
    """{entry or note id: its source}, refreshed first."""
    index = f"{collection}_entities"
    es.indices.refresh(index=index)
    hits = es.search(index=index, size=1000, query={"match_all": {}})["hits"]["hits"]
    return {h["_id"]: h["_source"] for h in hits}


def naming(es, collection, memory_id):
    """What of the entity index still names the memory: entries linking it, and its note."""
    found = entity_index(es, collection)
    return sorted(i for i, s in found.items()
                  if i == NOTE + memory_id
                  or memory_id in ((s.get("metadata") or {}).get("linked_memory_ids") or []))


def stock_engine(config):
    """The stock engine as a user builds it, with its own Elasticsearch store, on the library's
    memory and entity indices (a manager must be alive: its providers serve the engine's models)."""
    from mem0 import Memory
    from mem0.utils.factory import VectorStoreFactory

    store = config["memory_store"]["config"]
    engine_config = {
        "vector_store": {"provider": "elasticsearch",
                         "config": {k: store[k] for k in ("host", "port", "user", "password",
                                                          "collection_name",
                                                          "embedding_model_dims")}},
        "embedder": {"provider": "vorn_inference", "config": config["embedding"]["config"]},
        "llm": {"provider": "vorn_inference", "config": config["llm"]["config"]},
        "history_db_path": ":memory:",
    }
    registry = VectorStoreFactory.provider_to_class
    library_store = registry["elasticsearch"]
    registry["elasticsearch"] = STOCK_STORE_CLASS
    try:
        engine = Memory.from_config(engine_config)
        engine.entity_store  # noqa: B018 - built lazily: built here, it gets the stock class
    finally:
        registry["elasticsearch"] = library_store
    assert f"{type(engine.entity_store).__module__}.{type(engine.entity_store).__name__}" == \
        STOCK_STORE_CLASS
    return engine


def add_texts(config, user, texts):
    async def add():
        manager = manager_of(config)
        try:
            return [(await manager.add(user_id=user, agent_id="a0",
                                       messages=[Message(role="user", contents=[t])]))[0].id
                    for t in texts]
        finally:
            await manager.aclose()

    return asyncio.run(add())


def stock_delete(config, memory_id):
    # Later than the index's refresh: the stock engine finds entries by a search.
    collection = config["memory_store"]["config"]["collection_name"]
    es_client(config["memory_store"]["config"]["host"] + ":" +
              str(config["memory_store"]["config"]["port"])).indices.refresh(
        index=f"{collection}_entities")

    async def delete():
        manager = manager_of(config)
        try:
            engine = stock_engine(config)
            await asyncio.to_thread(engine.delete, memory_id)
            engine.vector_store.client.close()
        finally:
            await manager.aclose()

    asyncio.run(delete())


def test_the_pass_removes_the_note_of_a_memory_the_stock_engine_deleted(es_url, collection,
                                                                        tmp_path, caplog):
    config = public_config(es_url, str(tmp_path / "history.db"), collection=collection)
    es = es_client(es_url)
    gone, kept = add_texts(config, "u0", ["Ivan works at Acme in Berlin",
                                          "Olga works at Acme in Paris"])
    # The memories still stored, of this user and of another, keep their links and notes.
    (other,) = add_texts(config, "u1", ["Pia works at Acme in Oslo"])
    stock_delete(config, gone)
    # The stock engine took the memory out of its entries and left its note.
    assert naming(es, collection, gone) == [NOTE + gone]

    caplog.set_level(logging.INFO, "vorn_memory.memory_maintenance.runtime")
    first = scheduled_pass(config)
    assert not first.has_failures, first
    assert (first.entity_links.unlinked_memory_ids,
            first.entity_links.removed_note_memory_ids) == ([], [gone])
    assert naming(es, collection, gone) == []
    for memory_id in (kept, other):
        assert NOTE + memory_id in naming(es, collection, memory_id)
    assert f"removed_notes=['{gone}']" in caplog.text

    second = scheduled_pass(config)
    assert not second.has_failures, second
    assert (second.entity_links.unlinked_memory_ids,
            second.entity_links.removed_note_memory_ids) == ([], [])


FAULTS = {
    # A store read that fails says nothing of what is gone: nothing is removed.
    "the memories' read": dict(method=None, path=r"/_mget$"),
    "the notes' removal": dict(method=None, path=r"^/_bulk$", body=NOTE),
}


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_a_pass_that_cannot_remove_a_note_says_so_and_the_next_one_does(es_url, collection,
                                                                       tmp_path, fault):
    proxy = FaultProxy(es_url)
    try:
        config = public_config(proxy.url, str(tmp_path / "history.db"), collection=collection)
        es = es_client(es_url)
        gone, _ = add_texts(config, "u0", ["Ivan works at Acme in Berlin",
                                           "Olga works at Acme in Paris"])
        stock_delete(config, gone)
        assert naming(es, collection, gone) == [NOTE + gone]

        rule = proxy.inject(fault["method"], fault["path"], Fault.status(503),
                            body=fault.get("body"))
        failed = scheduled_pass(config)
        proxy.clear()
        assert rule.fired
        assert failed.has_failures and "entity_links:" in (failed.vector_error or ""), failed
        assert failed.entity_links.removed_note_memory_ids == []
        assert naming(es, collection, gone) == [NOTE + gone]

        mended = scheduled_pass(config)
        assert not mended.has_failures, mended
        assert mended.entity_links.removed_note_memory_ids == [gone]
        assert naming(es, collection, gone) == []
    finally:
        proxy.close()


# ---- a delete whose clean-up fails after an update ----------------------------------------------

DOCUMENT = r"/_doc/|/_update/"
CLEAN_UP_FAILED = re.compile(
    r"memory_store_deletion_mirror_failed memory_id=(\S+) step=entity_index")


@pytest.mark.parametrize("fault", [Fault.status(429), Fault.drop()], ids=["429", "dropped"])
def test_a_delete_after_an_update_leaves_no_link_or_says_so(es_url, collection, tmp_path, caplog,
                                                            fault):
    # The update's own clean-up answers for that update only: the delete's clean-up, failing
    # after it, is read back and reported, and the pass removes what it left.
    proxy = FaultProxy(es_url)
    es = es_client(es_url)
    config = public_config(proxy.url, str(tmp_path / "history.db"), collection=collection)
    turns = [(f"{who} works at {where} n{n}", f"I will mention Oslo n{n}a")
             for n, (who, where) in enumerate([("Chen", "Acme"), ("Alice", "Globex"),
                                               ("Bruno", "Initech"), ("Chen", "Globex"),
                                               ("Alice", "Acme")], 1)]

    async def scenario():
        manager = manager_of(config)
        try:
            ids = []
            for user_text, assistant_text in turns:
                rows = await manager.add(
                    user_id="u0", agent_id="a0", infer=False,
                    messages=[Message(role="user", contents=[user_text]),
                              Message(role="assistant", contents=[assistant_text])])
                ids += [r.id for r in rows]
            target = ids[-1]
            # The update's document requests answered with failed shards and hits left out.
            partial = proxy.inject(None, DOCUMENT, Fault.shards_failed(lose_hits=True))
            updated = await manager.update(user_id="u0", agent_id="a0", memory_id=target,
                                           new_content="Update n6 of Oslo", is_important=True)
            proxy.clear()
            proxy.settle()
            assert partial.fired and updated is not None and updated.content == "Update n6 of Oslo"
            assert naming(es, collection, target)  # the new text's entries link it
            # The delete's second document request (and its resends) fail.
            failing = proxy.inject(None, DOCUMENT, fault, skip=1)
            deleted = await manager.delete(user_id="u0", agent_id="a0", memory_ids=[target])
            proxy.clear()
            proxy.settle()
            assert failing.fired and [c.id for c in deleted] == [target]
            return target
        finally:
            await manager.aclose()

    caplog.set_level(logging.WARNING)
    try:
        target = asyncio.run(scenario())
        left = naming(es, collection, target)
        told = {m.group(1) for m in CLEAN_UP_FAILED.finditer(caplog.text)}
        assert not left or target in told, f"entity entries name the deleted memory: {left}"
        assert not es.options(ignore_status=404).get(index=collection, id=target)["found"]
        mended = scheduled_pass(config)
        assert not mended.has_failures, mended
        assert naming(es, collection, target) == []
    finally:
        proxy.close()
