"""Backend resolution: the adapter contract, the registry walk and the configured client."""

import sys
import types

import pytest

import vorn_memory.backends as backends
from vorn_memory.backends import (
    BaseMemoryBackendAdapter,
    Mem0BackendAdapter,
    build_configured_memory_client,
    resolve_config_backend_adapter,
)
from vorn_memory.backends import resolver
from vorn_memory.builder import MemoryManagerConfig

NO_ADAPTER = "^No configured memory backend adapter can handle the provided config$"
SDK_MODULE = "vorn_memory.clients.mem0.sdk.mem0_sdk_client"

SECTIONS = {"memory_store": {"provider": "elasticsearch", "config": {}},
            "embedding": {"provider": "openai", "config": {}},
            "llm": {"provider": "openai", "config": {}}}


class Recorder(BaseMemoryBackendAdapter):
    backend_key = "recorder"

    def __init__(self, answer):
        self.answer = answer
        self.asked = []
        self.built = []

    def can_handle_config(self, config):
        self.asked.append(config)
        return self.answer

    def build_configured_client(self, *, config, instruction=None, timeout_sec=30):
        self.built.append((config, instruction, timeout_sec))
        return ("client", len(self.built))


@pytest.fixture
def sdk_client(monkeypatch):
    """Records how the in-process engine client is constructed."""
    calls = []

    class FakeSDKClient:
        def __init__(self, *, config, instruction=None, timeout_sec=30,
                     min_payloads_for_parallel_parse=4):
            calls.append({"config": config, "instruction": instruction,
                          "timeout_sec": timeout_sec})

    module = sys.modules.get(SDK_MODULE)
    if module is None:
        module = types.ModuleType(SDK_MODULE)
        monkeypatch.setitem(sys.modules, SDK_MODULE, module)
    monkeypatch.setattr(module, "Mem0SDKClient", FakeSDKClient, raising=False)
    return calls


def test_package_surface():
    assert backends.__all__ == ["BaseMemoryBackendAdapter", "Mem0BackendAdapter",
                                "build_configured_memory_client", "resolve_config_backend_adapter"]
    import vorn_memory.backends.mem0 as mem0_pkg
    assert mem0_pkg.__all__ == ["Mem0BackendAdapter"]
    assert mem0_pkg.Mem0BackendAdapter is Mem0BackendAdapter
    # One shared engine adapter is the whole registry.
    adapters = resolver._CONFIG_BACKEND_ADAPTERS
    assert isinstance(adapters, tuple) and len(adapters) == 1
    assert type(adapters[0]) is Mem0BackendAdapter
    assert resolve_config_backend_adapter(SECTIONS) is adapters[0]
    assert resolve_config_backend_adapter(config={"llm": {}}) is adapters[0]


def test_contract_is_abstract():
    with pytest.raises(TypeError):
        BaseMemoryBackendAdapter()

    class Half(BaseMemoryBackendAdapter):
        def can_handle_config(self, config):
            return super().can_handle_config(config)

    with pytest.raises(TypeError):
        Half()

    class Delegating(Half):
        def build_configured_client(self, *, config, instruction=None, timeout_sec=30):
            return super().build_configured_client(config=config)

    with pytest.raises(NotImplementedError) as info:
        Delegating().can_handle_config({})
    assert str(info.value) == ""
    with pytest.raises(NotImplementedError):
        Delegating().build_configured_client(config={})


@pytest.mark.parametrize("config", [
    {"unknown": 1},
    MemoryManagerConfig(SECTIONS, backend_key="other"),
])
def test_unaccepted_configuration_is_refused(config, sdk_client):
    with pytest.raises(ValueError, match=NO_ADAPTER) as info:
        build_configured_memory_client(config=config)
    assert type(info.value) is ValueError
    assert sdk_client == []


@pytest.mark.parametrize("config, missing", [
    ({"memory_store": {}, "embedding": {}}, '"llm"'),
    ({"memory_store": {}}, '"embedding", "llm"'),
])
def test_a_mapping_missing_required_sections_names_them(config, missing, sdk_client):
    with pytest.raises(ValueError) as info:
        build_configured_memory_client(config=config)
    text = str(info.value)
    assert text.startswith("No configured memory backend adapter can handle the provided config")
    assert f"it lacks the required section {missing}" in text
    # Verbatim-only hosts are told why a model section is still needed.
    assert ("infer=False" in text) == ("llm" in missing)
    assert sdk_client == []


def test_walk_order_truthy_answers_and_identity(monkeypatch):
    refusing, accepting, never = Recorder(0), Recorder("yes"), Recorder(True)
    monkeypatch.setattr(resolver, "_CONFIG_BACKEND_ADAPTERS", (refusing, accepting, never))
    config = {"anything": object()}
    assert resolve_config_backend_adapter(config) is accepting
    assert build_configured_memory_client(config=config) == ("client", 1)
    assert accepting.built == [(config, None, 30)]
    assert accepting.built[0][0] is config
    assert never.asked == []
    assert refusing.asked[0] is config
    build_configured_memory_client(config=config, instruction="be brief", timeout_sec=5)
    assert accepting.built[-1][1:] == ("be brief", 5)


def test_adapter_errors_pass_through(monkeypatch):
    class Broken(Recorder):
        def can_handle_config(self, config):
            raise KeyError("inspecting failed")

    monkeypatch.setattr(resolver, "_CONFIG_BACKEND_ADAPTERS", (Broken(True), Recorder(True)))
    with pytest.raises(KeyError, match="inspecting failed"):
        resolve_config_backend_adapter({})


def test_keyword_only_parameters():
    with pytest.raises(TypeError):
        build_configured_memory_client(SECTIONS)
    with pytest.raises(TypeError):
        Mem0BackendAdapter().build_configured_client(SECTIONS)


def test_engine_adapter_builds_the_in_process_client_on_the_compiled_config(sdk_client):
    config = MemoryManagerConfig(SECTIONS, backend_options={"history_db_path": "/tmp/h.db"})
    build_configured_memory_client(config=config, instruction="remember", timeout_sec=12)
    (call,) = sdk_client
    assert call["instruction"] == "remember" and call["timeout_sec"] == 12
    assert list(call["config"]) == ["version", "history_db_path", "vorn_disable_mem0_graph",
                                    "vector_store", "embedder", "llm"]
    assert call["config"]["history_db_path"] == "/tmp/h.db"

    native = {"llm": {"provider": "openai"}, "vorn_memory_sdk": {"x": 1}}
    build_configured_memory_client(config=native)
    assert sdk_client[-1] == {"config": native, "instruction": None, "timeout_sec": 30}
    assert sdk_client[-1]["config"] is not native
