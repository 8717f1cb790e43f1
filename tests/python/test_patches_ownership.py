"""An in-process client whose engine cannot be built gives up only its own hold on the engine
patches: the layers a live engine of another client was built with stay."""

import mem0.memory.main as engine_main
import pytest
from mem0.utils.factory import VectorStoreFactory

import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches
from sdk_fakes import FakeEngine
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.errors import BaseMemoryError

ES_CONFIG = {"vector_store": {"provider": "elasticsearch", "config": {"collection_name": "c"}},
             "llm": {"provider": "openai", "config": {}}}


@pytest.fixture(autouse=True)
def clean_patches():
    patches.uninstall_sdk_compat_patches()
    engine_entry = VectorStoreFactory.provider_to_class["elasticsearch"]
    yield engine_entry
    patches.uninstall_sdk_compat_patches()
    assert VectorStoreFactory.provider_to_class["elasticsearch"] == engine_entry


@pytest.mark.asyncio
async def test_failed_engine_creation_keeps_the_live_engines_layers(monkeypatch, clean_patches):
    built = []

    def from_config(config):
        if built:
            raise ValueError("bad store settings")
        built.append(FakeEngine())
        return built[-1]

    monkeypatch.setattr(engine_main.AsyncMemory, "from_config", staticmethod(from_config))
    live = Mem0SDKClient(config=ES_CONFIG)
    await live.touch_retrieved_at(["m1"], "2024-01-01T00:00:00.000Z")
    assert live.client is built[0]

    failing = Mem0SDKClient(config=ES_CONFIG)
    with pytest.raises(BaseMemoryError):
        await failing.touch_retrieved_at(["m1"], "2024-01-01T00:00:00.000Z")
    # The live engine's store entry still names the library's store.
    assert VectorStoreFactory.provider_to_class["elasticsearch"] == patches._ELASTICSEARCH_VECTOR_CLASS
    assert patches._stash.elasticsearch_provider is not None
    assert patches._layer_owners["elasticsearch"] == 1


@pytest.mark.asyncio
async def test_a_lone_failed_engine_leaves_the_engine_as_it_was(monkeypatch, clean_patches):
    def from_config(config):
        raise ValueError("bad store settings")

    monkeypatch.setattr(engine_main.AsyncMemory, "from_config", staticmethod(from_config))
    with pytest.raises(BaseMemoryError):
        await Mem0SDKClient(config=ES_CONFIG).touch_retrieved_at(["m1"], "2024-01-01T00:00:00Z")
    assert patches._stash is None
    assert VectorStoreFactory.provider_to_class["elasticsearch"] == clean_patches
