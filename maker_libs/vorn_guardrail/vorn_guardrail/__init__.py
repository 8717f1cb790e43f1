"""Input guardrails: the phrase-matcher engine."""

from vorn_guardrail.phrase_matcher import GuardrailResult, PhraseMatcherEngine

__all__ = ["GuardrailResult", "PhraseMatcherEngine"]
