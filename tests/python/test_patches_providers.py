"""Provider registrations, the embedder creation override and the relaxed engine configuration."""

import mem0.configs.base as configs_base
import mem0.memory.main as memory_main
import pydantic
import pytest
from mem0.utils.factory import EmbedderFactory, LlmFactory, VectorStoreFactory

import patches_support
import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches


@pytest.fixture(autouse=True)
def clean_patches():
    patches.uninstall_sdk_compat_patches()
    yield
    patches.uninstall_sdk_compat_patches()


@pytest.fixture
def adapters(monkeypatch):
    return patches_support.install(monkeypatch)


class _Factory:
    provider_to_class = {}


@pytest.mark.parametrize(
    "config, section, provider",
    [
        (None, "llm", None),
        ({}, "llm", None),
        ({"llm": {"provider": "vorn_inference"}}, "llm", "vorn_inference"),
        ({"llm": {"provider": " Openai "}}, "llm", " Openai "),
        ({"llm": {"provider": ""}}, "llm", None),
        ({"llm": {"provider": 3}}, "llm", None),
        ({"llm": {"config": {}}}, "llm", None),
        ({"llm": ["provider"]}, "llm", None),
        ({"llm": "openai"}, "llm", None),
        ({"llm": None}, "llm", None),
        ({"llm": {"provider": "openai"}}, "embedder", None),
    ],
)
def test_extract_provider(config, section, provider):
    assert patches._extract_provider(config, section) == provider


@pytest.mark.parametrize("before", ["absent", "value", None])
def test_override_then_restore_puts_entry_back_exactly(monkeypatch, before):
    registry = {} if before == "absent" else {"k": before}
    monkeypatch.setattr(_Factory, "provider_to_class", registry)
    stash = patches._install_factory_provider_override(_Factory, "k", "mine")
    assert registry["k"] == "mine"
    assert (stash.had_key, stash.previous) == (before != "absent", None if before == "absent" else before)
    patches._restore_mem0_factory_provider_entry(_Factory, "k", stash)
    assert registry == ({} if before == "absent" else {"k": before})
    # Restoring an entry that someone else already removed is no error.
    patches._restore_mem0_factory_provider_entry(_Factory, "k", patches._FactoryProviderStash(False, None))
    assert "k" not in registry


def test_elasticsearch_entry_names_the_store_by_path():
    before = VectorStoreFactory.provider_to_class.get("elasticsearch")
    stash = patches._install_elasticsearch_vector_factory_patch()
    assert VectorStoreFactory.provider_to_class["elasticsearch"] == (
        "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch.ElasticsearchDB")
    assert stash.previous == before
    patches._restore_elasticsearch_vector_factory(stash)
    assert VectorStoreFactory.provider_to_class.get("elasticsearch") == before


def test_inference_layer_installs_and_restores_as_one(adapters):
    before = patches_support.engine_surfaces()
    layer = patches._install_vorn_inference_patches()
    llm_module = adapters[patches_support.LLM_MODULE]
    assert LlmFactory.provider_to_class["vorn_inference"] == (
        "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference.Mem0VornInferenceLLM",
        llm_module.VornInferenceLlmConfig)
    assert EmbedderFactory.provider_to_class["vorn_inference"] == (
        "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding.Mem0VornInferenceEmbedder")
    assert configs_base.MemoryConfig is memory_main.MemoryConfig
    assert configs_base.MemoryConfig.__name__ == "VornInferenceMemoryConfig"
    assert layer.embedder_create is before["EmbedderFactory.create"]
    assert (layer.llm_provider.had_key, layer.embedder_provider.had_key) == (False, False)

    record = patches._SDKCompatPatchStash(
        llm_provider=layer.llm_provider, embedder_provider=layer.embedder_provider,
        memory_config=layer.memory_config, embedder_create=layer.embedder_create)
    patches._restore_vorn_inference_patches(record)
    patches_support.assert_same_surfaces(before, patches_support.engine_surfaces())


def test_layer_that_fails_part_way_leaves_nothing_behind(adapters):
    # Without the embedder provider list the relaxed configuration cannot be built, after the
    # factory entries were already written.
    del adapters[patches_support.EMBEDDING_MODULE].VornInferenceAwareEmbedderConfig
    before = patches_support.engine_surfaces()
    with pytest.raises(AttributeError):
        patches._install_vorn_inference_patches()
    patches_support.assert_same_surfaces(before, patches_support.engine_surfaces())


def test_layer_restore_touches_only_recorded_steps(adapters):
    kept = patches._install_vorn_inference_embedder_factory_create_patch()
    LlmFactory.provider_to_class["vorn_inference"] = "left alone"
    try:
        patches._restore_vorn_inference_patches(patches._SDKCompatPatchStash(embedder_create=kept))
        assert EmbedderFactory.__dict__["create"].__func__ is kept
        assert LlmFactory.provider_to_class["vorn_inference"] == "left alone"
    finally:
        del LlmFactory.provider_to_class["vorn_inference"]


# --- embedder creation override -------------------------------------------------------------

class _Dumpable:
    def __init__(self, **payload):
        self.payload = payload

    def model_dump(self):
        return dict(self.payload)


@pytest.fixture
def create_override(adapters):
    EmbedderFactory.provider_to_class["vorn_inference"] = patches._VORN_INFERENCE_EMBEDDER_CLASS
    kept = patches._install_vorn_inference_embedder_factory_create_patch()
    yield kept
    patches._restore_embedder_factory_create(kept)
    del EmbedderFactory.provider_to_class["vorn_inference"]


def test_create_override_shape(create_override):
    create = EmbedderFactory.__dict__["create"].__func__
    assert create.__name__ == "create"
    assert create.__qualname__ == "_install_vorn_inference_embedder_factory_create_patch.<locals>.create"
    import inspect

    assert list(inspect.signature(EmbedderFactory.create).parameters) == [
        "provider_name", "config", "vector_config"]
    patches.assert_mem0_sdk_patch_compatibility()


def test_other_providers_reach_the_kept_function_unchanged(monkeypatch, adapters):
    calls = []

    def kept(cls, *args):
        calls.append((cls, args))
        return "engine result"

    monkeypatch.setattr(EmbedderFactory, "create", classmethod(kept))
    assert patches._install_vorn_inference_embedder_factory_create_patch() is kept
    config, vector = {"model": "m"}, object()
    assert EmbedderFactory.create("huggingface", config, vector) == "engine result"
    assert EmbedderFactory.create("VORN_INFERENCE", config) == "engine result"
    assert calls == [(EmbedderFactory, ("huggingface", config, vector)),
                     (EmbedderFactory, ("VORN_INFERENCE", config, None))]
    assert calls[0][1][1] is config and calls[0][1][2] is vector


def test_inference_provider_keeps_the_invoker_object(adapters, create_override):
    invoker = object()
    embedder_cls = adapters[patches_support.EMBEDDING_MODULE].Mem0VornInferenceEmbedder
    config_cls = adapters[patches_support.EMBEDDING_MODULE].VornInferenceEmbedderConfig

    built = EmbedderFactory.create("vorn_inference", {"em_invoker": invoker, "embedding_dims": 3},
                                   {"ignored": True})
    assert type(built) is embedder_cls
    assert built.config.em_invoker is invoker and built.config.embedding_dims == 3

    ready = config_cls(em_invoker=invoker)
    assert EmbedderFactory.create("vorn_inference", ready, None).config is ready

    dumped = EmbedderFactory.create("vorn_inference", _Dumpable(em_invoker=invoker, model="m"), None)
    assert dumped.config.em_invoker is invoker and dumped.config.model == "m"

    pairs = EmbedderFactory.create("vorn_inference", [("em_invoker", invoker)], None)
    assert pairs.config.em_invoker is invoker


def test_inference_provider_failures(create_override):
    with pytest.raises(TypeError):
        EmbedderFactory.create("vorn_inference", None, None)
    with pytest.raises(ValueError, match="^`em_invoker` parameter is required$"):
        EmbedderFactory.create("vorn_inference", {}, None)
    EmbedderFactory.provider_to_class["vorn_inference"] = ""
    with pytest.raises(ValueError, match="^Unsupported Embedder provider: vorn_inference$"):
        EmbedderFactory.create("vorn_inference", {"em_invoker": 1}, None)
    EmbedderFactory.provider_to_class["vorn_inference"] = "no_such_module_here.Embedder"
    with pytest.raises(ModuleNotFoundError):
        EmbedderFactory.create("vorn_inference", {"em_invoker": 1}, None)


def test_restore_brings_back_the_engine_create(create_override):
    patches._restore_embedder_factory_create(create_override)
    assert EmbedderFactory.__dict__["create"].__func__ is create_override
    with pytest.raises(ValueError, match="Unsupported Embedder provider: nope"):
        EmbedderFactory.create("nope", {}, None)
    # Put the override back for the fixture's own restore.
    patches._install_vorn_inference_embedder_factory_create_patch()


# --- relaxed memory configuration -----------------------------------------------------------

@pytest.fixture
def relaxed(adapters):
    return patches._build_vorn_inference_memory_config_class()


def test_relaxed_class_shape(relaxed):
    assert relaxed.__name__ == "VornInferenceMemoryConfig"
    assert issubclass(relaxed, configs_base.MemoryConfig)
    llm_cls = relaxed.model_fields["llm"].annotation
    assert llm_cls.__name__ == "VornInferenceLlmConfig"
    assert llm_cls.__qualname__ == "_build_vorn_inference_memory_config_class.<locals>.VornInferenceLlmConfig"
    assert relaxed.model_fields["embedder"].description == "Configuration for the embedding model"
    assert set(relaxed.model_fields) == set(configs_base.MemoryConfig.model_fields)
    assert relaxed is not patches._build_vorn_inference_memory_config_class()


def test_relaxed_sections_accept_the_system_providers_and_keep_objects(relaxed):
    invoker = object()
    config = relaxed(llm={"provider": "vorn_inference", "config": {"lm_invoker": invoker}},
                     embedder={"provider": "openai", "config": {}})
    assert config.llm.config["lm_invoker"] is invoker
    assert relaxed(embedder={"provider": "fastembed"}).embedder.provider == "fastembed"
    defaults = relaxed()
    assert type(defaults.llm).__name__ == "VornInferenceLlmConfig"
    assert defaults.llm is not relaxed().llm


@pytest.mark.parametrize(
    "section, payload, message",
    [
        ("llm", {"provider": "OpenAI"}, "Unsupported LLM provider: OpenAI"),
        ("llm", {"provider": "nope", "config": {}}, "Unsupported LLM provider: nope"),
        ("embedder", {"provider": "nope"}, "Unsupported embedding provider: nope"),
        ("embedder", {"provider": 5}, "Unsupported embedding provider: None"),
    ],
)
def test_relaxed_sections_refuse_other_providers(relaxed, section, payload, message):
    with pytest.raises(pydantic.ValidationError, match=message):
        relaxed(**{section: {"config": {}, **payload}})


def test_relaxed_lists_are_copied_when_built(adapters):
    relaxed = patches._build_vorn_inference_memory_config_class()
    adapters[patches_support.EMBEDDING_MODULE].VornInferenceAwareEmbedderConfig.SUPPORTED_PROVIDERS.add("later")
    try:
        with pytest.raises(pydantic.ValidationError, match="Unsupported embedding provider: later"):
            relaxed(embedder={"provider": "later", "config": {}})
    finally:
        adapters[patches_support.EMBEDDING_MODULE].VornInferenceAwareEmbedderConfig.SUPPORTED_PROVIDERS.discard("later")


def test_memory_config_bindings_restored_separately(adapters, monkeypatch):
    distinct = type("OtherBinding", (), {})
    monkeypatch.setattr(memory_main, "MemoryConfig", distinct)
    base_before = configs_base.MemoryConfig
    stash = patches._install_vorn_inference_memory_config_patch()
    assert (stash.configs_base_memory_config, stash.memory_main_memory_config) == (base_before, distinct)
    assert configs_base.MemoryConfig is memory_main.MemoryConfig
    patches._restore_memory_config_references(stash)
    assert configs_base.MemoryConfig is base_before and memory_main.MemoryConfig is distinct
