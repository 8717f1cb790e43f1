"""A write's lemmatising runs in the write lane, not on the caller's event loop: the engine's own
call there takes the answer worked out ahead, and the stored document holds the same lemmas, with
step processes off (the default) and on."""

import asyncio
import threading

import mem0.memory.main as engine_main
import mem0.utils.lemmatization as lemmatization
import pytest
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

SCOPE = {"user_id": "u1", "agent_id": "a1"}
ORIGINAL = lemmatization.lemmatize_for_bm25


@pytest.fixture
def lemmatised(monkeypatch):
    """Every lemmatising of this process: (text, thread name). A stand-in the step processes
    cannot take, so each runs here where it can be seen."""
    calls = []

    def recorder(text):
        calls.append((text, threading.current_thread().name))
        return ORIGINAL(text)

    monkeypatch.setattr(lemmatization, "lemmatize_for_bm25", recorder)
    monkeypatch.setattr(engine_main, "lemmatize_for_bm25", recorder)
    return calls


@pytest.fixture(params=["off", "on"])
def client(request, es_url, tmp_path, direct, monkeypatch):
    monkeypatch.setenv("VORN_MEMORY_STEP_PROCESSES", request.param)
    config = engine_config(es_url, tmp_path)
    index = config["vector_store"]["config"]["collection_name"]
    yield Mem0SDKClient(config=config), index
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


def stored_lemmas(direct, index, memory_id):
    return direct.get(index=index, id=memory_id)["_source"]["metadata"]["text_lemmatized"]


@pytest.mark.parametrize("infer", [True, False])
def test_an_add_and_an_update_lemmatise_off_the_callers_loop(client, lemmatised, direct, infer):
    client, index = client
    loop_thread = threading.current_thread().name
    texts = ["I am drinking oolong teas", "I was brewing jasmine teas"]

    async def main():
        added = await client.add(messages=turns(("user", texts[0])), infer=infer, **SCOPE)
        memory_id = added[0].id
        await client.update(memory_id, new_content=texts[1], **SCOPE)
        return memory_id

    memory_id = asyncio.run(main())
    for text in texts:
        threads = [name for t, name in lemmatised if t == text]
        assert threads and loop_thread not in threads, (text, threads)
        assert all(name.startswith("vorn-memory-write") for name in threads), threads
    assert stored_lemmas(direct, index, memory_id) == ORIGINAL(texts[1])


def test_a_read_lemmatises_as_before_and_the_engines_name_is_kept(client, lemmatised):
    client, _ = client

    async def main():
        await client.add(messages=turns(("user", "I drink green teas")), infer=False, **SCOPE)
        return await client.search("green teas", **SCOPE)

    found = asyncio.run(main())
    assert [m.content for m in found] == ["I drink green teas"]
    assert engine_main.lemmatize_for_bm25.__name__ == "lemmatize_for_bm25"
    assert any(text == "green teas" for text, _ in lemmatised)
