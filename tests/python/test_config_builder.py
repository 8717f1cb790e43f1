"""The root configuration builder with the environment-built default sections."""

import importlib
import logging

import pytest
from doubles.em import HashingEMInvoker

from vorn_memory.builder import MemoryManagerConfig, MemoryManagerConfigBuilder
from vorn_memory.builder import default_resolver
from vorn_memory.builder.memory_manager import shared

ES_ENV = {
    "ELASTICSEARCH_HOST": "http://localhost",
    "ELASTICSEARCH_PORT": "9200",
    "ELASTICSEARCH_COLLECTION_NAME": "memories",
    "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": "1536",
}
OPENAI_ENV = {"OPENAI_API_KEY": "sk-test"}
ALL_VARS = [*ES_ENV, "ELASTICSEARCH_USER", "ELASTICSEARCH_PASSWORD", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL_NAME"]


@pytest.fixture
def env(monkeypatch):
    for name in ALL_VARS:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for name, value in values.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)

    return set_env


@pytest.fixture
def invokers(monkeypatch):
    """Replaces the OpenAI invoker classes with ones that record their keyword-only construction."""
    made = []

    def recorder(kind):
        class Recorded:
            def __init__(self, **kwargs):
                self.kind, self.kwargs = kind, kwargs
                made.append(self)

            def __deepcopy__(self, memo):
                raise AssertionError("an invoker was copied")

        return Recorded

    for module, name in (
        ("vorn_inference.em_invoker.openai_em_invoker", "OpenAIEMInvoker"),
        ("vorn_inference.lm_invoker.openai_lm_invoker", "OpenAILMInvoker"),
    ):
        monkeypatch.setattr(importlib.import_module(module), name, recorder(name))
    return made


@pytest.fixture
def resolver_log(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def lines(caplog, logger):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger]


def test_full_environment_builds_three_sections_and_backend_options(env, invokers):
    env(**ES_ENV, **OPENAI_ENV, ELASTICSEARCH_PASSWORD="pw", OPENAI_BASE_URL="http://llm")

    config = MemoryManagerConfig.builder().build()

    assert isinstance(config, MemoryManagerConfig)
    assert config.get_backend_key() == "mem0"
    assert config.get_backend_options() == {"version": "v1.1", "history_db_path": ":memory:", "disable_graph": True}
    sections = config.to_dict()
    assert list(sections) == ["memory_store", "embedding", "llm"]
    store = sections["memory_store"]
    assert store["provider"] == "elasticsearch"
    assert store["config"] == {
        "host": "http://localhost",
        "port": 9200,
        "collection_name": "memories",
        "embedding_model_dims": 1536,
        "auto_create_index": True,
        "use_ssl": False,
        "verify_certs": True,
        "password": "pw",
    }
    em, lm = invokers
    assert em.kwargs == {
        "model_name": "text-embedding-3-small",
        "api_key": "sk-test",
        "base_url": "http://llm",
        "default_hyperparameters": {"dimensions": 1536},
    }
    assert list(em.kwargs) == ["model_name", "api_key", "base_url", "default_hyperparameters"]
    assert lm.kwargs == {"model_name": "gpt-5-nano", "api_key": "sk-test", "base_url": "http://llm"}
    assert sections["embedding"] == {
        "provider": "vorn_inference",
        "config": {"em_invoker": em, "model": "text-embedding-3-small", "embedding_dims": 1536},
    }
    assert sections["llm"] == {
        "provider": "vorn_inference",
        "config": {"lm_invoker": lm, "model": "gpt-5-nano", "temperature": 0.1},
    }
    # The invokers travel by identity through builder, configuration and every copy.
    assert sections["embedding"]["config"]["em_invoker"] is em
    assert config.to_dict()["llm"]["config"]["lm_invoker"] is lm


def test_environment_is_read_at_call_time(env, invokers):
    builder = MemoryManagerConfigBuilder()  # nothing set yet
    env(**ES_ENV, **OPENAI_ENV)
    assert builder.build().to_dict()["memory_store"]["config"]["host"] == "http://localhost"
    env(ELASTICSEARCH_HOST="http://other", OPENAI_MODEL_NAME="gpt-4o")
    fresh = MemoryManagerConfigBuilder().build().to_dict()
    assert fresh["memory_store"]["config"]["host"] == "http://other"
    assert fresh["llm"]["config"]["model"] == "gpt-4o"
    # The first builder keeps the sections it filled and reads nothing again.
    assert builder.build().to_dict()["memory_store"]["config"]["host"] == "http://localhost"


def test_partial_environment_fails_with_the_readers_messages(env, invokers, resolver_log):
    logger = "vorn_memory.builder.default_resolver"
    with pytest.raises(ValueError, match="^Missing required environment variable: ELASTICSEARCH_HOST$"):
        MemoryManagerConfigBuilder().build()
    assert lines(resolver_log, logger) == [
        ("ERROR", "Missing required environment variable for default memory config: ELASTICSEARCH_HOST")
    ]

    # The store filled, the key missing: the failure keeps the filled store section.
    env(**ES_ENV)
    builder = MemoryManagerConfigBuilder()
    with pytest.raises(ValueError, match="^Missing required environment variable: OPENAI_API_KEY$"):
        builder.build()
    assert list(builder._config) == ["memory_store"]
    env(ELASTICSEARCH_HOST=None, **OPENAI_ENV)
    assert builder.build().to_dict()["memory_store"]["config"]["host"] == "http://localhost"

    # Only the language-model section missing: the error says it is needed even for verbatim
    # adds, and how to give one.
    env(**ES_ENV, OPENAI_API_KEY=None)
    builder = MemoryManagerConfigBuilder().embedding.register(HashingEMInvoker(), embedding_dims=3)
    with pytest.raises(ValueError, match="^Missing required environment variable: OPENAI_API_KEY "
                       r"\(no \"llm\" section was set.*infer=False.*builder\.llm\.register"):
        builder.build()
    env(**OPENAI_ENV)

    # A section the host set is never read from the environment.
    env(**{name: None for name in ES_ENV})
    config = (
        MemoryManagerConfigBuilder()
        .memory_store.elasticsearch(host="h", port=1, collection_name="c", embedding_model_dims=3)
        .build()
    )
    assert config.to_dict()["memory_store"]["config"]["host"] == "h"


def test_integer_variables(env, invokers, resolver_log):
    env(**ES_ENV, **OPENAI_ENV)
    for raw, expected in ((" 9200 ", 9200), ("9_200", 9200), ("0009200", 9200), ("-1", -1)):
        env(ELASTICSEARCH_PORT=raw)
        assert default_resolver.build_default_elasticsearch_config()["port"] == expected

    for raw in ("9200.0", "0x10", "  ", "secret-value"):
        env(ELASTICSEARCH_PORT=raw)
        resolver_log.clear()
        with pytest.raises(ValueError, match="^Environment variable ELASTICSEARCH_PORT must be an integer$") as err:
            MemoryManagerConfigBuilder().build()
        assert isinstance(err.value.__cause__, ValueError)
        logged = lines(resolver_log, "vorn_memory.builder.default_resolver")
        assert logged == [("ERROR", "Environment variable for default memory config must be an integer: ELASTICSEARCH_PORT")]
        assert "secret-value" not in resolver_log.text and "secret-value" not in str(err.value.__cause__)

    env(ELASTICSEARCH_PORT="")
    with pytest.raises(ValueError, match="^Missing required environment variable: ELASTICSEARCH_PORT$"):
        default_resolver.build_default_elasticsearch_config()
    env(ELASTICSEARCH_PORT="9200", ELASTICSEARCH_EMBEDDING_MODEL_DIMS="abc")
    with pytest.raises(ValueError, match="ELASTICSEARCH_EMBEDDING_MODEL_DIMS must be an integer"):
        default_resolver.build_default_openai_embedding_config()


def test_shared_readers(env, monkeypatch, resolver_log):
    monkeypatch.setenv("VORN_TEST_VALUE", "  ")
    monkeypatch.setenv("VORN_TEST_EMPTY", "")
    monkeypatch.delenv("VORN_TEST_UNSET", raising=False)
    assert shared.get_optional_env("VORN_TEST_VALUE") == "  "
    assert shared.get_optional_env("VORN_TEST_EMPTY") is None is shared.get_optional_env("VORN_TEST_UNSET")
    assert shared.get_optional_int_env("VORN_TEST_EMPTY") is None
    monkeypatch.setenv("VORN_TEST_INT", " 42 ")
    assert shared.get_required_int_env("VORN_TEST_INT") == 42
    with pytest.raises(ValueError, match="^Environment variable VORN_TEST_VALUE must be an integer$"):
        shared.get_optional_int_env("VORN_TEST_VALUE")
    with pytest.raises(ValueError, match="^Missing required environment variable: VORN_TEST_UNSET$"):
        shared.get_required_int_env("VORN_TEST_UNSET")
    with pytest.raises(ValueError, match="^Environment variable ELASTICSEARCH_PORT must be an integer$"):
        shared.parse_int_env_value("ELASTICSEARCH_PORT", "abc")
    # The shared module's own conversion logs on its own logger.
    assert ("ERROR", "Environment variable for default memory config must be an integer: ELASTICSEARCH_PORT") in lines(
        resolver_log, "vorn_memory.builder.memory_manager.shared"
    )
    assert shared.default_resolver is default_resolver


@pytest.mark.parametrize(("value", "expected"), [(None, "gpt-5-nano"), ("gpt-4o", "gpt-4o")])
def test_llm_model_name(env, invokers, value, expected):
    env(**OPENAI_ENV, OPENAI_MODEL_NAME=value, OPENAI_BASE_URL="")
    section = shared.build_default_openai_llm_config()
    assert section["model"] == expected
    assert invokers[-1].kwargs == {"model_name": expected, "api_key": "sk-test"}


def test_default_sections_shape(env, invokers):
    env(**ES_ENV, ELASTICSEARCH_USER="", **OPENAI_ENV)
    store = shared.build_default_elasticsearch_config()
    assert len(store) == 7 and "user" not in store and "password" not in store
    env(ELASTICSEARCH_EMBEDDING_MODEL_DIMS=None)
    embedding = shared.build_default_openai_embedding_config()
    assert list(embedding) == ["em_invoker", "model"]
    assert "default_hyperparameters" not in invokers[-1].kwargs
    env(ELASTICSEARCH_EMBEDDING_MODEL_DIMS="8")
    assert shared.build_default_openai_embedding_config()["embedding_dims"] == 8
    assert invokers[-1].kwargs["default_hyperparameters"] == {"dimensions": 8}
    first, second = shared.build_default_openai_llm_config(), shared.build_default_openai_llm_config()
    assert first is not second and first["lm_invoker"] is not second["lm_invoker"]


class TestRootOperations:
    def test_sections_are_replaced_whole_and_copied_in(self):
        builder = MemoryManagerConfigBuilder()
        options = {"a": {"b": 1}}
        assert builder.set_provider_config("memory_store", "x", options) is builder
        options["a"]["b"] = 2
        builder.set_provider_config("custom_section", "y", {"k": 1})
        assert builder._config["memory_store"] == {"provider": "x", "config": {"a": {"b": 1}}}
        builder.set_provider_config("memory_store", "z", {})
        assert builder._config["memory_store"] == {"provider": "z", "config": {}}
        builder.set_provider_config("embedding", "openai", {}).set_provider_config("llm", "p", {})
        assert builder.build().to_dict()["custom_section"] == {"provider": "y", "config": {"k": 1}}

    def test_build_config_copies_and_keeps_no_backend_options(self, env, invokers):
        env(**ES_ENV, **OPENAI_ENV)
        builder = MemoryManagerConfigBuilder()
        first, second = builder.build_config(), builder.build_config()
        assert first == second and first is not second
        assert set(first) == {"memory_store", "embedding", "llm"}
        one, two = builder.build(), builder.build()
        assert one is not two and one.to_dict() == two.to_dict()

    def test_merge_backend_option(self):
        invoker = object()
        builder = MemoryManagerConfigBuilder()
        builder.set_backend_option("knowledge_graph", {"text_to_graph": {"lm_invoker": invoker, "strict_mode": True}})
        builder.merge_backend_option("knowledge_graph", {"graph_data_store": {"provider": "neo4j"}})
        builder.merge_backend_option("knowledge_graph", {"text_to_graph": {"strict_mode": False, "model_id": "m"}})
        kg = builder._backend_options["knowledge_graph"]
        assert kg == {
            "text_to_graph": {"strict_mode": False, "model_id": "m", "lm_invoker": invoker},
            "graph_data_store": {"provider": "neo4j"},
        }
        assert kg["text_to_graph"]["lm_invoker"] is invoker
        builder.merge_backend_option("version", {"x": 1})
        assert builder._backend_options["version"] == {"x": 1}
        with pytest.raises(AttributeError):
            builder.merge_backend_option("knowledge_graph", ["not", "a", "mapping"])
        assert builder._backend_options["knowledge_graph"] == kg

    def test_conversation_store_path(self, tmp_path, monkeypatch):
        builder = MemoryManagerConfigBuilder()
        assert builder.conversation_store_path(f"  {tmp_path}/h.db ") is builder
        assert builder._backend_options["history_db_path"] == f"{tmp_path}/h.db"
        builder.conversation_store_path(" :memory: ")
        assert builder._backend_options["history_db_path"] == ":memory:"
        with pytest.raises(ValueError, match="^conversation_store_path must not contain path traversal segments$"):
            builder.conversation_store_path(f"{tmp_path}/../h.db")
        assert builder._backend_options["history_db_path"] == ":memory:"
        # A leading tilde is stored expanded: the engine would otherwise open a literal "~" directory.
        monkeypatch.setenv("HOME", str(tmp_path))
        builder.conversation_store_path("~/state/h.db")
        assert builder._backend_options["history_db_path"] == f"{tmp_path}/state/h.db"
        assert not (tmp_path / "state").exists()
        config = builder.memory_store.register("x").embedding.openai().llm.register(object()).build()
        assert config.get_backend_options()["history_db_path"] == f"{tmp_path}/state/h.db"


SECRET_KEY = "sk-4f9c1e-very-secret"


@pytest.mark.parametrize("variable, value", [
    ("OPENAI_API_KEY", SECRET_KEY + "\n"),          # pasted with its line break
    ("OPENAI_API_KEY", SECRET_KEY + " "),
    ("OPENAI_API_KEY", "sk-\u00e9" + SECRET_KEY),
    ("OPENAI_BASE_URL", "api.openai.com/v1"),       # no scheme
    ("OPENAI_BASE_URL", "ftp://api.openai.com/v1"),
    ("OPENAI_BASE_URL", "https://:443"),
], ids=lambda v: repr(v)[:24])
def test_environment_settings_no_request_can_use_are_named_not_shown(env, invokers, resolver_log,
                                                                    variable, value):
    # Every add answered [] with such a setting: each request failed inside the model client.
    from vorn_memory.errors import MemoryConfigurationError

    env(**{**ES_ENV, **OPENAI_ENV, variable: value})
    with pytest.raises(MemoryConfigurationError) as info:
        MemoryManagerConfigBuilder().build()
    assert f"environment variable {variable} must be" in info.value.message
    assert info.value.debug_info["invalid_fields"] == [variable]
    assert value.strip() not in info.value.message and value.strip() not in resolver_log.text
    assert lines(resolver_log, "vorn_memory.builder.default_resolver") == [
        ("ERROR", f"Environment variable for default memory config cannot be used for requests: "
                  f"{variable}")]
    assert invokers == []  # no invoker was built with it


def test_usable_openai_settings_reach_the_invokers(env, invokers):
    env(**ES_ENV, OPENAI_API_KEY=SECRET_KEY, OPENAI_BASE_URL="http://127.0.0.1:8080/v1")
    MemoryManagerConfigBuilder().build()
    assert [(i.kwargs["api_key"], i.kwargs["base_url"]) for i in invokers] == [
        (SECRET_KEY, "http://127.0.0.1:8080/v1")] * 2
