"""Chat history inputs at the edges: a store request must name its conversation, a retrieval
without a user message skips the similarity step, and pair rendering takes any host text."""

import json

import pytest
from doubles import HashingEMInvoker
from vorn_datastore import SQLAlchemySQLDataStore
from vorn_inference import Message

from vorn_memory.chat_history_manager import ChatHistoryManager
from vorn_memory.chat_history_manager.chat_history_processor import (
    SimilarityBasedChatHistoryProcessor,
)
from vorn_memory.chat_history_manager.schema import MessageModel, OperationType
from vorn_memory.errors import ChatHistoryInputError

pytestmark = pytest.mark.asyncio
LONE = json.loads('"\\ud800"')


@pytest.fixture
def store(tmp_path):
    s = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'chat.sqlite'}")
    yield s
    s.close()


def all_rows(store):
    return store.read(MessageModel).to_dict(orient="records")


@pytest.mark.parametrize("conversation_id", [None, "", "  "])
async def test_a_pair_without_a_conversation_is_refused_and_nothing_written(store, conversation_id):
    manager = ChatHistoryManager(store)
    with pytest.raises(ChatHistoryInputError) as info:
        await manager.store(conversation_id, "o1", "hello", "hi")
    assert info.value.debug_info["invalid_fields"] == ["conversation_id"]
    with pytest.raises(ChatHistoryInputError):
        await manager._run(operation=OperationType.STORE, conversation_id=conversation_id,
                           organization_id="o1", user_message="hello", assistant_message="hi")
    assert all_rows(store) == []


@pytest.mark.parametrize("user_message", [None, "", " \u2003"])
async def test_no_user_message_means_no_similarity_step(store, user_message):
    class Counting(HashingEMInvoker):
        calls = 0

        async def invoke(self, content, **kwargs):
            Counting.calls += 1
            return await super().invoke(content, **kwargs)

    processor = SimilarityBasedChatHistoryProcessor(Counting(), threshold=0.99)
    manager = ChatHistoryManager(store, processor=processor)
    await manager.store("c1", "o1", "I like tea", "Noted", "q1", "r1")
    await manager.store("c1", "o1", "I live in Lisbon", "Nice", parent_id="r1")
    history = await manager.retrieve("c1", "o1", user_message=user_message)
    assert [m.contents[0] for m in history] == ["I like tea", "Noted", "I live in Lisbon", "Nice"]
    assert Counting.calls == 0


async def test_pairs_with_lone_surrogates_render_and_embed():
    pair = (Message.user(f"tea {LONE}"), Message.assistant(f"{LONE} noted"))
    text = SimilarityBasedChatHistoryProcessor._format_message_pairs(pair)
    assert text == f"user: tea {LONE}\nassistant: {LONE} noted"
    processor = SimilarityBasedChatHistoryProcessor(HashingEMInvoker(), threshold=0.0)
    assert await processor.process([pair], user_message=f"tea {LONE}") == [pair]


@pytest.mark.parametrize("ids, taken", [
    ({"user_message_id": "q1"}, "user_message_id"),                   # a question's id again
    ({"assistant_message_id": "r1"}, "assistant_message_id"),         # a reply's id again
    ({"user_message_id": "r1"}, "user_message_id"),                   # another role's id
    ({"user_message_id": "q9", "assistant_message_id": "q9"}, "assistant_message_id"),
])
async def test_a_message_id_that_is_taken_is_named_and_nothing_is_written(store, ids, taken):
    # The store's raw IntegrityError used to reach the caller.
    manager = ChatHistoryManager(store)
    await manager.store("c1", "o1", "I like tea", "Noted", "q1", "r1")
    with pytest.raises(ChatHistoryInputError) as info:
        await manager.store("c1", "o1", "I live in Lisbon", "Nice", **ids)
    assert info.value.debug_info["invalid_fields"] == [taken]
    assert repr(ids[taken]) in info.value.message and "Lisbon" not in info.value.message
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert sorted(r["id"] for r in all_rows(store)) == ["q1", "r1"]
    # Fresh ids store the pair.
    await manager.store("c1", "o1", "I live in Lisbon", "Nice", "q2", "r2", parent_id="r1")
    history = await manager.retrieve("c1", "o1")
    assert [m.contents[0] for m in history] == ["I like tea", "Noted", "I live in Lisbon", "Nice"]
