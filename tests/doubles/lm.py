"""A scripted language-model invoker: the test chooses the answers, the invoker records calls."""

import json
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any

from vorn_inference.lm_invoker import BaseLMInvoker
from vorn_inference.lm_invoker.lm_invoker import to_messages
from vorn_inference.schema import LMOutput, Message


@dataclass
class LMCall:
    messages: list[Message]
    kwargs: dict[str, Any]
    response_schema: Any

    @property
    def text(self) -> str:
        """All text of the call's messages, one message per line."""
        return "\n".join(f"{m.role}: {m.text}" for m in self.messages)


class ScriptedLMInvoker(BaseLMInvoker):
    """Answers calls from a script, one entry per call, in order.

    An entry may be text (the answer text), a mapping or list (answered as structured output
    with its JSON as text), an ``LMOutput``, an exception (raised), or a callable that receives
    the ``LMCall`` and returns one of these. When the script runs out, ``default`` answers;
    without a default an exhausted script fails the call.
    """

    provider = "scripted"

    def __init__(
        self,
        script: Iterable[Any] = (),
        default: Any = None,
        model_name: str = "scripted-lm",
        structured: bool = True,
    ) -> None:
        super().__init__(model_name)
        self.script = list(script)
        self.default = default
        self.structured = structured
        self.calls: list[LMCall] = []
        self.released = 0

    async def invoke(self, input: Any = None, *args: Any, **kwargs: Any) -> Any:  # noqa: A002
        call = LMCall(to_messages(input), {"args": args, **kwargs} if args else dict(kwargs), self.response_schema)
        self.calls.append(call)
        if self.script:
            entry = self.script.pop(0)
        elif self.default is not None:
            entry = self.default
        else:
            raise AssertionError(f"unexpected language-model call #{len(self.calls)}")
        if callable(entry) and not isinstance(entry, (type, LMOutput)):
            entry = entry(call)
        if isinstance(entry, BaseException):
            raise entry
        if isinstance(entry, LMOutput):
            return entry
        if isinstance(entry, (dict, list)):
            text = json.dumps(entry)
            return LMOutput(text=text, structured_output=entry if self.structured else None)
        return LMOutput(text=str(entry))

    async def _invoke(
        self, messages: list[Message], hyperparameters: dict[str, Any], response_format: Mapping[str, Any] | None
    ) -> LMOutput:  # pragma: no cover
        raise NotImplementedError

    async def release_resources(self) -> None:
        self.released += 1
