"""The engine backend adapter: which configurations it accepts and the native configuration it
compiles (key order, defaults, identity of runtime objects, copies)."""

import copy

import pytest

from vorn_memory.backends.mem0 import Mem0BackendAdapter
from vorn_memory.backends.mem0 import config_compiler as cc
from vorn_memory.builder import MemoryManagerConfig
from vorn_memory.enums import MemoryProviderType


class Invoker:
    """A runtime object that must never be copied."""

    def invoke(self, *args, **kwargs):
        return []

    def __deepcopy__(self, memo):
        raise TypeError("invokers hold live connections and cannot be copied")


def sections(**extra):
    payload = {
        "memory_store": {"provider": "elasticsearch",
                         "config": {"host": "localhost", "port": 9200}},
        "embedding": {"provider": "openai", "config": {"model": "e"}},
        "llm": {"provider": "openai", "config": {"model": "m"}},
    }
    payload.update(extra)
    return payload


@pytest.fixture
def adapter():
    return Mem0BackendAdapter()


UNSUPPORTED = "^Unsupported configured memory payload for Mem0 backend$"
BUILDER_OPTIONS = {"version": "v1.1", "history_db_path": ":memory:", "disable_graph": True}


def test_config_object_compiles_to_native_keys_in_order(adapter):
    config = MemoryManagerConfig(sections(), backend_options=BUILDER_OPTIONS)
    native = adapter._compile_config(config)
    assert list(native) == ["version", "history_db_path", "vorn_disable_mem0_graph",
                            "vector_store", "embedder", "llm"]
    assert native["version"] == "v1.1" and native["history_db_path"] == ":memory:"
    assert native["vorn_disable_mem0_graph"] is True
    assert native["vector_store"] == sections()["memory_store"]
    assert native["embedder"] == sections()["embedding"]

    with_reranker = MemoryManagerConfig(
        sections(reranker={"provider": "cohere", "config": {"top_n": 3}}),
        backend_options={"history_db_path": "/var/lib/h.db", "disable_graph": "no",
                         "knowledge_graph": {"x": 1}, "memory_input_guardrail": {"y": 2}})
    native = adapter._compile_config(with_reranker)
    assert list(native)[-1] == "reranker" and native["reranker"]["provider"] == "cohere"
    assert native["history_db_path"] == "/var/lib/h.db"
    assert native["vorn_disable_mem0_graph"] is False
    # Only the three root options reach the engine; the compiler never writes a graph store.
    assert "knowledge_graph" not in native and "memory_input_guardrail" not in native
    assert "graph_store" not in native and "disable_graph" not in native


def test_config_object_without_backend_options_takes_the_engine_defaults(adapter):
    native = adapter._compile_config(MemoryManagerConfig(sections()))
    assert (native["version"], native["history_db_path"], native["vorn_disable_mem0_graph"]) == (
        "v1.1", ":memory:", True)


def test_plain_public_mapping_reads_its_root_options(adapter):
    # The root options of a plain mapping are its backend options: a persistent history path
    # must not be dropped silently.
    payload = sections(history_db_path="/data/history.db", version="v1.0", disable_graph="false",
                       vector_store={"provider": "other"}, knowledge_graph={"enabled": True})
    native = adapter._compile_config(payload)
    assert list(native) == ["version", "history_db_path", "vorn_disable_mem0_graph",
                            "vector_store", "embedder", "llm"]
    assert native["history_db_path"] == "/data/history.db"
    assert native["version"] == "v1.0"
    assert native["vorn_disable_mem0_graph"] is False
    # The public section wins over a native key of the same meaning; other keys stay out.
    assert native["vector_store"] == payload["memory_store"]
    assert "knowledge_graph" not in native

    plain = adapter._compile_config(sections())
    assert (plain["version"], plain["history_db_path"], plain["vorn_disable_mem0_graph"]) == (
        "v1.1", ":memory:", True)
    with pytest.raises(ValueError, match="^disable_graph must be a boolean value$"):
        adapter._compile_config(sections(disable_graph="sometimes"))


@pytest.mark.parametrize("native", [
    {"llm": {"provider": "openai"}},
    {"llm": {"provider": "openai"}, "vector_store": {"provider": "x"}, "embedder": {"p": 1}},
    {"graph_store": None},
    {"vorn_memory_sdk": {"bulk": True}, "history_db_path": "/h.db", "custom": [1, 2]},
])
def test_native_mapping_passes_whole_as_a_copy(adapter, native):
    original = copy.deepcopy(native)
    assert adapter.can_handle_config(native) is True
    compiled = adapter._compile_config(native)
    assert compiled == original and list(compiled) == list(original)
    assert compiled is not native
    for key, value in native.items():
        if isinstance(value, (dict, list)):
            assert compiled[key] is not value


def test_runtime_objects_keep_their_identity(adapter):
    lm, em, rerank_em = Invoker(), Invoker(), Invoker()
    payload = sections(
        llm={"provider": "vorn_inference", "config": {"lm_invoker": lm, "opts": {"t": 1}}},
        embedding={"provider": "vorn_inference", "config": {"em_invoker": em, "dims": [3]}},
    )
    for config in (payload, MemoryManagerConfig(payload)):
        native = adapter._compile_config(config)
        assert native["llm"]["config"]["lm_invoker"] is lm
        assert native["embedder"]["config"]["em_invoker"] is em
        assert native["llm"]["config"]["opts"] == {"t": 1}
        assert native["llm"]["config"]["opts"] is not payload["llm"]["config"]["opts"]
        assert native["embedder"]["config"]["dims"] is not payload["embedding"]["config"]["dims"]

    # Under the engine's own section names the same objects are shared, not copied.
    native_in = {
        "llm": {"provider": "vorn_inference", "config": {"lm_invoker": lm}},
        "embedder": {"provider": "vorn_inference", "config": {"em_invoker": em, "dims": [3]}},
        "reranker": {"provider": "vorn_retrieval_similarity", "config": {"em_invoker": rerank_em}},
    }
    native = adapter._compile_config(native_in)
    assert native["llm"]["config"]["lm_invoker"] is lm
    assert native["embedder"]["config"]["em_invoker"] is em
    assert native["reranker"]["config"]["em_invoker"] is rerank_em
    assert native["embedder"]["config"]["dims"] is not native_in["embedder"]["config"]["dims"]


def test_compiled_configuration_shares_nothing_with_the_caller(adapter):
    payload = sections()
    config = MemoryManagerConfig(payload)
    for source in (payload, config):
        native = adapter._compile_config(source)
        native["vector_store"]["config"]["host"] = "changed"
        native["llm"]["config"]["model"] = "changed"
    assert payload == sections()
    assert config.to_dict() == sections()


@pytest.mark.parametrize("reranker, forwarded", [
    ({"provider": "vorn_retrieval_similarity", "config": {}}, False),
    ({"provider": " vorn_retrieval_similarity", "config": {}}, True),
    ({"provider": "VORN_RETRIEVAL_SIMILARITY"}, True),
    # The library reranks with the language-model reranker itself.
    ({"provider": "llm_reranker", "config": {"m": 1}}, False),
    ({"provider": "cohere", "config": {"m": 1}}, True),
    ({"config": {}}, True),
    ("vorn_retrieval_similarity", True),
    (None, True),
])
def test_reranker_forwarding(adapter, reranker, forwarded):
    native = adapter._compile_config(sections(reranker=reranker))
    assert ("reranker" in native) is forwarded
    if forwarded:
        assert native["reranker"] == reranker
    assert cc._should_forward_section_to_mem0("reranker", reranker) is forwarded
    assert cc._should_forward_section_to_mem0("llm", reranker) is True


@pytest.mark.parametrize("value, expected", [
    (True, True), (False, False), (1, True), (0, False),
    ("  OFF  ", False), ("Yes", True), ("\ttrue\n", True), ("0", False), ("on", True),
    ("y", ValueError), (2, ValueError), (-1, ValueError), (1.0, ValueError), (None, ValueError),
    ("", ValueError), ("1 0", ValueError), ([1], ValueError),
])
def test_disable_graph_parsing(value, expected):
    compile_ = cc.compile_public_payload_to_mem0_config
    if expected is ValueError:
        with pytest.raises(ValueError, match="^disable_graph must be a boolean value$"):
            compile_(sections(), {"disable_graph": value})
        with pytest.raises(ValueError, match="^flag must be a boolean value$"):
            cc._parse_bool_option(value, "flag")
    else:
        assert compile_(sections(), {"disable_graph": value})["vorn_disable_mem0_graph"] is expected


def test_presence_of_an_option_decides_not_its_value():
    native = cc.compile_public_payload_to_mem0_config(
        sections(), backend_options={"version": None, "history_db_path": None})
    assert native["version"] is None and native["history_db_path"] is None
    # A false options value means no options at all.
    assert cc.compile_public_payload_to_mem0_config(sections(), {})["version"] == "v1.1"
    # Missing sections are not the compiler's business.
    assert list(cc.compile_public_payload_to_mem0_config({"llm": {}})) == [
        "version", "history_db_path", "vorn_disable_mem0_graph", "llm"]


def test_compiler_leaves_its_inputs_unchanged():
    payload = sections(reranker={"provider": "vorn_retrieval_similarity"})
    options = {"disable_graph": "off", "version": "v2"}
    before = (copy.deepcopy(payload), dict(options))
    cc.compile_public_payload_to_mem0_config(payload, options)
    assert (payload, options) == before


@pytest.mark.parametrize("config, accepted", [
    (sections(), True),
    ({"llm": {}}, True),
    ({"version": None}, True),
    ({"memory_store": {}, "embedding": {}}, False),
    ({"knowledge_graph": {"a": 1}}, False),
    ({}, False),
])
def test_mapping_acceptance(adapter, config, accepted):
    assert adapter.can_handle_config(config) is accepted
    if not accepted:
        # A mapping with public sections but not all of them is told which one is missing.
        match = "'llm' section is missing" if "memory_store" in config else UNSUPPORTED
        with pytest.raises(ValueError, match=match):
            adapter.build_configured_client(config=config)


def test_only_host_dicts_and_mem0_config_objects_are_accepted(adapter):
    from types import MappingProxyType

    assert adapter.can_handle_config(MappingProxyType(sections())) is False
    assert adapter.can_handle_config([("llm", {})]) is False
    assert adapter.can_handle_config(None) is False
    for value in (None, ["llm"], "llm"):
        with pytest.raises(ValueError, match=UNSUPPORTED):
            adapter._compile_config(value)
    assert adapter.can_handle_config(MemoryManagerConfig(sections(), backend_key="mem0")) is True
    assert adapter.can_handle_config(MemoryManagerConfig(sections())) is True
    for key in ("MEM0", "other", ""):
        assert adapter.can_handle_config(MemoryManagerConfig(sections(), backend_key=key)) is False


def test_adapter_shape():
    assert Mem0BackendAdapter.backend_key is MemoryProviderType.MEM0
    assert cc.PUBLIC_MEMORY_CONFIG_SECTIONS == ("memory_store", "embedding", "llm")
    assert cc.MEM0_NATIVE_KEYS == frozenset({
        "version", "vector_store", "embedder", "llm", "reranker", "history_db_path",
        "graph_store", "vorn_disable_mem0_graph"})
    assert list(cc._PUBLIC_TO_NATIVE_SECTION_MAP.items()) == [
        ("memory_store", "vector_store"), ("embedding", "embedder"), ("llm", "llm"),
        ("reranker", "reranker")]
    with pytest.raises(TypeError):
        Mem0BackendAdapter().build_configured_client(sections())
