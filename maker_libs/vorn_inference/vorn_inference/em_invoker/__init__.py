from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.em_invoker.openai_em_invoker import OpenAIEMInvoker

__all__ = ["BaseEMInvoker", "OpenAIEMInvoker"]
