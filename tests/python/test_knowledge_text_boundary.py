"""Host text and wrong-typed values at the knowledge layer's boundary: lone surrogates pass through,
and wrong types get the host's own errors."""

import asyncio
import json

import pytest

from knowledge_orch_support import graph_answer, scripted_extractor
from vorn_inference.schema import Message
from vorn_memory.knowledge.extractors import TextToGraphKnowledgeSeedResolver
import vorn_memory.knowledge.stores.graph_data_store_knowledge_client as g

LONE = json.loads('"\\ud800"')


def test_extraction_accepts_lone_surrogates():
    extractor, _ = scripted_extractor(graph_answer(("Alice" + LONE, "Person", "KNOWS", "Bob", "Person")))
    payload = asyncio.run(extractor.extract(messages=[Message.user("Alice" + LONE + " knows Bob")],
                                            user_id="u" + LONE, agent_id=None, metadata=None, source_id=None))
    assert [n.id for n in payload.nodes] == ["Alice" + LONE, "Bob"]
    assert payload.facts == ["Alice" + LONE + " -[KNOWS]-> Bob"]


@pytest.mark.parametrize("call", [
    lambda: TextToGraphKnowledgeSeedResolver(extractor=object(), default_top_k=None),
    lambda: TextToGraphKnowledgeSeedResolver(extractor=object(), default_top_k="3"),
])
def test_wrong_typed_limits_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("user", ["u" + LONE, LONE])
def test_storage_ids_of_users_with_lone_surrogates(user):
    first = g.GraphDataStoreKnowledgeClient._build_storage_node_id(user, "Person", "Alice" + LONE)
    assert first.startswith("memory:") and first != g.GraphDataStoreKnowledgeClient._build_storage_node_id(
        "u", "Person", "Alice")
