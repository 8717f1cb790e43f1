"""Engine version detection and resolution of the engine-native configuration."""

import importlib.metadata

import pytest

import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches
from patches_support import installed_version  # noqa: F401 (fixture)

Options = patches.Mem0SDKCompatOptions
DEFAULT = (False, False)
L = {"provider": "openai"}
G = {"provider": "neo4j"}


def switches(options):
    return (options.enable_custom_fact_extraction_prompt, options.enable_nested_metadata_filters)


def test_options_record_is_frozen_and_compared_by_value():
    assert switches(Options()) == DEFAULT
    assert Options(enable_nested_metadata_filters=True) == Options(False, True)
    with pytest.raises(AttributeError):
        Options().enable_nested_metadata_filters = True


@pytest.mark.parametrize(
    "text, key",
    [("2.0.1", (2, 0, 1)), ("1.0.0rc2", (1, 0, 0)), ("2.0b3", (2, 0, 3)), ("10.2", (10, 2, 0)),
     ("", (0, 0, 0)), ("2.0.1+local.7", (2, 0, 1)), ("123456789012345678901234", (123456789012345678901234, 0, 0))],
)
def test_version_key(text, key):
    assert patches._version_key(text) == key


def test_engine_generation_uses_given_text_or_installed_version(installed_version):
    assert patches.is_mem0ai_v2_or_newer("2") is True
    assert patches.is_mem0ai_v2_or_newer("1.99.0") is False
    installed_version("1.5.0")
    assert patches.is_mem0ai_v2_or_newer() is False
    assert patches.is_mem0ai_v2_or_newer("") is False
    installed_version("2.0.0rc1")
    assert patches.is_mem0ai_v2_or_newer(None) is True


def test_real_installed_engine_is_version_two():
    assert patches._get_installed_mem0ai_version() == importlib.metadata.version("mem0ai")
    assert patches.is_mem0ai_v2_or_newer() is True


def test_missing_engine_package(installed_version):
    installed_version(None)
    with pytest.raises(RuntimeError, match="^mem0ai is required for Mem0 SDK compatibility patches$") as info:
        patches.resolve_sdk_compat_config({"llm": L})
    assert isinstance(info.value.__cause__, importlib.metadata.PackageNotFoundError)
    # Empty configurations and explicit versions never read the metadata.
    assert patches.resolve_sdk_compat_config(None)[0] is None
    empty = {}
    assert patches.resolve_sdk_compat_config(empty)[0] is empty
    assert patches.is_mem0ai_v2_or_newer("2.1") is True


V2_CASES = [
    ({"llm": L, "vorn_memory_sdk": {"compat_profile": "edited_main"}, "vorn_disable_mem0_graph": True,
      "graph_store": G, "enable_graph": True}, {"llm": L}),
    ({"custom_fact_extraction_prompt": "P", "custom_update_memory_prompt": "U"},
     {"custom_instructions": "P"}),
    # The update prompt is not an extraction instruction: never promoted.
    ({"custom_fact_extraction_prompt": "", "custom_update_memory_prompt": "U"}, {}),
    ({"custom_update_memory_prompt": "U"}, {}),
    ({"custom_instructions": "P", "custom_update_memory_prompt": "U"}, {"custom_instructions": "P"}),
    ({"custom_instructions": "", "custom_fact_extraction_prompt": "P"}, {"custom_instructions": "P"}),
    ({"custom_instructions": ""}, {"custom_instructions": ""}),
    ({"version": "v1.1", "vector_store": G, "vorn_memory_sdk": "anything"},
     {"version": "v1.1", "vector_store": G}),
]


@pytest.mark.parametrize("config, expected", V2_CASES)
def test_resolution_for_version_two_engines(installed_version, config, expected):
    installed_version("2.0.1")
    before = dict(config)
    resolved, options = patches.resolve_sdk_compat_config(config)
    assert resolved == expected and resolved is not config
    assert config == before
    for value in resolved.values():
        assert any(value is given for given in config.values())
    assert switches(options) == DEFAULT


LEGACY_CASES = [
    ({"llm": L}, "input", DEFAULT),
    ({"llm": L, "vorn_disable_mem0_graph": False, "graph_store": G}, "input", DEFAULT),
    ({"llm": L, "vorn_disable_mem0_graph": True, "graph_store": G, "enable_graph": True},
     {"llm": L, "enable_graph": True}, DEFAULT),
    ({"vorn_memory_sdk": "edited_main", "graph_store": G}, "input", DEFAULT),
    ({"vorn_memory_sdk": "edited_main", "vorn_disable_mem0_graph": 1, "graph_store": G}, {}, DEFAULT),
    ({"vorn_memory_sdk": {"compat_profile": "edited_main"}, "vorn_disable_mem0_graph": False,
      "graph_store": G}, {"graph_store": G}, (True, True)),
    ({"vorn_memory_sdk": {"compat_profile": "edited_main", "enable_nested_metadata_filters": False}},
     {}, (True, False)),
    ({"vorn_memory_sdk": {"compat_profile": "edited_main", "enable_custom_fact_extraction_prompt": None}},
     {}, (False, True)),
    ({"vorn_memory_sdk": {"enable_custom_fact_extraction_prompt": "false"}}, {}, (True, False)),
    ({"vorn_memory_sdk": {"compat_profile": "Edited_Main"}}, {}, DEFAULT),
    ({"vorn_memory_sdk": {}, "custom_fact_extraction_prompt": "P", "custom_instructions": "U"},
     {"custom_fact_extraction_prompt": "P", "custom_instructions": "U"}, DEFAULT),
    ({"vorn_memory_sdk": {"enable_nested_metadata_filters": [0]}, "vorn_disable_mem0_graph": "no",
      "graph_store": G}, {}, (False, True)),
]


@pytest.mark.parametrize("config, expected, flags", LEGACY_CASES)
def test_resolution_for_legacy_engines(installed_version, config, expected, flags):
    installed_version("0.1.118")
    before = dict(config)
    resolved, options = patches.resolve_sdk_compat_config(config)
    if expected == "input":
        assert resolved is config
    else:
        assert resolved == expected and resolved is not config
    assert config == before
    assert switches(options) == flags


def test_resolved_copy_shares_nested_sections(installed_version):
    installed_version("2.0.1")
    section = {"provider": "openai", "config": {}}
    resolved, _ = patches.resolve_sdk_compat_config({"llm": section, "graph_store": G})
    resolved["llm"]["config"]["model"] = "m"
    assert section["config"] == {"model": "m"}


def test_helpers_change_the_given_mapping_in_place():
    sanitized = {"custom_instructions": None, "custom_fact_extraction_prompt": ["a"]}
    assert patches._copy_legacy_custom_instruction(sanitized) is None
    assert sanitized["custom_instructions"] is sanitized["custom_fact_extraction_prompt"]
    patches._remove_config_keys(sanitized, {"custom_fact_extraction_prompt", "absent"})
    assert sanitized == {"custom_instructions": ["a"]}
    with pytest.raises(TypeError):
        patches._sanitize_legacy_sdk_config({}, True)  # disable_graph is keyword-only
