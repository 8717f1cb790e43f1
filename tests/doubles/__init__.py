"""Deterministic doubles for language-model and embedding services, for tests."""

from doubles.em import HashingEMInvoker, embed_text
from doubles.lm import LMCall, ScriptedLMInvoker
from doubles.openai_server import OpenAIStubServer

__all__ = ["HashingEMInvoker", "LMCall", "OpenAIStubServer", "ScriptedLMInvoker", "embed_text"]
