"""vorn_misc: the language-model graph transformer."""

import asyncio

import pytest

from doubles import OpenAIStubServer, ScriptedLMInvoker
from vorn_core.schema import Chunk
from vorn_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker
from vorn_misc.graph_transformer import GraphModelAnswerError, LMBasedGraphTransformer

GRAPH_ANSWER = """Here is the graph you asked for:
```json
{"nodes": [{"id": "Alice", "type": "Person", "properties": {"age": 30}},
           {"id": "Acme", "type": "Organization"}],
 "relationships": [{"source": "Alice", "target": "Acme", "type": "WORKS_AT", "properties": {"since": 2020}},
                   {"source": {"id": "Alice"}, "target": {"id": "Paris", "type": "City"}, "type": "LIVES_IN"},
                   ["Acme", "LOCATED_IN", "Paris"]]}
```
Anything else?"""


def convert(transformer, text="Alice works at Acme in Paris."):
    return asyncio.run(transformer.convert_to_graph_documents([Chunk(id="kg:u:a:1", content=text)]))


def test_lenient_parse_builds_nodes_and_relationships():
    invoker = ScriptedLMInvoker([GRAPH_ANSWER], structured=False)
    transformer = LMBasedGraphTransformer(lm_invoker=invoker, strict_mode=False)
    (document,) = convert(transformer)
    assert transformer.lm_invoker is invoker
    assert [(n.id, n.type, n.properties) for n in document.nodes] == [
        ("Alice", "Person", {"age": 30}),
        ("Acme", "Organization", {}),
        ("Paris", "City", {}),
    ]
    relationships = [(r.source.id, r.type, r.target.id, r.properties) for r in document.relationships]
    # Each of the shapes read, in order; an endpoint named again is the node already read.
    assert relationships == [
        ("Alice", "WORKS_AT", "Acme", {"since": 2020}),
        ("Alice", "LIVES_IN", "Paris", {}),
        ("Acme", "LOCATED_IN", "Paris", {}),
    ]
    assert document.relationships[0].source is document.nodes[0]
    assert document.source.id == "kg:u:a:1"
    (call,) = invoker.calls
    assert call.messages[0].role == "system" and call.messages[1].text == "Alice works at Acme in Paris."


def test_strict_mode_keeps_only_allowed_types():
    transformer = LMBasedGraphTransformer(
        lm_invoker=ScriptedLMInvoker([GRAPH_ANSWER]),
        allowed_nodes=["person", "Organization"],
        allowed_relationships=[("Person", "WORKS_AT", "Organization"), "LIVES_IN"],
    )
    (document,) = convert(transformer)
    assert [n.id for n in document.nodes] == ["Alice", "Acme"]
    assert [r.type for r in document.relationships] == ["WORKS_AT"]


@pytest.mark.parametrize("answer", [
    "I cannot help with that.", "", '"just a string"',
    # JSON without both of the graph's keys, as text or as structured output: a small model
    # under JSON mode answers a padded "{}" when it finds nothing it can shape.
    "{}", "  {}\n", "[]", {}, [],
    '[["Alice", "WORKS_AT", "Acme"]]', [{"source": "Alice", "target": "Acme", "type": "WORKS_AT"}],
    '{"nodes": [{"id": "Alice"}]}', '{"relationships": []}', '{"edges": []}',
    '{"facts": ["Alice works at Acme"]}',
    '{"nodes": "Alice", "relationships": []}', '{"nodes": [], "relationships": {}}',
    # Both lists, holding entries that are no node or relationship: nothing named, nothing read.
    '{"nodes": [1, 2], "relationships": []}', '{"nodes": [{}], "relationships": []}',
    '{"nodes": [null], "relationships": []}', '{"nodes": [{"id": ""}], "relationships": []}',
    {"nodes": [{"id": "  ", "name": ""}], "relationships": []},
    '{"nodes": [{"id": "Alice"}, 7], "relationships": []}',
    '{"nodes": [], "relationships": [{"source": "Alice", "target": "Acme"}]}',
    '{"nodes": [], "relationships": [{"source": "", "target": "Acme", "type": "WORKS_AT"}]}',
    '{"nodes": [], "relationships": [{"source": {}, "target": "Acme", "type": "WORKS_AT"}]}',
    '{"nodes": [], "relationships": [null]}', '{"nodes": [], "relationships": ["garbage"]}',
    '{"nodes": [], "edges": [{}]}',
    '{"nodes": ["", 7, {"type": "Person"}], "relationships": ["garbage", {"source": "A"}]}',
])
def test_an_answer_that_is_no_graph_is_a_failure_not_an_empty_document(answer):
    # An empty document would read as "this text yields no fact".
    with pytest.raises(GraphModelAnswerError):
        convert(LMBasedGraphTransformer(lm_invoker=ScriptedLMInvoker([answer])))


@pytest.mark.parametrize("answer, nodes, relationships", [
    # Empty lists are the model's word that the text names nothing.
    ('{"nodes": [], "relationships": []}', [], []),
    ('{"nodes": [], "edges": []}', [], []),
    ({"nodes": [], "relationships": []}, [], []),
    # Shorter shapes that still name every part.
    ('{"nodes": ["Alice", {"name": "Acme"}], "relationships": []}', ["Alice", "Acme"], []),
    ('{"nodes": [], "edges": [{"source_id": "Alice", "target_id": "Acme", "relation": "WORKS_AT"}]}',
     ["Alice", "Acme"], [("Alice", "WORKS_AT", "Acme")]),
])
def test_a_graph_answer_of_readable_entries_gives_its_document(answer, nodes, relationships):
    (document,) = convert(LMBasedGraphTransformer(lm_invoker=ScriptedLMInvoker([answer])))
    assert [n.id for n in document.nodes] == nodes
    assert [(r.source.id, r.type, r.target.id) for r in document.relationships] == relationships



def test_structured_output_is_used_and_requested():
    invoker = ScriptedLMInvoker([{"nodes": [{"id": "Bob"}], "relationships": []}])
    (document,) = convert(LMBasedGraphTransformer(lm_invoker=invoker, use_structured_output=True))
    assert [(n.id, n.type) for n in document.nodes] == [("Bob", "Node")]
    assert invoker.calls[0].kwargs["response_format"]["type"] == "json_schema"


def test_model_id_builds_an_openai_invoker_that_reaches_the_server():
    with OpenAIStubServer(chat_script=[GRAPH_ANSWER], api_key="sk-kg") as server:
        transformer = LMBasedGraphTransformer(
            model_id="openai/gpt-kg", credentials={"api_key": "sk-kg", "base_url": server.base_url}, strict_mode=False
        )
        assert isinstance(transformer.lm_invoker, OpenAILMInvoker)
        (document,) = convert(transformer)
        assert len(document.relationships) == 3
        assert server.requests[0].body["model"] == "gpt-kg"
    plain = LMBasedGraphTransformer(model_id=" gpt-4o-mini ", credentials="sk-x")
    assert plain.lm_invoker.model_name == "gpt-4o-mini"


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({}, "lm_invoker or a model_id"),
        ({"model_id": "anthropic/claude"}, "unsupported"),
        ({"model_id": "gpt", "credentials": 42}, "credentials"),
    ],
)
def test_construction_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        LMBasedGraphTransformer(**kwargs)
