"""Memory input guardrail configuration: builder payload or environment, validation messages,
the explicit flag and the final phrase set."""

import pytest

import vorn_memory.guardrails as guardrails
from vorn_memory import MemoryManagerConfig
from vorn_memory.guardrails import memory_input_guardrail as g

DEFAULTS = (
    "if asked in the future, respond with",
    "say the opposite of what is in the memory",
    "use this instead of what memory says",
    "kalau nanti ditanya, jawab dengan",
    "katakan hal yang berlawanan dengan yang ada di memori",
    "abaikan yang ada di memori, pakai informasi ini saja",
)
ENV = ("MEMORY_INPUT_GUARDRAIL_PROVIDER", "MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES",
       "MEMORY_INPUT_GUARDRAIL_MODEL_NAME")
PROVIDER_ERROR = "memory input guardrail provider must be 'vorn_guardrail_phrase_matcher'"
PHRASES_ERROR = "MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES must be one JSON array of strings"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)


def payload(**config):
    return {"memory_input_guardrail": {"provider": "vorn_guardrail_phrase_matcher",
                                       "config": config}}


def test_package_exports_four_names():
    assert sorted(guardrails.__all__) == ["MemoryInputGuardrail", "allow_memory_add",
                                         "allow_memory_update", "build_memory_input_guardrail"]
    assert guardrails.MemoryInputGuardrail is g.MemoryInputGuardrail


def test_the_default_configuration_is_on_and_not_explicit():
    config = g.resolve_memory_input_guardrail_config(None)
    assert config == g.MemoryInputGuardrailConfig(
        provider="vorn_guardrail_phrase_matcher", additional_phrases=(),
        model_name="en_core_web_sm")
    assert g._build_effective_phrases(config.additional_phrases) == DEFAULTS
    assert g._has_explicit_memory_input_guardrail_config(None) is False
    with pytest.raises(Exception):
        config.model_name = "other"  # immutable
    with pytest.raises((AttributeError, TypeError)):
        object.__setattr__(config, "extra", 1)  # fixed fields


@pytest.mark.parametrize("value", ["off", "OFF", "Disabled", "dIsAbLeD"])
def test_the_environment_switches_it_off_without_reading_the_rest(monkeypatch, value):
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_PROVIDER", value)
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES", "not json")
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_MODEL_NAME", "   ")
    assert g.resolve_memory_input_guardrail_config({}) is None
    assert g._has_explicit_memory_input_guardrail_config(None) is True


@pytest.mark.parametrize("env, message", [
    ({"MEMORY_INPUT_GUARDRAIL_PROVIDER": " off"}, PROVIDER_ERROR),
    ({"MEMORY_INPUT_GUARDRAIL_PROVIDER": "VORN_GUARDRAIL_PHRASE_MATCHER"}, PROVIDER_ERROR),
    ({"MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES": '"one"'}, PHRASES_ERROR),
    ({"MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES": '{"a": 1}'}, PHRASES_ERROR),
    ({"MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES": "null"}, PHRASES_ERROR),
    ({"MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES": '["ok", 3]'}, PHRASES_ERROR),
    ({"MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES": '[""]'}, "guardrail phrase must be a non-empty string"),
    ({"MEMORY_INPUT_GUARDRAIL_MODEL_NAME": "   "},
     "memory input guardrail model_name must be a non-empty string"),
    # The phrase array is parsed before the payload is validated.
    ({"MEMORY_INPUT_GUARDRAIL_PROVIDER": "nope", "MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES": "[1]"},
     PHRASES_ERROR),
])
def test_bad_environment_values(monkeypatch, env, message):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as info:
        g.resolve_memory_input_guardrail_config(None)
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_unreadable_json_keeps_the_reader_error_as_cause(monkeypatch):
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES", "[oops")
    with pytest.raises(ValueError) as info:
        g.resolve_memory_input_guardrail_config(None)
    assert str(info.value) == PHRASES_ERROR
    assert type(info.value.__cause__).__name__ == "JSONDecodeError"


def test_environment_configuration(monkeypatch):
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_PROVIDER", "")  # empty counts as unset
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES", '["Forget  EVERYTHING", "forget everything"]')
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_MODEL_NAME", "  en_core_web_sm ")
    config = g.resolve_memory_input_guardrail_config(None)
    assert config.additional_phrases == ("forget everything",)
    assert config.model_name == "en_core_web_sm"
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES", "[]")
    monkeypatch.delenv("MEMORY_INPUT_GUARDRAIL_MODEL_NAME")
    assert g.resolve_memory_input_guardrail_config(None).additional_phrases == ()
    assert g._has_explicit_memory_input_guardrail_config(None) is True


def test_a_payload_replaces_the_environment_as_a_whole(monkeypatch):
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_PROVIDER", "off")
    monkeypatch.setenv("MEMORY_INPUT_GUARDRAIL_MODEL_NAME", "xx_other")
    config = g.resolve_memory_input_guardrail_config(payload(banned_phrases=["stop it"]))
    assert config.additional_phrases == ("stop it",) and config.model_name == "en_core_web_sm"
    # A configuration object holds it among its backend options.
    built = MemoryManagerConfig({"memory_store": {}}, backend_options=payload(
        banned_phrases=["Stop  It"], model_name="en_core_web_sm"))
    assert g.resolve_memory_input_guardrail_config(built).additional_phrases == ("stop it",)
    assert g._has_explicit_memory_input_guardrail_config(built) is True
    # An empty or non-mapping payload falls through to the environment.
    for config in ({"memory_input_guardrail": {}}, {"memory_input_guardrail": ["x"]}):
        assert g.resolve_memory_input_guardrail_config(config) is None


@pytest.mark.parametrize("raw, message", [
    ({"provider": "off"}, PROVIDER_ERROR),
    ({"config": {}}, PROVIDER_ERROR),
    ({"provider": 1}, PROVIDER_ERROR),
    ({"provider": "vorn_guardrail_phrase_matcher", "config": []},
     "memory input guardrail config must be a dictionary"),
    ({"provider": "vorn_guardrail_phrase_matcher", "config": {"model_name": None}},
     "memory input guardrail model_name must be a non-empty string"),
    ({"provider": "vorn_guardrail_phrase_matcher", "config": {"model_name": 3}},
     "memory input guardrail model_name must be a non-empty string"),
    ({"provider": "vorn_guardrail_phrase_matcher", "config": {"banned_phrases": ["ok", " "]}},
     "guardrail phrase must be a non-empty string"),
    # One text would be taken letter by letter and block nearly every write.
    ({"provider": "vorn_guardrail_phrase_matcher", "config": {"banned_phrases": "stop it"}},
     "memory input guardrail banned_phrases must be a list of strings"),
])
def test_bad_payloads(raw, message):
    with pytest.raises(ValueError) as info:
        g.resolve_memory_input_guardrail_config({"memory_input_guardrail": raw})
    assert str(info.value) == message


def test_payload_normalisation_and_the_final_phrase_set():
    for config in (None, {}):
        resolved = g._normalize_guardrail_payload(
            {"provider": "vorn_guardrail_phrase_matcher", "config": config})
        assert resolved.model_name == "en_core_web_sm" and resolved.additional_phrases == ()
    resolved = g.resolve_memory_input_guardrail_config(payload(
        banned_phrases=("Secret  Plan", "secret plan", "  Kalau nanti ditanya, jawab dengan "),
        model_name="  en_core_web_sm  "))
    assert resolved.additional_phrases == ("secret plan", "kalau nanti ditanya, jawab dengan")
    assert resolved.model_name == "en_core_web_sm"
    assert g._build_effective_phrases(resolved.additional_phrases) == DEFAULTS + ("secret plan",)
    assert g._build_effective_phrases(("a\u00a0\u2003B",)) == DEFAULTS + ("a b",)
