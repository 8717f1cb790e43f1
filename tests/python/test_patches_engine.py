"""The engine built through the patches with the library's own inference adapters."""

import mem0.memory.main as memory_main
import pytest

import patches_support
import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches
from doubles import HashingEMInvoker, ScriptedLMInvoker


@pytest.fixture(autouse=True)
def clean_patches():
    patches.uninstall_sdk_compat_patches()
    before = patches_support.engine_surfaces()
    yield
    patches.uninstall_sdk_compat_patches()
    patches_support.assert_same_surfaces(before, patches_support.engine_surfaces())


def test_engine_embeds_through_the_callers_invoker(tmp_path):
    em = HashingEMInvoker(dimensions=64)
    lm = ScriptedLMInvoker(default='{"facts": []}')
    config = {
        "llm": {"provider": "vorn_inference", "config": {"lm_invoker": lm}},
        "embedder": {"provider": "vorn_inference", "config": {"em_invoker": em, "embedding_dims": 64}},
        "vector_store": {"provider": "qdrant", "config": {"collection_name": "real_adapters",
                                                          "path": str(tmp_path / "qdrant"),
                                                          "embedding_model_dims": 64}},
        "history_db_path": str(tmp_path / "history.db"),
    }
    with patches.sdk_compat_patches(config):
        engine = memory_main.Memory.from_config(config)
        try:
            assert type(engine.embedding_model).__name__ == "Mem0VornInferenceEmbedder"
            assert engine.embedding_model.config.em_invoker is em
            engine.add("I like green tea", user_id="u1", infer=False)
            assert any(call[0] == "I like green tea" for call in em.calls)
            found = engine.search("green tea", filters={"user_id": "u1"})
            assert [row["memory"] for row in found["results"]] == ["I like green tea"]
        finally:
            engine.vector_store.client.close()
