"""The language-model pipeline component."""

import inspect
from collections.abc import Mapping
from typing import Any, ClassVar

from vorn_core.schema.component import Component
from vorn_inference.prompt import build_messages
from vorn_inference.schema import LMOutput


def _flatten_invokers(value: Any) -> list[Any]:
    if isinstance(value, Mapping):
        return [inv for item in value.values() for inv in _flatten_invokers(item)]
    if isinstance(value, list):
        return [inv for item in value for inv in _flatten_invokers(item)]
    return [] if value is None else [value]


async def _emit(event_emitter: Any, event: dict[str, Any]) -> None:
    emit = getattr(event_emitter, "emit", None)
    if callable(emit):
        result = emit(event)
        if inspect.isawaitable(result):
            await result


class LMComponent(Component):
    """Renders its prompt templates and runs the language model, falling back in order.

    ``lm_invoker`` is an invoker, a list, or a mapping of slot names to invokers; the first one
    found is primary and ``fallback_lms`` are tried after it when it fails. Subclasses declare
    the prompt variables they require and their default templates as class attributes.
    """

    prompt_vars: ClassVar[set[str]] = set()
    default_system_template: ClassVar[str] = ""
    default_user_template: ClassVar[str] = ""

    def __init__(
        self,
        lm_invoker: Any,
        fallback_lms: list[Any] | None = None,
        system_template: str | None = None,
        user_template: str | None = None,
    ) -> None:
        super().__init__()
        self.lm_invoker = lm_invoker
        self.fallback_lms = list(fallback_lms or [])
        self.system_template = (
            type(self).default_system_template if system_template is None else system_template
        )
        self.user_template = type(self).default_user_template if user_template is None else user_template

    async def _invoke_lm(
        self,
        *,
        event_emitter: Any = None,
        response_format: Mapping[str, Any] | None = None,
        **prompt_kwargs: Any,
    ) -> LMOutput:
        missing = sorted(set(self.prompt_vars) - prompt_kwargs.keys())
        if missing:
            raise ValueError(f"missing prompt variables: {', '.join(missing)}")
        messages = build_messages(self.system_template, self.user_template, prompt_kwargs)
        invokers = _flatten_invokers(self.lm_invoker)[:1] + _flatten_invokers(self.fallback_lms)
        if not invokers:
            raise ValueError("LMComponent has no language-model invoker")
        error: BaseException | None = None
        for invoker in invokers:
            kwargs = {} if response_format is None else {"response_format": dict(response_format)}
            await _emit(event_emitter, {"type": "lm_invocation", "status": "started"})
            try:
                output = invoker.invoke(messages, **kwargs)
                if inspect.isawaitable(output):
                    output = await output
            except Exception as exc:  # noqa: BLE001 - the next fallback gets its turn
                error = exc
                await _emit(event_emitter, {"type": "lm_invocation", "status": "failed", "error_type": type(exc).__name__})
                continue
            await _emit(event_emitter, {"type": "lm_invocation", "status": "completed"})
            return output
        assert error is not None
        raise error

    async def _run(self, **kwargs: Any) -> Any:
        return await self._invoke_lm(**kwargs)
