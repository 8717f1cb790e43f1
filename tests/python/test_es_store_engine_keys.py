"""The store's extension keys pass the engine's configuration check and reach the store."""

from __future__ import annotations

import pytest
from doubles.em import HashingEMInvoker
from doubles.lm import ScriptedLMInvoker
from services_fixtures import unique_name

DIMS = 8
SORT = [{"metadata.created_at": {"order": "asc", "missing": "_last"}}]
KEYS = {
    "vorn_index_settings": {"settings": {"index": {"number_of_shards": 1}}},
    "vorn_secondary_index_settings": {"mappings": {"properties": {"id": {"type": "keyword"}}}},
    "vorn_knn_search_defaults": {"num_candidates_multiplier": 4},
    "vorn_list_sort": SORT,
}


def native_config(es_url, tmp_path, store_extra):
    host, port = es_url.rsplit(":", 1)
    return {
        "vector_store": {"provider": "elasticsearch",
                         "config": {"host": host, "port": int(port), "user": "elastic",
                                    "password": "secret", "collection_name": unique_name("keys"),
                                    "embedding_model_dims": DIMS, **store_extra}},
        "llm": {"provider": "vorn_inference",
                "config": {"lm_invoker": ScriptedLMInvoker(default=lambda call: {"memory": []})}},
        "embedder": {"provider": "vorn_inference",
                     "config": {"em_invoker": HashingEMInvoker(dimensions=DIMS),
                                "embedding_dims": DIMS}},
        "history_db_path": str(tmp_path / "history.db"),
        "version": "v1.1",
        "vorn_disable_mem0_graph": True,
    }


@pytest.mark.asyncio
@pytest.mark.parametrize("keys", [[k] for k in KEYS] + [list(KEYS)], ids=[*KEYS, "all"])
async def test_engine_builds_its_store_with_the_extension_keys(es_url, tmp_path, keys):
    from vorn_memory.clients.mem0.sdk import Mem0SDKClient

    config = native_config(es_url, tmp_path, {k: KEYS[k] for k in keys})
    client = Mem0SDKClient(config=config)
    assert await client.list_memories(user_id="u1", agent_id="a1") == []
    store = client.client.vector_store
    try:
        assert type(store).__name__ == "ElasticsearchDB"
        info = store.client.indices.get(index=store.collection_name)
        shards = info[store.collection_name]["settings"]["index"]["number_of_shards"]
        assert shards == ("1" if "vorn_index_settings" in keys else "5")
        assert store._vorn_secondary_index_settings == (
            KEYS["vorn_secondary_index_settings"] if "vorn_secondary_index_settings" in keys
            else {})
        assert store._knn_search_defaults["num_candidates_multiplier"] == (
            4 if "vorn_knn_search_defaults" in keys else 2)
        if "vorn_list_sort" in keys:
            assert store._memories_sort == SORT
        else:
            assert [next(iter(c)) for c in store._memories_sort] == ["metadata.updated_at",
                                                                     "metadata.created_at"]
        # The caller's configuration still holds what it was given.
        assert set(keys) <= set(config["vector_store"]["config"])
    finally:
        store.client.options(ignore_status=404).indices.delete(index=store.collection_name)


def test_the_engine_still_refuses_unknown_store_fields():
    from mem0.configs.base import MemoryConfig
    from vorn_memory.clients.mem0.sdk import mem0_sdk_patches as patches

    config = {"vector_store": {"provider": "elasticsearch",
                               "config": {"host": "http://127.0.0.1", "port": 9, "user": "u",
                                          "password": "p", "vorn_list_sort": [],
                                          "auto_create_index": False}}}
    patches.install_sdk_compat_patches(config)
    try:
        assert MemoryConfig(**config).vector_store.config.vorn_list_sort == []
        bad = {"vector_store": {"provider": "elasticsearch",
                                "config": {**config["vector_store"]["config"], "vorn_typo": 1}}}
        with pytest.raises(ValueError, match="Extra fields not allowed: vorn_typo"):
            MemoryConfig(**bad)
    finally:
        patches.uninstall_sdk_compat_patches()
    # Removed again with the patches: the engine's own check is back.
    with pytest.raises(ValueError, match="Extra fields not allowed: vorn_list_sort"):
        MemoryConfig(**config)
