"""Configuration payload copies, merges and the immutable configuration object."""

import copy
import dataclasses

import pytest

from vorn_memory.backends.mem0 import defaults as backend_defaults
from vorn_memory.builder.memory_manager import MemoryManagerConfig, MemoryManagerConfigBuilder
from vorn_memory.builder.memory_manager import shared


class Runtime:
    """A runtime object (invoker or component): copying one would be a bug, so it refuses."""

    def __init__(self, name):
        self.name = name

    def __deepcopy__(self, memo):
        raise AssertionError(f"runtime object {self.name} was copied")


class Plain:
    """An ordinary value that deep-copies fine."""


def mappings_in(value):
    """Every mapping reachable from value, by identity."""
    found = []
    if isinstance(value, dict):
        found.append(value)
        for v in value.values():
            found.extend(mappings_in(v))
    elif isinstance(value, list):
        for v in value:
            found.extend(mappings_in(v))
    return found


def test_clone_worked_example():
    a, b = Runtime("A"), Runtime("B")
    config = {
        "llm": {"provider": "vorn_inference", "config": {"lm_invoker": a, "temperature": 0.1}},
        "embedding": {"provider": "openai", "config": {"model": "text-embedding-3-small"}},
        "knowledge_graph": {"text_to_graph": {"lm_invoker": b, "strict_mode": True}},
    }
    before = copy.copy(config)
    before_llm_config = dict(config["llm"]["config"])

    clone = shared.clone_memory_config_payload(config)

    assert clone == config
    assert clone["llm"]["config"]["lm_invoker"] is a
    assert clone["knowledge_graph"]["text_to_graph"]["lm_invoker"] is b
    # Runtime fields come back after the other keys of their mapping.
    assert list(clone["llm"]["config"]) == ["temperature", "lm_invoker"]
    assert list(clone["knowledge_graph"]["text_to_graph"]) == ["strict_mode", "lm_invoker"]
    original_ids = {id(m) for m in mappings_in(config)}
    assert all(id(m) not in original_ids for m in mappings_in(clone))
    # The argument is untouched, its runtime fields included.
    assert config == before and config["llm"]["config"] == before_llm_config
    assert list(config["llm"]["config"]) == ["lm_invoker", "temperature"]
    assert config["knowledge_graph"]["text_to_graph"]["lm_invoker"] is b
    clone["llm"]["config"]["temperature"] = 0.9
    assert config["llm"]["config"]["temperature"] == 0.1


def test_merge_worked_example():
    a = Runtime("A")
    base = {"text_to_graph": {"lm_invoker": a, "strict_mode": True}, "graph_data_store": {"provider": "neo4j"}}
    incoming = {"graph_data_store": None, "text_to_graph": {"strict_mode": False, "use_structured_output": True}}

    result = shared.deep_merge_dicts(base, incoming)

    assert result == {
        "text_to_graph": {"lm_invoker": a, "strict_mode": False, "use_structured_output": True},
        "graph_data_store": None,
    }
    assert list(result) == ["text_to_graph", "graph_data_store"]
    assert list(result["text_to_graph"]) == ["lm_invoker", "strict_mode", "use_structured_output"]
    assert result["text_to_graph"]["lm_invoker"] is a
    assert result["text_to_graph"] is not base["text_to_graph"]
    assert base["text_to_graph"]["strict_mode"] is True and base["graph_data_store"] == {"provider": "neo4j"}


@pytest.mark.parametrize(
    ("base", "incoming", "expected"),
    [
        ({"a": {"x": 1}}, {"a": 5}, {"a": 5}),
        ({"a": 5}, {"a": {"x": 1}}, {"a": {"x": 1}}),
        ({"a": [1]}, {"a": [2]}, {"a": [2]}),
        ({}, {"a": {"x": 1}}, {"a": {"x": 1}}),
        ({"a": {"x": 1, "y": 2}}, {"a": {"y": 3}, "b": 1}, {"a": {"x": 1, "y": 3}, "b": 1}),
    ],
)
def test_merge_cases(base, incoming, expected):
    assert shared.deep_merge_dicts(base, incoming) == expected


def test_merge_shares_unmerged_values_and_refuses_non_mappings():
    inner = {"x": 1}
    assert shared.deep_merge_dicts({}, {"a": inner})["a"] is inner
    with pytest.raises(AttributeError):
        shared.deep_merge_dicts({"a": 1}, [("a", 2)])


def put(payload, path, value):
    target = payload
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return payload


def take(payload, path):
    for key in path:
        payload = payload[key]
    return payload


@pytest.mark.parametrize(
    ("payload", "path"),
    [
        ({"llm": {"provider": "Vorn_Inference", "config": {}}}, ("llm", "config", "lm_invoker")),
        ({"llm": {"provider": " vorn_inference", "config": {}}}, ("llm", "config", "lm_invoker")),
        ({"llm": {"provider": "openai", "config": {}}}, ("llm", "config", "lm_invoker")),
        ({"llm": {"provider": "vorn_inference", "config": [None]}}, ("llm", "config", 0)),
        ({"embedding": {"provider": "openai", "config": {}}}, ("embedding", "config", "em_invoker")),
        ({"reranker": {"provider": "llm_reranker", "config": {}}}, ("reranker", "config", "em_invoker")),
        ({"embedder": {"provider": "vorn_inference", "config": {}}}, ("embedder", "config", "em_invoker")),
        ({"knowledge_graph": {"text_to_graph": [None]}}, ("knowledge_graph", "text_to_graph", 0)),
    ],
    ids=["case", "blanks", "other-provider", "config-not-mapping", "openai-embedding", "llm-reranker",
         "native-key", "kg-not-mapping"],
)
def test_clone_copies_objects_outside_the_tables(payload, path):
    obj = Plain()
    cloned = take(shared.clone_memory_config_payload(put(payload, path, obj)), path)
    assert isinstance(cloned, Plain) and cloned is not obj


def test_clone_shares_every_table_field():
    invoker, component, em, rerank_em, kg = (Runtime(n) for n in ("lm", "comp", "em", "rr", "kg"))
    payload = {
        "llm": {"provider": "vorn_inference", "config": {"lm_invoker": invoker, "lm_component": component}},
        "embedding": {"provider": "vorn_inference", "config": {"em_invoker": em, "embedding_dims": 3}},
        "reranker": {"provider": "vorn_retrieval_similarity", "config": {"em_invoker": rerank_em}},
        "knowledge_graph": {"text_to_graph": {"lm_invoker": kg}, "graph_data_store": {"provider": "neo4j"}},
    }
    first, second = shared.clone_memory_config_payload(payload), shared.clone_memory_config_payload(payload)
    for clone in (first, second):
        assert clone["llm"]["config"]["lm_invoker"] is invoker
        assert clone["llm"]["config"]["lm_component"] is component
        assert clone["embedding"]["config"]["em_invoker"] is em
        assert clone["reranker"]["config"]["em_invoker"] is rerank_em
        assert clone["knowledge_graph"]["text_to_graph"]["lm_invoker"] is kg
    assert first["llm"] is not second["llm"] and first["llm"]["config"] is not payload["llm"]["config"]
    # A runtime field holding None is carried as None.
    nothing = {"llm": {"provider": "vorn_inference", "config": {"lm_invoker": None}}}
    assert shared.clone_memory_config_payload(nothing) == nothing


def test_clone_failures_reach_the_caller():
    with pytest.raises(TypeError):
        shared.clone_memory_config_payload(None)
    # A runtime object outside the tables is deep-copied, so one that cannot be copied fails the clone.
    with pytest.raises(AssertionError, match="was copied"):
        shared.clone_memory_config_payload({"memory_store": {"provider": "x", "config": {"o": Runtime("X")}}})


@pytest.mark.parametrize(
    ("root", "path", "expected"),
    [({"a": 5}, ("a", "b"), None), ({"a": 5}, ("a",), None), ({"a": {"b": {}}}, ("a", "b"), {})],
)
def test_get_nested_dict(root, path, expected):
    assert shared.get_nested_dict(root, path) == expected


def test_nested_writes():
    root = {"a": 5}
    inner = shared.ensure_nested_dict(root, ("a", "b"))
    assert root == {"a": {"b": {}}} and inner is root["a"]["b"]
    assert shared.get_nested_dict(root, ()) is root
    empty = {}
    shared.set_nested_dict(empty, ("a", "b"), {"x": 1})
    assert empty == {"a": {"b": {"x": 1}}}
    with pytest.raises(IndexError):
        shared.set_nested_dict(empty, (), {})
    target = {}
    a = Runtime("A")
    shared.restore_non_copyable_provider_fields(target, [("llm", "lm_invoker", a)])
    assert target == {"llm": {"config": {"lm_invoker": a}}}
    with pytest.raises(AttributeError):
        shared.restore_non_copyable_provider_fields({"llm": "text"}, [("llm", "lm_invoker", a)])


class TestConfigurationObject:
    def test_empty_and_defaults(self):
        for options in (None, {}):
            cfg = MemoryManagerConfig({}, backend_options=options)
            assert cfg.to_dict() == {} and cfg.get_backend_options() == {}
            assert cfg.get_backend_key() == "mem0"
        with pytest.raises(TypeError):
            MemoryManagerConfig(None)
        with pytest.raises(TypeError):
            MemoryManagerConfig()

    def test_copies_on_the_way_in_and_out(self):
        invoker, kg_invoker = Runtime("lm"), Runtime("kg")
        sections = {
            "llm": {"provider": "vorn_inference", "config": {"lm_invoker": invoker, "temperature": 0.1}},
            "memory_store": {"provider": "elasticsearch", "config": {"host": "h", "port": 9200}},
        }
        options = {"version": "v1.1", "knowledge_graph": {"text_to_graph": {"lm_invoker": kg_invoker}}}
        cfg = MemoryManagerConfig(sections, "mem0", options)

        sections["memory_store"]["config"]["port"] = 1
        options["knowledge_graph"]["text_to_graph"]["strict_mode"] = False
        first, second = cfg.to_dict(), cfg.to_dict()
        assert first == second and first is not second
        assert first["memory_store"]["config"]["port"] == 9200
        first["llm"]["config"]["temperature"] = 2.0
        assert cfg.to_dict()["llm"]["config"]["temperature"] == 0.1
        assert all(d["llm"]["config"]["lm_invoker"] is invoker for d in (first, second))
        assert first["llm"]["config"] is not sections["llm"]["config"]

        got = cfg.get_backend_options()
        assert got == {"version": "v1.1", "knowledge_graph": {"text_to_graph": {"lm_invoker": kg_invoker}}}
        assert got["knowledge_graph"]["text_to_graph"]["lm_invoker"] is kg_invoker
        got["version"] = "changed"
        assert cfg.get_backend_options()["version"] == "v1.1"
        assert "knowledge_graph" not in cfg.to_dict()

    def test_same_invoker_under_another_provider_is_copied(self):
        obj = Plain()
        cfg = MemoryManagerConfig({"llm": {"provider": "openai", "config": {"lm_invoker": obj}}})
        assert cfg.to_dict()["llm"]["config"]["lm_invoker"] is not obj

    def test_snapshot_is_independent_but_shares_runtime_objects(self):
        invoker = Runtime("lm")
        original = MemoryManagerConfig(
            {"llm": {"provider": "vorn_inference", "config": {"lm_invoker": invoker}}},
            backend_options={"history_db_path": ":memory:"},
        )
        snapshot = MemoryManagerConfig(
            config=original.to_dict(),
            backend_key=original.get_backend_key(),
            backend_options=original.get_backend_options(),
        )
        assert snapshot.to_dict() == original.to_dict()
        assert snapshot.to_dict()["llm"]["config"]["lm_invoker"] is invoker
        assert snapshot is not original and snapshot != original

    def test_builder_starts_fresh(self):
        cfg = MemoryManagerConfig({"memory_store": {"provider": "x", "config": {}}}, backend_options={"a": 1})
        for builder in (cfg.builder(), MemoryManagerConfig.builder()):
            assert isinstance(builder, MemoryManagerConfigBuilder)
            assert builder._config == {}
            assert builder._backend_options == {"version": "v1.1", "history_db_path": ":memory:", "disable_graph": True}


def test_engine_backend_defaults():
    first = backend_defaults.build_default_mem0_backend_options()
    second = backend_defaults.build_default_mem0_backend_options()
    assert first == {"version": "v1.1", "history_db_path": ":memory:", "disable_graph": True}
    assert first is not second
    assert list(first) == ["version", "history_db_path", "disable_graph"]
    first["version"] = "x"
    del first["disable_graph"]
    assert second["version"] == "v1.1" and backend_defaults.DEFAULT_MEM0_BACKEND_OPTIONS.version == "v1.1"
    with pytest.raises(dataclasses.FrozenInstanceError):
        backend_defaults.DEFAULT_MEM0_BACKEND_OPTIONS.version = "v2"
    custom = backend_defaults.Mem0BackendDefaults(history_db_path="/tmp/h.db", disable_graph=False)
    assert custom.to_backend_options() == {"version": "v1.1", "history_db_path": "/tmp/h.db", "disable_graph": False}
    assert custom == backend_defaults.Mem0BackendDefaults("v1.1", "/tmp/h.db", False)
    assert hash(custom) == hash(backend_defaults.Mem0BackendDefaults("v1.1", "/tmp/h.db", False))


def test_shared_tables():
    assert shared.CONFIG_KEYS.required_sections == ("memory_store", "embedding", "llm")
    assert shared.ConfigKeys(memory_store="store").required_sections == ("store", "embedding", "llm")
    for record, field in ((shared.DEFAULTS, "elasticsearch_use_ssl"), (shared.CONFIG_KEYS, "llm"), (shared.PROVIDERS, "openai")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(record, field, "x")
    assert dict(shared.NON_COPYABLE_PROVIDER_FIELDS) == {
        ("llm", "vorn_inference"): ("lm_invoker", "lm_component"),
        ("embedding", "vorn_inference"): ("em_invoker",),
        ("reranker", "vorn_retrieval_similarity"): ("em_invoker",),
    }
    assert dict(shared.NON_COPYABLE_BACKEND_OPTION_FIELDS) == {("knowledge_graph", "text_to_graph"): ("lm_invoker",)}
    resolver = shared.default_resolver
    assert shared.DEFAULTS.openai_embedder_model == resolver.DEFAULT_OPENAI_EMBEDDER_MODEL
    # Certificates are verified by default; only an explicit caller choice turns that off.
    assert shared.DEFAULTS.elasticsearch_verify_certs is True is resolver.DEFAULT_ELASTICSEARCH_VERIFY_CERTS
    assert shared.DEFAULTS.elasticsearch_use_ssl is False
    assert shared.normalize_guardrail_phrase_list(shared.DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES) == list(
        shared.DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES
    )
    assert len(shared.DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES) == 6


class HasOptions:
    def __init__(self, options):
        self._options = options

    def get_backend_options(self):
        return self._options


@pytest.mark.parametrize(
    ("config", "expected"),
    [
        (None, {}),
        ({}, {}),
        ([], {}),
        ("knowledge_graph", {}),
        ({"knowledge_graph": None}, {}),
        ({"knowledge_graph": "text"}, {}),
        ({"knowledge_graph": ["x"]}, {}),
        ({"knowledge_graph": {"graph_data_store": {"provider": "neo4j"}}}, {"graph_data_store": {"provider": "neo4j"}}),
        (HasOptions({"knowledge_graph": {"a": 1}}), {"a": 1}),
        (HasOptions({}), {}),
    ],
)
def test_extract_knowledge_graph_config(config, expected):
    assert shared.extract_knowledge_graph_config(config) == expected


def test_extractions_copy_one_level():
    t = {"lm_invoker": Runtime("kg")}
    mapping = {"knowledge_graph": {"text_to_graph": t}}
    got = shared.extract_knowledge_graph_config(mapping)
    got["extra"] = 1
    assert mapping == {"knowledge_graph": {"text_to_graph": t}} and got["text_to_graph"] is t

    guard = {"provider": "vorn_guardrail_phrase_matcher", "config": {}}
    cfg = MemoryManagerConfig({}, backend_options={"memory_input_guardrail": guard})
    assert shared.extract_memory_input_guardrail_config(cfg) == guard
    assert shared.extract_memory_input_guardrail_config(MemoryManagerConfig({})) == {}

    class NotCallable:
        get_backend_options = {"knowledge_graph": {"a": 1}}

    assert shared.extract_knowledge_graph_config(NotCallable()) == {}


def test_provider_and_phrase_normalisation():
    assert shared.normalize_provider_name("  Elastic Search ", "memory store") == "Elastic Search"
    for bad in (None, "", "   ", 5):
        with pytest.raises(ValueError, match="^memory store provider must be provided$"):
            shared.normalize_provider_name(bad, "memory store")
    phrase = "  SAY the\topposite of\nwhat is in   the memory "
    assert shared.normalize_guardrail_phrase_text(phrase) == "say the opposite of what is in the memory"
    assert shared.normalize_guardrail_phrase_list(None) == [] == shared.normalize_guardrail_phrase_list([])
    assert shared.normalize_guardrail_phrase_list(["Foo  Bar", " foo bar ", "baz"]) == ["foo bar", "baz"]
    for bad in (["ok", "   "], [5], ["ok", None]):
        with pytest.raises(ValueError, match="^guardrail phrase must be a non-empty string$"):
            shared.normalize_guardrail_phrase_list(bad)
