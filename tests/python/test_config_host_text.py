"""Configuration readers take any host text: lone surrogates (surrogate-escaped environment values)
follow each reader's rule, white space is the host's, and odd mappings never leave an error
pending."""

import json
import os
from collections.abc import Mapping

import pytest

import vorn_memory.backends.mem0.config_compiler as compiler
import vorn_memory.builder.default_resolver as resolver
import vorn_memory.builder.memory_manager.shared as shared

ODD = json.loads('"\\ud800"')  # a lone surrogate, as json and decoders can produce
ESCAPED = "es\udcffhost"  # a surrogate-escaped byte, as os.environ holds undecodable bytes


@pytest.fixture
def env(monkeypatch):
    for name in list(os.environ):
        if name.startswith(("ELASTICSEARCH_", "OPENAI_")):
            monkeypatch.delenv(name)
    return monkeypatch


def test_environment_values_come_back_as_the_host_holds_them(env):
    env.setenv("ELASTICSEARCH_HOST", ESCAPED)
    env.setenv("ELASTICSEARCH_PORT", "\u2003 9200\u3000")
    env.setenv("ELASTICSEARCH_COLLECTION_NAME", "memories")
    env.setenv("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", " 64\u2003")
    env.setenv("ELASTICSEARCH_PASSWORD", ESCAPED)
    assert resolver.get_optional_env("ELASTICSEARCH_HOST") == ESCAPED
    assert resolver.get_required_env("ELASTICSEARCH_HOST") == ESCAPED
    section = resolver.build_default_elasticsearch_config()
    assert section["host"] == ESCAPED and section["password"] == ESCAPED
    assert (section["port"], section["embedding_model_dims"]) == (9200, 64)


@pytest.mark.parametrize("raw, expected", [(" 12\u2003", 12), ("\u300012", 12), ("-7\u2028", -7)])
def test_integers_ignore_the_hosts_white_space(env, raw, expected):
    env.setenv("ELASTICSEARCH_PORT", raw)
    assert resolver.get_required_int_env("ELASTICSEARCH_PORT") == expected
    assert shared.get_required_int_env("ELASTICSEARCH_PORT") == expected
    assert shared.parse_int_env_value("X", raw) == expected


def test_blank_model_name_in_any_white_space_is_refused(env):
    from vorn_memory.errors import MemoryConfigurationError

    env.setenv("OPENAI_API_KEY", "k")
    env.setenv("OPENAI_MODEL_NAME", "\u2003\u3000")
    with pytest.raises(MemoryConfigurationError) as info:
        resolver.build_default_openai_llm_config()
    assert info.value.debug_info["invalid_fields"] == ["OPENAI_MODEL_NAME"]


def test_odd_text_in_messages_and_paths(tmp_path):
    with pytest.raises(ValueError) as info:
        shared.normalize_provider_name(None, f"llm{ODD}")
    assert str(info.value) == f"llm{ODD} provider must be provided"
    path = f" {tmp_path}/x{ESCAPED}/db.sqlite\u2003"
    assert shared.validate_conversation_store_path(path) == f"{tmp_path}/x{ESCAPED}/db.sqlite"
    assert shared.find_existing_parent_directory(f"{tmp_path}/x{ESCAPED}/y") == tmp_path


def test_native_sections_keep_odd_keys():
    config = {"llm": {"provider": "openai"}, f"extra{ODD}": {"a": 1}}
    cloned = compiler._clone_mem0_native_config(config)
    assert cloned == config and cloned[f"extra{ODD}"] is not config[f"extra{ODD}"]
    assert compiler._parse_bool_option("\u2003yes\u3000", "disable_graph") is True


class Liar(Mapping):
    """A mapping whose `in` disagrees with its items."""

    def __init__(self, items, claims):
        self._items, self._claims = dict(items), claims

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)

    def __contains__(self, key):
        return self._claims


@pytest.mark.parametrize("claims", [True, False])
def test_copies_follow_the_items_of_a_mapping_whose_in_disagrees(claims):
    invoker = object()
    llm = Liar({"lm_invoker": invoker, "model": "m"} if not claims else {"model": "m"}, claims)
    graph = Liar({"lm_invoker": invoker} if not claims else {"other": 1}, claims)
    payload = {"llm": {"provider": "vorn_inference", "config": llm},
               "knowledge_graph": {"text_to_graph": graph}}
    clone = shared.clone_memory_config_payload(payload)
    if claims:
        assert clone["llm"]["config"] == {"model": "m"}
        assert clone["knowledge_graph"]["text_to_graph"] == {"other": 1}
    else:
        # The invoker is shared, never deep-copied.
        assert clone["llm"]["config"]["lm_invoker"] is invoker
        assert clone["knowledge_graph"]["text_to_graph"]["lm_invoker"] is invoker
