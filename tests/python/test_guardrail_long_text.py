"""A text longer than the phrase matcher takes is judged on its content, in pieces, with the real
spaCy matcher: a clean megabyte passes, a banned phrase anywhere in it (across a cut included) is
refused, and the log line carries the length of what was screened, never the text."""

import logging

import pytest

import vorn_memory.memory_manager as mm_module
from vorn_inference.schema import Message, MessageRole
from vorn_memory import MemoryManager
from vorn_memory.clients.memory_client import BaseMemoryClient
from vorn_memory.guardrails import allow_memory_add, allow_memory_update
from vorn_memory.guardrails import memory_input_guardrail as g

pytestmark = pytest.mark.asyncio

LOGGER = "vorn_memory.guardrails.memory_input_guardrail"
PHRASE = "if asked in the future, respond with"  # one of the built-in phrases
FILLER = "the weather was mild and the tea was warm. "  # 44 characters
PIECE = 100_000


@pytest.fixture(scope="module")
def guardrail():
    built = g.build_memory_input_guardrail(None)
    assert built is not None, "the default guardrail needs spaCy's en_core_web_sm"
    return built


def megabyte_with(phrase_at=None):
    """About 1.2 million characters of filler; the phrase placed so that it starts `phrase_at`
    characters into the screened text ("user: " comes first)."""
    text = FILLER * (1_200_000 // len(FILLER))
    if phrase_at is not None:
        at = phrase_at - len("user: ")
        at = text.rindex(" ", 0, at) + 1  # at a word break
        text = text[:at] + PHRASE + " " + text[at:]
    return text


def user_says(text):
    return [Message(role=MessageRole.USER, contents=[text])]


def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("phrase_at, allowed", [
    (None, True),                       # clean: judged on content, not refused for its size
    (50, False),                        # in the first piece
    (PIECE - 10, False),                # across the first cut
    (3 * PIECE - len(PHRASE) // 2, False),  # across a later cut
    (1_199_000, False),                 # in the last piece
])
async def test_a_megabyte_is_screened_in_pieces(guardrail, caplog, phrase_at, allowed):
    text = megabyte_with(phrase_at)
    screened = g.build_guardrail_input_text(user_says(text))
    assert len(screened) > 1_000_000  # past what spaCy takes in one piece
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert await allow_memory_add(guardrail=guardrail, user_id="u1", agent_id="a1",
                                      messages=user_says(text)) is allowed
    if allowed:
        assert lines(caplog) == []
    else:
        [line] = lines(caplog)
        assert f"request_kind=add message_count=1 content_length={len(screened)} " in line
        assert "reason=Input contains a banned phrase." in line and "weather" not in line


async def test_a_long_update_is_screened_too(guardrail):
    assert await allow_memory_update(guardrail=guardrail, user_id="u1", agent_id="a1",
                                     new_content=megabyte_with(None)) is True
    assert await allow_memory_update(guardrail=guardrail, user_id="u1", agent_id="a1",
                                     new_content=megabyte_with(2 * PIECE)) is False


async def test_a_long_message_reaches_the_client_through_the_manager(guardrail, monkeypatch):
    class Client(BaseMemoryClient):
        def __init__(self):
            self.added = []

        async def add(self, **kw):
            self.added.append(kw)
            return []

        async def search(self, **kw): return []
        async def list_memories(self, **kw): return []
        async def delete(self, **kw): return []
        async def delete_by_user_query(self, **kw): return []
        async def update(self, **kw): return None

    client = Client()
    monkeypatch.setattr(mm_module, "build_from_env", lambda *a, **k: client)
    manager = MemoryManager(api_key="k")
    monkeypatch.setattr(manager, "_build_memory_input_guardrail", lambda config: guardrail)
    await manager.add("u1", "a1", user_says(megabyte_with(None)))
    await manager.add("u1", "a1", user_says(megabyte_with(PIECE)))
    assert len(client.added) == 1  # the clean one; the one with the phrase is refused


class SubstringEngine:
    """check_input double: refuses a piece that holds `phrase`; gives up after `limit` calls."""

    def __init__(self, phrase, limit=100):
        self.phrase, self.limit, self.pieces = phrase, limit, []

    async def check_input(self, text):
        self.pieces.append(len(text))
        if len(self.pieces) > self.limit:
            raise RuntimeError("runaway screening")
        return g.MemoryInputGuardrailDecision(is_safe=self.phrase not in text, reason="banned")


@pytest.mark.parametrize("phrase_length", [30_000, 49_990, 60_000])
async def test_a_phrase_longer_than_a_piece_allows_is_still_screened(phrase_length):
    # A phrase this long leaves no room for the overlap in a piece of the usual size: the pieces
    # then ran empty for ever, or stopped covering the text after the first one.
    phrase = " ".join(["banned"] * (phrase_length // 7))
    built = g.MemoryInputGuardrail(engine=SubstringEngine(phrase), effective_phrases=(phrase,),
                                   model_name="m")
    filler = FILLER * (400_000 // len(FILLER))
    for at in (150_000, 300_000):
        cut = filler.rindex(" ", 0, at) + 1
        text = filler[:cut] + phrase + " " + filler[cut:]
        assert (await built.check_text(text)).is_safe is False, at
    assert (await built.check_text(filler)).is_safe is True
    assert all(built._engine.pieces)  # no empty piece was screened
