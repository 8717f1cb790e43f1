import hashlib
import logging
from types import SimpleNamespace

import pytest
from vorn_core.schema import Chunk

from vorn_memory.clients.utils import (
    _get_or_create_chunk_key,
    dedupe_chunks,
    merge_and_dedupe_chunks,
)

LOGGER = "vorn_memory.clients.utils"


def chunk(id_, score=None, content="memory"):
    return Chunk(id=id_, content=content, score=score)


def test_later_duplicate_replaces_the_first_in_its_place():
    c, a, a2, d = chunk("c", 0.2), chunk("a", 0.5), chunk("a", 0.9), chunk("d", 0.9)
    result = dedupe_chunks([c, a, a2, d])
    assert [x is y for x, y in zip(result, [a2, d, c])] == [True, True, True]


@pytest.mark.parametrize(
    "first,second,keeps",
    [
        (0.5, 0.9, "second"),
        (0.5, 0.5, "first"),
        (0.9, 0.5, "first"),
        (None, 0.9, "first"),  # an unscored first chunk stays
        (0.5, None, "first"),  # an unscored later chunk never replaces
    ],
)
def test_replacement_rule(first, second, keeps):
    one, two = chunk("a", first), chunk("a", second)
    (kept,) = dedupe_chunks([one, two])
    assert kept is (one if keeps == "first" else two)


def test_ordering_by_score_with_unscored_as_zero():
    neg, unscored, pos = chunk("n", -0.1), chunk("u", None), chunk("p", 0.1)
    assert dedupe_chunks([neg, unscored, pos]) == [pos, unscored, neg]
    # Equal scores keep their first appearance.
    x, y, z = chunk("x", 0.3), chunk("y", 0.3), chunk("z", 0.3)
    assert [c.id for c in dedupe_chunks([y, z, x])] == ["y", "z", "x"]


def test_content_keys_fold_case_and_surrounding_whitespace():
    def key(content):
        return _get_or_create_chunk_key(Chunk(id="", content=content))

    digest = hashlib.sha1(b"hello world").hexdigest()
    assert key("  Hello World\n") == key("hello world") == f"h:{digest}"
    assert key("hello  world") != key("hello world")
    assert key("   ") == key("\t") == "h:" + hashlib.sha1(b"").hexdigest()
    assert _get_or_create_chunk_key(Chunk(id="m1", content="hello world")) == "id:m1"


def test_other_record_shapes():
    record = SimpleNamespace(id="", chunk_id="c1", text=None, score=None)
    assert _get_or_create_chunk_key(record) == "id:c1"
    assert _get_or_create_chunk_key(SimpleNamespace(mem_id=7)) == "id:7"
    by_memory = SimpleNamespace(memory=" Likes tea ", score=0.4)
    by_text = SimpleNamespace(text="likes tea", score=0.8)
    assert dedupe_chunks([by_memory, by_text]) == [by_text]


def test_identified_and_unidentified_chunks_are_never_duplicates():
    with_id = Chunk(id="m1", content="same")
    without = Chunk(id="", content="same")
    assert dedupe_chunks([with_id, without]) == [with_id, without]


def test_chunks_without_id_or_content_are_told_apart_by_object():
    blank = Chunk(id="", content="")
    other = Chunk(id="", content="")
    key = _get_or_create_chunk_key(blank)
    assert key == f"tmp:{id(blank)}"
    assert merge_and_dedupe_chunks([blank], [blank]) == [blank]
    result = merge_and_dedupe_chunks([blank], [other])
    assert len(result) == 2 and result[0] is blank and result[1] is other


def test_text_scores_in_the_replacement_rule(caplog):
    first = SimpleNamespace(id="a", score=0.5)
    textual = SimpleNamespace(id="a", score=" 0.7 ")
    assert dedupe_chunks([first, textual]) == [textual]

    bad = SimpleNamespace(id="a", score="high")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert dedupe_chunks([first, bad, bad]) == [first]
    failures = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.msg, r.args) for r in failures] == [
        ("memory_chunk_score_parse_failed error_type=%s", ("ValueError",))] * 2


def test_merge_and_dedupe():
    assert merge_and_dedupe_chunks() == []
    assert merge_and_dedupe_chunks(None, [], None) == []
    early, late = chunk("a", 0.5), chunk("a", 0.5)
    b = chunk("b", 0.5)
    generator = (c for c in [late, b])
    result = merge_and_dedupe_chunks([early], None, generator)
    assert result[0] is early and result[1] is b  # earlier arguments win ties
    assert list(generator) == []


def test_results_are_new_lists_of_the_input_objects():
    items = [chunk("a", 0.1), chunk("b", 0.9)]
    before = list(items)
    result = dedupe_chunks(items)
    assert result is not items and items == before
    assert result[0] is items[1] and result[1] is items[0]
    assert dedupe_chunks([]) == []
