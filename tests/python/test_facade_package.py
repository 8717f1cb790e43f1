"""The facade's names on the package root and on vorn_memory.builder."""

import sys

import vorn_memory

# The root's published order; the language-model component names join with their subsystem.
PUBLISHED = [
    "MemoryManager", "MemoryManagerConfig", "Neo4jGraphStoreConfig", "BaseMemoryClient",
    "Mem0Client", "MemoryProviderType", "BaseMemoryLMComponent", "MemoryLMComponent",
    "MemoryLLMRequest", "MemoryLLMResponse", "build_memory_client", "BaseMemoryError",
    "BaseChatHistoryError", "BaseMemoryProviderError", "BaseMem0Error", "MemoryConfigurationError",
    "ChatHistoryConfigurationError", "ChatHistoryInputError", "MemoryInputError",
    "MemoryOperationError", "MemoryMaintenanceLeaseLostError", "Mem0AuthError", "Mem0TimeoutError",
    "Mem0UnavailableError", "Mem0RateLimitError", "Mem0ResponseError", "Mem0OperationError",
]
NOT_YET = {"BaseMemoryLMComponent", "MemoryLMComponent", "MemoryLLMRequest", "MemoryLLMResponse"}


def test_root_names_so_far_in_published_order():
    exported = vorn_memory.__all__
    assert set(PUBLISHED) - NOT_YET <= set(exported)
    assert exported == [name for name in PUBLISHED if name in exported]
    assert vorn_memory.MemoryManager is sys.modules["vorn_memory.memory_manager"].MemoryManager
    assert vorn_memory.Mem0Client is sys.modules[
        "vorn_memory.clients.mem0.http.mem0_client"].Mem0Client
    assert vorn_memory.build_memory_client is sys.modules[
        "vorn_memory.builder.build_memory_client"].build_memory_client
    assert not hasattr(vorn_memory, "build_from_env")
    assert not hasattr(vorn_memory, "MemoryManagerConfigBuilder")


def test_builder_package_names():
    import vorn_memory.builder as builder
    import vorn_memory.builder.memory_manager as config_package

    assert builder.__all__ == ["build_from_env", "build_memory_client", "MemoryManagerConfig",
                               "MemoryManagerConfigBuilder", "Neo4jGraphStoreConfig"]
    for name in builder.__all__[2:]:
        assert getattr(builder, name) is getattr(config_package, name)
    from vorn_memory.builder import build_from_env, build_memory_client  # noqa: F401
