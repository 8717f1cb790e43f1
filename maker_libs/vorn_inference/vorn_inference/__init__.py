"""Chat messages, language-model and embedding invokers, and language-model components."""

from vorn_inference._openai_http import (
    ModelAnswerCutError,
    ModelCallError,
    ModelRequestRefusedError,
    ModelServerError,
    ModelTimeoutError,
)
from vorn_inference.component import LMComponent
from vorn_inference.em_invoker import BaseEMInvoker, OpenAIEMInvoker
from vorn_inference.lm_invoker import BaseLMInvoker, OpenAILMInvoker
from vorn_inference.request_processor import LMRequestProcessor, UsesLM
from vorn_inference.schema import LMOutput, Message, MessageRole

__all__ = [
    "BaseEMInvoker",
    "BaseLMInvoker",
    "LMComponent",
    "LMOutput",
    "LMRequestProcessor",
    "Message",
    "MessageRole",
    "ModelAnswerCutError",
    "ModelCallError",
    "ModelRequestRefusedError",
    "ModelServerError",
    "ModelTimeoutError",
    "OpenAIEMInvoker",
    "OpenAILMInvoker",
    "UsesLM",
]
