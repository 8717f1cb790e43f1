"""Installing and removing the engine patch layers, and the engine running with them."""

import threading

import mem0.configs.base as configs_base
import mem0.memory.main as memory_main
import pytest
from mem0.utils.factory import EmbedderFactory, LlmFactory, VectorStoreFactory

import patches_support
import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches

Options = patches.Mem0SDKCompatOptions
ES = {"vector_store": {"provider": "elasticsearch", "config": {}}}
INFERENCE = {"llm": {"provider": "vorn_inference", "config": {}}}
ENGINE_ES = VectorStoreFactory.provider_to_class["elasticsearch"]
BOTH = Options(enable_custom_fact_extraction_prompt=True, enable_nested_metadata_filters=True)


@pytest.fixture(autouse=True)
def clean_patches(monkeypatch):
    patches.uninstall_sdk_compat_patches()
    patches_support.install(monkeypatch)
    before = patches_support.engine_surfaces()
    yield before
    patches.uninstall_sdk_compat_patches()
    patches_support.assert_same_surfaces(before, patches_support.engine_surfaces())


def layers():
    stash = patches._stash
    if stash is None:
        return None
    return {name for name in ("elasticsearch_provider", "embedder_provider", "embedder_create",
                              "llm_provider", "memory_config", "mem0_main")
            if getattr(stash, name) is not None}


def test_install_without_anything_records_an_empty_stash(clean_patches):
    patches.install_sdk_compat_patches()
    assert layers() == set()
    patches_support.assert_same_surfaces(clean_patches, patches_support.engine_surfaces())
    patches.uninstall_sdk_compat_patches()
    assert patches._stash is None
    patches.uninstall_sdk_compat_patches()  # twice in a row: nothing to do


@pytest.mark.parametrize(
    "config, installed",
    [
        (ES, True),
        ({"memory_store": {"provider": "elasticsearch"}}, True),
        ({"vector_store": {"provider": ""}, "memory_store": {"provider": "elasticsearch"}}, True),
        ({"vector_store": {"provider": "qdrant"}, "memory_store": {"provider": "elasticsearch"}}, False),
        ({"vector_store": {"provider": "Elasticsearch"}}, False),
        ({"vector_store": {"provider": "elasticsearch "}}, False),
    ],
)
def test_elasticsearch_override_condition(config, installed):
    patches.install_sdk_compat_patches(config)
    assert ("elasticsearch_provider" in layers()) is installed
    assert (VectorStoreFactory.provider_to_class.get("elasticsearch")
            == patches._ELASTICSEARCH_VECTOR_CLASS) is installed


@pytest.mark.parametrize("section", ["llm", "embedder"])
def test_either_inference_section_installs_the_whole_layer(section):
    patches.install_sdk_compat_patches({section: {"provider": "vorn_inference"}})
    assert layers() == {"llm_provider", "embedder_provider", "memory_config", "embedder_create"}
    assert "vorn_inference" in LlmFactory.provider_to_class
    assert "vorn_inference" in EmbedderFactory.provider_to_class
    assert configs_base.MemoryConfig.__name__ == "VornInferenceMemoryConfig"


def test_repeated_installs_take_no_new_snapshots(clean_patches):
    registry = VectorStoreFactory.provider_to_class
    engine_entry = registry["elasticsearch"]
    registry["elasticsearch"] = "someone.Else"
    try:
        patches.install_sdk_compat_patches({**ES, **INFERENCE}, BOTH)
        first = {name: getattr(patches._stash, name) for name in layers()}
        wrapped_add = memory_main.Memory.__dict__["add"]
        relaxed = configs_base.MemoryConfig
        # The nested-filter replacement is in place: a repeated install still passes the checks.
        patches.install_sdk_compat_patches({**ES, **INFERENCE}, BOTH)
        patches.install_sdk_compat_patches({"llm": {"provider": "openai"}})
        assert all(getattr(patches._stash, n) is v for n, v in first.items())
        assert len(first) == 6
        assert memory_main.Memory.__dict__["add"] is wrapped_add
        assert wrapped_add.__wrapped__ is clean_patches["Memory.add"]
        assert configs_base.MemoryConfig is relaxed
        patches.uninstall_sdk_compat_patches()
        assert registry["elasticsearch"] == "someone.Else"
    finally:
        registry["elasticsearch"] = engine_entry


def test_method_layer_keeps_the_switches_that_installed_it(clean_patches):
    patches.install_sdk_compat_patches(None, Options())
    assert "mem0_main" not in layers()
    patches.install_sdk_compat_patches(None, Options(enable_custom_fact_extraction_prompt=True))
    assert patches._stash.mem0_main.sync_add is clean_patches["Memory.add"]
    patches.install_sdk_compat_patches(None, Options(enable_nested_metadata_filters=True))
    assert patches._stash.mem0_main.sync_process_metadata_filters is None
    assert memory_main.Memory._process_metadata_filters is clean_patches["Memory._process_metadata_filters"]
    patches.uninstall_sdk_compat_patches()
    patches.install_sdk_compat_patches(None, Options(enable_nested_metadata_filters=True))
    assert memory_main.Memory._process_metadata_filters is patches._compat_process_metadata_filters


def test_false_options_count_as_default():
    patches.install_sdk_compat_patches(None, 0)
    assert layers() == set()


def test_refused_engine_changes_nothing(monkeypatch):
    patches.install_sdk_compat_patches(ES)
    recorded = patches._stash.elasticsearch_provider

    def refuse():
        raise RuntimeError("Incompatible Mem0 SDK: test")

    monkeypatch.setattr(patches, "assert_mem0_sdk_patch_compatibility", refuse)
    with pytest.raises(RuntimeError, match="Incompatible"):
        patches.install_sdk_compat_patches(INFERENCE, BOTH)
    assert layers() == {"elasticsearch_provider"}
    assert patches._stash.elasticsearch_provider is recorded
    assert "vorn_inference" not in LlmFactory.provider_to_class


def test_failed_install_holds_nothing_and_leaves_what_it_found(monkeypatch, clean_patches):
    def broken(options):
        raise LookupError("method layer")

    monkeypatch.setattr(patches, "_install_mem0_main_patches", broken)
    with pytest.raises(LookupError, match="method layer"):
        patches.install_sdk_compat_patches({**ES, **INFERENCE}, BOTH)
    assert not patches._patch_lock.locked()
    # The layers only the failed install needed are gone again.
    assert patches._stash is None and patches._layer_owners == {}
    patches_support.assert_same_surfaces(clean_patches, patches_support.engine_surfaces())


def test_failed_install_keeps_the_layers_a_live_owner_holds(monkeypatch):
    live = patches.install_sdk_compat_patches(ES)

    def broken(options):
        raise LookupError("method layer")

    monkeypatch.setattr(patches, "_install_mem0_main_patches", broken)
    with pytest.raises(LookupError):
        patches.install_sdk_compat_patches({**ES, **INFERENCE}, BOTH)
    assert layers() == {"elasticsearch_provider"}
    assert VectorStoreFactory.provider_to_class["elasticsearch"] == patches._ELASTICSEARCH_VECTOR_CLASS
    assert "vorn_inference" not in LlmFactory.provider_to_class
    patches.uninstall_sdk_compat_patches(live)
    assert patches._stash is None


def test_failing_inference_layer_is_undone(monkeypatch, clean_patches):
    import sys

    live = patches.install_sdk_compat_patches(ES)
    del sys.modules[patches_support.EMBEDDING_MODULE].VornInferenceAwareEmbedderConfig
    with pytest.raises(AttributeError):
        patches.install_sdk_compat_patches({**ES, **INFERENCE})
    assert layers() == {"elasticsearch_provider"} and patches._layer_owners["elasticsearch"] == 1
    assert "vorn_inference" not in LlmFactory.provider_to_class
    assert configs_base.MemoryConfig is clean_patches["configs.base.MemoryConfig"]
    patches.uninstall_sdk_compat_patches(live)


def test_a_layer_is_restored_when_its_last_owner_leaves(clean_patches):
    first = patches.install_sdk_compat_patches({**ES, **INFERENCE}, BOTH)
    second = patches.install_sdk_compat_patches(ES)
    assert set(first.layers) == {"elasticsearch", "vorn_inference", "mem0_main"}
    assert second.layers == ("elasticsearch",)
    patches.uninstall_sdk_compat_patches(first)
    # The second owner still holds the store override; what only the first needed is gone.
    assert layers() == {"elasticsearch_provider"}
    assert VectorStoreFactory.provider_to_class["elasticsearch"] == patches._ELASTICSEARCH_VECTOR_CLASS
    assert "vorn_inference" not in LlmFactory.provider_to_class
    assert memory_main.Memory.__dict__["add"] is clean_patches["Memory.add"]
    patches.uninstall_sdk_compat_patches(first)  # a claim is given up once
    assert layers() == {"elasticsearch_provider"}
    patches.uninstall_sdk_compat_patches(second)
    assert patches._stash is None
    patches_support.assert_same_surfaces(clean_patches, patches_support.engine_surfaces())


def test_claims_taken_before_a_reset_hold_nothing_after_it():
    stale = patches.install_sdk_compat_patches(ES)
    patches.uninstall_sdk_compat_patches()
    fresh = patches.install_sdk_compat_patches(ES)
    patches.uninstall_sdk_compat_patches(stale)
    assert layers() == {"elasticsearch_provider"}
    patches.uninstall_sdk_compat_patches(fresh)
    assert patches._stash is None


def test_failing_restore_keeps_only_that_layer_recorded(monkeypatch, clean_patches):
    patches.install_sdk_compat_patches({**ES, **INFERENCE}, BOTH)
    real_restore = patches._restore_vorn_inference_patches

    def broken(stash):
        raise OSError("restore")

    monkeypatch.setattr(patches, "_restore_vorn_inference_patches", broken)
    with pytest.raises(OSError, match="restore"):
        patches.uninstall_sdk_compat_patches()
    # The other layers were still restored; only the failed one stays recorded for a retry.
    assert layers() == {"llm_provider", "embedder_provider", "memory_config", "embedder_create"}
    assert VectorStoreFactory.provider_to_class["elasticsearch"] == ENGINE_ES
    assert memory_main.Memory.__dict__["add"] is clean_patches["Memory.add"]
    # A new install reinstalls the restored layers, not the one still recorded.
    patches.install_sdk_compat_patches(ES, BOTH)
    assert "elasticsearch_provider" in layers() and "mem0_main" in layers()
    monkeypatch.setattr(patches, "_restore_vorn_inference_patches", real_restore)
    patches.uninstall_sdk_compat_patches()
    assert patches._stash is None


def test_scoped_form(clean_patches):
    with patches.sdk_compat_patches({**ES, **INFERENCE}, BOTH) as value:
        assert value is None
        assert layers() == {"elasticsearch_provider", "llm_provider", "embedder_provider",
                            "memory_config", "embedder_create", "mem0_main"}
    assert patches._stash is None
    patches_support.assert_same_surfaces(clean_patches, patches_support.engine_surfaces())

    with pytest.raises(KeyError, match="block"):
        with patches.sdk_compat_patches(config=ES):
            raise KeyError("block")
    assert patches._stash is None


def test_scoped_form_does_not_run_the_block_when_install_fails(monkeypatch):
    patches.install_sdk_compat_patches(ES)

    def refuse():
        raise RuntimeError("Unsupported mem0ai version for vorn-memory SDK patches: 9")

    monkeypatch.setattr(patches, "assert_mem0_sdk_patch_compatibility", refuse)
    ran = []
    with pytest.raises(RuntimeError, match="Unsupported"):
        with patches.sdk_compat_patches(ES):
            ran.append(True)
    assert ran == [] and layers() == {"elasticsearch_provider"}


def test_scoped_forms_nest():
    with patches.sdk_compat_patches(ES):
        with patches.sdk_compat_patches(INFERENCE):
            assert "vorn_inference" in LlmFactory.provider_to_class
        # Leaving the inner block keeps what the outer one holds.
        assert layers() == {"elasticsearch_provider"}
        assert "vorn_inference" not in LlmFactory.provider_to_class
    assert patches._stash is None
    assert VectorStoreFactory.provider_to_class["elasticsearch"] == ENGINE_ES


def test_concurrent_installs_install_each_layer_once(clean_patches):
    start = threading.Barrier(8)
    errors = []

    def worker():
        try:
            start.wait()
            for _ in range(20):
                patches.install_sdk_compat_patches({**ES, **INFERENCE}, BOTH)
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert patches._stash.llm_provider.had_key is False
    assert memory_main.Memory.__dict__["add"].__wrapped__ is clean_patches["Memory.add"]
    patches.uninstall_sdk_compat_patches()
    patches_support.assert_same_surfaces(clean_patches, patches_support.engine_surfaces())


# --- the engine itself with the patches -----------------------------------------------------

def engine_config(tmp_path, lm, em):
    return {
        "llm": {"provider": "vorn_inference", "config": {"lm_invoker": lm}},
        "embedder": {"provider": "vorn_inference", "config": {"em_invoker": em, "embedding_dims": 64}},
        "vector_store": {"provider": "qdrant", "config": {"collection_name": "patched",
                                                          "path": str(tmp_path / "qdrant"),
                                                          "embedding_model_dims": 64}},
        "history_db_path": str(tmp_path / "history.db"),
    }


def test_engine_builds_with_inference_providers_and_keeps_invokers(tmp_path):
    lm, em = (lambda messages: '{"facts": []}'), object()
    config = engine_config(tmp_path, lm, em)
    with pytest.raises(Exception, match="Unsupported LLM provider: vorn_inference"):
        memory_main.Memory.from_config(config)

    with patches.sdk_compat_patches(config, Options(enable_nested_metadata_filters=True)):
        engine = memory_main.Memory.from_config(config)
        assert type(engine.config).__name__ == "VornInferenceMemoryConfig"
        assert engine.embedding_model.config.em_invoker is em
        assert engine.llm.config.lm_invoker is lm
        engine.add("I like green tea", user_id="u1", metadata={"topic": "drinks"}, infer=False)
        found = engine.search("green tea", filters={"user_id": "u1"})
        assert [row["memory"] for row in found["results"]] == ["I like green tea"]
        assert engine._process_metadata_filters({"metadata": {"topic": "drinks"}}) == {"topic": "drinks"}
        engine.vector_store.client.close()
