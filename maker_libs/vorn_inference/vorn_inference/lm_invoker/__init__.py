from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker

__all__ = ["BaseLMInvoker", "OpenAILMInvoker"]
