"""Prompt, model and output parsing in one step."""

import inspect
from collections.abc import Callable, Mapping
from typing import Any

from vorn_inference.output_parser import parse_json_output
from vorn_inference.prompt import build_messages


class UsesLM:
    """Marks a component that runs its language model through an ``LMRequestProcessor``."""


class LMRequestProcessor:
    """Fills the prompt templates from a mapping, invokes the model and parses its answer.

    ``output_parser`` turns the answer text into the result (by default the JSON value found in
    it, or None); structured output the invoker already parsed is used as it is. With
    ``output_parser=None`` the invoker's output comes back unchanged.
    """

    def __init__(
        self,
        lm_invoker: Any,
        system_template: str = "",
        user_template: str = "",
        output_parser: Callable[[str], Any] | None = parse_json_output,
        hyperparameters: Mapping[str, Any] | None = None,
    ) -> None:
        self.lm_invoker = lm_invoker
        self.system_template = system_template
        self.user_template = user_template
        self.output_parser = output_parser
        self.hyperparameters = dict(hyperparameters or {})

    async def process(self, prompt_kwargs: Mapping[str, Any] | None = None, **kwargs: Any) -> Any:
        values = {**dict(prompt_kwargs or {}), **kwargs}
        messages = build_messages(self.system_template, self.user_template, values)
        invoke_kwargs = {"hyperparameters": dict(self.hyperparameters)} if self.hyperparameters else {}
        output = self.lm_invoker.invoke(messages, **invoke_kwargs)
        if inspect.isawaitable(output):
            output = await output
        if self.output_parser is None:
            return output
        structured = getattr(output, "structured_output", None)
        if structured is not None:
            return structured
        text = output if isinstance(output, str) else getattr(output, "text", "")
        return self.output_parser(text)
