"""Entity names the embedder cannot tell apart share one entity entry: the engine links a memory
to whichever entry a search shows with the same vector. Deleting memories so linked leaves no
entry naming them, and the entry keeps the links of the memories still there."""

import asyncio
from dataclasses import dataclass

import pytest
from doubles.em import HashingEMInvoker
from sdk_engine import DIMS, engine_config, turns
from test_sdk_entity_clean_up_requests import USER, linking
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

SAME = {"alice", "bruno", "carol"}


@dataclass
class OneDirectionEMInvoker(HashingEMInvoker):
    """The hashing embedder, with every name in SAME embedded as one fixed direction."""

    def _embed(self, content):
        if isinstance(content, str) and content.strip().lower() in SAME:
            return [1.0] + [0.0] * (self.dimensions - 1)
        if isinstance(content, (list, tuple)):
            return [self._embed(item) for item in content]
        return super()._embed(content)


# Each add is one call (the lines of a call are linked in one batch); then the memories of the
# deleted lines go, one call each or all in one.
CASES = {
    "linked one by one": ([["I drink tea with Alice"], ["I drink coffee with Bruno"],
                           ["I drink tea with Carol"]], [1]),
    "two names in one add": ([["I drink tea with Alice"],
                              ["I drink coffee with Bruno", "I drink tea with Carol"]], [1]),
    "two new names in one add": ([["I drink coffee with Bruno", "I drink tea with Carol"],
                                  ["I drink tea with Alice"]], [0, 2]),
    "all but one": ([["I drink tea with Alice"], ["I drink coffee with Bruno"],
                     ["I drink tea with Carol"]], [0, 2]),
}


@pytest.mark.parametrize("together", [False, True], ids=["deleted apart", "deleted together"])
@pytest.mark.parametrize("adds, doomed", CASES.values(), ids=CASES.keys())
def test_deleting_memories_linked_through_one_entry_leaves_no_link_to_them(
        es_url, tmp_path, direct, adds, doomed, together):
    config = engine_config(es_url, tmp_path)
    config["embedder"]["config"]["em_invoker"] = OneDirectionEMInvoker(dimensions=DIMS)
    index = config["vector_store"]["config"]["collection_name"]
    entities = index + "_entities"
    try:
        client = Mem0SDKClient(config=config)

        async def add_all():
            made = []
            for lines in adds:
                chunks = await client.add(messages=turns(*(("user", x) for x in lines)), **USER)
                made += [c.id for x in lines for c in chunks if c.content == x]
                # Shown to the next add's search, which links its names to what it shows.
                direct.indices.refresh(index=entities)
            return made

        async def delete(gone):
            if together:
                await client.delete(memory_ids=gone, **USER)
            else:
                for memory_id in gone:
                    await client.delete(memory_ids=[memory_id], **USER)

        made = asyncio.run(add_all())
        assert len(made) == sum(map(len, adds)), made
        # The names met one entry (two, when both were new in the first add).
        before = linking(direct, entities, made)
        assert len({tuple(names) for names in before.values()}) == len(adds[0]), before
        gone = [made[i] for i in doomed]
        asyncio.run(delete(gone))

        now = linking(direct, entities, made)
        left = {m: names for m, names in now.items() if m in gone and names}
        assert not left, now
        # Every memory still there is linked through an entry of one of the names.
        assert all(now[m] for m in made if m not in gone), now
    finally:
        direct.options(ignore_status=404).indices.delete(index=[index, entities])
