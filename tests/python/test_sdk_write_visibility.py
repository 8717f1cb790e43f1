"""Updates and deletes of the in-process client are visible to the next listing when the call
returns, and no worker of the caller's loop waits for the index's refresh meanwhile: the caller's
reads get those workers."""

import asyncio
import concurrent.futures
import logging
import threading

import pytest
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

SCOPE = {"user_id": "u1", "agent_id": "a1"}
CALLER_WORKER = "caller-worker"


class Watch:
    """Every request sent to the node: the thread it was sent from and its target."""

    def __init__(self, monkeypatch):
        import elastic_transport

        perform = elastic_transport.Transport.perform_request
        self.sent = []

        def watched(transport, method, target, *args, **kwargs):
            self.sent.append((threading.current_thread().name, method, target))
            return perform(transport, method, target, *args, **kwargs)

        monkeypatch.setattr(elastic_transport.Transport, "perform_request", watched)


def run(call):
    """One asyncio.run per call, its default executor two named workers."""
    async def main():
        asyncio.get_running_loop().set_default_executor(
            concurrent.futures.ThreadPoolExecutor(2, thread_name_prefix=CALLER_WORKER))
        return await call()
    return asyncio.run(main())


@pytest.fixture
def stored(es_url, tmp_path, direct):
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    for drink in ("tea", "coffee", "cocoa", "milk"):
        run(lambda d=drink: client.add(messages=turns(("user", f"I drink {d}")), infer=False,
                                       **SCOPE))
    ids = {c.content: c.id for c in run(lambda: client.list_memories(**SCOPE))}
    assert len(ids) == 4
    index = config["vector_store"]["config"]["collection_name"]
    yield client, ids, index
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


def listed(client):
    return sorted(c.content for c in run(lambda: client.list_memories(**SCOPE)))


CASES = {
    "update": (lambda c, ids: c.update(ids["I drink tea"], new_content="I drink green tea",
                                       **SCOPE),
               ["I drink cocoa", "I drink coffee", "I drink green tea", "I drink milk"]),
    "delete one id": (lambda c, ids: c.delete(memory_ids=[ids["I drink tea"]], **SCOPE),
                      ["I drink cocoa", "I drink coffee", "I drink milk"]),
    "delete in bulk": (lambda c, ids: c.delete(memory_ids=[ids["I drink tea"],
                                                           ids["I drink milk"]], **SCOPE),
                       ["I drink cocoa", "I drink coffee"]),
    "delete the scope": (lambda c, ids: c.delete(**SCOPE), []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_write_is_visible_on_return_and_no_caller_worker_waits_for_it(stored, case,
                                                                         monkeypatch):
    client, ids, _ = stored
    write, expected = CASES[case]
    watch = Watch(monkeypatch)
    assert run(lambda: write(client, ids))
    monkeypatch.undo()
    assert listed(client) == expected
    waits = [(thread, target) for thread, _, target in watch.sent
             if "refresh=wait_for" in target or "refresh=true" in target]
    on_caller_workers = [(thread, target) for thread, target in waits
                         if thread.startswith(CALLER_WORKER)]
    refreshes = [thread for thread, method, target in watch.sent if target.endswith("/_refresh")]
    assert on_caller_workers == []
    assert refreshes and not any(t.startswith(CALLER_WORKER) for t in refreshes)


def test_a_refresh_that_fails_leaves_the_write_done_and_logged(stored, caplog, monkeypatch,
                                                               direct):
    from vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch import ElasticsearchDB

    client, ids, index = stored

    def refused(self):
        raise ConnectionError("node gone for the refresh")

    monkeypatch.setattr(ElasticsearchDB, "_refresh_collection", refused)
    with caplog.at_level(logging.WARNING):
        [deleted] = run(lambda: client.delete(memory_ids=[ids["I drink tea"]], **SCOPE))
    assert deleted.id == ids["I drink tea"]
    assert "refresh_after_write_failed error_type=ConnectionError" in caplog.text
    assert not direct.exists(index=index, id=ids["I drink tea"])

