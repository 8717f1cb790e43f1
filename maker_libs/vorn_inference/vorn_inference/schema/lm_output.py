from typing import Any

from pydantic import BaseModel


class LMOutput(BaseModel):
    """What a language-model invocation produced: its text and, when asked for, parsed JSON."""

    text: str = ""
    structured_output: Any = None
    finish_reason: str | None = None

    def __str__(self) -> str:
        return self.text
