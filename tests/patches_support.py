"""Support for the engine-patch tests: substitutes for the inference adapter modules and snapshots
of the engine surfaces the patches change.

The patches look the adapters up by module path when they install or run; these substitutes offer
exactly the names the patches read, so the patch behaviour is tested on its own.
"""

import importlib.metadata
import sys
import types
from typing import Any

from mem0.configs.embeddings.base import BaseEmbedderConfig
from mem0.configs.llms.base import BaseLlmConfig
from mem0.embeddings.base import EmbeddingBase
from mem0.llms.base import LLMBase
import pytest

from doubles import embed_text

LLM_MODULE = "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference"
EMBEDDING_MODULE = "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding"

LLM_PROVIDERS = frozenset({
    "openai", "openai_structured", "azure_openai", "azure_openai_structured", "anthropic",
    "aws_bedrock", "gemini", "groq", "together", "ollama", "lmstudio", "deepseek", "xai",
    "litellm", "langchain", "vllm", "minimax", "sarvam", "vorn_inference",
})
EMBEDDER_PROVIDERS = frozenset({
    "openai", "ollama", "huggingface", "azure_openai", "gemini", "vertexai", "together",
    "lmstudio", "langchain", "aws_bedrock", "fastembed", "vorn_inference",
})


class VornInferenceLlmConfig(BaseLlmConfig):
    def __init__(self, lm_invoker: Any = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.lm_invoker = lm_invoker


class Mem0VornInferenceLLM(LLMBase):
    def generate_response(self, messages, response_format=None, tools=None, tool_choice="auto",
                          **kwargs):
        return self.config.lm_invoker(messages)


class VornInferenceEmbedderConfig(BaseEmbedderConfig):
    def __init__(self, em_invoker: Any = None, model=None, api_key=None, embedding_dims=None,
                 invoke_kwargs=None, **kwargs: Any) -> None:
        super().__init__(model=model, api_key=api_key, embedding_dims=embedding_dims, **kwargs)
        self.em_invoker = em_invoker
        self.invoke_kwargs = dict(invoke_kwargs or {})


class Mem0VornInferenceEmbedder(EmbeddingBase):
    def __init__(self, config=None):
        if isinstance(config, dict):
            config = VornInferenceEmbedderConfig(**config)
        super().__init__(config)
        if getattr(self.config, "em_invoker", None) is None:
            raise ValueError("`em_invoker` parameter is required")

    def embed(self, text, memory_action=None):
        return embed_text(text, self.config.embedding_dims or 64)


class VornInferenceAwareEmbedderConfig:
    SUPPORTED_PROVIDERS = set(EMBEDDER_PROVIDERS)


def build_modules() -> dict[str, types.ModuleType]:
    llm = types.ModuleType(LLM_MODULE)
    llm.VornInferenceLlmConfig = VornInferenceLlmConfig
    llm.Mem0VornInferenceLLM = Mem0VornInferenceLLM
    llm.VORN_INFERENCE_SUPPORTED_LLM_PROVIDERS = LLM_PROVIDERS
    embedding = types.ModuleType(EMBEDDING_MODULE)
    embedding.VornInferenceEmbedderConfig = VornInferenceEmbedderConfig
    embedding.Mem0VornInferenceEmbedder = Mem0VornInferenceEmbedder
    embedding.VornInferenceAwareEmbedderConfig = VornInferenceAwareEmbedderConfig
    return {LLM_MODULE: llm, EMBEDDING_MODULE: embedding}


def install(monkeypatch) -> dict[str, types.ModuleType]:
    """Puts the substitutes in sys.modules for the test; monkeypatch takes them out again."""
    modules = build_modules()
    for name, module in modules.items():
        monkeypatch.setitem(sys.modules, name, module)
    return modules


def engine_surfaces() -> dict[str, Any]:
    """Every engine surface the patches may change, as it stands now (registries copied)."""
    import mem0.configs.base as configs_base
    import mem0.memory.main as memory_main
    from mem0.memory.storage import SQLiteManager
    from mem0.utils.factory import EmbedderFactory, LlmFactory, VectorStoreFactory

    from vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch import ElasticsearchDB

    return {
        "AsyncMemory._add_to_vector_store": memory_main.AsyncMemory.__dict__["_add_to_vector_store"],
        "Memory._add_to_vector_store": memory_main.Memory.__dict__["_add_to_vector_store"],
        "SQLiteManager.add_history": SQLiteManager.__dict__["add_history"],
        "SQLiteManager.batch_add_history": SQLiteManager.__dict__["batch_add_history"],
        "ElasticsearchDB.insert": ElasticsearchDB.__dict__["insert"],
        "Memory.add": memory_main.Memory.__dict__["add"],
        "AsyncMemory.add": memory_main.AsyncMemory.__dict__["add"],
        "Memory._process_metadata_filters": memory_main.Memory.__dict__["_process_metadata_filters"],
        "AsyncMemory._process_metadata_filters":
            memory_main.AsyncMemory.__dict__["_process_metadata_filters"],
        "EmbedderFactory.create": EmbedderFactory.__dict__["create"].__func__,
        "configs.base.MemoryConfig": configs_base.MemoryConfig,
        "memory.main.MemoryConfig": memory_main.MemoryConfig,
        "VectorStoreFactory": dict(VectorStoreFactory.provider_to_class),
        "LlmFactory": dict(LlmFactory.provider_to_class),
        "EmbedderFactory": dict(EmbedderFactory.provider_to_class),
    }


def assert_same_surfaces(before: dict[str, Any], after: dict[str, Any]) -> None:
    for name, value in before.items():
        if isinstance(value, dict):
            assert after[name] == value, name
            for key, entry in value.items():
                assert after[name][key] is entry, (name, key)
        else:
            assert after[name] is value, name


@pytest.fixture
def installed_version(monkeypatch):
    """Pretends the given text is the installed mem0ai version (None: not installed)."""
    real = importlib.metadata.version

    def use(version):
        def fake(name):
            if name != "mem0ai":
                return real(name)
            if version is None:
                raise importlib.metadata.PackageNotFoundError(name)
            return version

        monkeypatch.setattr(importlib.metadata, "version", fake)

    return use
