"""Text-to-graph extraction over the graph transformer, and query-to-seed resolution."""

import asyncio
import hashlib
import logging
from types import SimpleNamespace

import pytest

from doubles import ScriptedLMInvoker
from vorn_core.schema import Edge, Node
from vorn_inference.schema import Message
from vorn_memory.knowledge.contracts import BaseKnowledgeSeedResolver, BaseTextToGraphExtractor
from vorn_memory.knowledge.extractors import TextToGraphKnowledgeSeedResolver, VornMiscTextToGraphExtractor
from vorn_memory.knowledge.extractors.text_to_graph_seed_resolver import _GENERIC_SEED_VALUES
from vorn_memory.knowledge.models import ExtractedGraphPayload, KnowledgeSeed
from vorn_misc import LMBasedGraphTransformer

X = VornMiscTextToGraphExtractor

GRAPH = {
    "nodes": [{"id": "Alice", "type": "Person", "properties": {"name": " Alice Smith "}},
              {"id": "Acme", "type": "Company"}],
    "relationships": [{"source": "Alice", "target": "Acme", "type": "WORKS_AT",
                       "properties": {"since": 2020}}],
}


def run_on_fresh_loop(coro_factory):
    loop = asyncio.new_event_loop()
    try:
        return loop, loop.run_until_complete(coro_factory())
    finally:
        loop.close()


class RecordingTransformer:
    def __init__(self, documents=None, invoker=None):
        self.documents = documents
        self.chunks = []
        if invoker is not None:
            self.lm_invoker = invoker

    async def convert_to_graph_documents(self, chunks):
        self.chunks.append(chunks)
        return self.documents


def test_extract_through_the_real_transformer_with_a_scripted_model():
    invoker = ScriptedLMInvoker([GRAPH])
    extractor = X(transformer=LMBasedGraphTransformer(lm_invoker=invoker))

    async def scenario():
        return await extractor.extract(
            messages=[Message.user("Alice works at Acme."), Message.assistant(["  ", "Noted."])],
            user_id="u1", agent_id="a1", metadata={"app_id": "app"}, source_id="kg-memory-row:m1")

    loop, payload = run_on_fresh_loop(scenario)
    assert isinstance(payload, ExtractedGraphPayload)
    assert [(n.id, n.type, n.metadata) for n in payload.nodes] == [
        ("Alice", "Person", {"name": " Alice Smith "}), ("Acme", "Company", {})]
    assert [(e.id, e.type, e.source_id, e.target_id, e.metadata) for e in payload.edges] == [
        ("Alice:WORKS_AT:Acme", "WORKS_AT", "Alice", "Acme", {"since": 2020})]
    assert payload.facts == ["Alice Smith -[WORKS_AT]-> Acme"]
    assert payload.metadata == {"extractor_name": "vorn_misc_lm_based_graph_transformer",
                                "source_id": "kg-memory-row:m1", "source_metadata": {"app_id": "app"}}
    assert invoker.calls[0].messages[-1].text == "user: Alice works at Acme.\nassistant: Noted."
    # The invoker's release ran when the loop of the first extract closed.
    assert invoker.released == 1 and extractor._cleanup_registered


def test_empty_batches_skip_the_transformer_but_still_register_cleanup():
    invoker = ScriptedLMInvoker()
    transformer = RecordingTransformer(invoker=invoker)
    extractor = X(transformer)
    messages = [Message.user("   "), SimpleNamespace(role="user", content="", contents=["text"])]

    async def scenario():
        return await extractor.extract(messages=messages, user_id="u", agent_id="a", metadata={"k": "v"},
                                       source_id="")

    _, payload = run_on_fresh_loop(scenario)
    assert payload.nodes == [] and payload.edges == [] and payload.facts == []
    assert payload.metadata == {"extractor_name": "vorn_misc_lm_based_graph_transformer", "source_id": "",
                                "source_metadata": {"k": "v"}}
    assert transformer.chunks == [] and invoker.released == 1


def test_chunk_ids_documents_and_lenient_records():
    relationship = SimpleNamespace(source=None, target=SimpleNamespace(id="B", properties=None),
                                   type=" LIKES ", properties=None)
    labelled = SimpleNamespace(source=SimpleNamespace(id="x", properties={"name": "  ", "title": " Dr X "}),
                               target=SimpleNamespace(id=" y "), type=" LIKES ")
    first = SimpleNamespace(nodes=[SimpleNamespace(id=7)], relationships=[relationship, labelled])
    second = SimpleNamespace(nodes=[SimpleNamespace(id="ignored")], relationships=[])
    transformer = RecordingTransformer([first, second])
    extractor = X(transformer)

    async def scenario(user):
        return await extractor.extract(messages=[Message.user("hello")], user_id=user, agent_id="a")

    _, payload = run_on_fresh_loop(lambda: scenario("u1"))
    run_on_fresh_loop(lambda: scenario("u2"))
    digest = hashlib.sha256(b"user: hello").hexdigest()[:12]
    assert [chunks[0].id for chunks in transformer.chunks] == [f"kg:u1:a:{digest}", f"kg:u2:a:{digest}"]
    assert transformer.chunks[0][0].metadata == {}
    assert [(n.id, n.type, n.metadata) for n in payload.nodes] == [("7", "Node", {})]
    assert [e.id for e in payload.edges] == [": LIKES :B", "x: LIKES : y "]
    assert payload.facts == ["Dr X -[LIKES]-> y"]
    assert "source_id" not in payload.metadata and not extractor._cleanup_registered

    transformer.documents = None
    _, empty = run_on_fresh_loop(lambda: scenario("u1"))
    assert empty.nodes == [] and empty.metadata == {"extractor_name": "vorn_misc_lm_based_graph_transformer"}


def test_message_and_content_part_texts():
    class Part:
        def model_dump(self):
            return {"value": " dumped "}

    message = SimpleNamespace(contents=["  a ", {"text": " b "}, {"z": 1, "a": "é"}, Part(),
                                        SimpleNamespace(content="obj"), 5, ""])
    assert X._extract_message_text(message) == 'a b {"a": "\\u00e9", "z": 1} dumped obj 5'
    assert X._extract_message_text(SimpleNamespace(content=("t",))) == "('t',)"
    assert X._build_conversation_text([SimpleNamespace(content=" hi "), Message.user("x")]) == "unknown: hi\nuser: x"
    assert X._relationship_to_fact(SimpleNamespace(source=SimpleNamespace(id="a"), target=None, type="R")) == ""


def test_failures_reach_the_caller_and_leave_registration_retryable():
    class Failing:
        lm_invoker = SimpleNamespace(release_resources=lambda: None)

        async def convert_to_graph_documents(self, chunks):
            raise RuntimeError("model down")

    extractor = X(Failing())
    with pytest.raises(RuntimeError, match="model down"):
        run_on_fresh_loop(lambda: extractor.extract(messages=[Message.user("x")], user_id="u", agent_id="a"))
    assert extractor._cleanup_registered  # registration happened before the call failed
    assert isinstance(extractor, BaseTextToGraphExtractor)


# ---- seed resolver ---------------------------------------------------------------------------

class ScriptedExtractor(BaseTextToGraphExtractor):
    def __init__(self, nodes=(), error=None):
        self.nodes = list(nodes)
        self.error = error
        self.calls = []

    async def extract(self, *, messages, user_id, agent_id, metadata=None, source_id=None):
        self.calls.append(dict(messages=messages, user_id=user_id, agent_id=agent_id, metadata=metadata,
                               source_id=source_id))
        if self.error:
            raise self.error
        return SimpleNamespace(nodes=self.nodes, edges=[], facts=[], metadata={})


def resolve(resolver, **kwargs):
    return asyncio.run(resolver.resolve(**kwargs))


def test_worked_example_ranks_specific_entities_first():
    nodes = [Node(id="Alice Smith", type="Person"), Node(id="Acme Corp", type="Organization"),
             Node(id="person", type="Person"), Node(id="alice smith", type="Person"),
             SimpleNamespace(id="Bob", type=None)]
    extractor = ScriptedExtractor(nodes)
    resolver = TextToGraphKnowledgeSeedResolver(extractor=extractor)
    seeds = resolve(resolver, query="  How is Alice Smith related to Acme Corp? ", user_id="  u1 ",
                    metadata={"app_id": "  app-7  "})
    assert [s.seed_text for s in seeds] == ["Alice Smith", "Acme Corp", "Bob"]
    assert all(isinstance(s, KnowledgeSeed) and s.source == "text_to_graph" and s.score is None for s in seeds)
    # No app_id: a node's app_id is its last writer's; the traversal scopes by owner entries.
    assert seeds[0].node_properties == {"name": "Alice Smith", "graph_namespace": "memory",
                                        "kg_user_id": "  u1 "}
    call = extractor.calls[0]
    assert [m.text for m in call["messages"]] == ["How is Alice Smith related to Acme Corp?"]
    assert call["user_id"] == "  u1 " and call["agent_id"] == "__knowledge_seed_resolver_agent__"
    digest = hashlib.sha256(b"How is Alice Smith related to Acme Corp?").hexdigest()[:12]
    assert call["source_id"] == f"kg-query:{digest}"
    assert isinstance(resolver, BaseKnowledgeSeedResolver)


@pytest.mark.parametrize("top_k, expected", [(None, 3), (0, 3), (-2, 1), (7, 5), (2, 2)])
def test_effective_limit(top_k, expected):
    nodes = [Node(id=name, type="Thing") for name in ("aa", "bbb", "cccc", "ddddd", "eeeeee")]
    seeds = resolve(TextToGraphKnowledgeSeedResolver(extractor=ScriptedExtractor(nodes)), query="q", top_k=top_k)
    assert len(seeds) == expected


def test_generic_values_repeats_and_case_folding():
    nodes = [Node(id="PERSON", type="x"), Node(id="Apple", type="apple"), Node(id=" widget! ", type="T"),
             Node(id="WIDGETS", type="T"), Node(id="Straße", type="T"), Node(id="STRASSE", type="U"),
             Node(id="same", type="same"), Node(id="same", type="Other"), Node(id="", type="T")]
    resolver = TextToGraphKnowledgeSeedResolver(extractor=ScriptedExtractor(nodes), default_top_k=10,
                                                generic_seed_values={"  Widget!  ", "!!!"})
    seeds = resolve(resolver, query="zzz", user_id="")
    texts = [s.seed_text for s in seeds]
    assert set(texts) == {"WIDGETS", "Straße", "same"}
    assert "kg_user_id" not in seeds[0].node_properties
    assert resolver._generic_seed_values >= _GENERIC_SEED_VALUES and "widget" in resolver._generic_seed_values


def test_equal_scores_keep_payload_order_and_blank_queries_skip_the_extractor():
    extractor = ScriptedExtractor([Node(id="bbb", type="T"), Node(id="aaa", type="T")])
    resolver = TextToGraphKnowledgeSeedResolver(extractor=extractor)
    assert [s.seed_text for s in resolve(resolver, query="q")] == ["bbb", "aaa"]
    assert resolve(resolver, query=" \u3000\n") == [] and len(extractor.calls) == 1
    assert resolver._build_source_id("  abc ") == resolver._build_source_id("abc") == "kg-query:ba7816bf8f01"
    assert resolver._build_source_id("ABC") != "kg-query:ba7816bf8f01"
    assert resolve(resolver, query="q", user_id=None)[0].node_properties == {"name": "bbb",
                                                                             "graph_namespace": "memory"}
    assert extractor.calls[-1]["user_id"] == "__knowledge_seed_resolver_user__"


def test_construction_and_extractor_errors():
    with pytest.raises(ValueError, match="extractor must be provided"):
        TextToGraphKnowledgeSeedResolver(extractor=None, default_top_k=0)
    with pytest.raises(ValueError, match="default_top_k must be at least 1"):
        TextToGraphKnowledgeSeedResolver(extractor=ScriptedExtractor(), default_top_k=0)
    TextToGraphKnowledgeSeedResolver(extractor=ScriptedExtractor(), default_top_k=1)
    with pytest.raises(TypeError):
        TextToGraphKnowledgeSeedResolver(extractor=ScriptedExtractor(), generic_seed_values={5})
    with pytest.raises(TypeError):
        TextToGraphKnowledgeSeedResolver(ScriptedExtractor())
    failing = TextToGraphKnowledgeSeedResolver(extractor=ScriptedExtractor(error=LookupError("boom")))
    with pytest.raises(LookupError, match="boom"):
        resolve(failing, query="q")
