"""vorn_guardrail: the phrase matcher with the packaged English spaCy pipeline."""

import asyncio

import pytest

from vorn_guardrail import PhraseMatcherEngine

PHRASES = ["social security number", "password", "Credit Card"]


@pytest.fixture(scope="module")
def spacy_engine():
    return PhraseMatcherEngine(banned_phrases=PHRASES, use_spacy=True, model_name="en_core_web_sm")


def check(engine, text):
    return asyncio.run(engine.check_input(text))


@pytest.mark.parametrize(
    ("text", "safe", "matched"),
    [
        ("user: my social security number is 123", False, ("social security number",)),
        ("user: Here is my PASSWORD, keep it safe.", False, ("password",)),
        ("update: my credit   card and my password", False, ("password", "Credit Card")),
        ("user: I reset passwords for a living", True, ()),
        ("user: I like social events and security", True, ()),
        ("", True, ()),
        ("   ", True, ()),
    ],
)
def test_spacy_matcher_catches_banned_phrases_in_sentences(spacy_engine, text, safe, matched):
    result = check(spacy_engine, text)
    assert result.is_safe is safe
    assert result.matched_phrases == matched
    assert (result.reason is None) is safe
    # The reason is logged by callers, so it never repeats the input.
    assert result.reason is None or "123" not in result.reason


def test_without_spacy_phrases_match_on_word_boundaries():
    engine = PhraseMatcherEngine(banned_phrases=PHRASES)
    assert not check(engine, "SOCIAL SECURITY\nnumber: 1").is_safe
    assert check(engine, "passwords").is_safe


def test_missing_model_fails_construction_with_runtime_error():
    with pytest.raises(RuntimeError, match="no_such_model_xyz"):
        PhraseMatcherEngine(banned_phrases=PHRASES, use_spacy=True, model_name="no_such_model_xyz")
