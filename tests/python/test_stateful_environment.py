"""A manager built from the environment alone, on the real Elasticsearch node and the project's
OpenAI-format model server: each variable the environment route reads shows in the requests it
governs, the time limit and the retries of both models included."""

from __future__ import annotations

import asyncio
import contextlib
import os
import tempfile
import time
from pathlib import Path

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import rule

from doubles.openai_server import OpenAIStubServer
from integration_support import DIMS, es_client, user_turns
from doubles.em import HashingEMInvoker
from services_fixtures import unique_name
from stateful_support import PlannedMachine, machine_settings, run_planned
from test_config_rules import (ES_ENV, MODEL_ENV, any_value, keeps, lm, mapping_config,
                               section_method)
from vorn_memory import MemoryManager, MemoryManagerConfig
from vorn_memory.builder import MemoryManagerConfigBuilder
from vorn_memory.errors import MemoryConfigurationError
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_RUNS = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)

KEY = "sk-environment-key"
CHAT, EMBED = "/v1/chat/completions", "/v1/embeddings"
# Apart from the library's defaults (60 s, one retry), so a variable left unread shows; the limit
# leaves room for an answer on a busy machine.
TIMEOUT_SEC, MAX_RETRIES = 3, 2


def extraction(body):
    """The extraction model: the one fact of the conversation."""
    return {"memory": [{"text": "I drink green tea"}]}


@pytest.fixture
def env_manager(es_url, monkeypatch, tmp_path):
    """(manager, model server, collection), the manager's configuration read from the
    environment only."""
    host, port = es_url.rsplit(":", 1)
    collection = unique_name("envroute")
    with OpenAIStubServer(api_key=KEY, dimensions=DIMS, chat_default=extraction) as server:
        for name, value in {"ELASTICSEARCH_HOST": host, "ELASTICSEARCH_PORT": port,
                            "ELASTICSEARCH_COLLECTION_NAME": collection,
                            "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": str(DIMS),
                            # The engine asks for credentials; the test node takes any.
                            "ELASTICSEARCH_USER": "elastic", "ELASTICSEARCH_PASSWORD": "secret",
                            "OPENAI_API_KEY": KEY, "OPENAI_BASE_URL": server.base_url,
                            "OPENAI_MODEL_NAME": "gemma-3-270m",
                            "OPENAI_EMBEDDING_MODEL_NAME": "nomic-embed",
                            "OPENAI_TIMEOUT_SEC": str(TIMEOUT_SEC),
                            "OPENAI_MAX_RETRIES": str(MAX_RETRIES)}.items():
            monkeypatch.setenv(name, value)
        monkeypatch.chdir(tmp_path)  # the engine's history file lands here
        manager = MemoryManager(config=MemoryManagerConfig.builder().build(),
                                maintenance_settings=MemoryMaintenanceSettings(
                                    retention_enabled=False, dedupe_enabled=False))
        try:
            yield manager, server, collection
        finally:
            asyncio.run(manager.aclose())
            es_client(es_url).options(ignore_status=404).indices.delete(
                index=f"{collection},{collection}_entities")


def of(server, path):
    return [r for r in server.requests if r.path == path]


# What each variable governs, read from the requests of one add and one search.
REACHES = {
    "OPENAI_BASE_URL": lambda s, stored: bool(of(s, CHAT)) and bool(of(s, EMBED)),
    "OPENAI_API_KEY": lambda s, stored: {r.headers.get("Authorization") for r in s.requests}
    == {f"Bearer {KEY}"},
    "OPENAI_MODEL_NAME": lambda s, stored: {r.body["model"] for r in of(s, CHAT)}
    == {"gemma-3-270m"},
    "OPENAI_EMBEDDING_MODEL_NAME": lambda s, stored: {r.body["model"] for r in of(s, EMBED)}
    == {"nomic-embed"},
    "ELASTICSEARCH_EMBEDDING_MODEL_DIMS": lambda s, stored: {
        r.body.get("dimensions") for r in of(s, EMBED)} == {DIMS},
    "ELASTICSEARCH_COLLECTION_NAME": lambda s, stored: stored == ["I drink green tea"],
}


def test_each_variable_reaches_the_requests_it_governs(env_manager, es_url):
    manager, server, collection = env_manager

    async def calls():
        added = await manager.add(user_id="u", agent_id="a", messages=user_turns("I drink tea"))
        found = await manager.search("What do I drink?", user_id="u", agent_id="a")
        return added, found

    added, found = asyncio.run(calls())
    assert [c.content for c in added] == ["I drink green tea"]
    assert [c.id for c in found] == [added[0].id]
    es = es_client(es_url)
    es.indices.refresh(index=collection)
    stored = [h["_source"]["metadata"]["data"] for h in es.search(index=collection)["hits"]["hits"]]
    unread = [name for name, reached in REACHES.items() if not reached(server, stored)]
    assert unread == [], f"variables that did not reach their requests: {unread}"


@pytest.mark.serial  # bounds its elapsed time
@pytest.mark.parametrize("route", [CHAT, EMBED])
def test_each_models_time_limit_and_retries_come_from_the_environment(env_manager, route):
    # The first attempts stall: each is given up at the variable's time limit and tried again
    # as often as the variable allows, so the call succeeds within a few limits.
    manager, server, _ = env_manager
    server.stall_next(times=MAX_RETRIES, route=route.removeprefix("/v1"))

    async def call():
        # A limit left at its default would hold the call for minutes: cut it before the first
        # stalled attempt would end.
        return await asyncio.wait_for(
            manager.add(user_id="u", agent_id="a", messages=user_turns("I drink tea")), 50)

    started = time.monotonic()
    added = asyncio.run(call())
    took = time.monotonic() - started
    assert [c.content for c in added] == ["I drink green tea"]
    assert len(of(server, route)) >= MAX_RETRIES + 1, [r.path for r in server.requests]
    assert MAX_RETRIES * TIMEOUT_SEC <= took, f"the add took {took:.1f} s"


# ---- settings drawn inside and outside their rules, on every route --------------------------------

# Each setting a caller gives, by route: where it goes and which rule it keeps (the rule's name in
# test_config_rules.keeps: "model" is text that is not blank, "dimensions" a whole number of at
# least 1, "max_retries" one of at least 0, "timeout" seconds above 0).
BUILDER_SETTINGS = {
    ("embedding.openai", "model"): "model", ("embedding.openai", "dimensions"): "dimensions",
    ("embedding.openai", "timeout"): "timeout",
    ("embedding.openai", "max_retries"): "max_retries",
    ("embedding.register", "embedding_dims"): "dimensions",
    ("llm.register", "model"): "model", ("llm.register", "max_tokens"): "dimensions",
}
MAPPING_SETTINGS = {
    ("memory_store", "embedding_model_dims"): "dimensions",
    ("embedding", "embedding_dims"): "dimensions", ("embedding", "model"): "model",
    ("embedding", "max_retries"): "max_retries", ("embedding", "timeout"): "timeout",
    ("llm", "model"): "model", ("llm", "max_tokens"): "dimensions",
}
# The environment's numbers are whole numbers of text; an empty optional one is unset.
ENV_SETTINGS = {"ELASTICSEARCH_EMBEDDING_MODEL_DIMS": "dimensions", "OPENAI_TIMEOUT_SEC": "timeout",
                "OPENAI_MAX_RETRIES": "max_retries", "OPENAI_MODEL_NAME": "model",
                "OPENAI_EMBEDDING_MODEL_NAME": "model"}
env_values = st.one_of(st.integers(-3, 5000).map(str), st.integers(0, 99).map(lambda n: f"+{n}"),
                       st.sampled_from(("", " ", "2.5", "abc", "\u3000", "e5")))


@contextlib.contextmanager
def environment(values):
    saved = {name: os.environ.get(name) for name in set(ES_ENV) | set(MODEL_ENV) | set(values)}
    for name in MODEL_ENV:
        os.environ.pop(name, None)
    os.environ.update(ES_ENV)
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def env_refusal(variable, rule, text):
    """None when the environment value is taken; else the error the route raises reading it: the
    setting's rule, or a value error when no rule can read it (a number that is not a whole number,
    a required one left empty)."""
    if rule == "model":
        return None if text.strip() else MemoryConfigurationError
    if text == "":
        return None if rule != "dimensions" else f"Missing required environment variable: {variable}"
    try:
        number = int(text)
    except ValueError:
        return f"Environment variable {variable} must be an integer"
    return None if keeps(rule, number) else MemoryConfigurationError


def snapshot(value):
    """The builder's sections as plain containers, the objects in them kept as they are."""
    if isinstance(value, dict):
        return {k: snapshot(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [snapshot(v) for v in value]
    return value


class SettingsMachine(PlannedMachine):
    """One builder given settings one after another, and managers built on mappings and on the
    environment, every value drawn inside or outside its setting's rule: a value inside is taken,
    one outside is refused naming the setting where it was given, and a refused setting leaves the
    builder as it was."""

    def __init__(self):
        super().__init__()
        self.builder = MemoryManagerConfigBuilder()
        self.tmp = tempfile.TemporaryDirectory()

    def teardown(self):
        self.tmp.cleanup()

    @rule(setting=st.sampled_from(sorted(BUILDER_SETTINGS)), value=any_value)
    def builder_setting(self, setting, value):
        method, key = setting
        before = snapshot(self.builder._config)
        call = section_method(self.builder, method)
        args = (HashingEMInvoker(),) if method == "embedding.register" else (
            (lm(),) if method == "llm.register" else ())
        # Left out (None), a setting takes its default; only the embedding model has none.
        if keeps(BUILDER_SETTINGS[setting], value) or (value is None and method != "embedding.openai"):
            call(*args, **{key: value})
            return
        with pytest.raises(MemoryConfigurationError) as info:
            call(*args, **{key: value})
        assert info.value.debug_info["invalid_fields"] == [f"{method}.{key}"], (
            f"{method}({key}={value!r}): {info.value.debug_info}")
        assert self.builder._config == before, f"a refused {method}({key}={value!r}) changed it"

    @rule(setting=st.sampled_from(sorted(MAPPING_SETTINGS)),
          value=any_value.filter(lambda v: v is not None), as_object=st.booleans())
    def manager_on_a_mapping(self, setting, value, as_object):
        section, key = setting
        sections = {"embedding": {"provider": "openai", "config": {"model": "e", "api_key": "k"}},
                    "llm": {"provider": "vorn_inference", "config": {"lm_invoker": lm()}}}
        config = mapping_config(Path(self.tmp.name), **sections)
        config[section]["config"][key] = value
        if as_object:
            config = MemoryManagerConfig(config=config)
        if keeps(MAPPING_SETTINGS[setting], value):
            asyncio.run(MemoryManager(config=config, maintenance_settings=NO_RUNS).aclose())
            return
        with pytest.raises(MemoryConfigurationError) as info:
            MemoryManager(config=config, maintenance_settings=NO_RUNS)
        assert info.value.debug_info["invalid_fields"] == [f"{section}.config.{key}"], (
            f"{section}.{key}={value!r}: {info.value.debug_info}")

    @rule(variable=st.sampled_from(sorted(ENV_SETTINGS)), value=env_values)
    def manager_on_the_environment(self, variable, value):
        refusal = env_refusal(variable, ENV_SETTINGS[variable], value)
        with environment({variable: value}):
            if refusal is None:
                MemoryManagerConfigBuilder().build()
                return
            with pytest.raises(MemoryConfigurationError if refusal is MemoryConfigurationError
                               else ValueError) as info:
                MemoryManagerConfigBuilder().build()
        if refusal is MemoryConfigurationError:
            assert info.value.debug_info["invalid_fields"] == [variable], info.value.debug_info
        else:
            assert str(info.value) == refusal


def test_settings_inside_and_outside_their_rules_on_every_route():
    run_planned(SettingsMachine, machine_settings(examples=30, steps=12))
