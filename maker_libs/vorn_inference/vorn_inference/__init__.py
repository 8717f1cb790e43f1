"""Chat messages, language-model and embedding invokers, and language-model components."""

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
    "OpenAIEMInvoker",
    "OpenAILMInvoker",
    "UsesLM",
]
