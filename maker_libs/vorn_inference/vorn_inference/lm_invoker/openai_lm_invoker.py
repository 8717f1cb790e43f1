"""Language-model invoker for the OpenAI chat-completions API and compatible servers."""

from collections.abc import Mapping
from typing import Any

from vorn_inference._openai_http import (
    DEFAULT_MAX_RETRIES,
    DEFAULT_TIMEOUT,
    ModelAnswerCutError,
    ModelCallError,
    ModelRequestRefusedError,
    OpenAIHttpClient,
    UsesOpenAIHttp,
    logger,
)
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


_TOKEN_LIMIT_KEYS = ("max_tokens", "max_completion_tokens")
_JSON_TYPES = ("json_object", "json_schema")
# What a host changes for a server that refuses JSON mode, named in the refusal.
JSON_MODE_OFF_HINT = (
    "a server without JSON mode is served with json_mode=False "
    "(OPENAI_JSON_MODE=false on the environment route)"
)


def server_cut_limit(body: Mapping[str, Any], requested: Any) -> tuple[Any, bool]:
    """The limit that cut an answer, and whether it was the server's own: a server that stopped
    below the request's limit (llama-server's ``-n``, its context size) says how many tokens it
    generated in ``usage``."""
    usage = body.get("usage")
    generated = usage.get("completion_tokens") if isinstance(usage, Mapping) else None
    if isinstance(generated, int) and not isinstance(generated, bool) and generated > 0:
        if requested is None or (isinstance(requested, int) and generated < requested):
            return generated, True
    return requested, False


def describe_cut_limit(limit: Any, servers: bool, requested: Any) -> str:
    if not servers:
        return str(limit)
    asked = "none" if requested is None else requested
    return f"{limit} (the server's own; the request asked for {asked})"


class OpenAILMInvoker(UsesOpenAIHttp, BaseLMInvoker):
    """Chat completions on an OpenAI-compatible server.

    Hyperparameters (``temperature``, ``max_tokens`` and the like) go into the request as given.
    The token limit is sent as ``max_tokens`` unless ``token_limit_parameter`` says
    ``max_completion_tokens``; a server that refuses ``max_tokens`` and names
    ``max_completion_tokens`` instead (OpenAI's reasoning models) gets the other name from then
    on. An answer stopped at the token limit (``finish_reason`` "length") raises
    ``ModelAnswerCutError``: a cut answer is never handed on as if it were whole, and the limit
    named is the one that cut it (the server's own when its ``usage`` shows it stopped earlier).

    A JSON answer asked for (``response_format``) is sent as asked; ``json_mode=False`` sends no
    ``response_format`` at all, for a server that refuses it. Such a refusal names that setting.
    """

    provider = "openai"

    def __init__(
        self,
        model_name: str,
        api_key: str | None = None,
        base_url: str | None = None,
        default_hyperparameters: Mapping[str, Any] | None = None,
        response_schema: Any = None,
        timeout: float = DEFAULT_TIMEOUT,
        max_retries: int = DEFAULT_MAX_RETRIES,
        token_limit_parameter: str = "max_tokens",
        json_mode: bool = True,
    ) -> None:
        super().__init__(model_name, default_hyperparameters, response_schema)
        if token_limit_parameter not in _TOKEN_LIMIT_KEYS:
            raise ValueError("token_limit_parameter must be 'max_tokens' or 'max_completion_tokens'")
        self.token_limit_parameter = token_limit_parameter
        if not isinstance(json_mode, bool):
            raise TypeError("json_mode must be True or False")
        self.json_mode = json_mode
        self._refused: set[str] = set()
        self._http = OpenAIHttpClient(
            api_key, base_url, timeout=timeout, max_retries=max_retries, kind="language model"
        )

    def _response_format(self, requested: Mapping[str, Any] | None) -> dict[str, Any] | None:
        if not self.json_mode:
            return None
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
        # A "model" hyperparameter names another model on the same server for this call.
        model = hyperparameters.pop("model", None) or self.model_name
        payload: dict[str, Any] = {
            **hyperparameters,
            "model": model,
            "messages": [_wire_message(message) for message in messages],
        }
        for key in self._refused:
            payload.pop(key, None)
        limit = self._place_token_limit(payload)
        wire_format = self._response_format(response_format)
        if wire_format is not None:
            payload["response_format"] = wire_format
        body = await self._post(payload)
        choice = (body.get("choices") or [{}])[0]
        text = (choice.get("message") or {}).get("content") or ""
        if choice.get("finish_reason") == "length":
            cut_at, servers = server_cut_limit(body, limit)
            shown = describe_cut_limit(cut_at, servers, limit)
            logger.warning("language model answer cut at its token limit: model=%s limit=%s", model, shown)
            raise ModelAnswerCutError(
                f"language model {model!r} stopped at its token limit ({shown}); "
                "the answer is incomplete",
                model=model,
                endpoint="chat/completions",
                limit=cut_at,
            )
        structured = None
        if wire_format is not None and wire_format.get("type") in _JSON_TYPES:
            structured = parse_json_output(text)
        return LMOutput(text=text, structured_output=structured, finish_reason=choice.get("finish_reason"))

    def _place_token_limit(self, payload: dict[str, Any]) -> Any:
        """Moves a token limit to the name this model's API takes; returns the limit or None."""
        values = [payload.pop(key) for key in _TOKEN_LIMIT_KEYS if key in payload]
        limit = next((value for value in values if value is not None), None)
        if limit is not None:
            payload[self.token_limit_parameter] = limit
        return limit

    async def _post(self, payload: dict[str, Any]) -> dict[str, Any]:
        """One chat call. A server that names a setting it does not take for this model gets
        the request adapted once, and this invoker keeps the adaptation: ``max_tokens`` becomes
        ``max_completion_tokens`` where the server asks for that, and a temperature the model
        refuses (OpenAI's reasoning models take only their default) is left out, with a WARNING."""
        for _ in range(3):
            try:
                return await self._http.post("chat/completions", payload, log=False)
            except ModelCallError as error:
                if not (isinstance(error, ModelRequestRefusedError) and self._adapt(error, payload)):
                    if _refuses_response_format(error, payload):
                        raise self._json_mode_refused(error, payload) from None
                    self._http.log_failure(error)
                    raise
        return await self._http.post("chat/completions", payload)

    def _adapt(self, error: ModelRequestRefusedError, payload: dict[str, Any]) -> bool:
        if error.param == "max_tokens" and "max_completion_tokens" in error.reason and "max_tokens" in payload:
            logger.info("language model %s takes max_completion_tokens instead of max_tokens", self.model_name)
            self.token_limit_parameter = "max_completion_tokens"
            payload["max_completion_tokens"] = payload.pop("max_tokens")
            return True
        if error.param == "temperature" and "temperature" in payload:
            logger.warning(
                "language model %s refused temperature=%s (%s); sent without it from now on",
                self.model_name, payload["temperature"], error.reason,
            )
            self._refused.add("temperature")
            payload.pop("temperature")
            return True
        return False

    def _json_mode_refused(self, error: ModelRequestRefusedError, payload: dict[str, Any]) -> ModelRequestRefusedError:
        """The one WARNING line, and the error, of a server that refuses JSON mode: the setting
        that turns it off is named; nothing is retried without it behind the host's back (a
        small model left without JSON mode may loop to its token limit)."""
        kind = payload["response_format"].get("type") if isinstance(payload["response_format"], Mapping) else None
        logger.warning(
            "language model %s refused response_format=%s (status %s: %s); %s",
            error.model, kind, error.status, error.reason, JSON_MODE_OFF_HINT,
        )
        refused = ModelRequestRefusedError(
            f"{error}; {JSON_MODE_OFF_HINT}",
            model=error.model, endpoint=error.endpoint, status=error.status, reason=error.reason,
            param="response_format",
        )
        refused.attempts = getattr(error, "attempts", 1)
        return refused

    async def release_resources(self) -> None:
        await self._http.aclose()


def _refuses_response_format(error: ModelCallError, payload: Mapping[str, Any]) -> bool:
    if "response_format" not in payload:
        return False
    return error.param == "response_format" or "response_format" in error.reason
