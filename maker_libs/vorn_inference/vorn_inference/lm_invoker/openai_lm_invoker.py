"""Language-model invoker for the OpenAI chat-completions API and compatible servers."""

from collections.abc import Mapping
from typing import Any

from vorn_inference._openai_http import OpenAIHttpClient
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.output_parser import parse_json_output
from vorn_inference.schema import LMOutput, Message


def _schema_mapping(schema: Any) -> dict[str, Any]:
    if isinstance(schema, Mapping):
        return dict(schema)
    model_json_schema = getattr(schema, "model_json_schema", None)
    if callable(model_json_schema):
        return model_json_schema()
    raise TypeError("response_schema must be a JSON schema mapping or a pydantic model class")


def _wire_message(message: Message) -> dict[str, Any]:
    texts = [part for part in message.contents if isinstance(part, str)]
    others = [part for part in message.contents if not isinstance(part, str)]
    if not others or message.role != "user":
        return {"role": str(message.role), "content": "\n".join(texts)}
    # Non-text parts of a user turn go as content parts (images and the like).
    parts: list[Any] = [{"type": "text", "text": text} for text in texts]
    parts += [part if isinstance(part, Mapping) else {"type": "text", "text": str(part)} for part in others]
    return {"role": "user", "content": parts}


class OpenAILMInvoker(BaseLMInvoker):
    provider = "openai"

    def __init__(
        self,
        model_name: str,
        api_key: str | None = None,
        base_url: str | None = None,
        default_hyperparameters: Mapping[str, Any] | None = None,
        response_schema: Any = None,
        timeout: float = 60.0,
        max_retries: int = 2,
    ) -> None:
        super().__init__(model_name, default_hyperparameters, response_schema)
        self._http = OpenAIHttpClient(api_key, base_url, timeout=timeout, max_retries=max_retries)

    @property
    def base_url(self) -> str:
        return self._http.base_url

    def _response_format(self, requested: Mapping[str, Any] | None) -> dict[str, Any] | None:
        # A schema on the invoker is a stricter form of a plain JSON-object request, so it wins
        # over one; any other explicit format is the caller's choice.
        if requested is not None and (self.response_schema is None or requested.get("type") != "json_object"):
            return dict(requested)
        if self.response_schema is None:
            return None
        schema = _schema_mapping(self.response_schema)
        name = str(schema.get("title") or "response")
        return {"type": "json_schema", "json_schema": {"name": name, "schema": schema}}

    async def _invoke(
        self,
        messages: list[Message],
        hyperparameters: dict[str, Any],
        response_format: Mapping[str, Any] | None,
    ) -> LMOutput:
        payload: dict[str, Any] = {
            **hyperparameters,
            "model": self.model_name,
            "messages": [_wire_message(message) for message in messages],
        }
        wire_format = self._response_format(response_format)
        if wire_format is not None:
            payload["response_format"] = wire_format
        body = await self._http.post("chat/completions", payload)
        choice = (body.get("choices") or [{}])[0]
        text = (choice.get("message") or {}).get("content") or ""
        structured = None
        if wire_format is not None and wire_format.get("type") in ("json_object", "json_schema"):
            structured = parse_json_output(text)
        return LMOutput(text=text, structured_output=structured, finish_reason=choice.get("finish_reason"))

    async def release_resources(self) -> None:
        await self._http.aclose()
