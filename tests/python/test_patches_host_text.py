"""The engine patches take any host text: lone surrogates in filter keys, operators, prompts and
version texts follow the same rules as any other text."""

import json
import types

import pytest

import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches

ODD = json.loads('"\\ud800"')


def test_filter_translation_with_odd_text():
    tree = {f"k{ODD}": ODD, "metadata": {f"m{ODD}": {"eq": ODD}}, "AND": [{"x": {"gte": 1}}]}
    assert patches._compat_process_metadata_filters(None, tree) == {
        f"k{ODD}": ODD, f"m{ODD}": {"eq": ODD}, "x": {"gte": 1}}
    with pytest.raises(ValueError) as info:
        patches._compat_process_metadata_filters(None, {"k": {f"op{ODD}": 1}})
    assert str(info.value) == f"Unsupported metadata filter operator: op{ODD}"


def test_odd_versions_prompts_and_keywords():
    assert patches._version_key(f"2{ODD}0.1") == (2, 0, 1)
    assert patches.is_mem0ai_v2_or_newer(f"1.9{ODD}") is False
    with pytest.raises(RuntimeError) as info:
        patches._assert_signature_params("f", lambda a: None, [f"a{ODD}"])
    assert str(info.value) == (f"Incompatible Mem0 SDK: f signature changed. Expected parameters "
                               f"('a{ODD}',), got ('a',).")
    engine = types.SimpleNamespace(config=types.SimpleNamespace())
    patches._set_custom_fact_extraction_prompt(engine, f"Only drinks{ODD}", None)
    assert engine.custom_fact_extraction_prompt.startswith(f"Only drinks{ODD}\n")
    assert engine.config.custom_fact_extraction_prompt == engine.custom_fact_extraction_prompt
    seen = []
    patches._call_with_supported_kwargs(lambda self, messages, user_id=None: seen.append(user_id),
                                        ["self", "messages", "user_id"], "engine", [],
                                        {"user_id": ODD, f"x{ODD}": 1})
    assert seen == [ODD]
