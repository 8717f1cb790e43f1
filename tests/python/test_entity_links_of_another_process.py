"""A delete or an update unlinks the entity entries another process wrote a moment ago: no search
shows them yet, and this process never wrote or read them. The entity index here never refreshes
by itself, so a search misses such an entry for certain."""

import asyncio

import pytest
from test_entity_links_after_delete import add_in
from test_sdk_entity_clean_up_requests import (USER, add, linking, make_entity_index,
                                              setup)  # noqa: F401  (a fixture)
from vorn_memory.clients.mem0.sdk import Mem0SDKClient


@pytest.mark.parametrize("change", ["delete", "update"])
@pytest.mark.parametrize("shown", [False, True], ids=["entry new", "entry shown before"])
def test_a_change_unlinks_entries_another_process_just_wrote(setup, direct, es_url, tmp_path,
                                                             change, shown):
    config, index = setup
    entities = index + "_entities"
    client = Mem0SDKClient(config=config)
    make_entity_index(client, direct, entities)
    kept = []
    if shown:
        # An entry searches show linking one memory; the other process adds its link to it.
        kept = add(client, "I drink coffee with Alice")
        direct.indices.refresh(index=entities)
    (changed,) = add_in("another process", client, config, index, es_url, tmp_path,
                        "I drink tea with Alice")

    if change == "delete":
        done = asyncio.run(client.delete(memory_ids=[changed], **USER))
        assert [c.id for c in done] == [changed]
    else:
        done = asyncio.run(client.update(memory_id=changed, new_content="I drink tea in Rome",
                                         **USER))
        assert done.id == changed

    # An update's memory links the entities of its new text alone.
    now = linking(direct, entities, [changed, *kept])
    left = [] if change == "delete" else ["Rome"]
    assert now == {changed: left, **{m: ["Alice"] for m in kept}}, now
