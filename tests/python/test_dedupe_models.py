"""Deduplication records, partition targets of stored rows, and the candidate strategy."""

import pydantic
import pytest
from vorn_core import Chunk

import vorn_memory.dedupe as dedupe_package
from vorn_memory.dedupe.semantic.models import (
    SemanticMemoryDedupeDecision,
    SemanticMemoryDedupeRunResult,
    SemanticMemoryDedupeTarget,
    _DuplicateCandidateGroups,
    _SemanticMemoryPartitionState,
    _build_partition_lookup_key_from_chunk,
    _build_partition_lookup_key_from_target,
    _build_target_from_chunk,
    _resolve_scope_source_target,
)
from vorn_memory.dedupe.semantic.strategy import (
    BaseSemanticMemoryDedupeStrategy,
    EmbeddingSemanticMemoryDedupeStrategy,
)
from vorn_memory.enums import MemoryScope


@pytest.mark.parametrize(
    "given, expected",
    [
        ({"scope": "ASSISTANT", "user_id": "u", "agent_id": "a"}, ("a", "u")),
        ({"scope": "USER", "user_id": " u ", "agent_id": "a"}, ("u", "a")),
        ({"scope": "USER", "user_id": "u", "agent_id": "a", "source": "  "}, ("u", "a")),
        ({"scope": "USER", "user_id": "u", "agent_id": "a", "source": 42}, ("u", "a")),
        ({"scope": "USER", "user_id": "u", "agent_id": "a", "source": ""}, ("u", "a")),
        ({"scope": "USER", "user_id": "u", "agent_id": "a", "source": " s ", "target": "t"}, (" s ", "t")),
        ({"scope": MemoryScope.USER, "user_id": "u", "agent_id": "a", "source": " s "}, (" s ", "a")),
    ],
)
def test_target_fills_a_missing_source_and_target_from_the_scope(given, expected):
    target = SemanticMemoryDedupeTarget(**given)
    assert (target.source, target.target) == expected
    assert target.user_id == given["user_id"]


def test_target_operations_and_failures():
    t = SemanticMemoryDedupeTarget(scope="ASSISTANT", user_id="u", agent_id="a", extra="ignored")
    assert t.scopes() == {MemoryScope.ASSISTANT}
    assert t.metadata_filter() == {"source": "a", "target": "u"}
    assert t.partition_key() == "ASSISTANT:u:a:a:u"
    assert t.scopes() is not t.scopes()
    with pytest.raises(pydantic.ValidationError):
        t.source = ""
    t.source = "s2"
    assert t.partition_key() == "ASSISTANT:u:a:s2:u"

    blank_user = SemanticMemoryDedupeTarget(scope="USER", user_id="   ", agent_id="a")
    assert (blank_user.source, blank_user.target) == (None, None)
    assert blank_user.partition_key() == "USER:   :a:None:None"
    with pytest.raises(ValueError, match="source and target must be available for dedupe filtering"):
        blank_user.metadata_filter()

    for bad in [
        {"scope": "user", "user_id": "u", "agent_id": "a"},
        {"scope": "USER", "user_id": "", "agent_id": "a"},
        {"scope": "USER", "user_id": "   ", "agent_id": "a", "source": ""},
        {"scope": "USER", "user_id": 5, "agent_id": "a"},
        {"user_id": "u", "agent_id": "a"},
    ]:
        with pytest.raises(pydantic.ValidationError):
            SemanticMemoryDedupeTarget(**bad)

    assert _resolve_scope_source_target(scope="USER", user_id="u", agent_id="a") == ("u", "a")
    for scope in [None, "nope"]:
        with pytest.raises(ValueError):
            _resolve_scope_source_target(scope=scope, user_id="u", agent_id="a")


def test_decision_record():
    d = SemanticMemoryDedupeDecision(event="e", scope="USER", user_id="u", agent_id="a",
                                     memory_ids=["m1", "m2"])
    assert d.group_memory_ids == ["m1", "m2"] and d.memory_ids is d.group_memory_ids
    both = SemanticMemoryDedupeDecision(event="e", scope="USER", user_id="u", agent_id="a",
                                        memory_ids=["x"], group_memory_ids=["g"])
    assert both.group_memory_ids == ["g"]
    first = SemanticMemoryDedupeDecision(event="e", scope="USER", user_id="", agent_id="")
    second = SemanticMemoryDedupeDecision(event="e", scope="USER", user_id="u", agent_id="a")
    assert first.deleted_memory_ids == [] and first.deleted_memory_ids is not second.deleted_memory_ids
    assert (first.updated, first.reason, first.similarity_score, first.source) == (False, None, None, None)
    with pytest.raises(pydantic.ValidationError):
        first.event = "other"
    with pytest.raises(pydantic.ValidationError):
        SemanticMemoryDedupeDecision(event="e", scope="USER", user_id="u")
    with pytest.raises(pydantic.ValidationError):
        SemanticMemoryDedupeDecision(event="e", scope="USER", user_id="u", agent_id="a",
                                     memory_ids=[1])


def test_mutable_records_start_empty_and_do_not_share_collections():
    a, b = SemanticMemoryDedupeRunResult(), SemanticMemoryDedupeRunResult()
    assert a.processed_targets == 0 and a.decisions == [] and a.decisions is not b.decisions
    assert a.merged_memory_ids == {} and a.merged_memory_ids is not b.merged_memory_ids
    a.merged_groups += 1
    with pytest.raises(AttributeError):
        a.unknown = 1
    target = SemanticMemoryDedupeTarget(scope="USER", user_id="u", agent_id="a")
    s1, s2 = _SemanticMemoryPartitionState(target=target), _SemanticMemoryPartitionState(target=target)
    assert (s1.memory_count, s1.over_limit, s1.pending_memories, s1.processed_memory_ids) == (0, False, [], set())
    assert s1.processed_memory_ids is not s2.processed_memory_ids
    g = _DuplicateCandidateGroups()
    assert (g.compatible_group, g.incompatible_keys) == ([], set())


@pytest.mark.parametrize(
    "metadata, expected",
    [
        ({"role": " user ", "source": "u1", "target": "a1"}, ("USER", "u1", "a1", "u1", "a1")),
        ({"role": "assistant", "source": "a1", "target": "u1"}, ("ASSISTANT", "u1", "a1", "a1", "u1")),
        ({"role": "User", "source": "u1", "target": "a1"}, None),
        ({"role": "user", "source": "u1"}, None),
        ({}, None),
    ],
)
def test_target_of_a_stored_row(metadata, expected):
    chunk = Chunk(id="m", content="x", metadata=metadata)
    target = _build_target_from_chunk(chunk)
    if expected is None:
        assert target is None
        return
    assert (target.scope.value, target.user_id, target.agent_id, target.source, target.target) == expected
    assert target.partition_key() == ":".join(expected)
    assert _build_partition_lookup_key_from_chunk(chunk) == _build_partition_lookup_key_from_target(target)


def test_lookup_keys_need_only_three_texts():
    odd = Chunk(id="m", content="x", metadata={"role": " User ", "source": "u1", "target": "a1"})
    assert _build_partition_lookup_key_from_chunk(odd) == "User:u1:a1"
    missing = Chunk(id="m", content="x", metadata={"role": "user", "source": "u1", "target": " "})
    assert _build_partition_lookup_key_from_chunk(missing) is None
    blank = SemanticMemoryDedupeTarget(scope="ASSISTANT", user_id=" ", agent_id="a")
    assert _build_partition_lookup_key_from_target(blank) == "assistant::"


class RecordingClient:
    def __init__(self, answer=None, error=None):
        self.answer, self.error, self.calls = answer, error, []

    async def search(self, **kw):
        self.calls.append(kw)
        if self.error:
            raise self.error
        return self.answer


@pytest.mark.asyncio
async def test_embedding_strategy_makes_one_partition_search():
    rows = [Chunk(id="anchor", content="T"), Chunk(id="other", content="T2")]
    client = RecordingClient(answer=rows)
    strategy = EmbeddingSemanticMemoryDedupeStrategy()
    assert isinstance(strategy, BaseSemanticMemoryDedupeStrategy)
    for scope, source_target in [("USER", ("u1", "a1")), ("ASSISTANT", ("a1", "u1"))]:
        target = SemanticMemoryDedupeTarget(scope=scope, user_id="u1", agent_id="a1")
        found = await strategy.find_duplicate_candidates(
            client=client, target=target, anchor=rows[0], threshold=0.65, top_k=5)
        assert found is rows
        assert client.calls[-1] == {
            "query": "T", "user_id": "u1", "agent_id": "a1", "scopes": {MemoryScope(scope)},
            "metadata": dict(zip(["source", "target"], source_target)), "threshold": 0.65,
            "top_k": 5, "include_important": False, "rerank": False,
        }

    with pytest.raises(ConnectionError):
        await strategy.find_duplicate_candidates(
            client=RecordingClient(error=ConnectionError("down")), target=target,
            anchor=rows[0], threshold=0.5, top_k=1)
    no_filter = SemanticMemoryDedupeTarget(scope="USER", user_id=" ", agent_id="a")
    silent = RecordingClient(answer=[])
    with pytest.raises(ValueError, match="source and target must be available"):
        await strategy.find_duplicate_candidates(
            client=silent, target=no_filter, anchor=rows[0], threshold=0.5, top_k=1)
    assert silent.calls == []
    with pytest.raises(TypeError):
        BaseSemanticMemoryDedupeStrategy()
    assert dedupe_package.__all__ == []
