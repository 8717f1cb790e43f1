"""Section builders: what each writes, and their refusals with their exact texts."""

import dataclasses
import importlib

import pytest

from vorn_memory.builder import MemoryManagerConfigBuilder, Neo4jGraphStoreConfig
from vorn_memory.builder.memory_manager import sections

MODEL_REFUSED = (
    "`embedding.register(..., model=...)` is no longer supported. Configure the model on the EM invoker "
    "itself, then pass that invoker to `embedding.register(em_invoker, embedding_dims=..., invoke_kwargs=...)`."
)


class Invoker:
    def __deepcopy__(self, memo):
        raise AssertionError("an invoker was copied")


class ComponentLike:
    """Neither kind of component, but offers the component contract."""

    def run(self, *args):
        raise AssertionError("the builder must not call the component")

    def get_main(self):
        raise AssertionError("the builder must not call the component")


class RunOnly:
    def run(self, *args):
        raise AssertionError("the builder must not call the component")


@pytest.fixture
def builder():
    return MemoryManagerConfigBuilder()


def section(b, name):
    return b._config[name]


def kg(b):
    return b._backend_options["knowledge_graph"]


# ----- refusals ------------------------------------------------------------------------------------

REFUSALS = [
    (lambda b: b.memory_store.register("   "), ValueError, "memory store provider must be provided"),
    (lambda b: b.memory_store.register(None, {"a": 1}), ValueError, "memory store provider must be provided"),
    (lambda b: b.embedding.register(None, model="m"), ValueError, "em_invoker must be provided"),
    (lambda b: b.embedding.register(Invoker(), model="m", zeta=1), TypeError, MODEL_REFUSED),
    (
        lambda b: b.embedding.register(Invoker(), zeta=1, alpha=2),
        TypeError,
        "Unexpected keyword argument(s) for `embedding.register`: alpha, zeta. "
        "Supported keywords are: `embedding_dims`, `invoke_kwargs`.",
    ),
    (lambda b: b.llm.register(None), ValueError, "lm_invoker must be provided"),
    (lambda b: b.llm.register_component(None), ValueError, "lm_component must be provided"),
    (lambda b: b.llm.register_component(object()), ValueError, "lm_component must expose a callable 'run' method"),
    (
        lambda b: b.llm.register_component(RunOnly()),
        ValueError,
        "lm_component must be an LMComponent instance or expose a compatible component contract",
    ),
    (lambda b: b.reranker.llm_reranker(llm_provider="  "), ValueError, "reranker LLM provider must be provided"),
    (lambda b: b.reranker.register(""), ValueError, "reranker provider must be provided"),
    (lambda b: b.reranker.similarity_based(None), ValueError, "em_invoker must be provided"),
    (lambda b: b.guardrail.phrase_matcher(banned_phrases=["ok", "  "]), ValueError, "guardrail phrase must be a non-empty string"),
    (
        lambda b: b.guardrail.phrase_matcher(banned_phrases=[" "], model_name=" "),
        ValueError,
        "guardrail phrase must be a non-empty string",
    ),
    (lambda b: b.guardrail.phrase_matcher(model_name="   "), ValueError, "model_name must be a non-empty string"),
    (lambda b: b.knowledge_graph.text_to_graph.register(None), ValueError, "lm_invoker must be provided"),
    (lambda b: b.knowledge_graph.enable(lm_invoker=None, graph_store=None), ValueError, "lm_invoker must be provided"),
    (lambda b: b.knowledge_graph.enable(lm_invoker=Invoker(), graph_store=None), ValueError, "graph_store must be provided"),
    (
        lambda b: b.knowledge_graph.enable(
            lm_invoker=Invoker(), graph_store={"uri": "u", "user": "n", "password": "p", "max_connection_pool_size": 1}
        ),
        TypeError,
        "graph_store must be a Neo4jGraphStoreConfig instance",
    ),
]


@pytest.mark.parametrize(("call", "kind", "message"), REFUSALS)
def test_refusals_write_nothing(builder, call, kind, message):
    before_config = dict(builder._config)
    before_options = dict(builder._backend_options)
    with pytest.raises(kind) as err:
        call(builder)
    assert str(err.value) == message
    assert builder._config == before_config and builder._backend_options == before_options


def test_host_argument_errors(builder):
    with pytest.raises(TypeError):
        builder.memory_store.elasticsearch("h", port=1, collection_name="c", embedding_model_dims=3)
    with pytest.raises(TypeError):
        builder.memory_store.elasticsearch(host="h", port=1, collection_name="c")
    with pytest.raises(AttributeError):
        builder.guardrail.phrase_matcher(model_name=5)
    assert builder._config == {}


# ----- store, embedding, language model --------------------------------------------------------------


def test_store_sections(builder):
    root = builder.memory_store.elasticsearch(host="h", port=9200, collection_name="c", embedding_model_dims=3)
    assert root is builder
    store = section(builder, "memory_store")
    assert store["provider"] == "elasticsearch"
    assert list(store["config"].items()) == [
        ("host", "h"), ("port", 9200), ("collection_name", "c"), ("embedding_model_dims", 3),
        ("auto_create_index", True), ("use_ssl", False), ("verify_certs", True),
    ]
    builder.memory_store.elasticsearch(
        host="h", port=1, collection_name="c", embedding_model_dims=3, password="", use_ssl=True, verify_certs=False
    )
    cfg = section(builder, "memory_store")["config"]
    assert cfg["password"] == "" and "user" not in cfg
    # Turning verification off stays possible, but only by saying so.
    assert cfg["use_ssl"] is True and cfg["verify_certs"] is False

    options = {"url": "x"}
    builder.memory_store.register("  My Store ", options)
    options["url"] = "changed"
    assert section(builder, "memory_store") == {"provider": "My Store", "config": {"url": "x"}}
    builder.memory_store.register("elasticsearch")
    assert section(builder, "memory_store") == {"provider": "elasticsearch", "config": {}}


def test_embedding_sections(builder):
    builder.embedding.openai()
    assert section(builder, "embedding") == {"provider": "openai", "config": {"model": "text-embedding-3-small"}}
    invoker = Invoker()
    builder.embedding.register(invoker)
    assert section(builder, "embedding") == {"provider": "vorn_inference", "config": {"em_invoker": invoker}}
    assert section(builder, "embedding")["config"]["em_invoker"] is invoker
    builder.embedding.register(invoker, embedding_dims=1, invoke_kwargs={})
    assert section(builder, "embedding")["config"] == {"em_invoker": invoker, "embedding_dims": 1}
    kwargs = {"timeout": 3}
    builder.embedding.register(invoker, invoke_kwargs=kwargs)
    kwargs["timeout"] = 9
    assert section(builder, "embedding")["config"]["invoke_kwargs"] == {"timeout": 3}


def test_llm_sections(builder):
    invoker, component = Invoker(), ComponentLike()
    builder.llm.register(invoker)
    assert section(builder, "llm") == {"provider": "vorn_inference", "config": {"lm_invoker": invoker, "temperature": 0.1}}
    builder.llm.register(invoker, model="m", temperature=0.5, invoke_kwargs={"k": 1})
    assert section(builder, "llm")["config"] == {"lm_invoker": invoker, "temperature": 0.5, "model": "m", "invoke_kwargs": {"k": 1}}
    builder.llm.register_component(component)
    assert section(builder, "llm")["config"] == {"lm_component": component}
    assert section(builder, "llm")["config"]["lm_component"] is component
    builder.llm.register(invoker)
    assert "lm_component" not in section(builder, "llm")["config"]

    config = builder.memory_store.register("s").embedding.openai().llm.register_component(component).build()
    assert config.to_dict()["llm"]["config"]["lm_component"] is component


def test_real_component_types_are_accepted(builder):
    component_mod = pytest.importorskip("vorn_inference.component")

    class Sub(component_mod.LMComponent):
        pass

    # Acceptance is by type; the component is never constructed or called here.
    component = Sub.__new__(Sub)
    builder.llm.register_component(component)
    assert section(builder, "llm")["config"]["lm_component"] is component


def test_without_the_component_type_a_callable_run_is_enough(builder, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "vorn_inference.component", None)  # the import now fails
    component = RunOnly()
    builder.llm.register_component(component)
    assert section(builder, "llm")["config"]["lm_component"] is component


# ----- reranker and guardrail ----------------------------------------------------------------------


def test_reranker_sections(builder):
    builder.reranker.llm_reranker()
    assert section(builder, "reranker") == {
        "provider": "llm_reranker",
        "config": {
            "llm": {"provider": "openai", "config": {"temperature": 0.0, "max_tokens": 100}},
            "temperature": 0.0,
            "max_tokens": 100,
        },
    }
    builder.reranker.llm_reranker(
        llm_provider=" anthropic ", temperature=0.2, api_key="k", llm_config={"temperature": 9, "other": 1}
    )
    cfg = section(builder, "reranker")["config"]
    assert cfg["llm"]["provider"] == "anthropic"
    assert list(cfg["llm"]["config"].items()) == [("temperature", 0.2), ("other", 1), ("max_tokens", 100), ("api_key", "k")]
    assert cfg["api_key"] == "k"

    invoker = Invoker()
    builder.reranker.similarity_based(invoker, top_k=1, invoke_kwargs={})
    assert section(builder, "reranker") == {
        "provider": "vorn_retrieval_similarity",
        "config": {"em_invoker": invoker, "top_k": 1, "invoke_kwargs": {}},
    }
    assert section(builder, "reranker")["config"]["em_invoker"] is invoker
    builder.reranker.register("  custom ")
    assert section(builder, "reranker") == {"provider": "custom", "config": {}}


def test_guardrail_option(builder):
    builder.guardrail.phrase_matcher()
    assert builder._backend_options["memory_input_guardrail"] == {"provider": "vorn_guardrail_phrase_matcher", "config": {}}
    builder.guardrail.phrase_matcher(banned_phrases=["Secret  Code", " secret code "], model_name=" en_core_web_md ")
    assert builder._backend_options["memory_input_guardrail"]["config"] == {
        "banned_phrases": ["secret code"],
        "model_name": "en_core_web_md",
    }
    builder.guardrail.phrase_matcher(model_name="m")
    assert builder._backend_options["memory_input_guardrail"]["config"] == {"model_name": "m"}
    builder.guardrail.phrase_matcher(banned_phrases=[])
    assert builder._backend_options["memory_input_guardrail"]["config"] == {}


# ----- knowledge graph -----------------------------------------------------------------------------


def test_graph_store_record():
    store = Neo4jGraphStoreConfig("bolt://x", "neo4j", "pw")
    assert store.max_connection_pool_size == 100
    assert store.to_config_dict() == {"uri": "bolt://x", "user": "neo4j", "password": "pw", "max_connection_pool_size": 100}
    assert list(store.to_config_dict()) == ["uri", "user", "password", "max_connection_pool_size"]
    assert store == Neo4jGraphStoreConfig(uri="bolt://x", user="neo4j", password="pw") and hash(store)
    with pytest.raises(dataclasses.FrozenInstanceError):
        store.uri = "other"


def test_enable_writes_both_parts(builder):
    invoker = Invoker()
    store = Neo4jGraphStoreConfig("bolt://x", "neo4j", "pw", 5)
    assert builder.knowledge_graph.enable(lm_invoker=invoker, graph_store=store) is builder
    assert kg(builder) == {
        "text_to_graph": {"lm_invoker": invoker, "strict_mode": True, "use_structured_output": False},
        "graph_data_store": {
            "provider": "neo4j",
            "config": {"uri": "bolt://x", "user": "neo4j", "password": "pw", "max_connection_pool_size": 5},
        },
    }
    assert kg(builder)["text_to_graph"]["lm_invoker"] is invoker


def test_text_to_graph_merges(builder):
    first = Invoker()
    nodes = ("Person", "Place")
    rels = [("Person", "LIVES_IN", "Place")]
    config = {"a": 1}
    builder.knowledge_graph.text_to_graph.register(
        first, model_id="m", config=config, allowed_nodes=nodes, allowed_relationships=rels, strict_mode=False
    )
    config["a"] = 2
    rels.append(("x", "y", "z"))
    ttg = kg(builder)["text_to_graph"]
    assert ttg["allowed_nodes"] == ["Person", "Place"] and ttg["config"] == {"a": 1}
    assert ttg["allowed_relationships"] == [("Person", "LIVES_IN", "Place")]
    builder.knowledge_graph.text_to_graph.register(first, config={"b": 2})
    ttg = kg(builder)["text_to_graph"]
    assert ttg["config"] == {"a": 1, "b": 2} and ttg["strict_mode"] is True and ttg["model_id"] == "m"

    builder.knowledge_graph.graph_data_store.neo4j(uri="u", user="n", password="p")
    second = Invoker()
    builder.knowledge_graph.enable(lm_invoker=second, graph_store=Neo4jGraphStoreConfig("u2", "n2", "p2"))
    result = kg(builder)
    assert result["text_to_graph"]["lm_invoker"] is second
    assert result["text_to_graph"]["model_id"] == "m" and result["graph_data_store"]["config"]["uri"] == "u2"


def test_text_to_graph_openai(builder, monkeypatch):
    made = []

    class Recorded:
        def __init__(self, **kwargs):
            self.kwargs = kwargs
            made.append(self)

    monkeypatch.setattr(importlib.import_module("vorn_inference.lm_invoker.openai_lm_invoker"), "OpenAILMInvoker", Recorded)
    builder.knowledge_graph.text_to_graph.register(Invoker(), model_id="m")
    builder.knowledge_graph.text_to_graph.openai(model_id="gpt-4o")
    ttg = kg(builder)["text_to_graph"]
    # The graph model's answer budget is sent by default; nothing else is set unless given.
    assert made[0].kwargs == {"model_name": "gpt-4o", "default_hyperparameters": {"max_tokens": 2000}}
    assert ttg["lm_invoker"] is made[0] and ttg["model_id"] == "m"

    class Failing:
        def __init__(self, **kwargs):
            raise RuntimeError("no invoker")

    monkeypatch.setattr(importlib.import_module("vorn_inference.lm_invoker.openai_lm_invoker"), "OpenAILMInvoker", Failing)
    with pytest.raises(RuntimeError, match="no invoker"):
        builder.knowledge_graph.text_to_graph.openai(model_id="x", api_key="k")
    assert kg(builder)["text_to_graph"]["lm_invoker"] is made[0]


def test_neo4j_alone_turns_the_graph_on(builder):
    from vorn_memory.builder.memory_manager import shared

    config = builder.knowledge_graph.graph_data_store.neo4j(uri="u", user="n", password="p").memory_store.register("s")
    config = config.embedding.openai().llm.register(Invoker()).build()
    assert shared.extract_knowledge_graph_config(config) == {
        "graph_data_store": {"provider": "neo4j", "config": {"uri": "u", "user": "n", "password": "p", "max_connection_pool_size": 100}}
    }


class RecordingRoot:
    """Any object with the three root operations can serve as the root builder."""

    def __init__(self):
        self.calls = []

    def set_provider_config(self, section, provider, config):
        self.calls.append(("set_provider_config", section, provider, config))
        return self

    def merge_backend_option(self, key, value):
        self.calls.append(("merge_backend_option", key, value))
        return self

    def set_backend_option(self, key, value):
        self.calls.append(("set_backend_option", key, value))
        return self


def test_section_builders_write_through_any_root():
    root = RecordingRoot()
    invoker = Invoker()
    assert sections.MemoryManagerLLMBuilder(root).register(invoker, model="m", temperature=0.5, invoke_kwargs={"k": 1}) is root
    _, name, provider, options = root.calls[-1]
    assert (name, provider) == ("llm", "vorn_inference")
    assert list(options.items()) == [("lm_invoker", invoker), ("temperature", 0.5), ("model", "m"), ("invoke_kwargs", {"k": 1})]
    sections.MemoryManagerGuardrailBuilder(root).phrase_matcher(model_name="m")
    assert root.calls[-1] == ("set_backend_option", "memory_input_guardrail", {"provider": "vorn_guardrail_phrase_matcher", "config": {"model_name": "m"}})
    kg_builder = sections.MemoryManagerKnowledgeGraphBuilder(root)
    kg_builder.graph_data_store.neo4j(uri="u", user="n", password="p", max_connection_pool_size=3)
    assert root.calls[-1] == ("merge_backend_option", "knowledge_graph", {"graph_data_store": {"provider": "neo4j", "config": {"uri": "u", "user": "n", "password": "p", "max_connection_pool_size": 3}}})
    kg_builder.text_to_graph.register(invoker)
    assert root.calls[-1][:2] == ("merge_backend_option", "knowledge_graph")
    assert root.calls[-1][2] == {"text_to_graph": {"lm_invoker": invoker, "strict_mode": True, "use_structured_output": False}}


def test_module_surface():
    import vorn_memory.builder as builder_pkg
    import vorn_memory.builder.memory_manager as package
    from vorn_memory.builder.memory_manager import config, knowledge_graph

    assert package.__all__ == ["MemoryManagerConfig", "MemoryManagerConfigBuilder", "Neo4jGraphStoreConfig"]
    assert config.__all__ == ["MemoryManagerConfig", "MemoryManagerConfigBuilder"]
    assert package.MemoryManagerConfig is config.MemoryManagerConfig is builder_pkg.MemoryManagerConfig
    assert package.Neo4jGraphStoreConfig is knowledge_graph.Neo4jGraphStoreConfig is builder_pkg.Neo4jGraphStoreConfig
    assert builder_pkg.MemoryManagerConfigBuilder is config.MemoryManagerConfigBuilder
    assert sections.__all__ == [
        "MemoryManagerEmbeddingBuilder", "MemoryManagerKnowledgeGraphBuilder", "MemoryManagerKnowledgeGraphDataStoreBuilder",
        "MemoryManagerLLMBuilder", "MemoryManagerRerankerBuilder", "MemoryManagerStoreBuilder",
    ]
    b = MemoryManagerConfigBuilder()
    assert isinstance(b.guardrail, sections.MemoryManagerGuardrailBuilder)
    assert isinstance(b.knowledge_graph.text_to_graph, sections.MemoryManagerKnowledgeGraphTextToGraphBuilder)
    assert b.memory_store._root_builder is b
