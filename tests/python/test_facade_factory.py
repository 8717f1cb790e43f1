"""The client factory: provider registry, TIMEOUT_SEC / MEMORY_PROVIDER / MEM0_API_KEY rules and
the configured route."""

import importlib

import pytest

import vorn_memory
import vorn_memory.builder as builder
from vorn_memory.backends import resolver
from vorn_memory.builder import MemoryManagerConfig, build_from_env, build_memory_client
from vorn_memory.clients.mem0.http.mem0_client import Mem0Client
from vorn_memory.enums import MemoryProviderType
from vorn_memory.errors import MemoryConfigurationError

factory = importlib.import_module("vorn_memory.builder.build_memory_client")

SECTIONS = {"memory_store": {"provider": "elasticsearch", "config": {}},
            "embedding": {"provider": "openai", "config": {}},
            "llm": {"provider": "openai", "config": {}}}


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ("TIMEOUT_SEC", "MEMORY_PROVIDER", "MEM0_API_KEY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def configured(monkeypatch):
    """Replaces the backend registry with one adapter that records what it was given."""
    built = []

    class Adapter:
        def can_handle_config(self, config):
            return True

        def build_configured_client(self, *, config, instruction=None, timeout_sec=30):
            built.append({"config": config, "instruction": instruction, "timeout_sec": timeout_sec})
            return "configured-client"

    monkeypatch.setattr(resolver, "_CONFIG_BACKEND_ADAPTERS", (Adapter(),))
    return built


def test_surface():
    assert builder.__all__ == ["build_from_env", "build_memory_client", "MemoryManagerConfig",
                               "MemoryManagerConfigBuilder", "Neo4jGraphStoreConfig"]
    assert vorn_memory.build_memory_client is factory.build_memory_client is build_memory_client
    assert builder.build_from_env is factory.build_from_env
    assert not hasattr(vorn_memory, "build_from_env")
    assert factory._PROVIDER_REGISTRY == {MemoryProviderType.MEM0: Mem0Client}
    assert list(factory._PROVIDER_REGISTRY)[0] is MemoryProviderType.MEM0


@pytest.mark.parametrize("raw, expected", [
    (None, 30), ("", 30), ("0", 0), ("-5", -5), (" 45 ", 45), ("+7", 7),
])
def test_timeout_rule_on_both_routes(monkeypatch, configured, raw, expected):
    if raw is not None:
        monkeypatch.setenv("TIMEOUT_SEC", raw)
    remote = build_from_env(api_key="k")
    assert remote.timeout_sec == expected
    build_from_env(config=SECTIONS)
    assert configured[-1]["timeout_sec"] == expected


@pytest.mark.parametrize("raw", ["2.5", "30s", "thirty"])
def test_malformed_timeout_is_the_conversion_error(monkeypatch, configured, raw):
    monkeypatch.setenv("TIMEOUT_SEC", raw)
    for kwargs in ({"api_key": "k"}, {"config": SECTIONS}):
        with pytest.raises(ValueError, match="invalid literal for int"):
            build_from_env(**kwargs)
    # It is read before the provider is compared.
    monkeypatch.setenv("MEMORY_PROVIDER", "other")
    with pytest.raises(ValueError, match="invalid literal for int") as info:
        build_from_env(api_key="k")
    assert not isinstance(info.value, MemoryConfigurationError)
    assert configured == []


@pytest.mark.parametrize("provider", [None, "", "mem0", "MEM0", "Mem0"])
def test_accepted_providers(monkeypatch, provider):
    if provider is not None:
        monkeypatch.setenv("MEMORY_PROVIDER", provider)
    client = build_from_env("key", "remember this", "http://127.0.0.1:1")
    assert type(client) is Mem0Client
    assert (client.api_key, client.instruction, client.host, client.timeout_sec) == (
        "key", "remember this", "http://127.0.0.1:1", 30)


@pytest.mark.parametrize("provider", [" mem0", "mem0 ", "zep", "mem1"])
def test_unsupported_provider(monkeypatch, provider):
    monkeypatch.setenv("MEMORY_PROVIDER", provider)
    with pytest.raises(MemoryConfigurationError) as info:
        build_from_env(api_key="k")
    error = info.value
    # The message names what to fix: the variable, not its value.
    assert "MEMORY_PROVIDER" in error.message and str(error) == error.message
    assert error.code == "VORN-MEM-CONFIG-INVALID" and error.recovery["retryable"] is False
    assert error.debug_info == {"class_name": "MemoryConfigurationError",
                                "operation": "memory.build_from_env",
                                "provider_source": "environment",
                                "invalid_fields": ["MEMORY_PROVIDER"]}
    assert provider.strip() not in error.message.replace("MEMORY_PROVIDER", "").replace(
        "'mem0'", "")
    assert provider not in repr(error.debug_info)


def test_api_key_rules(monkeypatch):
    def missing():
        with pytest.raises(MemoryConfigurationError) as info:
            build_from_env()
        return info.value

    first, second = missing(), missing()
    assert first.debug_info == {"class_name": "MemoryConfigurationError",
                                "operation": "memory.build_from_env",
                                "missing_fields": ["api_key"]}
    # The message says what is missing and how to give it.
    assert "'api_key'" in first.message and "MEM0_API_KEY" in first.message
    assert "config" in first.message and str(first) == first.message
    # Each error has its own debug mapping.
    first.debug_info["missing_fields"].append("host")
    assert second.debug_info["missing_fields"] == ["api_key"]

    # An explicit empty key leaves the platform client to MEM0_API_KEY: without one it could never
    # be sent. A self-hosted server in local mode takes no key: with a host none is needed.
    for env in (None, ""):
        if env is not None:
            monkeypatch.setenv("MEM0_API_KEY", env)
        missing()
        with pytest.raises(MemoryConfigurationError) as info:
            build_from_env(api_key="")
        assert info.value.debug_info["missing_fields"] == ["api_key"]
        for key in (None, ""):
            local = build_from_env(api_key=key, host="http://127.0.0.1:1")
            assert type(local) is Mem0Client and not local.api_key
            assert local.host == "http://127.0.0.1:1"
    monkeypatch.setenv("MEM0_API_KEY", "from-env")
    assert build_from_env().api_key == "from-env"
    # An explicit key wins, and an explicit empty key is passed on untested.
    assert build_from_env(api_key="arg").api_key == "arg"
    assert build_from_env(api_key="").api_key == ""


def test_configured_route_ignores_remote_inputs(monkeypatch, configured):
    monkeypatch.setenv("MEMORY_PROVIDER", "unsupported")
    config = MemoryManagerConfig(SECTIONS)
    assert build_from_env("key", "instr", "http://h", config) == "configured-client"
    assert configured == [{"config": config, "instruction": "instr", "timeout_sec": 30}]
    assert configured[0]["config"] is config
    mapping = dict(SECTIONS)
    build_from_env(config=mapping)
    assert configured[-1]["config"] is mapping


def test_empty_mapping_means_no_configuration(monkeypatch, configured):
    with pytest.raises(MemoryConfigurationError) as info:
        build_from_env(config={})
    assert info.value.debug_info["missing_fields"] == ["api_key"]
    assert type(build_from_env(api_key="k", config={})) is Mem0Client
    assert configured == []


def test_real_resolver_refusal_reaches_the_caller():
    with pytest.raises(ValueError, match="^No configured memory backend adapter can handle"):
        build_from_env(config={"knowledge_graph": {"a": 1}})


def test_build_memory_client():
    client = build_memory_client(MemoryProviderType.MEM0, api_key="k", timeout_sec=3)
    assert type(client) is Mem0Client and client.timeout_sec == 3
    assert type(build_memory_client(provider="MeM0", api_key="k")) is Mem0Client
    for bad in ("mem0 ", "openmemory"):
        with pytest.raises(MemoryConfigurationError) as info:
            build_memory_client(bad, api_key="k")
        assert info.value.message == ("The configured memory provider is not supported. "
                                      "Choose a supported provider and try again.")
        assert info.value.debug_info == {"class_name": "MemoryConfigurationError",
                                         "operation": "memory.build_client"}
    # The registered class refuses what it does not declare, and a missing key.
    with pytest.raises(TypeError, match="api_key"):
        build_memory_client("mem0")
    with pytest.raises(TypeError):
        build_memory_client("mem0", api_key="k", region="eu")
    with pytest.raises(TypeError):
        build_memory_client("mem0", "k")


# A key or host that no request can carry (or that is not text) fails every call, which the client
# reports as an outage (an empty answer at the manager): the factory refuses it instead, naming
# the field, not the key.
@pytest.mark.parametrize("kwargs, field", [
    ({"api_key": "sk-secret\n"}, "api_key"),
    ({"api_key": "sk-secret "}, "api_key"),
    ({"api_key": " sk-secret"}, "api_key"),  # a header value's leading blanks are dropped
    ({"api_key": "sk-secret\r\nX-Other: 1"}, "api_key"),
    ({"api_key": "sk-secr\x00t"}, "api_key"),
    ({"api_key": "sk-secrét"}, "api_key"),
    ({"api_key": "sk-secret\udcff"}, "api_key"),
    ({"api_key": b"sk-secret"}, "api_key"),
    ({"api_key": 12345}, "api_key"),
    ({"api_key": "k", "host": b"http://127.0.0.1:8000"}, "host"),
    ({"api_key": "k", "host": 8000}, "host"),
    ({"api_key": "k", "host": "127.0.0.1:8000"}, "host"),
    ({"api_key": "k", "host": " http://127.0.0.1:8000"}, "host"),
    ({"api_key": "k", "host": "ftp://127.0.0.1:8000"}, "host"),
    ({"api_key": "k", "host": "http://"}, "host"),
    ({"api_key": "k", "host": "http://127.0.0.1:99999"}, "host"),
    ({"api_key": "k", "host": "http://127.0.0.1:0"}, "host"),
    ({"api_key": "k", "host": "http://127.0.0.1:8000\n"}, "host"),
])
def test_a_key_or_host_no_request_can_carry_is_refused(monkeypatch, kwargs, field):
    from vorn_memory import MemoryManager

    with pytest.raises(MemoryConfigurationError) as info:
        MemoryManager(**kwargs)
    error = info.value
    assert error.debug_info == {"class_name": "MemoryConfigurationError",
                                "operation": "memory.build_from_env", "invalid_fields": [field]}
    assert f"'{field}'" in error.message
    assert "secret" not in error.message
    # The environment's key is held to the same rule.
    key = kwargs["api_key"]
    if field == "api_key" and isinstance(key, str) and "\x00" not in key:
        monkeypatch.setenv("MEM0_API_KEY", key)
        for explicit in ({}, {"api_key": ""}):
            with pytest.raises(MemoryConfigurationError):
                build_from_env(**explicit)


@pytest.mark.parametrize("key, host", [
    ("test-key", "HTTP://{netloc}/"),
    ("in side", "http://{netloc} "),
    ("a\tb", "http://{netloc}"),
])
@pytest.mark.asyncio
async def test_unusual_keys_and_hosts_that_requests_carry_still_work(key, host):
    from doubles.selfhosted_server import SelfHostedServer
    from vorn_inference.schema.message import Message
    from vorn_memory import MemoryManager

    with SelfHostedServer(api_key=key) as server:
        manager = MemoryManager(api_key=key,
                                host=host.format(netloc=server.url.split("://", 1)[1]))
        added = await manager.add("u1", "a1", [Message(role="user", contents=["I drink tea"])])
        assert len(added) == 1 and server.memories
        await manager.aclose()
