"""Wrong-typed input to the functions that used to leave a host error pending (the next call then
failed with SystemError) gets the TypeError or ValueError a host function would give."""

import asyncio
import collections.abc as abc

import pytest

from vorn_memory.builder.memory_manager import shared
from vorn_memory.knowledge.extractors.text_to_graph_seed_resolver import (
    TextToGraphKnowledgeSeedResolver,
)
from vorn_memory.knowledge.orchestration.orchestrator import MemoryKnowledgeOrchestrator
from vorn_memory.knowledge.stores.graph_data_store_knowledge_client import (
    GraphDataStoreKnowledgeClient,
)


class ContainsRefuses(abc.Mapping):
    """A mapping whose `in` disagrees with its keys: it raises."""

    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __contains__(self, key):
        raise RuntimeError("contains refuses")


class QuietStore:
    async def query(self, *args, **kwargs):
        return []


def traverse(**kwargs):
    client = GraphDataStoreKnowledgeClient(graph_data_store=QuietStore())
    return asyncio.run(client.traverse(user_id="u1", **kwargs))


snapshots = MemoryKnowledgeOrchestrator._build_direct_delete_target_snapshots

CASES = [
    ("traverse top_k None", lambda: traverse(seeds=["x"], top_k=None), TypeError),
    ("traverse top_k text", lambda: traverse(seeds=["x"], top_k="3"), TypeError),
    ("traverse seeds not a list", lambda: traverse(seeds=5), TypeError),
    ("snapshots of no ids", lambda: snapshots(memory_ids=None, metadata=None), TypeError),
    ("snapshots of unhashable ids", lambda: snapshots(memory_ids=[["x"]], metadata=None),
     TypeError),
    ("snapshots with metadata not a mapping", lambda: snapshots(memory_ids=["a"], metadata=5),
     TypeError),
    ("seed resolver top_k None",
     lambda: TextToGraphKnowledgeSeedResolver(extractor=object(), default_top_k=None), TypeError),
    ("seed resolver generic values not iterable",
     lambda: TextToGraphKnowledgeSeedResolver(extractor=object(), generic_seed_values=5),
     TypeError),
    ("provider split of a number", lambda: shared.split_non_copyable_provider_fields(5),
     TypeError),
    ("backend split of text", lambda: shared.split_non_copyable_backend_option_fields("x"),
     ValueError),
]


@pytest.mark.parametrize("call,error", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_wrong_typed_input_gets_the_hosts_own_error(call, error):
    with pytest.raises(error) as info:
        call()
    assert not isinstance(info.value, SystemError)
    # Nothing is left pending: the next host call works.
    assert sum([1, 2]) == 3


@pytest.mark.parametrize("split", [shared.split_non_copyable_provider_fields,
                                   shared.split_non_copyable_backend_option_fields])
def test_a_mapping_whose_in_disagrees_with_its_keys_is_copied_by_its_keys(split):
    copied, _ = split(ContainsRefuses({"embedding": {"provider": "x", "config": {}}}))
    assert copied == {"embedding": {"provider": "x", "config": {}}}
