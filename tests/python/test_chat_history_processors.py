"""Chat history processors: language-model selection and embedding similarity."""

import asyncio
import logging
import re
import uuid

import pytest
from doubles import HashingEMInvoker, ScriptedLMInvoker
from vorn_datastore import SQLAlchemySQLDataStore
from vorn_inference import LMRequestProcessor, Message

from vorn_memory.chat_history_manager import ChatHistoryManager
from vorn_memory.chat_history_manager.chat_history_processor import (
    LMBasedChatHistoryProcessor,
    SimilarityBasedChatHistoryProcessor,
)
from vorn_memory.errors import ChatHistoryConfigurationError

ID = re.compile(r"^id: (\S+)$", re.MULTILINE)
LOGGER = "LMBasedChatHistoryProcessor"


def pair(n, user=None, assistant=None):
    return (Message.user(user or f"question {n}"), Message.assistant(assistant or f"answer {n}"))


def ids_in(text):
    return ID.findall(text)


def request_processor(invoker):
    return LMRequestProcessor(
        invoker,
        system_template="Pick the pairs relevant to the question. Answer {\"relevant_pair_ids\": [...]}.",
        user_template="{message_pairs}\n\nQuestion: {user_message}",
    )


class FakeRequestProcessor:
    """Answers each request through `answer(ids, request)`; records the requests."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []

    async def process(self, request):
        self.requests.append(request)
        result = self.answer(ids_in(request["message_pairs"]), request)
        if isinstance(result, BaseException):
            raise result
        return result


def log_lines(caplog, level):
    return [(r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno == level]


# ---- language-model processor -----------------------------------------------------------------


@pytest.mark.asyncio
async def test_lm_selection_through_the_scripted_model():
    pairs = [pair(n) for n in range(12)]

    def choose(call):
        ids = ids_in(call.text)
        return {"relevant_pair_ids": [ids[-1], "not-an-id", ids[0]]}

    invoker = ScriptedLMInvoker(default=choose)
    processor = LMBasedChatHistoryProcessor(request_processor(invoker))
    result = await processor.process(pairs, user_message="what did I say?")

    assert [len(ids_in(c.text)) for c in invoker.calls] == [5, 5, 2]
    assert all(str(uuid.UUID(i)) == i for c in invoker.calls for i in ids_in(c.text))
    assert "Question: what did I say?" in invoker.calls[0].text
    # Batch by batch in input order; within a batch, the model's order.
    assert result == [pairs[4], pairs[0], pairs[9], pairs[5], pairs[11], pairs[10]]
    assert all(r is p for r, p in zip(result, [pairs[4], pairs[0], pairs[9], pairs[5], pairs[11], pairs[10]]))


@pytest.mark.asyncio
async def test_identifiers_are_fresh_per_call():
    seen = []
    processor = LMBasedChatHistoryProcessor(FakeRequestProcessor(lambda ids, _: seen.extend(ids) or {}))
    await processor.process([pair(1)], user_message="q")
    await processor.process([pair(1)], user_message="q")
    assert len(set(seen)) == 2


@pytest.mark.asyncio
async def test_a_pair_named_twice_is_returned_once():
    pairs = [pair(1), pair(2)]
    processor = LMBasedChatHistoryProcessor(
        FakeRequestProcessor(lambda ids, _: {"relevant_pair_ids": [ids[1], ids[1], ids[0]]}))
    assert await processor.process(pairs, user_message="q") == [pairs[1], pairs[0]]


@pytest.mark.parametrize(
    "answer, level, line",
    [
        (lambda ids, _: list(ids), logging.WARNING, "Language model output is not a dictionary."),
        (lambda ids, _: {"other": ids}, logging.WARNING,
         "chat_history_lm_output_invalid expected_key=relevant_pair_ids actual_type=NoneType"),
        (lambda ids, _: {"relevant_pair_ids": ids[0]}, logging.WARNING,
         "chat_history_lm_output_invalid expected_key=relevant_pair_ids actual_type=str"),
        (lambda ids, _: RuntimeError("secret detail"), logging.ERROR,
         "chat_history_lm_processing_failed fallback=empty_selection error_type=RuntimeError"),
    ],
    ids=["list-answer", "missing-key", "text-value", "request-fails"],
)
@pytest.mark.asyncio
async def test_unreadable_batches_select_nothing_and_later_batches_still_run(caplog, answer, level, line):
    pairs = [pair(n) for n in range(7)]
    batches = []

    def respond(ids, request):
        batches.append(ids)
        return answer(ids, request) if len(batches) == 1 else {"relevant_pair_ids": [ids[0]]}

    processor = LMBasedChatHistoryProcessor(FakeRequestProcessor(respond))
    assert await processor.process(pairs, user_message="q") == [pairs[5]]
    assert len(batches) == 2
    assert log_lines(caplog, level) == [line]
    assert "secret detail" not in caplog.text


@pytest.mark.asyncio
async def test_missing_request_processor_selects_nothing(caplog):
    processor = LMBasedChatHistoryProcessor(None, batch_size=1)
    assert await processor.process([pair(1), pair(2)], user_message="q") == []
    assert log_lines(caplog, logging.ERROR) == [
        "chat_history_lm_processing_failed fallback=empty_selection error_type=AttributeError"] * 2


@pytest.mark.asyncio
async def test_cancellation_is_not_contained():
    class Hanging:
        async def process(self, request):
            await asyncio.sleep(3600)

    task = asyncio.ensure_future(LMBasedChatHistoryProcessor(Hanging()).process([pair(1)], user_message="q"))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.asyncio
async def test_batch_sizes_and_requests():
    fake = FakeRequestProcessor(lambda ids, _: {"relevant_pair_ids": ids})
    assert await LMBasedChatHistoryProcessor(fake).process([], user_message="q") == []
    assert await LMBasedChatHistoryProcessor(fake, batch_size=-1).process([pair(1)], user_message="q") == []
    assert fake.requests == []
    with pytest.raises(ValueError):
        await LMBasedChatHistoryProcessor(fake, batch_size=0).process([], user_message="q")

    await LMBasedChatHistoryProcessor(fake, "picked").process([pair(1)], user_message=None)
    assert list(fake.requests[0]) == ["message_pairs", "user_message"]
    assert fake.requests[0]["user_message"] is None


@pytest.mark.asyncio
async def test_custom_output_key_and_formatter():
    calls = []

    def formatter(id_, message_pair):
        calls.append((id_, message_pair))
        return f"[{id_}]"

    pairs = [pair(1), pair(2)]
    fake = FakeRequestProcessor(lambda ids, request: {"picked": re.findall(r"\[(.+?)\]", request["message_pairs"])})
    processor = LMBasedChatHistoryProcessor(fake, lm_output_key="picked", formatter_fn=formatter)
    assert await processor.process(pairs, user_message="q") == pairs
    assert [p for _, p in calls] == pairs
    assert fake.requests[0]["message_pairs"] == f"[{calls[0][0]}]\n\n[{calls[1][0]}]"


def test_lm_pair_rendering():
    attachment = object()
    p = (Message.user(["first", attachment, "second"]), Message.assistant([attachment]))
    assert LMBasedChatHistoryProcessor._format_message_pairs("X", p) == (
        "<Pair>\nid: X\nuser: first\nsecond\nassistant: \n</Pair>")
    processor = LMBasedChatHistoryProcessor(None)
    assert processor.formatter_fn is LMBasedChatHistoryProcessor._format_message_pairs
    text = processor._format_batch_context({"a": pair(1), "b": pair(2)})
    assert text == ("<Pair>\nid: a\nuser: question 1\nassistant: answer 1\n</Pair>\n\n"
                    "<Pair>\nid: b\nuser: question 2\nassistant: answer 2\n</Pair>")
    with pytest.raises(ValueError):
        LMBasedChatHistoryProcessor._format_message_pairs("X", (Message.user("only"),))


# ---- similarity processor ---------------------------------------------------------------------


@pytest.mark.parametrize("threshold", [-0.01, 1.01, float("nan")])
def test_threshold_out_of_range_is_refused(threshold):
    with pytest.raises(ChatHistoryConfigurationError) as info:
        SimilarityBasedChatHistoryProcessor(HashingEMInvoker(), threshold)
    assert info.value.debug_info == {"class_name": "ChatHistoryConfigurationError", "invalid_fields": ["threshold"],
                                     "constraint": "between 0 and 1"}
    assert info.value.message == "The chat history configuration is invalid. Correct the configuration and try again."


def test_threshold_bounds_are_inclusive_and_defaults():
    from vorn_core.utils.similarity import cosine

    for threshold in (0, 1):
        assert SimilarityBasedChatHistoryProcessor(HashingEMInvoker(), threshold).threshold == threshold
    p = SimilarityBasedChatHistoryProcessor(HashingEMInvoker())
    assert (p.threshold, p.similarity_func, p._user_message, p._user_message_embedding) == (0.8, cosine, None, None)


@pytest.mark.asyncio
async def test_similarity_keeps_pairs_at_or_above_the_threshold_in_input_order():
    pairs = [pair(n) for n in range(4)]
    scores = [0.8, 0.7999, 0.95, 0.81]
    p = SimilarityBasedChatHistoryProcessor(HashingEMInvoker(), similarity_func=lambda v, vs: scores[: len(vs)])
    result = await p.process(pairs, user_message="q")
    assert result == [pairs[0], pairs[2], pairs[3]] and result[0] is pairs[0]


@pytest.mark.asyncio
async def test_similarity_with_hashing_embeddings():
    pairs = [pair(1, "the weather is cold", "wear a coat"), pair(2, "my dog is called rex", "nice dog")]
    p = SimilarityBasedChatHistoryProcessor(HashingEMInvoker(), threshold=0.5)
    assert await p.process(pairs, user_message="what is my dog called rex") == [pairs[1]]


@pytest.mark.asyncio
async def test_user_message_embedding_is_cached():
    em = HashingEMInvoker()
    p = SimilarityBasedChatHistoryProcessor(em, threshold=0)
    await p.process([pair(1)], user_message="hello")
    await p.process([pair(2)], user_message="hello")
    assert [c[0] for c in em.calls] == ["hello", ["user: question 1\nassistant: answer 1"],
                                        ["user: question 2\nassistant: answer 2"]]
    await p.process([], user_message="bye")
    assert [c[0] for c in em.calls[3:]] == ["bye", []]


@pytest.mark.asyncio
async def test_failed_embedding_leaves_the_cache_consistent():
    class Flaky(HashingEMInvoker):
        fail = True

        def invoke(self, content, hyperparameters=None, trace_attributes=None):
            if content == "second" and self.fail:
                self.fail = False
                raise ConnectionError("down")
            return super().invoke(content, hyperparameters, trace_attributes)

    em = Flaky()
    seen = []
    p = SimilarityBasedChatHistoryProcessor(em, threshold=0, similarity_func=lambda v, vs: seen.append(v) or [1.0] * len(vs))
    await p.process([pair(1)], user_message="first")
    with pytest.raises(ConnectionError):
        await p.process([pair(1)], user_message="second")
    assert p._user_message == "first"
    await p.process([pair(1)], user_message="second")
    assert seen[-1] == p._user_message_embedding and seen[-1] is not None and p._user_message == "second"


@pytest.mark.asyncio
async def test_score_count_must_match_the_pairs():
    p = SimilarityBasedChatHistoryProcessor(HashingEMInvoker(), similarity_func=lambda v, vs: [1.0])
    with pytest.raises(ValueError):
        await p.process([pair(1), pair(2)], user_message="q")


def test_similarity_pair_rendering():
    attachment = object()
    p = (Message.user(["a", attachment, "b"]), Message.assistant([attachment]))
    assert SimilarityBasedChatHistoryProcessor._format_message_pairs(p) == "user: a\nb\nassistant: "


# ---- with the manager -------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_manager_condenses_with_the_language_model(tmp_path):
    store = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'chat.sqlite'}")
    manager = ChatHistoryManager(store)
    parent = None
    for n, (q, a) in enumerate([("I live in Oslo", "noted"), ("I like tea", "nice"), ("Where do I live?", "Oslo")]):
        await manager.store("c1", "o1", q, a, user_message_id=f"u{n}", assistant_message_id=f"a{n}", parent_id=parent)
        parent = f"a{n}"

    def choose(call):
        chosen = [i for i, block in zip(ids_in(call.text), call.text.split("<Pair>")[1:]) if "live" in block]
        return {"relevant_pair_ids": chosen}

    invoker = ScriptedLMInvoker(default=choose)
    manager = ChatHistoryManager(store, processor=LMBasedChatHistoryProcessor(request_processor(invoker)))
    history = await manager.retrieve("c1", "o1", user_message="Am I in Oslo?")
    assert [m.contents[0] for m in history] == ["I live in Oslo", "noted", "Where do I live?", "Oslo"]

    # The model picks nothing: the branch as read comes back.
    manager.processor.lm_request_processor = request_processor(ScriptedLMInvoker(default={"relevant_pair_ids": []}))
    assert len(await manager.retrieve("c1", "o1", user_message="x")) == 6
    store.close()
