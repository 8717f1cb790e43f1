"""Knowledge constants, records, contracts, packages and the contribution factory."""

import asyncio
import inspect

import pydantic
import pytest

from vorn_core.schema import Chunk, Edge, Node
import vorn_memory.knowledge as knowledge
from vorn_memory.knowledge import constants as c
from vorn_memory.knowledge.contracts import (
    BaseKnowledgeClient,
    BaseKnowledgeSeedResolver,
    BaseTextToGraphExtractor,
)
from vorn_memory.knowledge.extractors import GraphContributionFactory
from vorn_memory.knowledge.models import ExtractedGraphPayload, GraphContribution, KnowledgeFact, KnowledgeSeed
from vorn_memory.knowledge.models.schema import KnowledgeDeleteTarget


def test_constants_values_and_relational_terms():
    assert c.KG_STORAGE_ID_PREFIX == c.KG_DEFAULT_GRAPH_NAMESPACE == "memory"
    for name in ("DEFAULT_MEMORY_SCORE", "DEFAULT_KNOWLEDGE_SCORE"):
        value = getattr(c, name)
        assert type(value) is float and value == 0.0
    assert (c.IMPORTANT_MEMORY_BOOST, c.RELATIONAL_QUERY_BOOST) == (0.25, 0.15)
    assert isinstance(c.RELATIONAL_QUERY_TERMS, frozenset) and len(c.RELATIONAL_QUERY_TERMS) == 9
    relational = lambda q: any(t in q.lower() for t in c.RELATIONAL_QUERY_TERMS)  # noqa: E731
    assert relational("WHY did this happen") and relational("show me Alice")
    assert not relational("list my notes")
    assert (c.KG_NODE_NAME_METADATA_KEY, c.KG_IMPORTANCE_METADATA_KEY) == ("name", "is_important")
    assert (c.KG_SOURCE_ID_METADATA_KEY, c.KG_OWNER_SOURCE_IDS_METADATA_KEY,
            c.KG_OWNER_IDENTITY_KEYS_METADATA_KEY) == ("kg_source_id", "kg_owner_source_ids",
                                                       "kg_owner_identity_keys")
    assert c.KG_MEMORY_ROW_SOURCE_PREFIX == "kg-memory-row" and c.MEMORY_ID_METADATA_KEY == "memory_id"


def test_package_surfaces():
    assert knowledge.__all__ == ["BaseKnowledgeClient", "BaseKnowledgeSeedResolver", "BaseTextToGraphExtractor",
                                 "ExtractedGraphPayload", "GraphContribution", "KnowledgeFact", "KnowledgeSeed"]
    for name in ("KnowledgeDeleteTarget", "KG_SOURCE_ID_METADATA_KEY"):
        with pytest.raises(AttributeError):
            getattr(knowledge, name)
    import vorn_memory.knowledge.contracts as contracts
    import vorn_memory.knowledge.extractors as extractors
    import vorn_memory.knowledge.models as models
    import vorn_memory.knowledge.stores as stores
    assert contracts.__all__ == ["BaseKnowledgeClient", "BaseKnowledgeSeedResolver", "BaseTextToGraphExtractor"]
    assert models.__all__ == ["ExtractedGraphPayload", "GraphContribution", "KnowledgeFact", "KnowledgeSeed"]
    assert extractors.__all__ == ["GraphContributionFactory", "VornMiscTextToGraphExtractor",
                                  "TextToGraphKnowledgeSeedResolver"]
    assert stores.__all__ == ["GraphDataStoreKnowledgeClient"]
    assert knowledge.KnowledgeSeed is KnowledgeSeed


def test_records_defaults_are_fresh_and_extra_fields_ignored():
    a, b = ExtractedGraphPayload(), ExtractedGraphPayload()
    for field in ("nodes", "edges", "facts", "metadata"):
        assert not getattr(a, field) and getattr(a, field) is not getattr(b, field)
    seed = KnowledgeSeed(node_properties={"name": "x"}, seed_text="x", unknown=1)
    assert (seed.score, seed.source) == (None, "heuristic") and not hasattr(seed, "unknown")
    contribution = GraphContribution(source_id="s")
    assert (contribution.user_id, contribution.agent_id, contribution.nodes, contribution.metadata) == (
        None, None, [], {})
    target = KnowledgeDeleteTarget(memory_id="m", source_id="s")
    assert target.metadata == {} and target.user_id is None


@pytest.mark.parametrize("build", [
    lambda: GraphContribution(),
    lambda: GraphContribution(source_id=5),
    lambda: KnowledgeFact(fact_id="f"),
    lambda: KnowledgeSeed(seed_text="x"),
    lambda: KnowledgeDeleteTarget(memory_id="m", source_id="s", metadata="no"),
])
def test_records_refuse_missing_or_mistyped_fields(build):
    with pytest.raises(pydantic.ValidationError):
        build()


def test_records_are_frozen_and_copies_leave_the_original():
    fact = KnowledgeFact(fact_id="f", text="t", score=0.5)
    with pytest.raises(pydantic.ValidationError):
        fact.score = 1.0
    boosted = fact.model_copy(update={"score": 0.9})
    assert (fact.score, boosted.score) == (0.5, 0.9)


def test_fact_to_chunk_overrides_kg_keys_and_shares_nothing():
    bare = KnowledgeFact(fact_id="f1", text="alice -[KNOWS]-> bob").to_chunk()
    assert isinstance(bare, Chunk) and bare.score is None
    assert (bare.id, bare.content) == ("f1", "alice -[KNOWS]-> bob")
    assert bare.metadata == {"kg_source_kind": "kg", "kg_fact_id": "f1", "kg_entities": [],
                             "kg_relations": [], "kg_path": []}

    fact = KnowledgeFact(fact_id="f2", text="t", score=0.3, entities=["a"], path=["a", "R", "b"],
                         metadata={"kg_fact_id": "other", "kg_entities": ["zzz"], "app_id": "x"})
    chunk = fact.to_chunk()
    assert list(chunk.metadata) == ["kg_fact_id", "kg_entities", "app_id", "kg_source_kind",
                                    "kg_relations", "kg_path"]
    assert chunk.metadata["kg_fact_id"] == "f2" and chunk.metadata["kg_entities"] == ["a"]
    assert chunk.score == 0.3 and chunk.metadata["app_id"] == "x"
    chunk.metadata["kg_path"].append("x")
    chunk.metadata["new"] = 1
    assert fact.path == ["a", "R", "b"] and "new" not in fact.metadata


def test_contracts_are_abstract_keyword_only_and_fail_when_delegated():
    class Partial(BaseKnowledgeClient):
        async def upsert_contribution(self, contribution): ...
        async def replace_contribution(self, contribution): ...
        async def delete_contribution(self, target): ...

    with pytest.raises(TypeError):
        Partial()

    class Full(Partial):
        async def traverse(self, **kwargs):
            return await super().traverse(**kwargs)

    Full()
    traverse = inspect.signature(BaseKnowledgeClient.traverse).parameters
    assert {n: (p.kind, p.default) for n, p in traverse.items() if n != "self"} == {
        "seeds": (inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty),
        "user_id": (inspect.Parameter.KEYWORD_ONLY, None),
        "agent_id": (inspect.Parameter.KEYWORD_ONLY, None),
        "metadata": (inspect.Parameter.KEYWORD_ONLY, None),
        "top_k": (inspect.Parameter.KEYWORD_ONLY, 10),
        "depth": (inspect.Parameter.KEYWORD_ONLY, 2)}
    assert inspect.signature(BaseKnowledgeSeedResolver.resolve).parameters["top_k"].default == 3
    assert inspect.iscoroutinefunction(BaseTextToGraphExtractor.extract)
    upsert = inspect.signature(BaseKnowledgeClient.upsert_contribution).parameters["contribution"]
    assert upsert.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD

    class Resolver(BaseKnowledgeSeedResolver):
        async def resolve(self, **kwargs):
            return await super().resolve(**kwargs)

    call = Resolver().resolve(query="q")  # nothing fails until it runs
    with pytest.raises(NotImplementedError) as err:
        asyncio.run(call)
    assert str(err.value) == ""
    with pytest.raises(TypeError):
        BaseKnowledgeSeedResolver.resolve(Resolver(), "q")
    with pytest.raises(TypeError):
        Full().traverse([])


def payload(**overrides):
    fields = dict(
        nodes=[Node(id="Alice", type="Person", metadata={"k": [1]})],
        edges=[Edge(id="e", type="KNOWS", source_id="Alice", target_id="Bob")],
        facts=["Alice -[KNOWS]-> Bob"],
        metadata={"extractor_name": "x", "shared": "payload", "kg_facts": "stale",
                  "source_metadata": {"nested": True}},
    )
    fields.update(overrides)
    return ExtractedGraphPayload(**fields)


def test_contribution_factory_merges_metadata_and_copies_elements():
    p = payload()
    caller = {"shared": "caller", "memory_id": "m1", "kg_source_id": "stale"}
    out = GraphContributionFactory.build(source_id="  kg-memory-row:m1 ", user_id="u", agent_id=None,
                                         payload=p, metadata=caller)
    assert out.source_id == "kg-memory-row:m1" and (out.user_id, out.agent_id) == ("u", None)
    assert out.metadata == {"shared": "payload", "memory_id": "m1", "kg_source_id": "kg-memory-row:m1",
                            "extractor_name": "x", "kg_facts": ["Alice -[KNOWS]-> Bob"],
                            "source_metadata": {"nested": True}}
    assert list(out.metadata)[:3] == ["shared", "memory_id", "kg_source_id"]
    assert caller == {"shared": "caller", "memory_id": "m1", "kg_source_id": "stale"}
    assert out.nodes == p.nodes and out.nodes[0] is not p.nodes[0]
    assert out.nodes[0].metadata["k"] is not p.nodes[0].metadata["k"]
    assert out.edges[0] is not p.edges[0]
    assert out.facts == p.facts and out.facts is not p.facts
    assert out.metadata["kg_facts"] is not out.facts

    empty = GraphContributionFactory.build(source_id="s", user_id="u", agent_id="a",
                                           payload=ExtractedGraphPayload())
    assert empty.metadata == {"kg_source_id": "s", "kg_facts": []} and not empty.nodes


@pytest.mark.parametrize("source_id", ["", "   "])
def test_contribution_factory_refuses_blank_source(source_id):
    with pytest.raises(ValueError, match="source_id must be a non-empty string"):
        GraphContributionFactory.build(source_id=source_id, user_id="u", agent_id="a", payload=payload())
    with pytest.raises(TypeError):
        GraphContributionFactory.build("s", "u", "a", payload())
