"""The engine's lifecycle on the real engine: every engine is released on its own loop, only what
the client made is released, and a failed registration leaves nothing behind."""

import asyncio
import logging

import pytest
from elasticsearch import Elasticsearch

import vorn_memory.clients.mem0.sdk.mem0_sdk_client as mod
from doubles.em import HashingEMInvoker
from sdk_engine import DIMS, engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient


class SharedEMInvoker(HashingEMInvoker):
    """The host's own embedder, still in use after the client's loop closes."""

    def __init__(self):
        super().__init__(dimensions=DIMS)
        self.released = self.closed = 0

    async def release_resources(self):
        self.released += 1

    def close(self):
        self.closed += 1


@pytest.fixture
def closed_stores(monkeypatch):
    closed = []
    real_close = Elasticsearch.close

    def close(self):
        closed.append(self)
        return real_close(self)

    monkeypatch.setattr(Elasticsearch, "close", close)
    return closed


def run_on_new_loop(client, coro_fn):
    loop = asyncio.new_event_loop()
    try:
        result = loop.run_until_complete(coro_fn())
        engine = client.client
    finally:
        loop.close()
    return result, engine


def test_only_what_the_client_made_is_released(es_url, tmp_path, closed_stores):
    config = engine_config(es_url, tmp_path)
    lm = config["llm"]["config"]["lm_invoker"]
    em = SharedEMInvoker()
    config["embedder"]["config"]["em_invoker"] = em
    client = Mem0SDKClient(config=config)
    engines = []
    for drink in ("tea", "coffee"):
        _, engine = run_on_new_loop(client, lambda: client.add(
            "u1", "a1", messages=turns(("user", f"I drink {drink}")), infer=False))
        engines.append(engine)
    # Each engine's own store client was closed when its loop closed.
    stores = [e.vector_store.client for e in engines]
    assert stores[0] is not stores[1]
    assert all(any(s is c for c in closed_stores) for s in stores)
    # The caller's invokers were neither released nor closed, and still work.
    assert lm.released == 0 and em.released == 0 and em.closed == 0
    rows = asyncio.run(client.list_memories(user_id="u1", agent_id="a1"))
    assert sorted(c.content for c in rows) == ["I drink coffee", "I drink tea"]


@pytest.mark.asyncio
async def test_a_failed_registration_keeps_the_engine(es_url, tmp_path, monkeypatch, caplog):
    monkeypatch.delattr(mod, "_release_engine_lease")  # no lease can be arranged
    client = Mem0SDKClient(config=engine_config(es_url, tmp_path))
    engines = []
    for drink in ("tea", "coffee", "green tea"):
        await client.add("u1", "a1", messages=turns(("user", f"I drink {drink}")), infer=False)
        engines.append(client.client)
    assert engines[0] is not None and all(e is engines[0] for e in engines)
    assert "mem0_sdk_runtime_cleanup_registration_failed error_type=AttributeError" in [
        r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(await client.list_memories(user_id="u1", agent_id="a1")) == 3
