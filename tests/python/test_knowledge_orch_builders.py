"""Default knowledge builders: configuration and environment resolution for the extractor and
the Neo4j-backed knowledge client."""

import sys

import pytest

from doubles import ScriptedLMInvoker
from vorn_memory.builder.memory_manager import MemoryManagerConfig  # noqa: F401  (import check)
from vorn_memory.knowledge import builders
from vorn_memory.knowledge.builders import default_builder as db
from vorn_memory.knowledge.extractors import VornMiscTextToGraphExtractor
from vorn_memory.knowledge.stores import GraphDataStoreKnowledgeClient

ENV = ["KNOWLEDGE_GRAPH_LLM_MODEL_ID", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON",
       "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON",
       "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON", "KNOWLEDGE_GRAPH_STORE_PROVIDER", "NEO4J_URI",
       "NEO4J_USER", "NEO4J_PASSWORD", "NEO4J_MAX_CONNECTION_POOL_SIZE", "OPENAI_API_KEY", "OPENAI_BASE_URL"]


class Recorder:
    instances: list = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        type(self).instances.append(self)

    async def query(self, *args):  # what the knowledge client requires of a store
        return []


@pytest.fixture
def env(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)

    class Transformer(Recorder):
        instances = []

    class Invoker(Recorder):
        instances = []

    class Store(Recorder):
        instances = []

    import vorn_misc.graph_transformer as gt
    monkeypatch.setattr(gt, "LMBasedGraphTransformer", Transformer)
    monkeypatch.setattr(db, "OpenAILMInvoker", Invoker)
    monkeypatch.setattr(db, "Neo4jGraphDataStore", Store)
    return monkeypatch, Transformer, Invoker, Store


def kg(text_to_graph=..., store=None):
    payload = {}
    if text_to_graph is not ...:
        payload["text_to_graph"] = text_to_graph
    if store is not None:
        payload["graph_data_store"] = store
    return {"knowledge_graph": payload}


def test_package_surface():
    assert builders.__all__ == ["build_default_knowledge_client", "build_default_text_to_graph_extractor"]


CASES = [
    # (section, env, expected transformer kwargs subset, expected invoker kwargs or None)
    ({"lm_invoker": "INV", "model_id": "gpt-x"}, {"OPENAI_API_KEY": "k"},
     {"lm_invoker": "INV", "model_id": None, "credentials": None, "config": None}, None),
    ({"model_id": "gpt-4o"}, {"OPENAI_API_KEY": "sk", "OPENAI_BASE_URL": "http://b"},
     {"model_id": None, "credentials": None}, {"model_name": "gpt-4o", "api_key": "sk", "base_url": "http://b", "default_hyperparameters": {"max_tokens": 2000}}),
    ({"model_id": "  openai/gpt-4o  "}, {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS": " raw "},
     {"lm_invoker": None, "model_id": "openai/gpt-4o", "credentials": " raw "}, None),
    ({"model_id": "gpt"}, {}, {"lm_invoker": None, "model_id": "gpt", "credentials": None}, None),
    ({"model_id": "gpt", "credentials": {"api_key": "  "}}, {},
     {"lm_invoker": None, "credentials": {"api_key": "  "}}, None),
    # A blank key is no key: no invoker is built on it.
    ({"model_id": "gpt", "credentials": ""}, {}, {"lm_invoker": None, "model_id": "gpt"}, None),
    ({"model_id": "gpt"}, {"OPENAI_API_KEY": " \t"}, {"lm_invoker": None, "model_id": "gpt", "credentials": None}, None),
    # The OpenAI key belongs to OpenAI models only.
    ({"model_id": "anthropic/claude-3"}, {"OPENAI_API_KEY": "sk"},
     {"lm_invoker": None, "model_id": "anthropic/claude-3", "credentials": None}, None),
    ({"model_id": "openai/gpt-4o"}, {"OPENAI_API_KEY": "sk"},
     {"lm_invoker": None, "model_id": "openai/gpt-4o", "credentials": {"api_key": "sk"}}, None),
    ({}, {"KNOWLEDGE_GRAPH_LLM_MODEL_ID": ""}, {"lm_invoker": None, "model_id": ""}, None),
    ({"model_id": "gpt"}, {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON": "null", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS": "t"},
     {"model_id": None}, {"model_name": "gpt", "api_key": "t", "default_hyperparameters": {"max_tokens": 2000}}),
    ({"model_id": "gpt", "credentials": {"api_key": "k", "base_url": " "}}, {"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON": '{"t": 1}'},
     {"config": {"t": 1}}, {"model_name": "gpt", "api_key": "k", "default_hyperparameters": {"max_tokens": 2000}}),
    # The call's time limit and retries in the model configuration build the invoker.
    ({"model_id": "gpt", "credentials": {"api_key": "k"}},
     {"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON": '{"timeout": 5, "max_retries": 0, "temperature": 0}'},
     {"config": {"timeout": 5, "max_retries": 0, "temperature": 0}},
     {"model_name": "gpt", "api_key": "k", "timeout": 5, "max_retries": 0, "default_hyperparameters": {"max_tokens": 2000}}),
]


@pytest.mark.parametrize("section, variables, expected, invoker", CASES)
def test_transformer_language_model_resolution(env, section, variables, expected, invoker):
    monkeypatch, Transformer, Invoker, _ = env
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    extractor = builders.build_default_text_to_graph_extractor(kg(section))
    assert isinstance(extractor, VornMiscTextToGraphExtractor)
    (transformer,) = Transformer.instances
    assert list(transformer.kwargs) == ["lm_invoker", "model_id", "credentials", "config", "allowed_nodes",
                                        "allowed_relationships", "strict_mode", "use_structured_output"]
    for key, value in expected.items():
        assert transformer.kwargs[key] == value, key
    if invoker is None:
        assert Invoker.instances == []
    else:
        (built,) = Invoker.instances
        assert built.kwargs == invoker and transformer.kwargs["lm_invoker"] is built


def test_constraints_flags_and_extractor_errors(env):
    monkeypatch, Transformer, _, _ = env
    invoker = ScriptedLMInvoker()
    monkeypatch.setenv("KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", '["Person", 7]')
    builders.build_default_text_to_graph_extractor(kg({
        "lm_invoker": invoker, "strict_mode": " YES ", "config": {"c": 1},
        "allowed_relationships": ["KNOWS", ["Person", "WORKS_AT", 3], ["a", "b"]]}))
    kwargs = Transformer.instances[-1].kwargs
    assert kwargs["lm_invoker"] is invoker and kwargs["config"] == {"c": 1}
    assert kwargs["allowed_nodes"] == ["Person", "7"]
    assert kwargs["allowed_relationships"] == ["KNOWS", ("Person", "WORKS_AT", "3")]
    assert kwargs["strict_mode"] is True and kwargs["use_structured_output"] is False

    builders.build_default_text_to_graph_extractor(kg({"lm_invoker": invoker, "allowed_nodes": ("A",),
                                                       "allowed_relationships": [["a", "b"]], "strict_mode": 0}))
    kwargs = Transformer.instances[-1].kwargs
    assert kwargs["allowed_nodes"] is None and kwargs["allowed_relationships"] is None
    assert kwargs["strict_mode"] is False

    with pytest.raises(ValueError, match="requires one LLM configuration"):
        builders.build_default_text_to_graph_extractor(None)
    monkeypatch.setenv("KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "{nope")
    with pytest.raises(ValueError, match="KNOWLEDGE_GRAPH_LLM_CONFIG_JSON must contain valid JSON") as err:
        builders.build_default_text_to_graph_extractor(kg({"lm_invoker": invoker}))
    assert err.value.__cause__ is not None
    with pytest.raises(TypeError):
        builders.build_default_text_to_graph_extractor(kg(None))
    # A missing optional library is reported first, whatever the configuration says.
    monkeypatch.setitem(sys.modules, "vorn_misc.graph_transformer", None)
    with pytest.raises(RuntimeError, match=r"optional 'kg' dependencies") as err:
        builders.build_default_text_to_graph_extractor(kg(None))
    assert isinstance(err.value.__cause__, ModuleNotFoundError)
    assert Transformer.instances[-1].kwargs["allowed_nodes"] is None  # no build after the failures


@pytest.mark.parametrize("options, variables, pool", [
    ({"uri": "bolt://x", "user": "u", "password": "pass with edge spaces "}, {}, 100),
    ({"uri": "bolt://x", "user": "u", "password": "p", "max_connection_pool_size": 0},
     {"NEO4J_MAX_CONNECTION_POOL_SIZE": "25"}, 25),
    ({"uri": "bolt://x", "user": "u", "password": "p", "max_connection_pool_size": "7"}, {}, 7),
    ({"uri": "bolt://x", "user": "u", "password": "p", "max_connection_pool_size": 12.9}, {}, 12),
    ({}, {"NEO4J_URI": "bolt://e", "NEO4J_USER": "eu", "NEO4J_PASSWORD": "ep",
          "NEO4J_MAX_CONNECTION_POOL_SIZE": ""}, 100),
])
def test_knowledge_client_settings(env, options, variables, pool):
    monkeypatch, _, _, Store = env
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    client = builders.build_default_knowledge_client(kg(store={"provider": " neo4j ", "config": options}))
    assert isinstance(client, GraphDataStoreKnowledgeClient)
    (store,) = Store.instances
    assert client._graph_data_store is store
    # Passwords are passed exactly as given.
    assert store.kwargs["password"] == options.get("password", "ep")
    assert store.kwargs["max_connection_pool_size"] == pool
    # An unreachable server costs seconds: connecting and retrying are bounded.
    assert {k: store.kwargs[k] for k in ("connection_timeout", "connection_acquisition_timeout")} == {
        "connection_timeout": 3.0, "connection_acquisition_timeout": 3.0}
    assert 0 < store.kwargs["max_transaction_retry_time"] <= 10


def test_knowledge_client_errors(env):
    monkeypatch, _, _, Store = env
    full = {"uri": "bolt://x", "user": "u", "password": "p"}
    with pytest.raises(ValueError, match="^Unsupported knowledge graph store provider: Neo4j$"):
        builders.build_default_knowledge_client(kg(store={"provider": "Neo4j", "config": full}))
    monkeypatch.setenv("NEO4J_URI", "bolt://env")
    with pytest.raises(ValueError, match="requires Neo4j connection settings"):
        builders.build_default_knowledge_client(kg(store={"config": {**full, "uri": "   "}}))
    for bad in ("   ", "12.5"):
        monkeypatch.setenv("NEO4J_MAX_CONNECTION_POOL_SIZE", bad)
        with pytest.raises(ValueError, match="must be a valid integer") as err:
            builders.build_default_knowledge_client(kg(store={"config": full}))
        assert isinstance(err.value.__cause__, ValueError)
    monkeypatch.setenv("KNOWLEDGE_GRAPH_STORE_PROVIDER", "memgraph")
    with pytest.raises(ValueError, match="memgraph"):
        builders.build_default_knowledge_client(None)
    assert Store.instances == []
