"""Turns text chunks into graph documents by asking a language model for nodes and relationships."""

import inspect
import logging
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from vorn_core.schema import Chunk
from vorn_inference._openai_http import ModelAnswerCutError
from vorn_inference.lm_invoker import OpenAILMInvoker
from vorn_inference.output_parser import parse_json_output
from vorn_inference.schema import Message

DEFAULT_NODE_TYPE = "Node"
# The graph model's answer budget when its configuration names none: a model that loops stops
# here instead of at the time limit.
DEFAULT_MAX_TOKENS = 2000
# Options of the call itself rather than of the model: they build the invoker. `json_mode` False
# sends no `response_format`, for a server that refuses it.
_CALL_OPTIONS = ("timeout", "max_retries", "json_mode")
_JSON_OBJECT = {"type": "json_object"}

logger = logging.getLogger("vorn_misc")

_SYSTEM_PROMPT = """You extract a knowledge graph from text.
Answer with one JSON object and nothing else, of this form:
{"nodes": [{"id": "<entity name>", "type": "<entity type>", "properties": {}}],
 "relationships": [{"source": "<node id>", "source_type": "<type>", "target": "<node id>",
                    "target_type": "<type>", "type": "<RELATIONSHIP_TYPE>", "properties": {}}]}
Use the entity's name as its id, a short capitalised noun as its type, and UPPER_SNAKE_CASE
relationship types. Every relationship endpoint must be one of the nodes."""

_GRAPH_SCHEMA = {
    "title": "KnowledgeGraph",
    "type": "object",
    "properties": {
        "nodes": {"type": "array", "items": {"type": "object"}},
        "relationships": {"type": "array", "items": {"type": "object"}},
    },
    "required": ["nodes", "relationships"],
}


@dataclass
class GraphNode:
    id: str
    type: str = DEFAULT_NODE_TYPE
    properties: dict[str, Any] = field(default_factory=dict)


@dataclass
class GraphRelationship:
    source: GraphNode
    target: GraphNode
    type: str
    properties: dict[str, Any] = field(default_factory=dict)


@dataclass
class GraphDocument:
    nodes: list[GraphNode] = field(default_factory=list)
    relationships: list[GraphRelationship] = field(default_factory=list)
    source: Chunk | None = None


def _text(value: Any) -> str:
    if value is None:
        return ""
    return value.strip() if isinstance(value, str) else str(value).strip()


def _list(value: Any) -> list[Any]:
    return value if isinstance(value, list) else []


def _properties(value: Any) -> dict[str, Any]:
    return dict(value) if isinstance(value, Mapping) else {}


def _build_invoker(model_id: str, credentials: Any, config: Any) -> OpenAILMInvoker:
    provider, _, model_name = model_id.strip().rpartition("/")
    if provider not in ("", "openai"):
        raise ValueError(f"unsupported language-model provider: {provider}")
    if isinstance(credentials, str):
        api_key, base_url = credentials, None
    elif isinstance(credentials, Mapping):
        api_key, base_url = credentials.get("api_key"), credentials.get("base_url")
    elif credentials is None:
        api_key, base_url = None, None
    else:
        raise ValueError("credentials must be an API key text or a mapping with 'api_key'")
    hyperparameters = dict(config) if isinstance(config, Mapping) else {}
    call_options = {key: hyperparameters.pop(key) for key in _CALL_OPTIONS if hyperparameters.get(key) is not None}
    for key in _CALL_OPTIONS:
        hyperparameters.pop(key, None)
    if "max_tokens" not in hyperparameters and "max_completion_tokens" not in hyperparameters:
        hyperparameters["max_tokens"] = DEFAULT_MAX_TOKENS
    return OpenAILMInvoker(
        model_name=model_name,
        api_key=api_key,
        base_url=base_url,
        default_hyperparameters=hyperparameters,
        **call_options,
    )


def _accepts_keyword(function: Any, name: str) -> bool:
    try:
        parameters = inspect.signature(function).parameters.values()
    except (TypeError, ValueError):
        return False
    return any(p.name == name or p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters)


def _model_label(invoker: Any) -> str:
    return str(getattr(invoker, "model_name", None) or getattr(invoker, "model_id", None) or type(invoker).__name__)


class GraphModelAnswerError(ValueError):
    """The graph model answered, but not with the graph JSON it was asked for: nothing can be
    told about the text's facts from it, so it is a failure, not an empty graph."""


def _is_graph_answer(payload: Any) -> bool:
    """An object holding both of the graph's lists, as the schema asks: nodes, and relationships
    (or edges). Anything else (``{}``, a bare list, other keys) says nothing of the text's facts."""
    if not isinstance(payload, Mapping) or not isinstance(payload.get("nodes"), list):
        return False
    return any(isinstance(payload.get(key), list) for key in ("relationships", "edges"))


def _answer_shape(payload: Any) -> str:
    """What came back, without its text: the keys of an object, or the kind of value."""
    if isinstance(payload, Mapping):
        return "keys=" + ",".join(sorted(str(key) for key in payload)) if payload else "keys=(none)"
    if isinstance(payload, list):
        return f"list of {len(payload)}"
    return "no JSON value" if payload is None else f"a {type(payload).__name__}"


class LMBasedGraphTransformer:
    """Asks a language model for the entities and relationships of each chunk.

    The answer is read leniently: a JSON object anywhere in the text (or the invoker's parsed
    structured output), node and relationship entries of several common shapes, unknown fields
    ignored; an entry of none of those shapes fails the answer. With ``strict_mode`` the graph keeps only allowed node types and relationships.
    """

    def __init__(
        self,
        lm_invoker: Any = None,
        model_id: str | None = None,
        credentials: Any = None,
        config: Any = None,
        allowed_nodes: Sequence[str] | None = None,
        allowed_relationships: Sequence[str | tuple[str, str, str]] | None = None,
        strict_mode: bool = True,
        use_structured_output: bool = False,
    ) -> None:
        given_invoker = lm_invoker is not None
        if lm_invoker is None:
            if not model_id or not str(model_id).strip():
                raise ValueError("LMBasedGraphTransformer needs an lm_invoker or a model_id")
            lm_invoker = _build_invoker(str(model_id), credentials, config)
        self.lm_invoker = lm_invoker
        self.allowed_nodes = list(allowed_nodes or [])
        self.allowed_relationships = list(allowed_relationships or [])
        self.strict_mode = strict_mode
        self.use_structured_output = use_structured_output
        # With an invoker given, the model options of the configuration go with each call.
        options = dict(config) if given_invoker and isinstance(config, Mapping) else {}
        for key in _CALL_OPTIONS:
            options.pop(key, None)
        self.call_hyperparameters = options
        json_mode = config.get("json_mode", True) if isinstance(config, Mapping) else True
        if not isinstance(json_mode, bool):
            raise TypeError("json_mode must be True or False")
        self.json_mode = json_mode

    def _system_prompt(self) -> str:
        prompt = _SYSTEM_PROMPT
        if self.allowed_nodes:
            prompt += "\nAllowed node types: " + ", ".join(self.allowed_nodes) + "."
        if self.allowed_relationships:
            described = [
                r if isinstance(r, str) else f"({r[0]})-[{r[1]}]->({r[2]})" for r in self.allowed_relationships
            ]
            prompt += "\nAllowed relationships: " + ", ".join(described) + "."
        return prompt

    async def convert_to_graph_documents(self, chunks: Sequence[Chunk]) -> list[GraphDocument]:
        return [await self._convert(chunk) for chunk in chunks]

    async def _convert(self, chunk: Chunk) -> GraphDocument:
        content = chunk.content.decode() if isinstance(chunk.content, bytes) else str(chunk.content)
        messages = [Message.system(self._system_prompt()), Message.user(content)]
        kwargs = {}
        if self.use_structured_output:
            kwargs["response_format"] = {
                "type": "json_schema",
                "json_schema": {"name": _GRAPH_SCHEMA["title"], "schema": _GRAPH_SCHEMA},
            }
        elif self.json_mode and _accepts_keyword(self.lm_invoker.invoke, "response_format"):
            # The answer is one JSON object: a server not told so (llama-server) may let a small
            # model repeat its template to the token limit.
            kwargs["response_format"] = dict(_JSON_OBJECT)
        if self.call_hyperparameters and _accepts_keyword(self.lm_invoker.invoke, "hyperparameters"):
            kwargs["hyperparameters"] = dict(self.call_hyperparameters)
        output = self.lm_invoker.invoke(messages, **kwargs)
        if inspect.isawaitable(output):
            output = await output
        model = _model_label(self.lm_invoker)
        if getattr(output, "finish_reason", None) == "length":
            # An invoker that hands a cut answer back: it is still not a whole answer.
            logger.warning("graph model answer cut at its token limit: model=%s limit=%s", model,
                           self._token_limit())
            raise ModelAnswerCutError(
                f"graph model {model!r} stopped at its token limit; the answer is incomplete",
                model=model,
                endpoint="chat/completions",
            )
        payload = getattr(output, "structured_output", None)
        if payload is None:
            payload = parse_json_output(output if isinstance(output, str) else getattr(output, "text", ""))
        document, unreadable = self._to_document(payload) if _is_graph_answer(payload) else (None, [])
        if document is None or unreadable:
            # An entry that is no node or relationship (a number, null, {}, a blank name) says as
            # little of the text's facts as a missing list: read as "no such entry", an answer of
            # nothing but those would mark the text as yielding no fact.
            shape = _answer_shape(payload)
            if unreadable:
                shape += " unreadable=" + ",".join(unreadable)
            logger.warning("graph model answer is not the graph asked for: model=%s %s", model, shape)
            raise GraphModelAnswerError(f"graph model {model!r} answered without the graph asked for ({shape})")
        document.source = chunk
        if not document.nodes and not document.relationships:
            logger.warning("graph model answer gave no nodes: model=%s %s", model, _answer_shape(payload))
        return document

    def _token_limit(self) -> Any:
        """The answer budget the request carried: the call's own, else the invoker's default."""
        defaults = getattr(self.lm_invoker, "default_hyperparameters", None)
        for source in (self.call_hyperparameters, defaults if isinstance(defaults, Mapping) else {}):
            for key in ("max_tokens", "max_completion_tokens"):
                if source.get(key) is not None:
                    return source[key]
        return None

    def _to_document(self, payload: Mapping[str, Any]) -> tuple[GraphDocument, list[str]]:
        """The document of a graph answer, and where its entries that cannot be read are
        (``nodes[1]``, ``relationships[0]``): never their text. Entries of types strict mode does
        not allow are left out, as asked."""
        unreadable: list[str] = []
        nodes: dict[str, GraphNode] = {}
        for n, raw in enumerate(_list(payload.get("nodes"))):
            node = self._node(raw)
            if node is None:
                unreadable.append(f"nodes[{n}]")
            elif self._node_allowed(node):
                nodes.setdefault(node.id, node)
        relationships = []
        key = "relationships" if _list(payload.get("relationships")) else "edges"
        for n, raw in enumerate(_list(payload.get(key))):
            relationship = self._relationship(raw, nodes)
            if relationship is None:
                unreadable.append(f"{key}[{n}]")
                continue
            if not self._relationship_allowed(relationship):
                continue
            for endpoint in (relationship.source, relationship.target):
                nodes.setdefault(endpoint.id, endpoint)
            relationships.append(relationship)
        return GraphDocument(nodes=list(nodes.values()), relationships=relationships), unreadable

    @staticmethod
    def _node(raw: Any, fallback_type: Any = None) -> GraphNode | None:
        if isinstance(raw, str):
            raw = {"id": raw}
        if not isinstance(raw, Mapping):
            return None
        node_id = _text(raw.get("id") or raw.get("name"))
        if not node_id:
            return None
        node_type = _text(raw.get("type") or raw.get("label") or fallback_type) or DEFAULT_NODE_TYPE
        return GraphNode(id=node_id, type=node_type, properties=_properties(raw.get("properties")))

    def _relationship(self, raw: Any, nodes: dict[str, GraphNode]) -> GraphRelationship | None:
        if isinstance(raw, Sequence) and not isinstance(raw, str) and len(raw) == 3:
            raw = {"source": raw[0], "type": raw[1], "target": raw[2]}
        if not isinstance(raw, Mapping):
            return None
        endpoints = []
        for side in ("source", "target"):
            value = raw.get(side) if raw.get(side) is not None else raw.get(f"{side}_id")
            key = _text(value.get("id") or value.get("name")) if isinstance(value, Mapping) else _text(value)
            endpoint = nodes.get(key) or self._node(value, raw.get(f"{side}_type"))
            if endpoint is None:
                return None
            endpoints.append(endpoint)
        relationship_type = _text(raw.get("type") or raw.get("relation"))
        if not relationship_type:
            return None
        return GraphRelationship(endpoints[0], endpoints[1], relationship_type, _properties(raw.get("properties")))

    def _node_allowed(self, node: GraphNode) -> bool:
        if not self.strict_mode or not self.allowed_nodes:
            return True
        return node.type.casefold() in {allowed.casefold() for allowed in self.allowed_nodes}

    def _relationship_allowed(self, relationship: GraphRelationship) -> bool:
        if not self.strict_mode:
            return True
        if self.allowed_nodes and not (
            self._node_allowed(relationship.source) and self._node_allowed(relationship.target)
        ):
            return False
        if not self.allowed_relationships:
            return True
        kind = relationship.type.casefold()
        for allowed in self.allowed_relationships:
            if isinstance(allowed, str):
                if allowed.casefold() == kind:
                    return True
            elif (
                allowed[1].casefold() == kind
                and allowed[0].casefold() == relationship.source.type.casefold()
                and allowed[2].casefold() == relationship.target.type.casefold()
            ):
                return True
        return False

    def __repr__(self) -> str:
        return f"LMBasedGraphTransformer(lm_invoker={self.lm_invoker!r}, strict_mode={self.strict_mode})"

