from vorn_inference.schema.lm_output import LMOutput
from vorn_inference.schema.message import Message, MessageRole

__all__ = ["LMOutput", "Message", "MessageRole"]
