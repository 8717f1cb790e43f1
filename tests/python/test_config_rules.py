"""Settings no request can use are refused where they are given, by one rule per setting: in the
builder's section methods, in a configuration (object or mapping) a manager is built on, and in the
environment route. An invoker's keyword arguments are checked against what its invoke() takes
when the manager is built, never at the first add."""

import math

import numpy
import pytest
from hypothesis import given
from hypothesis import strategies as st

from property_support import property_settings

import vorn_memory.clients.mem0.sdk.mem0_sdk_client as sdk_client_module
from doubles.em import HashingEMInvoker
from vorn_inference.em_invoker.openai_em_invoker import OpenAIEMInvoker
from vorn_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker
from vorn_memory import MemoryManager
from vorn_memory.builder import MemoryManagerConfigBuilder
from vorn_memory.errors import MemoryConfigurationError

MODEL = "text that is not empty or blank"
AT_LEAST_1 = "a whole number of at least 1"
AT_LEAST_0 = "a whole number of at least 0"
SECONDS = "a number of seconds greater than 0"

ES_ENV = {
    "ELASTICSEARCH_HOST": "http://localhost",
    "ELASTICSEARCH_PORT": "9200",
    "ELASTICSEARCH_COLLECTION_NAME": "memories",
    "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": "8",
    "OPENAI_API_KEY": "sk-test",
}
MODEL_ENV = ["OPENAI_MODEL_NAME", "OPENAI_EMBEDDING_MODEL_NAME", "OPENAI_TIMEOUT_SEC",
             "OPENAI_MAX_RETRIES", "OPENAI_BASE_URL", "ELASTICSEARCH_USER", "ELASTICSEARCH_PASSWORD"]


def refused_setting(info, key, rule):
    error = info.value
    assert error.debug_info["invalid_fields"] == [key], error.debug_info
    assert rule in error.debug_info["constraint"] and f"'{key}' must be {rule}" in error.message


def lm():
    return OpenAILMInvoker(model_name="m", api_key="k", base_url="http://127.0.0.1:9/v1")


# ---- the builder's section methods ---------------------------------------------------------------

BUILDER_CASES = [
    ("embedding.openai", {"model": ""}, "embedding.openai.model", MODEL),
    ("embedding.openai", {"model": " \u2003"}, "embedding.openai.model", MODEL),
    ("embedding.openai", {"model": None}, "embedding.openai.model", MODEL),
    ("embedding.openai", {"dimensions": 0}, "embedding.openai.dimensions", AT_LEAST_1),
    ("embedding.openai", {"dimensions": True}, "embedding.openai.dimensions", AT_LEAST_1),
    ("embedding.openai", {"dimensions": 384.0}, "embedding.openai.dimensions", AT_LEAST_1),
    ("embedding.openai", {"max_retries": 2.5}, "embedding.openai.max_retries", AT_LEAST_0),
    ("embedding.openai", {"max_retries": -1}, "embedding.openai.max_retries", AT_LEAST_0),
    ("embedding.openai", {"timeout": 0}, "embedding.openai.timeout", SECONDS),
    ("embedding.openai", {"timeout": "30"}, "embedding.openai.timeout", SECONDS),
    ("embedding.openai", {"timeout": float("nan")}, "embedding.openai.timeout", SECONDS),
    ("embedding.register", {"embedding_dims": 0}, "embedding.register.embedding_dims", AT_LEAST_1),
    ("llm.register", {"model": ""}, "llm.register.model", MODEL),
    ("llm.register", {"max_tokens": 0}, "llm.register.max_tokens", AT_LEAST_1),
    ("knowledge_graph.text_to_graph.openai", {"model_id": ""},
     "knowledge_graph.text_to_graph.openai.model_id", MODEL),
    ("knowledge_graph.text_to_graph.openai", {"model_id": "m", "max_retries": 2.5},
     "knowledge_graph.text_to_graph.openai.max_retries", AT_LEAST_0),
    ("knowledge_graph.text_to_graph.openai", {"model_id": "m", "timeout": -1},
     "knowledge_graph.text_to_graph.openai.timeout", SECONDS),
]


def section_method(builder, dotted):
    target = builder
    for part in dotted.split("."):
        target = getattr(target, part)
    return target


def positional(dotted):
    if dotted == "embedding.register":
        return (HashingEMInvoker(),)
    if dotted == "llm.register":
        return (lm(),)
    return ()


@pytest.mark.parametrize("method, kwargs, key, rule", BUILDER_CASES,
                         ids=[f"{m}-{k}" for m, _, k, _ in BUILDER_CASES])
def test_the_builder_refuses_a_setting_outside_its_rule(method, kwargs, key, rule):
    builder = MemoryManagerConfigBuilder()
    with pytest.raises(MemoryConfigurationError) as info:
        section_method(builder, method)(*positional(method), **kwargs)
    refused_setting(info, key, rule)
    assert builder._config == {} and "knowledge_graph" not in builder._backend_options


def test_settings_inside_their_rules_reach_the_section_and_the_request():
    builder = MemoryManagerConfigBuilder()
    builder.embedding.openai(model="e5", dimensions=numpy.int64(384), timeout=2.5, max_retries=0)
    assert builder._config["embedding"]["config"] == {
        "model": "e5", "embedding_dims": 384, "timeout": 2.5, "max_retries": 0}
    builder.knowledge_graph.text_to_graph.openai(model_id="g", api_key="k", timeout=1,
                                                 max_retries=3, max_tokens=64)
    invoker = builder._backend_options["knowledge_graph"]["text_to_graph"]["lm_invoker"]
    assert (invoker.model_name, invoker.max_retries) == ("g", 3)


# Values of every kind a caller might pass, drawn for each setting of the OpenAI embedding section:
# the ones inside the setting's rule reach the section as given, the others are refused naming
# the setting, and the section is left as it was.
any_value = st.one_of(
    st.none(), st.booleans(), st.integers(-3, 5000), st.floats(allow_nan=True),
    st.text(max_size=4), st.integers(0, 9).map(numpy.int64), st.just([384]))


def keeps(setting, value):
    if setting == "model":
        return isinstance(value, str) and value.strip() != ""
    if value is None:
        return True
    if isinstance(value, (bool, str, list)):
        return False
    if setting == "timeout":
        return math.isfinite(value) and value > 0
    whole = isinstance(value, (int, numpy.integer))
    return whole and value >= (1 if setting == "dimensions" else 0)


SECTION_KEY = {"model": "model", "dimensions": "embedding_dims", "timeout": "timeout",
               "max_retries": "max_retries"}


@property_settings(examples=150)
@given(setting=st.sampled_from(sorted(SECTION_KEY)), value=any_value)
def test_drawn_settings_are_taken_exactly_when_inside_their_rule(setting, value):
    builder = MemoryManagerConfigBuilder()
    if keeps(setting, value):
        builder.embedding.openai(**{setting: value})
        config = builder._config["embedding"]["config"]
        if value is None and setting != "model":
            assert SECTION_KEY[setting] not in config
        else:
            assert config[SECTION_KEY[setting]] == value
        return
    with pytest.raises(MemoryConfigurationError) as info:
        builder.embedding.openai(**{setting: value})
    assert info.value.debug_info["invalid_fields"] == [f"embedding.openai.{setting}"]
    assert builder._config == {}


# ---- invoker keyword arguments -------------------------------------------------------------------

def test_unknown_invoker_keywords_are_refused_naming_them_and_the_accepted_ones():
    builder = MemoryManagerConfigBuilder()
    with pytest.raises(MemoryConfigurationError) as info:
        builder.llm.register(lm(), invoke_kwargs={"top_p": 0.9})
    refused_setting(info, "llm.register.invoke_kwargs", "keyword arguments the invoker")
    message = info.value.message
    assert "'top_p'" in message
    assert all(name in message for name in ("hyperparameters", "response_format", "event_emitter"))
    assert "input" not in message.split("accepts (")[1].split(")")[0]  # the payload is not offered
    with pytest.raises(MemoryConfigurationError) as info:
        builder.embedding.register(HashingEMInvoker(), invoke_kwargs={"content": "x"})
    refused_setting(info, "embedding.register.invoke_kwargs", "keyword arguments the invoker")

    # Nested under hyperparameters, the model setting is what the invoker takes.
    builder.llm.register(lm(), invoke_kwargs={"hyperparameters": {"top_p": 0.9}})

    class TakesAnything:
        async def invoke(self, input=None, **kwargs):  # noqa: A002
            return ""

    builder.llm.register(TakesAnything(), invoke_kwargs={"top_p": 0.9})


def mapping_config(tmp_path, **sections):
    config = {
        "memory_store": {"provider": "elasticsearch", "config": {
            "host": "http://127.0.0.1", "port": 9, "collection_name": "c",
            "embedding_model_dims": 8}},
        "embedding": {"provider": "vorn_inference", "config": {"em_invoker": HashingEMInvoker()}},
        "llm": {"provider": "vorn_inference", "config": {"lm_invoker": lm()}},
        "history_db_path": str(tmp_path / "history.db"),
    }
    config.update(sections)
    return config


MAPPING_CASES = [
    ({"llm": {"provider": "vorn_inference",
              "config": {"lm_invoker": "LM", "invoke_kwargs": {"top_p": 0.9}}}},
     "llm.config.invoke_kwargs", "keyword arguments the invoker"),
    ({"llm": {"provider": "vorn_inference", "config": {"lm_invoker": "LM", "model": " "}}},
     "llm.config.model", MODEL),
    ({"embedding": {"provider": "openai", "config": {"model": ""}}},
     "embedding.config.model", MODEL),
    ({"embedding": {"provider": "openai", "config": {"model": "e", "max_retries": 2.5}}},
     "embedding.config.max_retries", AT_LEAST_0),
    ({"embedding": {"provider": "vorn_inference",
                    "config": {"em_invoker": "EM", "embedding_dims": 0}}},
     "embedding.config.embedding_dims", AT_LEAST_1),
    ({"memory_store": {"provider": "elasticsearch", "config": {
        "host": "http://127.0.0.1", "port": 9, "collection_name": "c",
        "embedding_model_dims": -8}}},
     "memory_store.config.embedding_model_dims", AT_LEAST_1),
]


def with_invokers(sections):
    for section in sections.values():
        config = section["config"]
        if config.get("lm_invoker") == "LM":
            config["lm_invoker"] = lm()
        if config.get("em_invoker") == "EM":
            config["em_invoker"] = HashingEMInvoker()
    return sections


@pytest.mark.parametrize("as_object", [False, True], ids=["mapping", "config_object"])
@pytest.mark.parametrize("sections, key, rule", MAPPING_CASES, ids=[c[1] for c in MAPPING_CASES])
def test_a_manager_is_not_built_on_a_setting_outside_its_rule(tmp_path, monkeypatch, sections,
                                                              key, rule, as_object):
    config = mapping_config(tmp_path, **with_invokers(sections))
    if as_object:
        builder = MemoryManagerConfigBuilder()
        for name in ("memory_store", "embedding", "llm"):
            builder.set_provider_config(name, config[name]["provider"], config[name]["config"])
        config = builder._config  # the sections as written, without the builder's own checks
        from vorn_memory.builder import MemoryManagerConfig
        config = MemoryManagerConfig(config=config)
    built = []
    monkeypatch.setattr(sdk_client_module, "Mem0SDKClient", lambda **k: built.append(k))
    with pytest.raises(MemoryConfigurationError) as info:
        MemoryManager(config=config)
    refused_setting(info, key, rule)
    assert built == []


def test_a_manager_on_settings_inside_their_rules_is_built(tmp_path):
    config = mapping_config(tmp_path, llm={"provider": "vorn_inference", "config": {
        "lm_invoker": lm(), "invoke_kwargs": {"hyperparameters": {"top_p": 0.9}}}})
    manager = MemoryManager(config=config)
    assert manager._client is not None


# ---- the environment route -----------------------------------------------------------------------

ENV_CASES = [
    ("OPENAI_EMBEDDING_MODEL_NAME", "", MODEL),
    ("OPENAI_EMBEDDING_MODEL_NAME", "  ", MODEL),
    ("OPENAI_MODEL_NAME", "", MODEL),
    ("OPENAI_MODEL_NAME", "\u3000", MODEL),
    ("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "0", AT_LEAST_1),
    ("OPENAI_MAX_RETRIES", "-1", AT_LEAST_0),
    ("OPENAI_TIMEOUT_SEC", "0", SECONDS),
]


@pytest.fixture
def env(monkeypatch):
    for name in MODEL_ENV:
        monkeypatch.delenv(name, raising=False)
    for name, value in ES_ENV.items():
        monkeypatch.setenv(name, value)
    return monkeypatch


@pytest.mark.parametrize("variable, value, rule", ENV_CASES, ids=lambda v: repr(v)[:30])
def test_the_environment_route_refuses_a_setting_outside_its_rule(env, variable, value, rule):
    env.setenv(variable, value)
    with pytest.raises(MemoryConfigurationError) as info:
        MemoryManagerConfigBuilder().build()
    error = info.value
    assert error.debug_info["invalid_fields"] == [variable]
    assert f"environment variable {variable} must be {rule}" in error.message


def test_environment_settings_inside_their_rules_reach_the_invokers(env):
    for name, value in {"OPENAI_EMBEDDING_MODEL_NAME": "nomic", "OPENAI_MODEL_NAME": "gemma",
                        "OPENAI_MAX_RETRIES": "0", "OPENAI_TIMEOUT_SEC": "7"}.items():
        env.setenv(name, value)
    sections = MemoryManagerConfigBuilder().build().to_dict()
    em, lm_ = sections["embedding"]["config"]["em_invoker"], sections["llm"]["config"]["lm_invoker"]
    assert isinstance(em, OpenAIEMInvoker) and isinstance(lm_, OpenAILMInvoker)
    assert (em.model_name, lm_.model_name) == ("nomic", "gemma")
    assert em.default_hyperparameters == {"dimensions": 8}
    assert (em.max_retries, lm_.max_retries) == (0, 0)
